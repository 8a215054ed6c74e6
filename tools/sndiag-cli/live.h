// `sndiag-cli live`: the live view on the console. The stream core
// (diag/live_stream.h) captures from the selected sensor; this draws each
// frame on the terminal, writes the frames to files or as raw PGM to
// standard output, and reports a failed capture as the Test does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diag/dialog.h"
#include "diag/live_stream.h"

namespace sn::cli {

struct LiveOptions {
  bool halfResolution = false;
  std::uint64_t frames = 0;  // 0: until Ctrl-C
  bool fpsOnly = false;
  bool raw = false;  // binary PGM frames on standard output, nothing else there
  std::optional<std::string> output;  // .tif/.tiff: one multi-image TIFF; .pgm: FILE-0001.pgm, ...
};

struct LiveResult {
  int exitCode = 0;
  // The reset or a capture failed: the dialog's error box was shown, its
  // likely cause is the view's.
  bool failed = false;
};

// Streams from the dialog's selected sensor until the frames asked for are
// there, the program is ended by a signal (the capture in progress ends,
// then nothing but the close-down reaches the sensor), a capture fails, or
// the reader of --raw goes away.
LiveResult runLive(DiagnosticDialog& dialog, const LiveOptions& options);

// How frames are drawn on a terminal.
enum class TerminalPalette {
  Ascii,      // one character per cell from a ramp of ten, dark to light
  Grey256,    // upper half blocks, two pixels per cell, 256-colour greys
  TrueColour, // upper half blocks with 24-bit greys
};

struct TerminalCanvas {
  int columns = 80;  // the picture's width in cells
  int rows = 40;     // its height in cells
  TerminalPalette palette = TerminalPalette::Ascii;
};

// The palette and picture size for a terminal of `columns` x `lines`
// cells, a status line below the picture, from the environment's TERM,
// COLORTERM and locale.
TerminalCanvas canvasForTerminal(int columns, int lines);
// The picture: canvas.rows lines of canvas.columns cells, each line ending
// with "\x1b[K\n" (the rest of a longer line before is cleared); the grey
// of a cell is the mean of the frame's pixels under it.
std::string renderFrame(const LiveFrame& frame, const TerminalCanvas& canvas);
// "frame 12  9.6 fps  finger present  coverage 78%  quality 64"
std::string statusLine(const LiveFrame& frame);

}  // namespace sn::cli
