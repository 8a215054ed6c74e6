#include "tools/sndiag-cli/live.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "diag/analysis_limits.h"
#include "platform/termination.h"
#include "platform/write_check.h"
#include "tools/sndiag-cli/image_files.h"

namespace sn::cli {
namespace {

// Dark to light, for a terminal's light text on a dark ground.
constexpr char kAsciiRamp[] = " .:-=+*#%@";
constexpr int kAsciiRampLength = sizeof kAsciiRamp - 1;
constexpr const char* kUpperHalfBlock = "\xe2\x96\x80";  // U+2580, UTF-8
constexpr const char* kClearToLineEnd = "\x1b[K";
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kResetColours = "\x1b[0m";
// The sensor's resolution; a half-resolution frame has half of it.
constexpr float kSensorDpi = 500.0f;

bool containsIgnoringCase(const char* text, const char* part) {
  if (text == nullptr) return false;
  const std::size_t length = std::strlen(part);
  for (; *text != '\0'; ++text) {
    if (strncasecmp(text, part, length) == 0) return true;
  }
  return false;
}

// The locale's character set from the variables in the order the C library
// looks at them.
bool utf8Locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return containsIgnoringCase(value, "UTF-8") || containsIgnoringCase(value, "utf8");
  }
  return false;
}

// Mean grey of the frame's pixels in rows [top, bottom) and columns
// [left, right); at least one pixel each way.
int areaMean(const LiveFrame& frame, int top, int bottom, int left, int right) {
  bottom = std::max(bottom, top + 1);
  right = std::max(right, left + 1);
  int sum = 0;
  for (int row = top; row < bottom; ++row) {
    const std::uint8_t* line = frame.pixels.data() + static_cast<std::size_t>(row) * frame.width;
    for (int column = left; column < right; ++column) sum += line[column];
  }
  return sum / ((bottom - top) * (right - left));
}

int greyIndex256(int grey) { return 232 + std::min(23, grey * 24 / 256); }

void appendColour(std::string& out, bool foreground, int grey, TerminalPalette palette) {
  char code[32];
  if (palette == TerminalPalette::TrueColour) {
    std::snprintf(code, sizeof code, "\x1b[%d;2;%d;%d;%dm", foreground ? 38 : 48, grey, grey, grey);
  } else {
    std::snprintf(code, sizeof code, "\x1b[%d;5;%dm", foreground ? 38 : 48, greyIndex256(grey));
  }
  out += code;
}

// Where each frame goes besides the terminal: a multi-image TIFF, written
// beside its name and put in place when the stream ends, or numbered PGM
// files, each one whole as it comes.
class FrameFiles {
 public:
  virtual ~FrameFiles() = default;
  // False, with `error` set, when the frame could not be written.
  virtual bool write(const LiveFrame& frame) = 0;
  // Puts what was written in place; false, with `error` set, when that failed.
  virtual bool finish() = 0;
  std::string error;
};

int ignoreTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class TiffFrameFile : public FrameFiles {
 public:
  explicit TiffFrameFile(std::string path) : path_(std::move(path)) {}
  ~TiffFrameFile() override { discard(); }

  bool write(const LiveFrame& frame) override {
    if (tiff_ == nullptr && !open()) return false;
    const auto width = static_cast<std::uint32_t>(frame.width);
    const auto height = static_cast<std::uint32_t>(frame.height);
    const float dpi = frame.width == kImageWidth ? kSensorDpi : kSensorDpi / 2;
    bool ok = TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) && TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, width) &&
              TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, height) && TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 8) &&
              TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, dpi) && TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, dpi) &&
              TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
              TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<std::uint8_t> row(width);
    for (std::uint32_t r = 0; ok && r < height; ++r) {
      const std::uint8_t* source = frame.pixels.data() + static_cast<std::size_t>(r) * width;
      row.assign(source, source + width);
      ok = TIFFWriteScanline(tiff_, row.data(), r, 0) >= 0;
    }
    ok = ok && TIFFWriteDirectory(tiff_) == 1;
    if (!ok) error = "the frame could not be written (" + reason() + ")";
    return ok;
  }

  bool finish() override {
    if (tiff_ == nullptr) return true;  // no frame came: no file
    const bool flushed = TIFFFlush(tiff_) == 1 && ::fsync(fd_) == 0;
    TIFFClose(tiff_);  // closes fd_ too
    tiff_ = nullptr;
    fd_ = -1;
    if (!flushed || ::rename(partial_.c_str(), path_.c_str()) != 0) {
      error = "the file could not be completed (" + reason() + ")";
      ::unlink(partial_.c_str());
      return false;
    }
    return true;
  }

 private:
  static std::string reason() {
    const std::string text = errno != 0 ? std::strerror(errno) : "";
    return text.empty() ? "unknown reason" : text;
  }

  bool open() {
    // A new file of its own beside the target (never through a link or a
    // file planted there), renamed over the target when the stream ends.
    partial_ = path_ + "." + std::to_string(::getpid()) + ".partial";
    fd_ = ::open(partial_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error = "the file could not be created (" + reason() + ")";
      return false;
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, ignoreTiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTiffMessage, nullptr);
    tiff_ = TIFFFdOpenExt(fd_, partial_.c_str(), "w", options);
    TIFFOpenOptionsFree(options);
    if (tiff_ == nullptr) {
      error = "the file could not be created";
      ::close(fd_);
      fd_ = -1;
      ::unlink(partial_.c_str());
      return false;
    }
    return true;
  }

  void discard() {
    if (tiff_ == nullptr) return;
    TIFFClose(tiff_);
    tiff_ = nullptr;
    ::unlink(partial_.c_str());
  }

  std::string path_;
  std::string partial_;
  int fd_ = -1;
  TIFF* tiff_ = nullptr;
};

class PgmFrameFiles : public FrameFiles {
 public:
  explicit PgmFrameFiles(const std::string& path)
      : stem_(path.substr(0, path.size() - 4)), extension_(path.substr(path.size() - 4)) {}

  bool write(const LiveFrame& frame) override {
    char number[32];
    std::snprintf(number, sizeof number, "-%04llu", static_cast<unsigned long long>(frame.number));
    const std::string path = stem_ + number + extension_;
    const std::vector<std::uint8_t> bytes = encodePgm(frame.pixels.data(), static_cast<std::uint32_t>(frame.width),
                                                      static_cast<std::uint32_t>(frame.height));
    if (writeFileWhole(path, bytes)) return true;
    const std::string problem = platform::writeTargetProblem(path);
    error = path + " could not be written" + (problem.empty() ? "" : ": " + problem);
    return false;
  }
  bool finish() override { return true; }

 private:
  std::string stem_;       // FILE without ".pgm"
  std::string extension_;  // ".pgm" as given
};

std::unique_ptr<FrameFiles> frameFilesFor(const std::string& path) {
  if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".pgm") == 0) {
    return std::make_unique<PgmFrameFiles>(path);
  }
  return std::make_unique<TiffFrameFile>(path);
}

// The terminal's size in cells; 80 x 24 when it does not say.
void terminalSize(int& columns, int& lines) {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    lines = size.ws_row;
    return;
  }
  columns = 80;
  lines = 24;
}

// Draws frame after frame at the same place of the terminal, or one status
// line per frame where standard output is no terminal.
class TerminalDrawer {
 public:
  TerminalDrawer(std::ostream& out, bool terminal, bool fpsOnly) : out_(out), terminal_(terminal), fpsOnly_(fpsOnly) {}

