// The image buffer: headers and palette, the screen copy, the background
// bitmap file written whole or not at all, and the TIFF export call.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diag/fingerprint_bitmap.h"
#include "platform/files.h"
#include "platform/libraries.h"
#include "tests/support/scoped_double.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using testing::TempMachine;

// Reads a little-endian 32-bit value from four bytes, as BMP headers store them; bytes 36 04 00 00
// (hex) give 0x0436 = 1078. Only the top byte is cast first, because a byte promoted to int and
// shifted by 24 could reach the sign bit, while shifts by 8 and 16 stay within int.
std::uint32_t u32At(const std::uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Reads a whole host file as raw bytes; a missing file gives an empty vector, since the stream
// then yields no characters.
std::vector<std::uint8_t> readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 300 by 300 image at 8 bits per pixel holds 90000 one-byte pixels, all 0xFF when constructed.
// The file header's size is 14 + 40 + 1024 + 90000 = 91078, where 1024 is 256 palette entries of
// four bytes, and pixel data starts at 14 + 40 + 1024 = 1078. A negative height means, in the BMP
// format, that rows run top-down.
TEST(FingerprintBitmap, NewImageIsWhiteWithTopDownHeaderAndGreyPalette) {
  FingerprintBitmap image(300, 300, 8);
  ASSERT_EQ(image.pixelBytes(), 90000u);
  EXPECT_EQ(std::vector<std::uint8_t>(image.pixels(), image.pixels() + 90000),
            std::vector<std::uint8_t>(90000, 0xFF));

  const auto& file = image.fileHeader();
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(u32At(&file[2]), 91078u);
  EXPECT_EQ(u32At(&file[6]), 0u);
  EXPECT_EQ(u32At(&file[10]), 1078u);

  const std::vector<std::uint8_t>& info = image.bitmapInfo();
  ASSERT_EQ(info.size(), 1064u);
  EXPECT_EQ(u32At(&info[0]), 40u);
  EXPECT_EQ(u32At(&info[4]), 300u);
  EXPECT_EQ(static_cast<std::int32_t>(u32At(&info[8])), -300);
  EXPECT_EQ(info[12] | info[13] << 8, 1);
  EXPECT_EQ(info[14] | info[15] << 8, 8);
  // Offset 16 is the compression field, 0 meaning uncompressed; offset 20 is the image size, here
  // the full 90000 pixel bytes.
  EXPECT_EQ(u32At(&info[16]), 0u);
  EXPECT_EQ(u32At(&info[20]), 90000u);
  // Palette entries sit four bytes apart after the 40-byte header, in blue, green, red, reserved
  // order; entry 128 starts at 40 + 512 = 552, and each entry i must be the grey (i, i, i, 0).
  for (int entry : {0, 128, 255}) {
    const std::uint8_t* quad = &info[40 + 4 * entry];
    EXPECT_EQ(std::vector<std::uint8_t>(quad, quad + 4),
              (std::vector<std::uint8_t>{std::uint8_t(entry), std::uint8_t(entry), std::uint8_t(entry), 0}))
        << "palette entry " << entry;
  }
}

// The screen copy is a separate buffer: writes to pixels() reach it only through refresh(), and
// clear() whitens the working buffer without touching it, so a repaint between clear and refresh
// still shows the last refreshed image.
TEST(FingerprintBitmap, ScreenCopyChangesOnlyAtRefresh) {
  FingerprintBitmap image(300, 300, 8);
  image.pixels()[0] = 10;
  EXPECT_EQ(image.screenPixels()[0], 0xFF) << "a repaint before refresh shows the old image";
  image.refresh();
  EXPECT_EQ(image.screenPixels()[0], 10);
  image.clear();
  EXPECT_EQ(image.pixels()[0], 0xFF);
  EXPECT_EQ(image.screenPixels()[0], 10) << "clear leaves the screen copy alone";
}

// Offset 22 of the file is the height field (14 file-header bytes plus 8 into the info header);
// the saved file carries +300 while the in-memory header keeps -300, and pixel bytes are written
// in buffer order, the first at 1078 and the last at 91077.
TEST(FingerprintBitmap, BitmapFileHasPositiveHeightAndPixelsInBufferOrder) {
  TempMachine machine;
  FingerprintBitmap image(300, 300, 8);
  image.pixels()[0] = 0x11;
  image.pixels()[89999] = 0x22;

  // The drive path maps to the drive_c directory under the temporary machine, which is where the
  // host-side read looks.
  ASSERT_TRUE(image.saveBitmapFile("C:\\background.bmp"));
  const std::vector<std::uint8_t> file = readHostFile(machine.path("drive_c/background.bmp"));
  ASSERT_EQ(file.size(), 91078u);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 14),
            std::vector<std::uint8_t>(image.fileHeader().begin(), image.fileHeader().end()));
  EXPECT_EQ(u32At(&file[22]), 300u);
  EXPECT_EQ(file[1078], 0x11) << "top-left pixel is the first pixel byte";
  EXPECT_EQ(file[91077], 0x22);
  EXPECT_EQ(std::memcmp(&file[14 + 40], &image.bitmapInfo()[40], 1024), 0) << "palette";
  EXPECT_EQ(static_cast<std::int32_t>(u32At(&image.bitmapInfo()[8])), -300)
      << "the in-memory header stays top-down";
  // The save goes through a file with a .partial suffix; after success none of it may remain.
  EXPECT_FALSE(std::filesystem::exists(machine.path("drive_c/background.bmp.partial")));
}

