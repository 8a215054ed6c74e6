// The Drivers-key string reader: where the text ends, the length limit, and
// the existence test it is paired with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "platform/registry.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

class RegistryStringTest : public ::testing::Test {
 protected:
  // Writes the bytes as the UsbSys value under kDriversKey with exactly their count, so no
  // terminator is stored unless the bytes hold one; a failed ASSERT here only leaves this helper.
  void store(const std::vector<std::uint8_t>& bytes, RegType type = RegType::Sz) {
    platform::Registry& reg = platform::registry();
    RegKey key = 0;
    ASSERT_EQ(reg.createKey(kDriversKey, &key), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(key, "UsbSys", type, bytes.data(),
                           static_cast<std::uint32_t>(bytes.size())),
              RegStatus::Ok);
    reg.closeKey(key);
  }
  static std::vector<std::uint8_t> bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  // The limit is the size given for dest; the tests expect 1 when the text was copied and 0 when
  // the value is missing or refused.
  int read(char* dest, int limit) {
    return readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "UsbSys", dest, limit);
  }

  testing::TempMachine machine_;
};

TEST_F(RegistryStringTest, TextEndsAfterTheDataOrAtAnEarlierZero) {
  struct Case {
    std::vector<std::uint8_t> data;
    const char* text;
  };
  // dest is filled with 'x' first, so a matching STREQ shows the reader wrote its own terminator,
  // even for empty data.
  const Case cases[] = {
      {bytes("SNUSB.sys"), "SNUSB.sys"},
      {{'a', 'b', 0}, "ab"},
      {{'a', 'b', 0, 'c', 'd'}, "ab"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    store(c.data);
    char dest[64];
    std::memset(dest, 'x', sizeof dest);
    ASSERT_EQ(read(dest, sizeof dest), 1) << c.text;
    EXPECT_STREQ(dest, c.text);
  }
}

TEST_F(RegistryStringTest, TypeIsNotExamined) {
  store(bytes("plain"), RegType::Binary);
  char dest[64];
  ASSERT_EQ(read(dest, sizeof dest), 1);
  EXPECT_STREQ(dest, "plain");
}

// With a limit of 64, 64 characters are refused and leave dest as it was, while 63 fit, leaving
// room for the terminator.
TEST_F(RegistryStringTest, TextMustBeShorterThanTheLimit) {
  char dest[300];
  std::strcpy(dest, "untouched");
  store(bytes(std::string(64, 'n')));
  EXPECT_EQ(read(dest, 64), 0);
  EXPECT_STREQ(dest, "untouched");
  store(bytes(std::string(63, 'n')));
  ASSERT_EQ(read(dest, 64), 1);
  EXPECT_EQ(std::string(dest), std::string(63, 'n'));
  // Only the text counts: a terminator stored after 63 characters is fine.
  std::vector<std::uint8_t> terminated = bytes(std::string(63, 'm'));
  terminated.push_back(0);
  store(terminated);
  ASSERT_EQ(read(dest, 64), 1);
  EXPECT_EQ(std::string(dest), std::string(63, 'm'));
}

// The 257-character value is refused even though 300 exceeds its length, so a cap separate from
// the limit applies; 256 characters with limit 256 fail on the limit instead.
TEST_F(RegistryStringTest, ValueLargerThanTheQueryBufferIsRefused) {
  char dest[300];
  store(bytes(std::string(255, 'p')));
  ASSERT_EQ(read(dest, sizeof dest), 1);
  EXPECT_EQ(std::strlen(dest), 255u);
  store(bytes(std::string(256, 'p')));
  EXPECT_EQ(read(dest, 256), 0);
  store(bytes(std::string(257, 'p')));
  std::strcpy(dest, "untouched");
  EXPECT_EQ(read(dest, sizeof dest), 0);
  EXPECT_STREQ(dest, "untouched");
}

// The first read runs before any store, so the key itself is absent; after the store only the
// value ppDrv is absent.
TEST_F(RegistryStringTest, MissingKeyOrValueReadsAsMissing) {
  char dest[64] = "untouched";
  EXPECT_EQ(read(dest, sizeof dest), 0);
  store(bytes("x"));
  EXPECT_EQ(readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "ppDrv", dest, 64), 0);
  EXPECT_STREQ(dest, "untouched");
}

// Case is ignored, a bare name is found in system32 but not in WINDOWS, and a folder or null reads
// as 0.
TEST_F(RegistryStringTest, FileExistsResolvesBareNamesAlongTheSearchPath) {
  machine_.writeFile("drive_c/WINDOWS/system32/snlpt.VXD", "x");
  EXPECT_EQ(fileExists("SNLPT.vxd"), 1);
  EXPECT_EQ(fileExists("C:\\windows\\SYSTEM32\\SNLPT.vxd"), 1);
  EXPECT_EQ(fileExists("C:\\WINDOWS\\SNLPT.vxd"), 0);
  EXPECT_EQ(fileExists("C:\\WINDOWS\\system32"), 0);
  EXPECT_EQ(fileExists("NOSUCH.vxd"), 0);
  EXPECT_EQ(fileExists(nullptr), 0);
}

}  // namespace
}  // namespace sn
