// The HWSetting store on a throw-away machine root: key and path layout,
// value formats, create-on-write and what a user who may not write sees.
#include "common/hwsetting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "tests/support/scoped_double.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

const std::string kBase = kHwSettingKey;

// The raw stored bytes of a value, read with read access only.
std::vector<std::uint8_t> rawValue(const std::string& key, const char* name, RegType* type) {
  platform::Registry& reg = platform::registry();
  RegKey handle = 0;
  if (reg.openKey(key, RegAccess::Read, &handle) != RegStatus::Ok) return {};
  std::vector<std::uint8_t> data(1024);
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  const RegStatus status = reg.queryValue(handle, name, type, data.data(), &size);
  reg.closeKey(handle);
  if (status != RegStatus::Ok) return {};
  data.resize(size);
  return data;
}

void setRaw(const std::string& key, const char* name, RegType type,
            const std::vector<std::uint8_t>& bytes) {
  platform::Registry& reg = platform::registry();
  RegKey handle = 0;
  ASSERT_EQ(reg.createKey(key, &handle), RegStatus::Ok);
  ASSERT_EQ(reg.setValue(handle, name, type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
            RegStatus::Ok);
  reg.closeKey(handle);
}

class HwSettingTest : public ::testing::Test {
 protected:
  testing::TempMachine machine_;
};

TEST(HwSettingKeyTest, SubKeyFollowsKindAndIndex) {
  struct Case {
    int kind;
    int index;
    const char* subKey;
  };
  const Case cases[] = {
      {7, 0, "\\Device0"}, {6, 2, "\\USB2"},   {0, 0, "\\USB0"},   {5, 1, "\\USB1"},
      {1, 0, "\\Parallel0"}, {3, 4, "\\Device4"}, {-1, 3, "\\Device3"}, {2, 65535, "\\Device65535"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    ASSERT_EQ(buildHwSettingKey(c.kind, c.index, buffer, sizeof buffer), 1) << c.subKey;
    EXPECT_EQ(std::string(buffer), kBase + c.subKey);
  }
}

TEST(HwSettingKeyTest, BufferBelowBasePlusHeadroomIsRefusedUntouched) {
  const int minimum = static_cast<int>(kBase.size()) + 16;
  char buffer[256];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(buildHwSettingKey(7, 0, buffer, minimum - 1), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(buildHwSettingKey(7, 0, nullptr, 256), 0);
  EXPECT_EQ(buildHwSettingKey(1, 65535, buffer, minimum), 1);
  EXPECT_EQ(std::string(buffer), kBase + "\\Parallel65535");
}

TEST(HwSettingKeyTest, IndexTooWideForTheBufferIsRefusedNotOverrun) {
  const int minimum = static_cast<int>(kBase.size()) + 16;
  std::vector<char> buffer(static_cast<std::size_t>(minimum) + 8, 'x');
  EXPECT_EQ(buildHwSettingKey(1, -2147483647 - 1, buffer.data(), minimum), 0);
  EXPECT_EQ(buffer[0], 'x');
}

TEST_F(HwSettingTest, AccessorsWriteAndReadTheirValuesInThePerDeviceKey) {
  struct Accessor {
    const char* value;
    int (*write)(int, int, std::uint32_t);
    int (*read)(int, int, std::uint32_t*);
  };
  const Accessor accessors[] = {
      {"OptimalDT", writeOptimalDT, readOptimalDT},
      {"OptimalDC", writeOptimalDC, readOptimalDC},
      {"OneToOneDT", writeOneToOneDT, readOneToOneDT},
      {"OneToOneDC", writeOneToOneDC, readOneToOneDC},
      {"DMA_Usage", writeDmaUsage, readDmaUsage},
  };
  std::uint32_t stored = 0x01020300;
  for (const Accessor& a : accessors) {
    ++stored;
    ASSERT_EQ(a.write(6, 2, stored), 1) << a.value;
    RegType type = RegType::None;
    EXPECT_EQ(rawValue(kBase + "\\USB2", a.value, &type),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(stored), 0x03, 0x02, 0x01}))
        << a.value;
    EXPECT_EQ(type, RegType::Dword);
    std::uint32_t read = 0;
    EXPECT_EQ(a.read(6, 2, &read), 1) << a.value;
    EXPECT_EQ(read, stored) << a.value;
    EXPECT_EQ(a.read(6, 3, &read), 0) << a.value;
  }
}

TEST_F(HwSettingTest, WritingCreatesTheMissingKeys) {
  platform::Registry& reg = platform::registry();
  RegKey key = 0;
  ASSERT_EQ(reg.openKey(kBase, RegAccess::Read, &key), RegStatus::NotFound);
  ASSERT_EQ(writeOptimalDC(7, 0, 1), 1);
  ASSERT_EQ(reg.openKey(kBase + "\\Device0", RegAccess::Read, &key), RegStatus::Ok);
  reg.closeKey(key);
  ASSERT_EQ(writeLptDmaChannel(2), 1);
  std::uint32_t channel = 0;
  EXPECT_EQ(readLptDmaChannel(&channel), 1);
  EXPECT_EQ(channel, 2u);
}

TEST_F(HwSettingTest, DwordOfFourBytesIsReadAndOfEightBytesRefused) {
  const std::string key = kBase + "\\Device0";
  setRaw(key, "OptimalDT", RegType::Dword, {0x28, 0x00, 0x00, 0x00});
  setRaw(key, "OptimalDC", RegType::Binary, {1, 0, 0, 0, 0, 0, 0, 0});
  std::uint32_t value = 77;
  EXPECT_EQ(readOptimalDT(7, 0, &value), 1);
  EXPECT_EQ(value, 40u);
  value = 77;
  EXPECT_EQ(readOptimalDC(7, 0, &value), 0);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(readOptimalDT(7, 0, nullptr), 0);
}

TEST_F(HwSettingTest, ShorterNumberReadsWithZeroHighBytes) {
  setRaw(kBase + "\\Parallel0", "OneToOneDT", RegType::Binary, {0x34, 0x12});
  std::uint32_t value = 0xFFFFFFFF;
  EXPECT_EQ(readOneToOneDT(1, 0, &value), 1);
  EXPECT_EQ(value, 0x1234u);
}

TEST_F(HwSettingTest, BackgroundImageIsStoredWithoutTerminator) {
  const std::string path = "C:\\WINDOWS\\Talpenic\\Default.bmp";
  ASSERT_EQ(writeBackgroundImage(7, 0, path.c_str()), 1);
  RegType type = RegType::None;
  const std::vector<std::uint8_t> raw = rawValue(kBase + "\\Device0", "BackgroundImage", &type);
  EXPECT_EQ(type, RegType::Sz);
  EXPECT_EQ(std::string(raw.begin(), raw.end()), path);

  char buffer[256];
  std::memset(buffer, 0, sizeof buffer);
  ASSERT_EQ(readRegistryString(HKEY_LOCAL_MACHINE_ROOT, (kBase + "\\Device0").c_str(),
                               "BackgroundImage", buffer, sizeof buffer),
            1);
  EXPECT_EQ(std::string(buffer), path);
}

TEST_F(HwSettingTest, MissingDmaValuesGiveTheirDefaultsAndResultZero) {
  std::uint32_t usage = 0;
  EXPECT_EQ(readDmaUsage(1, 0, &usage), 0);
  EXPECT_EQ(usage, 11u);
  std::uint32_t channel = 0;
  EXPECT_EQ(readLptDmaChannel(&channel), 0);
  EXPECT_EQ(channel, 3u);

  ASSERT_EQ(writeDmaUsage(1, 0, 10), 1);
  EXPECT_EQ(readDmaUsage(1, 0, &usage), 1);
  EXPECT_EQ(usage, 10u);
  std::string lptKey = kLptParametersKey;
  RegType type = RegType::None;
  ASSERT_EQ(writeLptDmaChannel(1), 1);
  EXPECT_EQ(rawValue(lptKey, "DMA", &type), (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

// A store the process may read but not write, as for a user without
// administrator rights.
class ReadOnlyRegistry : public platform::RegistryWrapper {
 public:
  using RegistryWrapper::RegistryWrapper;
  RegStatus openKey(std::string_view path, RegAccess access, RegKey* key) override {
    if (access == RegAccess::All) return RegStatus::AccessDenied;
    return target()->openKey(path, access, key);
  }
};

TEST_F(HwSettingTest, StoreTheUserCannotWriteReadsAsMissing) {
  ASSERT_EQ(writeOptimalDT(7, 0, 40), 1);
  ASSERT_EQ(writeBackgroundImage(7, 0, "C:\\x.bmp"), 1);
  ASSERT_EQ(writeDmaUsage(1, 0, 10), 1);
  ReadOnlyRegistry readOnly(&platform::registry());
  testing::ScopedDouble installed(platform::setRegistry, &readOnly);
  std::uint32_t value = 5;
  EXPECT_EQ(readOptimalDT(7, 0, &value), 0);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(readDmaUsage(1, 0, &value), 0);
  EXPECT_EQ(value, 11u);
  char buffer[256] = "untouched";
  EXPECT_EQ(readRegistryString(HKEY_LOCAL_MACHINE_ROOT, (kBase + "\\Device0").c_str(),
                               "BackgroundImage", buffer, sizeof buffer),
            0);
  EXPECT_STREQ(buffer, "untouched");
}

TEST_F(HwSettingTest, BackgroundBitmapPathNamesTheFileByKind) {
  struct Case {
    int kind;
    int index;
    const char* path;
  };
  const Case cases[] = {
      {7, 0, "C:\\WINDOWS\\Talpenic\\Default.bmp"}, {7, 3, "C:\\WINDOWS\\Talpenic\\Default.bmp"},
      {2, 1, "C:\\WINDOWS\\Talpenic\\Default.bmp"}, {0, 1, "C:\\WINDOWS\\Talpenic\\USB1.bmp"},
      {6, 0, "C:\\WINDOWS\\Talpenic\\USB0.bmp"},    {1, 0, "C:\\WINDOWS\\Talpenic\\PP0.bmp"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    ASSERT_EQ(backgroundBitmapPath(c.kind, c.index, buffer, sizeof buffer), 1) << c.path;
    EXPECT_STREQ(buffer, c.path);
  }
  // The directory is made on the way, and its existence is no failure.
  std::string talpenic;
  ASSERT_TRUE(platform::fileSystem().windowsDirectory(&talpenic));
  EXPECT_FALSE(platform::fileSystem().createDirectory(talpenic + "\\Talpenic"));
}

TEST_F(HwSettingTest, BackgroundBitmapPathMustFitTheCallersBuffer) {
  const std::string path = "C:\\WINDOWS\\Talpenic\\Default.bmp";
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  const int exact = static_cast<int>(path.size()) + 1;
  EXPECT_EQ(backgroundBitmapPath(7, 0, buffer, exact - 1), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(backgroundBitmapPath(7, 0, buffer, exact), 1);
  EXPECT_EQ(std::string(buffer), path);
}

TEST(HwSettingPathTest, WindowsDirectoryTooLongForThePathBufferIsRefused) {
  testing::TempMachine machine("windows_dir = C:\\" + std::string(240, 'w') + "\n");
  char buffer[512];
  EXPECT_EQ(backgroundBitmapPath(7, 0, buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace sn
