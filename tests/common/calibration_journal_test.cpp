// The calibration journal's records that nobody can check (a hand edit, a
// record of an older store, a damaged value): readers take the stored
// calibration as it stands without writing, and the next store drops the
// record, touches no file it does not own, and stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "tests/common/fixtures/store_steps.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

constexpr int kSuperIoKind = 7;
constexpr const char* kPending = "Device0 Pending";

CalibrationStoreResult storeMarked(std::uint8_t mark) {
  CalibrationValues values;
  values.optimalDT = 100u + mark;
  values.optimalDC = mark;
  const std::vector<std::uint8_t> file(kBackgroundFileLimit, mark);
  return storeCalibration(
      kSuperIoKind, 0, values,
      [&file](platform::File& out) {
        return out.write(file.data(), file.size()) == static_cast<std::int64_t>(file.size());
      },
      nullptr);
}

// The mark of the stored calibration as a reader sees it, checked to be one
// calibration's whole and read without a single write.
int storedMark() {
  std::vector<std::string> writes;
  CalibrationRecord stored;
  {
    const testing::StoreSteps counting([&](const std::string& step) { writes.push_back(step); });
    stored = readStoredCalibration(kSuperIoKind, 0, true);
  }
  EXPECT_TRUE(writes.empty()) << "the reader wrote, first " << (writes.empty() ? "" : writes.front());
  if (!stored.optimalDC || !stored.backgroundFile) return -1;
  const int mark = static_cast<int>(*stored.optimalDC);
  EXPECT_EQ(stored.optimalDT, 100u + mark);
  EXPECT_EQ(*stored.backgroundFile, std::vector<std::uint8_t>(kBackgroundFileLimit, static_cast<std::uint8_t>(mark)));
  return mark;
}

std::string hostFile(const testing::TempMachine& machine, const std::string& relative) {
  std::ifstream in(machine.path(relative), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CalibrationJournal, RecordsNobodyCanCheckNeitherMixNorBlockLaterStores) {
  struct Case {
    const char* what;
    const char* pending;  // the record's file, %s standing for the serial
    bool withSizeAndChecksum;
    std::uint32_t bytes;
    bool plantFile;    // a file under that name, with another calibration's look
    bool fileRemoved;  // the store's own naming: the next store removes it
  };
  const Case cases[] = {
      {"no .pending ending", "C:\\WINDOWS\\Talpenic\\Default.bmp", true, 5, false, false},
      {"another folder's file", "C:\\WINDOWS\\Other.pending", true, 5, true, false},
      {"a name without the store's serial", "C:\\WINDOWS\\Talpenic\\Default.bmp.pending", true, 5, true, false},
      {"no size or checksum", "C:\\WINDOWS\\Talpenic\\Default.bmp.%s.pending", false, 0, true, true},
      {"a size beyond a background file's", "C:\\WINDOWS\\Talpenic\\Default.bmp.%s.pending", true, 16u << 20, true,
       true},
  };
  const std::string planted(kBackgroundFileLimit, '\x09');
  for (const Case& c : cases) {
    testing::TempMachine machine;
    ASSERT_EQ(storeMarked(7), CalibrationStoreResult::Stored) << c.what;
    std::uint32_t serial = 0;
    ASSERT_EQ(readRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, "Device0 Serial", &serial), 1);
    std::string pending = c.pending;
    if (const std::size_t at = pending.find("%s"); at != std::string::npos) {
      pending.replace(at, 2, std::to_string(serial));
    }
    std::string relative = "drive_c" + pending.substr(2);
    for (char& ch : relative) ch = ch == '\\' ? '/' : ch;
    if (c.plantFile) machine.writeFile(relative, planted);
    ASSERT_EQ(writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, kPending, pending.c_str()), 1);
    if (c.withSizeAndChecksum) {
      ASSERT_EQ(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, "Device0 Pending Bytes", c.bytes),
                1);
      ASSERT_EQ(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, "Device0 Pending Checksum", 1), 1);
    }

    EXPECT_EQ(storedMark(), 7) << c.what;

    ASSERT_EQ(storeMarked(8), CalibrationStoreResult::Stored) << c.what;
    EXPECT_EQ(storedMark(), 8) << c.what;
    char text[256];
    EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, kPending, text, sizeof text))
        << c.what;
    if (c.plantFile) {
      EXPECT_EQ(std::filesystem::exists(machine.path(relative)), !c.fileRemoved) << c.what;
      if (!c.fileRemoved) {
        EXPECT_EQ(hostFile(machine, relative), planted) << c.what;
      }
    }
  }
}

// A background file longer than the reader will ever read is refused before
// anything is committed.
TEST(CalibrationJournal, BackgroundFileBeyondTheReadersBoundIsNotStored) {
  testing::TempMachine machine;
  ASSERT_EQ(storeMarked(3), CalibrationStoreResult::Stored);
  CalibrationValues values;
  values.optimalDT = 200;
  values.optimalDC = 9;
  const std::vector<std::uint8_t> file(kBackgroundFileLimit + 1, 9);
  EXPECT_EQ(storeCalibration(
                kSuperIoKind, 0, values,
                [&file](platform::File& out) {
                  return out.write(file.data(), file.size()) == static_cast<std::int64_t>(file.size());
                },
                nullptr),
            CalibrationStoreResult::FileNotWritten);
  EXPECT_EQ(storedMark(), 3);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine.path("drive_c/WINDOWS/Talpenic")),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace sn
