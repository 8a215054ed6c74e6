// snreg as a shell script uses it: the built program run against a
// temporary machine root, its output and exit status checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;
using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class SnregTest : public ::testing::Test {
 protected:
  std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Outcome snreg(std::vector<std::string> args) {
    const std::string program = testing::TempMachine::binDir() + "/snreg";
    const std::string outPath = machine.path("snreg.out");
    const std::string errPath = machine.path("snreg.err");
    args.insert(args.begin(), program);
    testing::ChildOptions options;
    options.stdoutPath = outPath;
    options.stderrPath = errPath;
    const testing::ChildExit end = testing::runChild(args, options);
    Outcome run;
    EXPECT_FALSE(end.timedOut) << "snreg did not end: " << end.describe();
    if (end.signal == 0 && !end.timedOut) run.status = end.exitCode;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
  }

  void set(std::string_view path, std::string_view name, RegType type, const Bytes& data) {
    RegKey key = 0;
    ASSERT_EQ(reg.createKey(path, &key), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size())), RegStatus::Ok);
    reg.closeKey(key);
  }

  // Every key below `path` with its values, in enumeration order, as text
  // that names types and bytes exactly.
  std::string dump(const std::string& path) {
    RegKey key = 0;
    if (reg.openKey(path, RegAccess::Read, &key) != RegStatus::Ok) return "<missing " + path + ">";
    std::ostringstream text;
    text << "[" << path << "]\n";
    std::string name;
    RegType type{};
    Bytes data;
    for (std::uint32_t i = 0; reg.enumValue(key, i, &name, &type, &data) == RegStatus::Ok; ++i) {
      text << name << ":" << static_cast<int>(type) << ":";
      for (std::uint8_t b : data) text << static_cast<int>(b) << ",";
      text << "\n";
    }
    std::vector<std::string> children;
    for (std::uint32_t i = 0; reg.enumSubKey(key, i, &name) == RegStatus::Ok; ++i) children.push_back(name);
    reg.closeKey(key);
    for (const std::string& child : children) text << dump(path + "\\" + child);
    return text.str();
  }

  testing::TempMachine machine;
  platform::Registry& reg = platform::registry();
};