  void draw(const LiveFrame& frame) {
    const std::string status = statusLine(frame);
    if (!terminal_) {
      out_ << status << std::endl;
      return;
    }
    if (fpsOnly_) {
      out_ << '\r' << status << kClearToLineEnd << std::flush;
      drawn_ = true;
      return;
    }
    int columns = 0;
    int lines = 0;
    terminalSize(columns, lines);
    const TerminalCanvas canvas = canvasForTerminal(columns, lines);
    const std::string picture = renderFrame(frame, canvas);
    // A small frame on a large terminal draws fewer lines than the canvas has.
    const auto pictureLines = static_cast<int>(std::count(picture.begin(), picture.end(), '\n'));
    std::string text;
    if (!drawn_) {
      text += kHideCursor;
    } else if (canvas.rows != canvas_.rows || canvas.columns != canvas_.columns || pictureLines != pictureLines_) {
      text += "\x1b[2J\x1b[H";  // the terminal changed its size: start afresh at the top
    } else {
      text += "\x1b[" + std::to_string(pictureLines_ + 1) + "A\r";
    }
    canvas_ = canvas;
    pictureLines_ = pictureLines;
    text += picture;
    text += status;
    text += kClearToLineEnd;
    text += '\n';
    out_ << text << std::flush;
    drawn_ = true;
  }

  // The cursor back, below the last frame.
  void end() {
    if (!terminal_ || !drawn_) return;
    if (fpsOnly_) out_ << '\n';
    else out_ << kShowCursor;
    out_ << std::flush;
  }

 private:
  std::ostream& out_;
  bool terminal_;
  bool fpsOnly_;
  bool drawn_ = false;
  TerminalCanvas canvas_;
  int pictureLines_ = 0;  // lines of the last picture drawn
};

}  // namespace

TerminalCanvas canvasForTerminal(int columns, int lines) {
  TerminalCanvas canvas;
  const char* colourTerm = std::getenv("COLORTERM");
  const char* term = std::getenv("TERM");
  if (!utf8Locale()) canvas.palette = TerminalPalette::Ascii;
  else if (containsIgnoringCase(colourTerm, "truecolor") || containsIgnoringCase(colourTerm, "24bit")) {
    canvas.palette = TerminalPalette::TrueColour;
  } else if (containsIgnoringCase(term, "256color")) {
    canvas.palette = TerminalPalette::Grey256;
  }
  // A cell is about twice as tall as wide: a square picture of C cells
  // across is C / 2 cells high (two pixels a cell with half blocks, one
  // sample of two pixel rows without); one line stays for the status.
  int width = std::min({columns, 2 * std::max(lines - 1, 1), kImageWidth});
  width = std::max(2, width - width % 2);
  canvas.columns = width;
  canvas.rows = width / 2;
  return canvas;
}

std::string renderFrame(const LiveFrame& frame, const TerminalCanvas& canvas) {
  std::string out;
  if (frame.pixels.empty() || canvas.columns <= 0 || canvas.rows <= 0) return out;
  const int w = frame.width;
  const int h = frame.height;
  const int columns = std::min(canvas.columns, w);
  const bool blocks = canvas.palette != TerminalPalette::Ascii;
  const int samplesDown = std::min(blocks ? 2 * canvas.rows : canvas.rows, h);
  const int rows = blocks ? samplesDown / 2 : samplesDown;
  for (int row = 0; row < rows; ++row) {
    int lastTop = -1;
    int lastBottom = -1;
    for (int column = 0; column < columns; ++column) {
      const int left = column * w / columns;
      const int right = (column + 1) * w / columns;
      if (!blocks) {
        const int grey = areaMean(frame, row * h / samplesDown, (row + 1) * h / samplesDown, left, right);
        out += kAsciiRamp[grey * kAsciiRampLength / 256];
        continue;
      }
      const int top = areaMean(frame, 2 * row * h / samplesDown, (2 * row + 1) * h / samplesDown, left, right);
      const int bottom = areaMean(frame, (2 * row + 1) * h / samplesDown, (2 * row + 2) * h / samplesDown, left, right);
      // The codes only where a colour changes: a line of the picture stays short.
      const int topCode = canvas.palette == TerminalPalette::Grey256 ? greyIndex256(top) : top;
      const int bottomCode = canvas.palette == TerminalPalette::Grey256 ? greyIndex256(bottom) : bottom;
      if (topCode != lastTop) appendColour(out, true, top, canvas.palette);
      if (bottomCode != lastBottom) appendColour(out, false, bottom, canvas.palette);
      lastTop = topCode;
      lastBottom = bottomCode;
      out += kUpperHalfBlock;
    }
    if (blocks) out += kResetColours;
    out += kClearToLineEnd;
    out += '\n';
  }
  return out;
}

