// The stored calibration reader as a client sees it: through the loaded
// SNPORT.dll, with handle 0 and no sensor open, on a temporary machine root
// that the test writes with the store's own routines.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "platform/registry.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using GetStoredBackgroundData = std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t*,
                                                 std::int32_t*);

constexpr std::size_t kImageBytes = 90000;
constexpr std::size_t kPixelOffset = 1078;
constexpr std::int32_t kNotAvailable = -124;
constexpr std::int32_t kUnwritten = -7777;
constexpr std::uint8_t kUnwrittenByte = 0xA5;
const char* const kBitmapPath = "C:\\WINDOWS\\Talpenic\\Default.bmp";

class StoredBackgroundTest : public ::testing::Test {
 protected:
  // Loaded once and kept: the library's platform services are never
  // destroyed, so every unload would leave them behind.
  static void SetUpTestSuite() {
    const std::string library = testing::TempMachine::binDir() + "/SNPORT.dll";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    read_ = reinterpret_cast<GetStoredBackgroundData>(dlsym(handle, "getStoredBackgroundData"));
  }
  void SetUp() override { ASSERT_NE(read_, nullptr); }

  // A file whose every offset holds a different-looking byte, so a shifted
  // read cannot pass for the right one.
  std::string bitmapOfSize(std::size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random() & 0xFF);
    machine_.writeFile("drive_c/WINDOWS/Talpenic/Default.bmp", content);
    return content;
  }
  void storeCalibration(const char* path = kBitmapPath) {
    ASSERT_EQ(writeOptimalDT(7, 0, 40), 1);
    ASSERT_EQ(writeOptimalDC(7, 0, 1), 1);
    if (path != nullptr) {
      ASSERT_EQ(writeBackgroundImage(7, 0, path), 1);
    }
  }
  std::int32_t call(std::uint8_t* image) { return read_(0, image, &dischargeTime_, &dischargeCurrent_); }

  testing::TempMachine machine_;
  static inline GetStoredBackgroundData read_ = nullptr;
  std::int32_t dischargeTime_ = kUnwritten;
  std::int32_t dischargeCurrent_ = kUnwritten;
  std::vector<std::uint8_t> image_ = std::vector<std::uint8_t>(kImageBytes, kUnwrittenByte);
};

TEST_F(StoredBackgroundTest, NoDeviceKeyWritesNothing) {
  ASSERT_EQ(writeOptimalDT(7, 1, 40), 1);  // another device's key does not count
  EXPECT_EQ(call(image_.data()), kNotAvailable);
  EXPECT_EQ(dischargeCurrent_, kUnwritten);
  EXPECT_EQ(dischargeTime_, kUnwritten);
}

TEST_F(StoredBackgroundTest, CurrentIsReadBeforeTime) {
  ASSERT_EQ(writeOptimalDC(7, 0, 1), 1);
  EXPECT_EQ(call(image_.data()), kNotAvailable);
  EXPECT_EQ(dischargeCurrent_, 1);
  EXPECT_EQ(dischargeTime_, kUnwritten);
}

TEST_F(StoredBackgroundTest, CurrentWiderThanFourBytesIsUnavailable) {
  ASSERT_EQ(writeOptimalDT(7, 0, 40), 1);
  platform::RegKey key = 0;
  ASSERT_EQ(platform::registry().createKey(std::string(kHwSettingKey) + "\\Device0", &key),
            platform::RegStatus::Ok);
  const std::uint8_t wide[8] = {1};
  ASSERT_EQ(platform::registry().setValue(key, "OptimalDC", platform::RegType::Binary, wide, 8),
            platform::RegStatus::Ok);
  platform::registry().closeKey(key);
  EXPECT_EQ(call(nullptr), kNotAvailable);
  EXPECT_EQ(dischargeCurrent_, kUnwritten);
  EXPECT_EQ(dischargeTime_, kUnwritten);
}

TEST_F(StoredBackgroundTest, NullImageReadsOnlyTheNumbers) {
  storeCalibration("C:\\WINDOWS\\Talpenic\\Missing.bmp");
  EXPECT_EQ(call(nullptr), 0);
  EXPECT_EQ(dischargeCurrent_, 1);
  EXPECT_EQ(dischargeTime_, 40);
}

