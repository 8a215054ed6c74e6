// How `sndiag-cli live` draws a frame on a terminal: the palette the
// terminal's variables allow, a square picture that leaves a line for the
// status and never runs wider than the terminal, and the greys where the
// frame has them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tools/sndiag-cli/live.h"

namespace sn::cli {
namespace {

// Sets the terminal's variables for one case and restores them after.
class TerminalEnvironment {
 public:
  // All five variables are saved and unset first, so LC_ALL or LC_CTYPE inherited from the test
  // runner cannot override the LANG a case sets. Then only the non-null arguments are set; a
  // nullptr leaves that variable absent.
  TerminalEnvironment(const char* term, const char* colourTerm, const char* lang) {
    for (const char* name : {"TERM", "COLORTERM", "LANG", "LC_ALL", "LC_CTYPE"}) {
      const char* value = std::getenv(name);
      // The optional tells an unset variable apart from one set to an empty string, so the
      // destructor can restore either exactly.
      saved_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
      ::unsetenv(name);
    }
    if (term != nullptr) ::setenv("TERM", term, 1);
    if (colourTerm != nullptr) ::setenv("COLORTERM", colourTerm, 1);
    if (lang != nullptr) ::setenv("LANG", lang, 1);
  }
  // Runs in reverse of the constructor: each variable gets its saved value back, or is unset if it
  // was absent before.
  ~TerminalEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One terminal: its variables, its size in columns and lines, and the palette and picture size the
// canvas must come out with.
struct CanvasCase {
  const char* name;
  const char* term;
  const char* colourTerm;
  const char* lang;
  int columns, lines;
  TerminalPalette palette;
  int pictureColumns, pictureRows;
};

// canvasForTerminal reads the variables set by TerminalEnvironment as well as the size it is
// given. This is why each case sets its environment before the call, within its own scope.
TEST(LiveRendering, CanvasTakesThePaletteTheTerminalAllowsAndFitsIt) {
  const CanvasCase cases[] = {
      {"256 colours", "xterm-256color", nullptr, "en_GB.UTF-8", 80, 24, TerminalPalette::Grey256, 46, 23},
      {"24-bit colour", "xterm-256color", "truecolor", "C.utf8", 200, 60, TerminalPalette::TrueColour, 118, 59},
      {"no UTF-8 locale", "xterm-256color", "truecolor", "C", 80, 24, TerminalPalette::Ascii, 46, 23},
      {"a plain terminal", "vt100", nullptr, "C.UTF-8", 80, 50, TerminalPalette::Ascii, 80, 40},
      {"larger than the image", "xterm-256color", nullptr, "C.UTF-8", 500, 400, TerminalPalette::Grey256, 300, 150},
      {"tiny", "xterm-256color", nullptr, "C.UTF-8", 5, 2, TerminalPalette::Grey256, 2, 1},
  };
  for (const CanvasCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEnvironment environment(c.term, c.colourTerm, c.lang);
    const TerminalCanvas canvas = canvasForTerminal(c.columns, c.lines);
    EXPECT_EQ(canvas.palette, c.palette);
    EXPECT_EQ(canvas.columns, c.pictureColumns);
    EXPECT_EQ(canvas.rows, c.pictureRows);
    // max(lines, 2) keeps the check meaningful for very small terminals. With the 2-line "tiny"
    // case, the picture may have at most 1 row.
    EXPECT_LE(canvas.rows + 1, std::max(c.lines, 2)) << "a line stays for the status";
  }
}

// A frame whose left half is black and right half white.
LiveFrame halvedFrame(int side) {
  LiveFrame frame;
  frame.width = frame.height = side;
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) frame.pixels.push_back(column < side / 2 ? 0 : 255);
  }
  return frame;
}

// Splits on newlines; a final newline does not add an empty last line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The cells of a line: characters, or upper half blocks with their colour codes.
int cellsOf(const std::string& line, TerminalPalette palette) {
  // In the character palette each cell is one byte, so the cell count is the position of the
  // clear-to-end-of-line sequence that ends the line.
  if (palette == TerminalPalette::Ascii) return static_cast<int>(line.find("\x1b[K"));
  int cells = 0;
  // Counts the UTF-8 bytes of the upper half block, one per cell, so the colour escape codes
  // between cells are not counted.
  for (std::size_t at = line.find("\xe2\x96\x80"); at != std::string::npos; at = line.find("\xe2\x96\x80", at + 1)) ++cells;
  return cells;
}

TEST(LiveRendering, PictureHasTheFramesGreysInTheCanvasSize) {
  struct Case {
    const char* name;
    int side;  // the frame's
    TerminalCanvas canvas;
    int columns, rows;  // of the picture drawn
  };
  const Case cases[] = {
      {"characters", 300, {40, 20, TerminalPalette::Ascii}, 40, 20},
      {"256-colour half blocks", 300, {40, 20, TerminalPalette::Grey256}, 40, 20},
      {"24-bit half blocks", 150, {60, 30, TerminalPalette::TrueColour}, 60, 30},
      {"half frame on a canvas larger than it", 150, {300, 150, TerminalPalette::Grey256}, 150, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = linesOf(renderFrame(halvedFrame(c.side), c.canvas));
    ASSERT_EQ(static_cast<int>(lines.size()), c.rows);
    for (const std::string& line : lines) {
      EXPECT_EQ(cellsOf(line, c.canvas.palette), c.columns);
      EXPECT_TRUE(line.ends_with("\x1b[K")) << "what a longer line before left is cleared";
    }
    // The middle line, where the black left half and the white right half are both present.
    const std::string& line = lines[static_cast<std::size_t>(c.rows / 2)];
    switch (c.canvas.palette) {
      case TerminalPalette::Ascii:
        // Black is drawn as a space and white as '@', half the columns each.
        EXPECT_EQ(line, std::string(c.columns / 2, ' ') + std::string(c.columns / 2, '@') + "\x1b[K");
        break;
      case TerminalPalette::Grey256:
        // In the 256-colour palette, black and white are the grey ramp's ends: 232 and 255, set as
        // both foreground and background.
        EXPECT_EQ(line.rfind("\x1b[38;5;232m\x1b[48;5;232m", 0), 0u) << "black on the left";
        EXPECT_NE(line.find("\x1b[38;5;255m\x1b[48;5;255m"), std::string::npos) << "white on the right";
        break;
      case TerminalPalette::TrueColour:
        EXPECT_EQ(line.rfind("\x1b[38;2;0;0;0m\x1b[48;2;0;0;0m", 0), 0u);
        EXPECT_NE(line.find("\x1b[38;2;255;255;255m\x1b[48;2;255;255;255m"), std::string::npos);
        break;
    }
  }
}

TEST(LiveRendering, StatusLineSaysTheFiguresOfTheFrame) {
  LiveFrame frame = halvedFrame(150);
  frame.number = 12;
  frame.framesPerSecond = 9.64;
  // The frame rate is shown to one decimal place, so 9.64 becomes 9.6. The figures of the analysis
  // appear only once analysed is set.
  EXPECT_EQ(statusLine(frame), "frame 12  9.6 fps  150x150");
  frame.analysed = true;
  frame.fingerPresent = true;
  frame.coverage = 0.784;
  frame.quality = 64;
  // Coverage is shown as a whole percentage, so 0.784 shows as 78%.
  EXPECT_EQ(statusLine(frame), "frame 12  9.6 fps  150x150  finger present  coverage 78%  quality 64");
}

}  // namespace
}  // namespace sn::cli