std::string statusLine(const LiveFrame& frame) {
  char text[160];
  std::snprintf(text, sizeof text, "frame %llu  %.1f fps  %dx%d", static_cast<unsigned long long>(frame.number),
                frame.framesPerSecond, frame.width, frame.height);
  std::string line = text;
  if (frame.analysed) {
    std::snprintf(text, sizeof text, "  %s  coverage %.0f%%  quality %d",
                  frame.fingerPresent ? "finger present" : "no finger", 100 * frame.coverage, frame.quality);
    line += text;
  }
  return line;
}

LiveResult runLive(DiagnosticDialog& dialog, const LiveOptions& options) {
  SensorDriver* driver = dialog.selectedDriver();
  if (driver == nullptr) return {1, false};
  const int deviceIndex = dialog.sensorTable()[static_cast<std::size_t>(dialog.selectedRow())].deviceIndex;

  // The reset as the Test makes it; its failure is the Test's too.
  const std::int32_t prepared = prepareLiveCapture(*driver, deviceIndex);
  if (prepared == kAppErrorCancelled) return {1, false};
  if (prepared != 0) {
    dialog.showError(prepared, FailedStep::Reset);
    return {1, true};
  }

  std::unique_ptr<FrameFiles> files = options.output ? frameFilesFor(*options.output) : nullptr;
  // A reader of the raw frames that goes away ends the stream; the write
  // fails instead of ending the program before the sensor's close-down.
  if (options.raw) ::signal(SIGPIPE, SIG_IGN);
  TerminalDrawer drawer(std::cout, isatty(STDOUT_FILENO) != 0, options.fpsOnly);

  LiveStreamSettings settings;
  settings.halfResolution = options.halfResolution;
  settings.frameLimit = options.frames;
  settings.analyse = !options.raw;  // raw frames carry no figures
  settings.limits = loadAnalysisLimits();
  DriverFrameSource source(*driver);
  LiveStream stream(source, settings);
  bool writeFailed = false;
  bool readerGone = false;
  const LiveStreamOutcome outcome = stream.run([&](const LiveFrame& frame) {
    if (files && !files->write(frame)) {
      writeFailed = true;
      stream.requestStop();
    }
    if (options.raw) {
      char header[32];
      std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", frame.width, frame.height);
      std::cout << header;
      std::cout.write(reinterpret_cast<const char*>(frame.pixels.data()), static_cast<std::streamsize>(frame.pixels.size()));
      std::cout.flush();
      if (!std::cout) {
        readerGone = true;
        stream.requestStop();
      }
    } else {
      drawer.draw(frame);
    }
  });
  if (!options.raw) drawer.end();

  if (files && !writeFailed && !files->finish()) writeFailed = true;
  if (writeFailed) {
    std::cerr << "sndiag-cli: " << *options.output << ": " << files->error << "." << std::endl;
  }
  if (outcome.end == LiveStreamOutcome::End::CaptureFailed) {
    dialog.showError(outcome.code, FailedStep::Capture);
    return {1, true};
  }
  if (readerGone) {
    std::cerr << "sndiag-cli: the reader of the frames went away after " << outcome.frames
              << (outcome.frames == 1 ? " frame." : " frames.") << std::endl;
  }
  return {writeFailed ? 1 : 0, false};
}

}  // namespace sn::cli