TEST_F(StoredBackgroundTest, NullNumberOutputIsUnavailable) {
  storeCalibration();
  bitmapOfSize(kPixelOffset + kImageBytes);
  EXPECT_EQ(read_(0, image_.data(), &dischargeTime_, nullptr), kNotAvailable);
  EXPECT_EQ(read_(0, image_.data(), nullptr, &dischargeCurrent_), kNotAvailable);
  EXPECT_EQ(dischargeCurrent_, 1);
  EXPECT_EQ(image_[0], kUnwrittenByte);
}

TEST_F(StoredBackgroundTest, MissingOrUnusablePathLeavesBothNumbersWritten) {
  bitmapOfSize(kPixelOffset + kImageBytes);
  storeCalibration();
  struct Case {
    const char* what;
    const char* path;  // null: no BackgroundImage value
  };
  const Case cases[] = {
      {"no value", nullptr},
      {"missing file", "C:\\WINDOWS\\Talpenic\\USB0.bmp"},
      {"a directory", "C:\\WINDOWS\\Talpenic"},
  };
  for (const Case& c : cases) {
    if (c.path != nullptr) {
      ASSERT_EQ(writeBackgroundImage(7, 0, c.path), 1);
    } else {
      platform::RegKey key = 0;
      ASSERT_EQ(platform::registry().createKey(std::string(kHwSettingKey) + "\\Device0", &key),
                platform::RegStatus::Ok);
      ASSERT_EQ(platform::registry().deleteValue(key, "BackgroundImage"), platform::RegStatus::Ok);
      platform::registry().closeKey(key);
    }
    dischargeTime_ = dischargeCurrent_ = kUnwritten;
    EXPECT_EQ(call(image_.data()), kNotAvailable) << c.what;
    EXPECT_EQ(dischargeCurrent_, 1) << c.what;
    EXPECT_EQ(dischargeTime_, 40) << c.what;
    EXPECT_EQ(image_[0], kUnwrittenByte) << c.what;
  }
}

TEST_F(StoredBackgroundTest, PathOf256CharactersIsRefusedEvenWhenTheFileExists) {
  const std::string directory = "C:\\WINDOWS\\Talpenic\\";
  for (const std::size_t length : {std::size_t{255}, std::size_t{256}}) {
    const std::string name(length - directory.size(), 'd');
    machine_.writeFile("drive_c/WINDOWS/Talpenic/" + name,
                       std::string(kPixelOffset + kImageBytes, '\x11'));
    storeCalibration((directory + name).c_str());
    std::fill(image_.begin(), image_.end(), kUnwrittenByte);
    EXPECT_EQ(call(image_.data()), length < 256 ? 0 : kNotAvailable) << length;
    EXPECT_EQ(image_[0], length < 256 ? 0x11 : kUnwrittenByte) << length;
  }
}

TEST_F(StoredBackgroundTest, ImageIsTheNinetyThousandBytesAfterTheHeaders) {
  for (const std::size_t size : {kPixelOffset + kImageBytes, kPixelOffset + kImageBytes + 5000}) {
    storeCalibration();
    const std::string file = bitmapOfSize(size);
    std::fill(image_.begin(), image_.end(), kUnwrittenByte);
    ASSERT_EQ(call(image_.data()), 0) << size;
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(),
                           reinterpret_cast<const std::uint8_t*>(file.data()) + kPixelOffset))
        << size;
    EXPECT_EQ(dischargeCurrent_, 1);
    EXPECT_EQ(dischargeTime_, 40);
  }
}

TEST_F(StoredBackgroundTest, ShortFileFailsWithTheArrivedBytesInTheBuffer) {
  storeCalibration();
  const std::string file = bitmapOfSize(50000);
  const std::size_t arrived = 50000 - kPixelOffset;
  EXPECT_EQ(call(image_.data()), kNotAvailable);
  EXPECT_TRUE(std::equal(image_.begin(), image_.begin() + arrived,
                         reinterpret_cast<const std::uint8_t*>(file.data()) + kPixelOffset));
  EXPECT_EQ(image_[arrived], kUnwrittenByte);
  EXPECT_EQ(image_.back(), kUnwrittenByte);
  EXPECT_EQ(dischargeCurrent_, 1);
  EXPECT_EQ(dischargeTime_, 40);
}

TEST_F(StoredBackgroundTest, FileEndingBeforeThePixelsFails) {
  storeCalibration();
  bitmapOfSize(1000);
  EXPECT_EQ(call(image_.data()), kNotAvailable);
  EXPECT_EQ(image_[0], kUnwrittenByte);
}

}  // namespace
}  // namespace sn