TEST_F(SnregTest, QueryShowsKeysValuesAndSubkeysExactly) {
  ASSERT_EQ(snreg({"add", "HKLM\\Software\\Maker", "/v", "Name", "/d", "Sensor tool"}).status, 0);
  ASSERT_EQ(snreg({"add", "hklm\\Software\\Maker", "/v", "Count", "/t", "REG_DWORD", "/d", "26"}).status, 0);
  ASSERT_EQ(snreg({"add", "HKEY_LOCAL_MACHINE\\Software\\Maker", "/ve", "/t", "REG_BINARY", "/d", "00ff10"}).status, 0);
  ASSERT_EQ(snreg({"add", "HKLM\\Software\\Maker\\Sub", "/v", "Empty", "/t", "REG_BINARY"}).status, 0);
  set("Software\\Maker", "BackgroundImage", RegType::Sz, bytesOf("C:\\WINDOWS\\bg.bmp"));  // no terminator

  Outcome run = snreg({"query", "HKLM\\Software\\Maker"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "HKEY_LOCAL_MACHINE\\Software\\Maker\n"
            "    (Default)    REG_BINARY    00FF10\n"
            "    BackgroundImage    REG_SZ    C:\\WINDOWS\\bg.bmp\n"
            "    Count    REG_DWORD    0x1a\n"
            "    Name    REG_SZ    Sensor tool\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Maker\\Sub\n");
  EXPECT_EQ(run.err, "");

  run = snreg({"query", "HKLM\\Software", "/s"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "HKEY_LOCAL_MACHINE\\Software\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Maker\n"
            "    (Default)    REG_BINARY    00FF10\n"
            "    BackgroundImage    REG_SZ    C:\\WINDOWS\\bg.bmp\n"
            "    Count    REG_DWORD    0x1a\n"
            "    Name    REG_SZ    Sensor tool\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Maker\\Sub\n"
            "    Empty    REG_BINARY    \n");

  run = snreg({"query", "HKLM\\Software\\Maker", "/v", "Count"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "HKEY_LOCAL_MACHINE\\Software\\Maker\n    Count    REG_DWORD    0x1a\n");

  run = snreg({"query", "HKLM\\Software\\Maker", "/ve"});
  EXPECT_EQ(run.out, "HKEY_LOCAL_MACHINE\\Software\\Maker\n    (Default)    REG_BINARY    00FF10\n");
}

TEST_F(SnregTest, AddStoresTerminatedStringsAndOverwritesOnlyWithForce) {
  ASSERT_EQ(snreg({"add", "HKLM\\K", "/v", "Text", "/d", "one"}).status, 0);
  EXPECT_EQ(dump("K"), "[K]\nText:1:111,110,101,0,\n");

  Outcome run = snreg({"add", "HKLM\\K", "/v", "TEXT", "/d", "two"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err, "");
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
  EXPECT_EQ(dump("K"), "[K]\nText:1:111,110,101,0,\n");

  ASSERT_EQ(snreg({"add", "HKLM\\K", "/v", "TEXT", "/t", "REG_DWORD", "/d", "0xFFFFFFFF", "/f"}).status, 0);
  EXPECT_EQ(dump("K"), "[K]\nText:4:255,255,255,255,\n");
  // A key alone may be added again.
  EXPECT_EQ(snreg({"add", "HKLM\\K"}).status, 0);
}

TEST_F(SnregTest, ExportAndImportRestoreExactBytes) {
  set("Software\\Maker", "BackgroundImage", RegType::Sz, bytesOf("C:\\WINDOWS\\bg.bmp"));
  set("Software\\Maker", "", RegType::Sz, bytesOf(std::string_view("say \"hi\" \\ there\0", 17)));
  set("Software\\Maker", "Twice", RegType::Sz, bytesOf(std::string_view("a\0b\0", 4)));
  set("Software\\Maker", "Lines", RegType::Sz, bytesOf(std::string_view("a\nb\0", 4)));
  set("Software\\Maker", "Odd\"Name\\", RegType::Dword, {1, 2, 3, 4});
  set("Software\\Maker", "Short", RegType::Dword, {1, 2});
  set("Software\\Maker\\Sub", "Zeros", RegType::Binary, {0, 0, 7, 0});
  set("Software\\Maker\\Sub", "Nothing", RegType::Binary, {});
  set("Software\\Maker\\Sub", "Raw", RegType::None, {5});
  Bytes large(300);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  set("Software\\Maker\\Sub\\Deep", "Large", RegType::Binary, large);
  set("Other", "Keep", RegType::Dword, {1, 0, 0, 0});
  const std::string before = dump("Software");

  const std::string file = machine.path("maker.reg");
  ASSERT_EQ(snreg({"export", "HKLM\\Software", file}).status, 0);
  const std::string text = readFile(file);
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"BackgroundImage\"=hex(1):43,3a,5c"), std::string::npos) << text;
  EXPECT_NE(text.find("@=\"say \\\"hi\\\" \\\\ there\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Other"), std::string::npos) << text;

  ASSERT_EQ(snreg({"delete", "HKLM\\Software", "/f"}).status, 0);
  EXPECT_EQ(dump("Software"), "<missing Software>");
  Outcome run = snreg({"import", file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dump("Software"), before);
  EXPECT_EQ(dump("Other"), "[Other]\nKeep:4:1,0,0,0,\n");
}

TEST_F(SnregTest, ImportReadsBothFileFormats) {
  set("Gone", "x", RegType::Binary, {1});
  set("Stay", "Drop", RegType::Binary, {1});
  const std::string file = machine.path("in.reg");
  machine.writeFile("in.reg",
                    "REGEDIT4\r\n"
                    "\r\n"
                    "; a comment\r\n"
                    "[HKEY_LOCAL_MACHINE\\System\\Talpenic\\Drivers]\r\n"
                    "\"sioDll\"=\"SNPORT.dll\"\r\n"
                    "\"sioAddress\"=dword:00000300\r\n"
                    "\"Bytes\"=hex:01,02,\\\r\n"
                    "  03,04\r\n"
                    "\r\n"
                    "[-HKEY_LOCAL_MACHINE\\Gone]\r\n"
                    "\r\n"
                    "[hklm\\Stay]\r\n"
                    "\"Drop\"=-\r\n");
  Outcome run = snreg({"import", file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dump("System"),
            "[System]\n"
            "[System\\Talpenic]\n"
            "[System\\Talpenic\\Drivers]\n"
            "Bytes:3:1,2,3,4,\n"
            "sioAddress:4:0,3,0,0,\n"
            "sioDll:1:83,78,80,79,82,84,46,100,108,108,0,\n");
  EXPECT_EQ(dump("Gone"), "<missing Gone>");
  EXPECT_EQ(dump("Stay"), "[Stay]\n");

  // The 5.00 format as the Windows editor saves it: UTF-16LE with a mark.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : std::u16string(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Wide]\r\n\"V\"=\"\u00E9\"\r\n")) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  machine.writeFile("wide.reg", utf16);
  run = snreg({"import", machine.path("wide.reg")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dump("Wide"), "[Wide]\nV:1:195,169,0,\n");
}

TEST_F(SnregTest, MalformedImportChangesNothing) {
  const std::string file = machine.path("bad.reg");
  machine.writeFile("bad.reg",
                    "Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\New]\n"
                    "\"Good\"=dword:00000001\n"
                    "\"Bad\"=dword:xyz\n");
  Outcome run = snreg({"import", file});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("line 5"), std::string::npos) << run.err;
  EXPECT_EQ(dump("New"), "<missing New>");
}

// A long file whose last line is bad imports nothing, not the lines before.
TEST_F(SnregTest, AnImportWithABadLastLineLeavesTheStoreAsItWas) {
  set("Kept", "v", RegType::Sz, bytesOf("kept"));
  const std::string before = dump("");
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Kept]\n";
  for (int i = 0; i < 2000; ++i) text += "\"V" + std::to_string(i) + "\"=dword:00000001\n";
  text += "\"v\"=\"changed\"\n\"Last\"=dword:nothex\n";
  machine.writeFile("long.reg", text);
  const Outcome run = snreg({"import", machine.path("long.reg")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ERROR: " + machine.path("long.reg") +
                         ": line 2005: bad value data \"dword:nothex\"; nothing was imported.\n");
  EXPECT_EQ(dump(""), before);
}

// Names the registry cannot hold: add and import say which limit, exit 1
// and write nothing, not even the parent keys or the lines before.
TEST_F(SnregTest, NamesBeyondTheRegistrysLimitsAreRefusedWithNothingWritten) {
  const std::string longKey(256, 'k');
  const std::string longValue(16384, 'v');
  std::string deep = "HKLM";
  for (int i = 0; i < 513; ++i) deep += "\\d";
  const std::string keyMessage = "The key name \"" + std::string(40, 'k') + "...\" is longer than 255 characters";
  const std::string valueMessage =
      "The value name \"" + std::string(40, 'v') + "...\" is longer than 16383 characters";
  const std::string deepMessage = "The key path is deeper than 512 levels";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } adds[] = {
      {{"add", "HKLM\\Parent\\" + longKey}, keyMessage},
      {{"add", "HKLM\\Parent", "/v", longValue, "/d", "x"}, valueMessage},
      {{"add", deep}, deepMessage},
  };
  for (const auto& c : adds) {
    const Outcome run = snreg(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, "ERROR: " + c.message + "; nothing was written.\n");
    EXPECT_EQ(dump(""), "[]\n") << c.message;
  }

  const std::string header = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Parent]\n\"v\"=dword:1\n";
  const struct {
    std::string line;
    std::string message;
  } imports[] = {
      {"[HKEY_LOCAL_MACHINE\\Parent\\" + longKey + "]", keyMessage},
      {"\"" + longValue + "\"=\"x\"", valueMessage},
      {"[" + deep + "]", deepMessage},
      {std::string("\"A\0B\"=\"x\"", 9), "A value name holds a NUL character"},
  };
  for (const auto& c : imports) {
    machine.writeFile("limits.reg", header + c.line + "\n");
    const Outcome run = snreg({"import", machine.path("limits.reg")});
    EXPECT_EQ(run.status, 1) << c.message;
    std::string message = c.message;
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    EXPECT_EQ(run.err, "ERROR: " + machine.path("limits.reg") + ": line 5: " + message + "; nothing was imported.\n");
    EXPECT_EQ(dump(""), "[]\n") << c.message;
  }
}

TEST_F(SnregTest, FailuresExitWithOneAndSayWhy) {
  const struct {
    std::vector<std::string> args;
    bool usage;  // the usage text follows the message
  } cases[] = {
      {{}, true},
      {{"frobnicate"}, true},
      {{"query", "HKCU\\Software"}, true},
      {{"query", "HKLM\\Missing"}, false},
      {{"query", "HKLM", "/v", "missing"}, false},
      {{"query", "HKLM", "/v"}, true},
      {{"query", "HKLM", "/v", "a", "/ve"}, true},
      {{"add", "HKLM\\K", "/d", "x"}, true},
      {{"add", "HKLM\\K", "/v", "x", "/t", "REG_QWORD"}, true},
      {{"add", "HKLM\\K", "/v", "x", "/t", "REG_DWORD", "/d", "0x100000000"}, false},
      {{"add", "HKLM\\K", "/v", "x", "/t", "REG_DWORD", "/d", "12ab"}, false},
      {{"add", "HKLM\\K", "/v", "x", "/t", "REG_BINARY", "/d", "abc"}, false},
      {{"delete", "HKLM\\K"}, false},
      {{"delete", "HKLM\\Missing", "/f"}, false},
      {{"delete", "HKLM", "/f"}, false},
      {{"export", "HKLM\\Missing", "out.reg"}, false},
      {{"import", "/nonexistent/file.reg"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Outcome run = snreg(c.args);
    EXPECT_EQ(run.status, 1) << joined;
    EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << joined << run.err;
    const bool multiLine = run.err.find('\n') != run.err.size() - 1;
    EXPECT_EQ(multiLine, c.usage) << joined << run.err;
  }
  EXPECT_EQ(dump("K"), "<missing K>");
}

TEST_F(SnregTest, HelpPerCommandVersionAndHintsForWhatWasMeant) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // the start of standard output
    const char* err;  // the first line of standard error
  } cases[] = {
      {{"query", "--help"}, 0, "Usage: snreg query  KEY [/v NAME | /ve] [/s]\n", ""},
      {{"delete", "HKLM\\K", "/?"}, 0, "Usage: snreg delete KEY [/v NAME | /ve] /f\n", ""},
      {{"--version"}, 0, "snreg 1.0.0.1\n", ""},
      {{"qeury", "HKLM"}, 1, "", "ERROR: unknown command \"qeury\"; did you mean query?"},
      {{"query", "HKLM", "/ss"}, 1, "", "ERROR: unexpected argument \"/ss\""},
      // What a shell leaves of HKLM\System and of HKEY_LOCAL_MACHINE\Software\Test unquoted.
      {{"query", "HKLMSystem"}, 1, "",
       "ERROR: \"HKLMSystem\" is not a key below HKLM; the shell removes backslashes that are not quoted: "
       "quote the key, as in 'HKLM\\System'"},
      {{"export", "HKEY_LOCAL_MACHINESoftwareTest", "x.reg"}, 1, "",
       "ERROR: \"HKEY_LOCAL_MACHINESoftwareTest\" is not a key below HKLM; the shell removes backslashes that are "
       "not quoted: quote the key, as in 'HKEY_LOCAL_MACHINE\\SoftwareTest'"},
      {{"query", "HKCU\\Software"}, 1, "", "ERROR: \"HKCU\\Software\" is not a key below HKLM"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Outcome run = snreg(c.args);
    EXPECT_EQ(run.status, c.status) << joined;
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << joined << run.out;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << joined;
  }
  // A command's help ends with an example of it.
  EXPECT_NE(snreg({"import", "--help"}).out.find("\nExample:\n  snreg import "), std::string::npos);
}

TEST_F(SnregTest, ReadOnlyStoreIsReadableButRefusesChanges) {
  set("K", "v", RegType::Dword, {5, 0, 0, 0});
  ASSERT_EQ(chmod(machine.path("registry.db").c_str(), 0444), 0);
  Outcome run = snreg({"add", "HKLM\\K", "/v", "v", "/t", "REG_DWORD", "/d", "6", "/f"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ERROR: Access is denied.\n");
  run = snreg({"query", "HKLM\\K"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "HKEY_LOCAL_MACHINE\\K\n    v    REG_DWORD    0x5\n");
}

}  // namespace
}  // namespace sn
