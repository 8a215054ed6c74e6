// SNIMAGE.dll loaded by file name as SNDIAG loads it, its TIFF files read
// back with libtiff's reader.
#include "imaging/snimage.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/file_version.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

using SaveTiffImageFn = int (*)(const char*, const unsigned char*, int, int, int);

std::string libraryPath() { return sn::testing::TempMachine::binDir() + "/SNIMAGE.dll"; }

class SnImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    save_ = reinterpret_cast<SaveTiffImageFn>(dlsym(library_, "SaveTiffImage"));
    ASSERT_NE(save_, nullptr);
    std::string pattern = (fs::temp_directory_path() / "snimage-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
    if (library_ != nullptr) dlclose(library_);
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  void* library_ = nullptr;
  SaveTiffImageFn save_ = nullptr;
  fs::path dir_;
};

// A left-to-right ramp with a top-to-bottom ramp and deterministic noise, so
// a swapped axis, a flipped row order or a lost byte shows.
std::vector<unsigned char> gradientWithNoise(int height, int width) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(height) * width);
  std::uint32_t state = 12345;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      state = state * 1103515245u + 12345u;
      int noise = static_cast<int>((state >> 16) % 32) - 16;
      int value = (c * 200) / width + (r * 40) / height + noise;
      pixels[static_cast<std::size_t>(r) * width + c] =
static_cast<unsigned char>(std::clamp(value, 0, 255));
    }
  }
  return pixels;
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct ReadBack {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bitsPerSample = 0, samplesPerPixel = 0, photometric = 0, compression = 0;
  float xResolution = 0, yResolution = 0;
  std::uint16_t resolutionUnit = 0;
  std::vector<unsigned char> pixels;
};

ReadBack readTiff(const std::string& path) {
  ReadBack image;
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
  if (!tiff) return image;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &image.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &image.height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &image.bitsPerSample);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &image.samplesPerPixel);
  TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &image.photometric);
  TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &image.compression);
  TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &image.xResolution);
  TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &image.yResolution);
  TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &image.resolutionUnit);
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  for (std::uint32_t r = 0; r < image.height; ++r) {
    if (TIFFReadScanline(tiff.get(),
                         image.pixels.data() + static_cast<std::size_t>(r) * image.width, r,
                         0) < 0) {
      image.pixels.clear();
      break;
    }
  }
  return image;
}

struct RoundTripCase {
  int height;
  int width;
  int compression;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.height << " rows x " << c.width << " pixels, compression " << c.compression;
}

std::string caseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  return std::to_string(info.param.height) + "x" + std::to_string(info.param.width) + "_scheme" +
         std::to_string(info.param.compression);
}

class SnImageRoundTrip : public SnImageTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(SnImageRoundTrip, WritesGreyImageThatReadsBackUnchanged) {
  const RoundTripCase& c = GetParam();
  if (!TIFFIsCODECConfigured(static_cast<std::uint16_t>(c.compression))) {
    GTEST_SKIP() << "libtiff lacks codec " << c.compression;
  }
  std::vector<unsigned char> pixels = gradientWithNoise(c.height, c.width);
  const std::vector<unsigned char> original = pixels;
  std::string path = file("Finger.tif");

  ASSERT_EQ(save_(path.c_str(), pixels.data(), c.height, c.width, c.compression), SNIMAGE_SUCCESS);

