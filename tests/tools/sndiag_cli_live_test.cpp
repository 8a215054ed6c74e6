// `sndiag-cli live` on the Super I/O sensor behind snport-sim: the frames it
// writes read back with readers of our own making and libtiff's tiffdump,
// byte for byte the frames it sent as raw PGM; an unusable file refused
// before the sensor is touched; a capture that fails mid-stream reported as
// the Test reports it, with the sensor closed down after it. (Ctrl-C is in
// sndiag_cli_signal_test.)
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "tests/sim/support/sim_process.cpp"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {
namespace {

// Requests of the library's close-down sequence (six read-modify-writes and
// the strobe write).
constexpr std::size_t kCloseDownRequests = 13;

struct GreyFrame {
  int width = 0;
  int height = 0;
  std::string pixels;
  bool operator==(const GreyFrame&) const = default;
};

// Binary PGM images one after another, read by the format's own rules
// (magic, whitespace-separated width, height and maximum, one whitespace,
// the pixels); nullopt when anything else is in the bytes.
std::optional<std::vector<GreyFrame>> readP5Frames(const std::string& bytes) {
  std::vector<GreyFrame> frames;
  std::size_t at = 0;
  const auto number = [&]() -> std::optional<int> {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    std::size_t end = at;
    while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
    if (end == at) return std::nullopt;
    const int value = std::stoi(bytes.substr(at, end - at));
    at = end;
    return value;
  };
  while (at < bytes.size()) {
    if (bytes.compare(at, 2, "P5") != 0) return std::nullopt;
    at += 2;
    const std::optional<int> width = number(), height = number(), maximum = number();
    if (!width || !height || maximum != 255 || at >= bytes.size()) return std::nullopt;
    ++at;  // the one whitespace before the pixels
    const std::size_t size = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
    if (bytes.size() - at < size) return std::nullopt;
    frames.push_back({*width, *height, bytes.substr(at, size)});
    at += size;
  }
  return frames;
}

// The pages of an uncompressed grey TIFF as tiffdump lists them: each
// directory's size and single strip, read from the file at its offset.
std::vector<GreyFrame> readTiffPages(const std::string& path, const std::string& dumpFile) {
  ChildOptions options;
  options.stdoutPath = dumpFile;
  const ChildExit dumped = runChild({"/usr/bin/tiffdump", path}, options);
  EXPECT_TRUE(dumped.exitedWith(0)) << dumped.describe();
  const std::string file = readWholeFile(path);
  std::vector<GreyFrame> pages;
  std::stringstream dump(readWholeFile(dumpFile));
  const std::regex field(R"((\w+) \(\d+\) \w+ \(\d+\) 1<(\d+)>)");
  long offset = -1;
  long count = -1;
  for (std::string line; std::getline(dump, line);) {
    if (line.rfind("Directory ", 0) == 0) pages.emplace_back();
    std::smatch m;
    if (pages.empty() || !std::regex_search(line, m, field)) continue;
    const long value = std::stol(m[2]);
    if (m[1] == "ImageWidth") pages.back().width = static_cast<int>(value);
    if (m[1] == "ImageLength") pages.back().height = static_cast<int>(value);
    if (m[1] == "Compression") {
      EXPECT_EQ(value, 1) << "uncompressed";
    }
    if (m[1] == "StripOffsets") offset = value;
    if (m[1] == "StripByteCounts") count = value;
    if (offset >= 0 && count >= 0) {
      if (static_cast<std::size_t>(offset + count) <= file.size()) pages.back().pixels = file.substr(offset, count);
      offset = count = -1;
    }
  }
  return pages;
}

// The NT port driver \\.\SNPORT served by snport-sim with a trace, the
// sensor calibrated so that its images are mid-grey.
class LiveOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDrv", "SNPORT.sys");
    machine.writeFile("drive_c/WINDOWS/system32/drivers/SNPORT.sys", "kernel driver");
    std::filesystem::copy_file(TempMachine::binDir() + "/SNPORT.dll", machine.path("drive_c/WINDOWS/system32/SNPORT.dll"));
    writeOneToOneDT(kSuperIo, 0, 102);
    writeOneToOneDC(kSuperIo, 0, 1);
  }

  void startSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--seed", "7", "--finger", "on", "--trace", machine.path("trace")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    sim = std::make_unique<SimProcess>(arguments);
    ASSERT_TRUE(sim->started());
  }

  // sndiag-cli with standard output and error in files of the root.
  ChildExit cli(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TempMachine::binDir() + "/sndiag-cli");
    ChildOptions options;
    options.stdoutPath = machine.path("out");
    options.stderrPath = machine.path("err");
    return runChild(arguments, options);
  }

  std::vector<std::string> tracedCodes() const {
    std::vector<std::string> codes;
    std::stringstream in(readWholeFile(machine.path("trace")));
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("code=");
      if (at != std::string::npos) codes.push_back(line.substr(at, line.find(' ', at) - at));
    }
    return codes;
  }

  std::vector<std::string> lastCodes(std::size_t count) const {
    const std::vector<std::string> codes = tracedCodes();
    return codes.size() < count ? codes : std::vector<std::string>(codes.end() - static_cast<std::ptrdiff_t>(count), codes.end());
  }

  static constexpr int kSuperIo = 7;
  TempMachine machine;
  std::unique_ptr<SimProcess> sim;
};