// A file system whose files fail at one chosen point.
class FaultyFileSystem : public platform::FileSystemWrapper {
 public:
  // Each flag fails one step and the defaults fail nothing; the struct is copied into every file
  // opened, so each file counts its own written bytes against the limit.
  struct Faults {
    bool openFails = false;
    long writableBytes = -1;  // a write beyond this many bytes comes up short; -1 no limit
    bool syncFails = false;
    bool renameFails = false;
  };

  FaultyFileSystem(platform::FileSystem* target, Faults faults)
      : FileSystemWrapper(target), faults_(faults) {}

  // Only creating a file for writing fails, so reads through the same wrapper still reach the
  // target; every file that does open is wrapped so its writes and sync can fail too.
  std::unique_ptr<platform::File> openFile(std::string_view path, platform::FileMode mode) override {
    if (faults_.openFails && mode == platform::FileMode::CreateWrite) return nullptr;
    std::unique_ptr<platform::File> file = target()->openFile(path, mode);
    if (file == nullptr) return nullptr;
    return std::make_unique<FaultyFile>(std::move(file), faults_);
  }
  // The fault is checked first, so a failing rename never reaches the target and the file already
  // at the destination stays in place.
  bool renameFile(std::string_view from, std::string_view to) override {
    return !faults_.renameFails && target()->renameFile(from, to);
  }

 private:
  class FaultyFile : public platform::File {
   public:
    FaultyFile(std::unique_ptr<platform::File> file, Faults faults) : file_(std::move(file)), faults_(faults) {}
    std::int64_t read(void* buffer, std::size_t count) override { return file_->read(buffer, count); }
    // A write is cut to the bytes left under the limit: with a limit of 10 and a 14-byte header
    // write, 10 bytes go through and written_ becomes 10, and every later write is given 0 bytes.
    // Only positive results are added, so a failed write does not lower the total.
    std::int64_t write(const void* buffer, std::size_t count) override {
      std::size_t allowed = count;
      if (faults_.writableBytes >= 0) {
        allowed = std::min<std::size_t>(count, static_cast<std::size_t>(faults_.writableBytes - written_));
      }
      const std::int64_t done = file_->write(buffer, allowed);
      if (done > 0) written_ += done;
      return done;
    }
    bool seek(std::int64_t offset) override { return file_->seek(offset); }
    // A failing sync short-circuits before the target's sync is called.
    bool sync() override { return !faults_.syncFails && file_->sync(); }
    bool close() override { return file_->close(); }

   private:
    std::unique_ptr<platform::File> file_;
    Faults faults_;
    long written_ = 0;
  };

  Faults faults_;
};

// Names one fault case and the faults it injects into the save.
struct WriteFault {
  const char* name;
  FaultyFileSystem::Faults faults;
};
// Names the case in test listings.
void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }

class BitmapFileFault : public ::testing::TestWithParam<WriteFault> {};

// The host file holds known text before the save, so any truncated or partial replacement would
// show up as different bytes.
TEST_P(BitmapFileFault, LeavesThePreviousFileWholeAndNoPartialFile) {
  TempMachine machine;
  machine.writeFile("drive_c/background.bmp", "previous background");
  FaultyFileSystem faulty(&platform::fileSystem(), GetParam().faults);
  // Starts true, so a save that never ran would also fail the check below.
  bool saved = true;
  {
    // The faulty file system is installed only for this block; the checks below read through the
    // host file system after it has been removed.
    testing::ScopedDouble installed(platform::setFileSystem, &faulty);
    FingerprintBitmap image(300, 300, 8);
    saved = image.saveBitmapFile("C:\\background.bmp");
  }

  EXPECT_FALSE(saved);
  const std::vector<std::uint8_t> file = readHostFile(machine.path("drive_c/background.bmp"));
  EXPECT_EQ(std::string(file.begin(), file.end()), "previous background");
  EXPECT_FALSE(std::filesystem::exists(machine.path("drive_c/background.bmp.partial")));
}