  EXPECT_EQ(pixels, original) << "the caller's buffer must stay untouched";
  ReadBack image = readTiff(path);
  EXPECT_EQ(image.height, static_cast<std::uint32_t>(c.height));
  EXPECT_EQ(image.width, static_cast<std::uint32_t>(c.width));
  EXPECT_EQ(image.bitsPerSample, 8);
  EXPECT_EQ(image.samplesPerPixel, 1);
  EXPECT_EQ(image.photometric, PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(image.compression, c.compression);
  // 500 pixels to the inch, the sensor's own resolution.
  EXPECT_EQ(image.xResolution, 500.0f);
  EXPECT_EQ(image.yResolution, 500.0f);
  EXPECT_EQ(image.resolutionUnit, RESUNIT_INCH);
  EXPECT_TRUE(image.pixels == original) << "pixels differ after the round trip";
}

INSTANTIATE_TEST_SUITE_P(Schemes, SnImageRoundTrip,
                         ::testing::Values(RoundTripCase{300, 300, COMPRESSION_NONE},
                                           RoundTripCase{300, 300, COMPRESSION_LZW},
                                           RoundTripCase{300, 300, COMPRESSION_PACKBITS},
                                           RoundTripCase{300, 300, COMPRESSION_ADOBE_DEFLATE},
                                           // Half resolution, and a wide one to catch
                                           // swapped height and width.
                                           RoundTripCase{150, 150, COMPRESSION_NONE},
                                           RoundTripCase{17, 301, COMPRESSION_LZW}),
                         caseName);

TEST_F(SnImageTest, ReplacesAnExistingFile) {
  std::string path = file("Finger.tif");
  std::ofstream(path) << std::string(200000, 'x');
  std::vector<unsigned char> white(300 * 300, 255);

  ASSERT_EQ(save_(path.c_str(), white.data(), 300, 300, COMPRESSION_NONE), SNIMAGE_SUCCESS);

  EXPECT_EQ(readTiff(path).pixels, white);
}

TEST_F(SnImageTest, RefusesBadArgumentsBeforeTouchingTheFile) {
  std::vector<unsigned char> pixels(300 * 300, 128);
  std::string path = file("refused.tif");
  struct Case {
    const char* name;
    const char* path;
    const unsigned char* pixels;
    int height, width, compression, expected;
  } cases[] = {
      {"null path", nullptr, pixels.data(), 300, 300, 1, SNIMAGE_ERROR_INVALID_ARGUMENT},
      {"empty path", "", pixels.data(), 300, 300, 1, SNIMAGE_ERROR_INVALID_ARGUMENT},
      {"null pixels", path.c_str(), nullptr, 300, 300, 1, SNIMAGE_ERROR_INVALID_ARGUMENT},
      {"zero height", path.c_str(), pixels.data(), 0, 300, 1, SNIMAGE_ERROR_INVALID_ARGUMENT},
      {"negative width", path.c_str(), pixels.data(), 300, -300, 1, SNIMAGE_ERROR_INVALID_ARGUMENT},
      {"scheme 0", path.c_str(), pixels.data(), 300, 300, 0, SNIMAGE_ERROR_UNSUPPORTED_COMPRESSION},
      {"bilevel fax scheme", path.c_str(), pixels.data(), 300, 300, COMPRESSION_CCITTFAX4,
       SNIMAGE_ERROR_UNSUPPORTED_COMPRESSION},
      {"unknown scheme", path.c_str(), pixels.data(), 300, 300, 99999,
       SNIMAGE_ERROR_UNSUPPORTED_COMPRESSION},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_(c.path, c.pixels, c.height, c.width, c.compression), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
}

// A file size limit makes writes past `bytes` fail with EFBIG, as a full
// disk would. Process-wide, so the limit and the signal's disposition are
// restored however the test ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    if (!ok_) return;
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    if (previousHandler_ != SIG_ERR) std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{RLIM_INFINITY, RLIM_INFINITY};
  void (*previousHandler_)(int) = SIG_ERR;
  bool ok_ = false;
};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(SnImageTest, ReportsAFileThatCannotBeCreated) {
  std::vector<unsigned char> pixels(300 * 300, 128);
  fs::create_directory(dir_ / "subdir");
  for (const std::string& path : {file("missing/Finger.tif"), file("subdir")}) {
    EXPECT_EQ(save_(path.c_str(), pixels.data(), 300, 300, COMPRESSION_NONE),
              SNIMAGE_ERROR_CANNOT_CREATE)
        << path;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "subdir"));
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"subdir"}) << "nothing left beside it";
}

TEST_F(SnImageTest, AFailedWriteLeavesTheOldFileAsItWas) {
  std::vector<unsigned char> pixels = gradientWithNoise(300, 300);
  const std::string old = "the previous Finger.tif, which a failed save must keep";
  struct Case {
    const char* name;
    bool existing;
  } cases[] = {{"existing file", true}, {"no file yet", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("Finger.tif");
    if (c.existing) std::ofstream(path, std::ios::binary) << old;
    int result = 0;
    {
      FileSizeLimit limit(4096);
      ASSERT_TRUE(limit.ok());
      result = save_(path.c_str(), pixels.data(), 300, 300, COMPRESSION_NONE);
    }
    EXPECT_EQ(result, SNIMAGE_ERROR_WRITE_FAILED);
    if (c.existing) {
      EXPECT_EQ(contents(path), old);
      EXPECT_EQ(namesIn(dir_), std::set<std::string>{"Finger.tif"}) << "nothing left beside it";
    } else {
      EXPECT_TRUE(namesIn(dir_).empty());
    }
    fs::remove(path);
  }
}

TEST_F(SnImageTest, ReplacingKeepsTheFilesPermissionsAndFollowsALink) {
  std::vector<unsigned char> white(300 * 300, 255);
  const std::string path = file("Finger.tif");
  std::ofstream(path) << "old";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string link = file("Latest.tif");
  fs::create_symlink(path, link);

  ASSERT_EQ(save_(link.c_str(), white.data(), 300, 300, COMPRESSION_NONE), SNIMAGE_SUCCESS);

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readTiff(path).pixels, white);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"Finger.tif", "Latest.tif"}));
}

TEST_F(SnImageTest, ExportsOnlySaveTiffImage) {
  std::string command = "nm -D --defined-only '" + libraryPath() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    std::string name = text.substr(text.find_last_of(' ') + 1);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The version script's own node names appear as absolute symbols.
    if (text.find(" A ") == std::string::npos) exported.insert(name);
  }
  EXPECT_EQ(exported, std::set<std::string>{"SaveTiffImage"});
}

TEST_F(SnImageTest, CarriesFileVersion1_0_0_8) {
  sn::platform::FixedFileInfo info;
  ASSERT_TRUE(sn::platform::readFixedFileInfoFromHostPath(libraryPath().c_str(), &info));
  EXPECT_EQ(info.fileVersionMS, 0x00010000u);
  EXPECT_EQ(info.fileVersionLS, 0x00000008u);
}

}  // namespace
