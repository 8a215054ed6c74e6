// Registration files parsed and applied in-process: names the registry
// cannot hold are refused with their line, long continued hex lists parse
// whole, and an import that fails at any write leaves the store as before.
#include "tools/snreg/reg_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/failing_writes.h"
#include "tests/support/registry_dump.h"
#include "tests/support/temp_machine.h"
#include "tools/snreg/reg_file.h"

namespace sn::tools {
namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00\n\n";

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

using testing::dumpStore;

TEST(RegFileTest, NamesTheRegistryCannotHoldFailWithTheirLine) {
  using namespace std::string_literals;
  std::string deep = "[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 513; ++i) deep += "\\d";
  deep += "]\n";
  const struct {
    const char* what;
    std::string lines;  // after a good key and value on lines 3 and 4
    const char* error;
  } cases[] = {
      {"long key name", "[HKLM\\" + repeated("k", 256) + "]\n", "line 5: the key name \"kkkk"},
      {"deep key", deep, "line 5: the key path is deeper than 512 levels"},
      {"long key name to delete", "[-HKLM\\" + repeated("k", 256) + "]\n", "line 5: the key name"},
      {"long value name", "\"" + repeated("v", 16384) + "\"=dword:1\n", "is longer than 16383 characters"},
      {"NUL in a value name", "\"A\0B\"=dword:1\n"s, "line 5: a value name holds a NUL character"},
      {"NUL in a key name", "[HKLM\\A\0B]\n"s, "line 5: a key name holds a NUL character"},
      {"NUL in a value to delete", "\"A\0B\"=-\n"s, "line 5: a value name holds a NUL character"},
  };
  for (const auto& c : cases) {
    const std::string file = std::string(kHeader) + "[HKLM\\Good]\n\"v\"=dword:1\n" + c.lines;
    std::vector<RegFileEntry> entries;
    std::string error;
    EXPECT_FALSE(parseRegFile(file, &entries, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  // Right at the limits the names parse.
  std::string atLimits = std::string(kHeader) + "[HKLM\\" + repeated("k", 255) + "]\n\"" + repeated("v", 16383) +
                         "\"=dword:1\n[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 512; ++i) atLimits += "\\d";
  atLimits += "]\n";
  std::vector<RegFileEntry> entries;
  std::string error;
  EXPECT_TRUE(parseRegFile(atLimits, &entries, &error)) << error;
}

TEST(RegFileTest, NulInAUtf16FileNameIsRefused) {
  using namespace std::string_literals;
  const std::string text = std::string(kHeader) + "[HKLM\\K]\n\"A\0B\"=dword:1\n"s;
  std::string utf16 = "\xFF\xFE";
  for (char c : text) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  std::vector<RegFileEntry> entries;
  std::string error;
  EXPECT_FALSE(parseRegFile(utf16, &entries, &error));
  EXPECT_EQ(error, "line 4: a value name holds a NUL character");
}

// A long name on a hex list continued over many lines: the continuation is
// recognised from the first line, and the bytes all arrive.
TEST(RegFileTest, ALongHexListOverManyLinesParsesWhole) {
  const std::string name = repeated("n", 16000);
  std::string file = std::string(kHeader) + "[HKLM\\K]\n\"" + name + "\"=hex:00";
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) file += ",\\\n  " + std::string(i % 2 ? "ff" : "01");
  file += "\n";
  std::vector<RegFileEntry> entries;
  std::string error;
  ASSERT_TRUE(parseRegFile(file, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].valueName, name);
  ASSERT_EQ(entries[1].data.size(), kLines + 1u);
  EXPECT_EQ(entries[1].data[1], 0x01);
  EXPECT_EQ(entries[1].data[kLines], 0xFF);
}

TEST(RegImportTest, AnImportFailingAtAnyWriteLeavesTheStoreAsItWas) {
  testing::TempMachine machine;
  platform::Registry& reg = platform::registry();
  const std::string file = std::string(kHeader) +
                           "[HKLM\\Kept]\n\"Old\"=\"old\"\n\"Gone\"=\"gone\"\n"
                           "[HKLM\\Kept]\n\"Old\"=\"new\"\n\"Gone\"=-\n\"Added\"=dword:00000007\n"
                           "[-HKLM\\Doomed]\n"
                           "[HKLM\\New\\Deeper]\n@=hex:01,02\n";
  std::vector<RegFileEntry> setup;
  std::string error;
  ASSERT_TRUE(parseRegFile(std::string(kHeader) + "[HKLM\\Kept]\n\"Old\"=\"old\"\n\"Gone\"=\"gone\"\n"
                                                  "[HKLM\\Doomed\\Child]\n\"v\"=dword:1\n",
                           &setup, &error));
  ASSERT_EQ(importEntries(reg, setup), RegStatus::Ok);
  const std::string before = dumpStore(reg);
  std::vector<RegFileEntry> entries;
  ASSERT_TRUE(parseRegFile(file, &entries, &error)) << error;

  for (RegStatus failure : {RegStatus::Locked, RegStatus::Failure, RegStatus::AccessDenied}) {
    int failFrom = 0;
    for (;; ++failFrom) {
      testing::FailingWrites failing(&reg, failFrom, failure);
      const RegStatus status = importEntries(failing, entries);
      if (status == RegStatus::Ok) break;
      EXPECT_EQ(status, failure) << "failing from write " << failFrom;
      ASSERT_EQ(dumpStore(reg), before) << "failing from write " << failFrom;
    }
    EXPECT_EQ(failFrom, 10);
    EXPECT_EQ(dumpStore(reg), "[]\n[Kept]\nAdded:4:\x07" + std::string(3, '\0') +
                                  "\nOld:1:new" + std::string(1, '\0') + "\n[New]\n[New\\Deeper]\n:3:\x01\x02\n");
    ASSERT_EQ(reg.deleteKey("Kept"), RegStatus::Ok);
    ASSERT_EQ(reg.deleteKey("New"), RegStatus::Ok);
    ASSERT_EQ(importEntries(reg, setup), RegStatus::Ok);
    ASSERT_EQ(dumpStore(reg), before);
  }
}

}  // namespace
}  // namespace sn::tools