// The limits split the 91078-byte file: 10 stops inside the 14-byte file header, 50000 inside the
// pixels, and 91077 one byte short of the end. The lambda turns each case's name into its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Faults, BitmapFileFault,
    ::testing::Values(WriteFault{"CannotCreate", {.openFails = true}},
                      WriteFault{"DiskFullInHeader", {.writableBytes = 10}},
                      WriteFault{"DiskFullInPixels", {.writableBytes = 50000}},
                      WriteFault{"LastByteMissing", {.writableBytes = 91077}},
                      WriteFault{"SyncFails", {.syncFails = true}},
                      WriteFault{"RenameFails", {.renameFails = true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The imaging library as the platform's loader hands it out.
struct SaveTiffCall {
  // The arguments of one export call, kept in the order the export takes them, height before
  // width.
  std::string path;
  const unsigned char* pixels = nullptr;
  int height = 0;
  int width = 0;
  int compression = 0;
};
// Global because the export is a plain C function with no context to carry a recorder; TiffExport
// clears it before each test.
std::vector<SaveTiffCall> gSaveTiffCalls;
// The value every fake export call returns; the cases treat 0 as a save and a nonzero value such
// as -4 as a failed one.
int gSaveTiffResult = 0;

// Copies the path but keeps the pixel pointer as given, so a test can check the export receives
// the image's own buffer.
extern "C" int fakeSaveTiffImage(const char* path, const unsigned char* pixels, int height, int width,
                                 int compression) {
  gSaveTiffCalls.push_back({path, pixels, height, width, compression});
  return gSaveTiffResult;
}

class FakeImagingLibraries : public platform::Libraries {
 public:
  bool present = true;
  bool hasExport = true;
  std::vector<std::string> loads;
  int releases = 0;

  platform::LibraryHandle load(std::string_view name) override {
    loads.emplace_back(name);
    // The vector's address serves only as a non-null handle; when present is false the load fails
    // with a null handle.
    return present ? &loads : nullptr;
  }
  // Resolves only the one export name, and only while hasExport is set.
  void* findExport(platform::LibraryHandle, const char* name) override {
    return hasExport && std::string(name) == "SaveTiffImage" ? reinterpret_cast<void*>(&fakeSaveTiffImage)
                                                             : nullptr;
  }
  // Counts releases so a test can check the library is freed once after each successful load.
  void release(platform::LibraryHandle) override { ++releases; }
  std::string lastError() override { return "not found"; }
};

// expectedCalls is how many times the export must be reached: none when the library or its export
// is missing.
struct TiffCase {
  const char* name;
  bool present;
  bool hasExport;
  int libraryResult;
  TiffSaveResult expected;
  int expectedCalls;
};
// Names the case in test listings.
void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

class TiffExport : public ::testing::TestWithParam<TiffCase> {
 protected:
  // Installs the fake loader for each test; TearDown removes it so later tests do not use it.
  void SetUp() override {
    gSaveTiffCalls.clear();
    platform::setLibraries(&libraries_);
  }
  void TearDown() override { platform::setLibraries(nullptr); }
  FakeImagingLibraries libraries_;
};

TEST_P(TiffExport, LoadsTheLibraryForOneCallAndReportsTheOutcome) {
  const TiffCase& c = GetParam();
  libraries_.present = c.present;
  libraries_.hasExport = c.hasExport;
  gSaveTiffResult = c.libraryResult;
  FingerprintBitmap image(300, 300, 8);

  EXPECT_EQ(image.saveTiff("/tmp/finger"), c.expected);
  // Every case loads exactly once, even when the load fails, and releases only what loaded.
  EXPECT_EQ(libraries_.loads, std::vector<std::string>{"SNIMAGE.dll"});
  EXPECT_EQ(libraries_.releases, c.present ? 1 : 0) << "loaded for this one call only";
  ASSERT_EQ(static_cast<int>(gSaveTiffCalls.size()), c.expectedCalls);
  if (c.expectedCalls == 1) {
    const SaveTiffCall& call = gSaveTiffCalls[0];
    EXPECT_EQ(call.path, "/tmp/finger") << "the name is passed as chosen, no extension added";
    EXPECT_EQ(call.pixels, image.pixels());
    EXPECT_EQ(call.height, 300);
    EXPECT_EQ(call.width, 300);
    // The export is called with compression 1 here.
    EXPECT_EQ(call.compression, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TiffExport,
    ::testing::Values(TiffCase{"Saved", true, true, 0, TiffSaveResult::Saved, 1},
                      TiffCase{"LibraryMissing", false, true, 0, TiffSaveResult::LibraryMissing, 0},
                      TiffCase{"ExportMissing", true, false, 0, TiffSaveResult::ExportMissing, 0},
                      TiffCase{"WriteFailed", true, true, -4, TiffSaveResult::SaveFailed, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A 259-character name reaches the library and saves; 260 is refused, and the load count staying
// at 1 shows the refusal happens before any library load.
TEST_F(TiffExport, PathLongerThanItsBufferIsRefusedBeforeLoading) {
  FingerprintBitmap image(300, 300, 8);
  EXPECT_EQ(image.saveTiff(std::string(259, 'a')), TiffSaveResult::Saved);
  EXPECT_EQ(image.saveTiff(std::string(260, 'a')), TiffSaveResult::SaveFailed);
  EXPECT_EQ(libraries_.loads.size(), 1u);
}

}  // namespace
}  // namespace sn