struct OutputCase {
  const char* name;
  std::vector<std::string> options;
  const char* file;  // below the root
  int frames;
  int side;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class LiveOutput : public LiveOnSim, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(LiveOutput, FilesReadBackAsTheRawFramesSentToStandardOutput) {
  const OutputCase& c = GetParam();
  startSim();
  std::vector<std::string> arguments{"live", "--raw", "--frames", std::to_string(c.frames), "--output", machine.path(c.file)};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  const ChildExit run = cli(arguments);
  ASSERT_TRUE(run.exitedWith(0)) << run.describe() << "\n" << readWholeFile(machine.path("err"));

  const std::optional<std::vector<GreyFrame>> raw = readP5Frames(readWholeFile(machine.path("out")));
  ASSERT_TRUE(raw) << "standard output holds binary PGM frames and nothing else";
  ASSERT_EQ(raw->size(), static_cast<std::size_t>(c.frames));
  for (const GreyFrame& frame : *raw) {
    EXPECT_EQ(frame.width, c.side);
    EXPECT_EQ(frame.height, c.side);
  }
  EXPECT_NE((*raw)[0].pixels, (*raw)[1].pixels) << "each frame a capture of its own";

  std::vector<GreyFrame> written;
  const std::string file = c.file;
  if (file.ends_with(".pgm")) {
    for (int n = 1; n <= c.frames + 1; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "frames-%04d.pgm", n);
      const std::string path = machine.path(name);
      if (n > c.frames) {
        EXPECT_FALSE(std::filesystem::exists(path)) << "one file a frame";
        break;
      }
      const std::optional<std::vector<GreyFrame>> one = readP5Frames(readWholeFile(path));
      ASSERT_TRUE(one && one->size() == 1u) << path;
      written.push_back(one->front());
    }
  } else {
    written = readTiffPages(machine.path(c.file), machine.path("dump"));
  }
  EXPECT_EQ(written, *raw);
  // Only the file itself: nothing half-written stays beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(machine.root())) {
    entries += entry.path().filename().string().find(".partial") != std::string::npos;
  }
  EXPECT_EQ(entries, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveOutput,
    ::testing::Values(OutputCase{"MultiImageTiff", {}, "frames.tif", 3, 300},
                      OutputCase{"MultiImageTiffAtHalfResolution", {"--half"}, "frames.TIFF", 2, 150},
                      OutputCase{"NumberedPgm", {}, "frames.pgm", 2, 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveOnSim, UnusableOutputIsRefusedBeforeTheSensorIsTouched) {
  startSim();
  machine.makeDirs("folder.tif");
  for (const std::string& target : {machine.path("missing/frames.tif"), machine.path("folder.tif")}) {
    SCOPED_TRACE(target);
    const ChildExit run = cli({"live", "--frames", "1", "--output", target});
    EXPECT_TRUE(run.exitedWith(2)) << run.describe();
    EXPECT_NE(readWholeFile(machine.path("err")).find("cannot be written"), std::string::npos)
        << readWholeFile(machine.path("err"));
  }
  EXPECT_TRUE(tracedCodes().empty()) << "no request reached the sensor";
}

TEST_F(LiveOnSim, CaptureFailingMidStreamReportsAsTheTestAndClosesTheSensor) {
  // A whole first frame: how many requests the start-up, the reset and one
  // frame take, the close-down after them.
  startSim();
  ASSERT_TRUE(cli({"live", "--frames", "1"}).exitedWith(0)) << readWholeFile(machine.path("err"));
  const std::vector<std::string> closeDown = lastCodes(kCloseDownRequests);
  const std::size_t throughFirstFrame = tracedCodes().size() - kCloseDownRequests;

  // The Test when its capture fails as the port driver fails pixel blocks.
  sim.reset();
  startSim({"--fail-kind", "block"});
  ASSERT_TRUE(cli({"test"}).exitedWith(1));
  const std::string testErrors = readWholeFile(machine.path("err"));
  ASSERT_NE(testErrors.find("Likely cause"), std::string::npos) << testErrors;

  // The live view whose second frame meets the same failure.
  sim.reset();
  startSim({"--fail-kind", "block", "--from", std::to_string(throughFirstFrame + 100)});
  const ChildExit run = cli({"live"});
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();
  const std::string out = readWholeFile(machine.path("out"));
  EXPECT_NE(out.find("frame 1 "), std::string::npos) << out;
  EXPECT_EQ(out.find("frame 2 "), std::string::npos) << out;
  EXPECT_EQ(readWholeFile(machine.path("err")), testErrors) << "the Test's error box and likely cause";
  EXPECT_EQ(lastCodes(kCloseDownRequests), closeDown) << "the sensor got its close-down after the failure";
}

}  // namespace
}  // namespace sn::testing
