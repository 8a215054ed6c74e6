/*
 * Tests the FileSystem that fileSystem() returns. It maps drive paths to host paths: C: onto the
 * machine's drive_c directory and Z: onto the host root, matching names without regard to case.
 * The tests also cover the current, Windows, system and program directories, the order in which
 * bare names are searched, file operations, and replacing the process-wide instance. InDirectory
 * and WithPath change the working directory and PATH, which the whole process shares, and put them
 * back in their destructors. The fixture writes Foo and foo side by side so the tests can check
 * that an exact spelling wins.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempMachine;

// Moves the process into a directory for one test and back afterwards.
class InDirectory {
 public:
  // previous_ is filled before the change, and the destructor restores it even when an ASSERT
  // leaves the test early.
  explicit InDirectory(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Replaces PATH for one test.
class WithPath {
 public:
  explicit WithPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) previous_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~WithPath() { setenv("PATH", previous_.c_str(), 1); }

 private:
  std::string previous_;
};

// The Z: spelling of an absolute host path.
std::string onDriveZ(const std::string& hostPath) {
  // For example, "/tmp/m" becomes "Z:\tmp\m".
  std::string path = "Z:" + hostPath;
  for (auto& ch : path) ch = ch == '/' ? '\\' : ch;
  return path;
}

std::string readAll(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    machine.writeFile("drive_c/WINDOWS/system32/drivers/SNPORT.sys", "sys");
    // Foo and foo differ only in case, which requires a case-sensitive host filesystem.
    machine.writeFile("drive_c/Case/Foo", "upper");
    machine.writeFile("drive_c/Case/foo", "lower");
    machine.writeFile("drive_c/Case/Bar", "only");
  }
  // c("") is drive_c itself, and c("/WINDOWS") is a path inside it.
  std::string c(const std::string& relative) const { return machine.path("drive_c" + relative); }

  TempMachine machine;
  // Bound once, at construction, to whichever instance is installed then.
  FileSystem& files = fileSystem();
};

TEST_F(FilesTest, DrivePathsMapCaseInsensitivelyPreferringTheExactSpelling) {
  struct Case {
    std::string drivePath;
    std::string hostPath;
  };
  const std::vector<Case> cases = {
      {"C:\\windows\\SYSTEM32", c("/WINDOWS/system32")},
      {"c:/Windows/System32/Drivers/snport.SYS", c("/WINDOWS/system32/drivers/SNPORT.sys")},
      {"C:\\WINDOWS\\.\\system32\\..\\\\system32\\", c("/WINDOWS/system32")},
      {"C:\\case\\foo", c("/Case/foo")},
      {"C:\\case\\Foo", c("/Case/Foo")},
      {"C:\\case\\fOO", c("/Case/Foo")},  // no exact match: first variant in byte order
      {"C:\\case\\BAR", c("/Case/Bar")},
      {"C:\\Windows\\NewDir\\New.TXT", c("/WINDOWS/NewDir/New.TXT")},
      {"C:\\Missing\\..\\windows", c("/WINDOWS")},
      {"C:\\", c("")},
      {"C:", c("")},
      {"C:\\..\\..\\..", c("")},
      {"C:\\..\\..\\Windows\\..\\..\\etc", c("/etc")},
      {"Z:\\", "/"},
      {"z:\\..\\..", "/"},
      {"Z:/", "/"},
  };
  for (const auto& tc : cases) {
    auto host = files.hostPath(tc.drivePath);
    ASSERT_TRUE(host.has_value()) << tc.drivePath;
    EXPECT_EQ(*host, tc.hostPath) << tc.drivePath;
  }
}

TEST_F(FilesTest, DriveZReachesTheHostWithCaseVariants) {
  std::string upper = "Z:" + machine.root();
  // Upper-cases the whole path, including the machine root, so matching without regard to case
  // must apply to every component on Z: as well.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto host = files.hostPath(upper + "\\DRIVE_C\\windows");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, c("/WINDOWS"));
}

TEST_F(FilesTest, OnlyDrivesCAndZAreDrivePaths) {
  for (std::string_view p : {"", "relative\\x", "\\rooted", "D:\\x", "1:\\x", "C"}) {
    EXPECT_FALSE(files.hostPath(p).has_value()) << p;
  }
  // The view's 13 bytes include the embedded NUL and the literal's terminator; a path containing
  // NUL is refused.
  EXPECT_FALSE(files.hostPath(std::string_view("C:\\WINDOWS\0x", 13)).has_value());
}

TEST_F(FilesTest, HostPathsShowOnDriveCUnderDriveCElseOnZ) {
  struct Case {
    std::string hostPath;
    std::string drivePath;
  };
  const std::vector<Case> cases = {
      {c("/WINDOWS/system32"), "C:\\WINDOWS\\system32"},
      {c(""), "C:\\"},
      {c("/"), "C:\\"},
      {"/", "Z:\\"},
      {"/usr/lib", "Z:\\usr\\lib"},
      {machine.path("drive_cX/a"), onDriveZ(machine.root() + "/drive_cX/a")},
      {machine.path("drive_c/../x"), onDriveZ(machine.root() + "/x")},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(files.drivePath(tc.hostPath), tc.drivePath) << tc.hostPath;
  }
}

TEST_F(FilesTest, DrivePathRoundTripsToTheSameHostPath) {
  for (const std::string& host : {c("/WINDOWS/system32/drivers"), c("/Case/Foo"), machine.root(), std::string("/")}) {
    auto back = files.hostPath(files.drivePath(host));
    ASSERT_TRUE(back.has_value()) << host;
    // Compared after weakly_canonical, so trailing separators and link spellings do not cause a
    // mismatch.
    EXPECT_EQ(fs::weakly_canonical(*back), fs::weakly_canonical(host)) << host;
  }
}

TEST_F(FilesTest, CurrentDirectoryIsOnDriveCInsideDriveC) {
  std::string dir;
  {
    InDirectory in(c("/WINDOWS/system32"));
    ASSERT_TRUE(files.currentDirectory(&dir));
    EXPECT_EQ(dir, "C:\\WINDOWS\\system32");
  }
  {
    InDirectory in(machine.root());
    ASSERT_TRUE(files.currentDirectory(&dir));
    // Outside drive_c the directory is shown on Z: in its canonical form, the resolved path the
    // process reports.
    EXPECT_EQ(dir, onDriveZ(fs::canonical(machine.root())));
  }
}

TEST_F(FilesTest, CurrentDirectoryIsOnDriveCWhenTheRootIsReachedThroughALink) {
  std::string link = machine.path("link");
  fs::create_directory_symlink(machine.root(), link);
  // The machine is named through a link while the current directory is the real path. The C: form
  // therefore appears only if the link is resolved before comparing.
  setenv("SN_MACHINE", link.c_str(), 1);  // TempMachine restores it
  InDirectory in(c("/WINDOWS"));
  std::string dir;
  ASSERT_TRUE(files.currentDirectory(&dir));
  EXPECT_EQ(dir, "C:\\WINDOWS");
}

TEST(FilesConfigTest, WindowsAndSystemDirectoriesComeFromMachineConf) {
  struct Case {
    std::string conf;
    std::string windows;
    std::string system;
  };
  // A trailing backslash on windows_dir or system_dir is dropped. The system directory is the
  // Windows directory plus system32 unless system_dir sets it.
  const std::vector<Case> cases = {
      {"windows = 2000\n", "C:\\WINDOWS", "C:\\WINDOWS\\system32"},
      {"windows_dir = C:\\WINNT\\\n", "C:\\WINNT", "C:\\WINNT\\system32"},
      {"windows_dir = C:\\WIN98\nsystem_dir = C:\\WIN98\\SYSTEM\\\n", "C:\\WIN98", "C:\\WIN98\\SYSTEM"},
  };
  for (const auto& tc : cases) {
    // Each case builds its own machine from the conf text, so fileSystem() is asked again instead
    // of using a fixture.
    TempMachine machine(tc.conf);
    std::string windows, system;
    ASSERT_TRUE(fileSystem().windowsDirectory(&windows));
    ASSERT_TRUE(fileSystem().systemDirectory(&system));
    EXPECT_EQ(windows, tc.windows) << tc.conf;
    EXPECT_EQ(system, tc.system) << tc.conf;
  }
}

TEST_F(FilesTest, ProgramFileAndDirectoryAreTheTestBinarys) {
  std::string dir, file;
  ASSERT_TRUE(files.programDirectory(&dir));
  ASSERT_TRUE(files.programFile(&file));
  // Both come back in drive form and must map to the running test binary and its directory.
  auto hostDir = files.hostPath(dir);
  auto hostFile = files.hostPath(file);
  ASSERT_TRUE(hostDir.has_value());
  ASSERT_TRUE(hostFile.has_value());
  EXPECT_EQ(fs::canonical(*hostDir), fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(fs::canonical(*hostFile), fs::canonical("/proc/self/exe"));
}

TEST_F(FilesTest, ANameWithADirectoryIsTestedAsItStands) {
  InDirectory in(c("/WINDOWS"));
  struct Case {
    std::string name;
    bool exists;
  };
  // Relative to C:\WINDOWS, "drivers\SNPORT.sys" does not exist, and a name with a directory is
  // not searched for anywhere else.
  const std::vector<Case> cases = {
      {"C:\\WINDOWS\\system32\\drivers\\SNPORT.sys", true},
      {"c:\\windows\\SYSTEM32\\DRIVERS\\snport.sys", true},
      {"C:\\WINDOWS\\system32\\drivers", false},  // a directory is not a file
      {"C:\\WINDOWS\\system32\\SNPORT.sys", false},
      {"system32\\drivers\\snport.sys", true},  // relative to the current directory
      {"\\WINDOWS\\system32\\drivers\\SNPORT.sys", true},  // from the current drive's root
      {"drivers\\SNPORT.sys", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(files.exists(tc.name), tc.exists) << tc.name;
}

TEST_F(FilesTest, ABareNameIsFoundAlongTheSearchPathInOrder) {
  machine.makeDirs("elsewhere/onpath");
  machine.makeDirs("drive_c/work");
  // The order is the search order. Each file holds its own path as its contents.
  const std::vector<std::string> places = {
      c("/work/probe.txt"),                     // current directory
      c("/WINDOWS/system32/PROBE.TXT"),         // system directory
      c("/WINDOWS/Probe.txt"),                  // Windows directory
      machine.path("elsewhere/onpath/probe.txt"),  // PATH
  };
  for (const auto& p : places) std::ofstream(p) << p;
  InDirectory in(c("/work"));
  // The empty element between the colons and the missing directory must be skipped.
  WithPath path("/nonexistent-dir::" + machine.path("elsewhere/onpath"));
  // Deleting each found file exposes the next place, and the result keeps the file's own spelling
  // though the query is probe.TXT.
  for (const auto& expected : places) {
    auto found = files.resolve("probe.TXT");
    ASSERT_TRUE(found.has_value()) << expected;
    EXPECT_EQ(*found, expected);
    EXPECT_TRUE(files.exists("probe.txt"));
    fs::remove(expected);
  }
  EXPECT_FALSE(files.exists("probe.txt"));
}

TEST_F(FilesTest, TheProgramDirectoryComesFirstForABareName) {
  // The pid keeps the name apart from other processes writing next to the shared binary.
  std::string name = "sn-files-probe-" + std::to_string(::getpid());
  std::string inProgramDir = fs::canonical("/proc/self/exe").parent_path() / name;
  std::ofstream(inProgramDir) << "program";
  machine.writeFile("drive_c/WINDOWS/system32/" + name, "system");
  InDirectory in(c("/WINDOWS/system32"));
  auto found = files.resolve(name);
  // Removed before the asserts, so a failure does not leave the file beside the binary.
  fs::remove(inProgramDir);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, inProgramDir);
}

TEST_F(FilesTest, CreateDirectoryMakesOneLevelAndRefusesAnExistingOne) {
  EXPECT_TRUE(files.createDirectory("C:\\WINDOWS\\NewDir"));
  EXPECT_TRUE(fs::is_directory(c("/WINDOWS/NewDir")));
  // The existing NewDir matches without regard to case; a missing parent also fails, since only
  // one level is made.
  EXPECT_FALSE(files.createDirectory("c:\\windows\\newdir"));
  EXPECT_FALSE(files.createDirectory("C:\\Missing\\Child"));
}

TEST_F(FilesTest, FilesAreWrittenReadAndRewrittenInPlace) {
  {
    auto out = files.openFile("C:\\WINDOWS\\data.bin", FileMode::CreateWrite);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->write("0123456789", 10), 10);
    // A write-only handle refuses reads with -1.
    EXPECT_EQ(out->read(nullptr, 0), -1) << "write-only";
    EXPECT_TRUE(out->sync());
    EXPECT_TRUE(out->close());
  }
  {
    // ReadWrite opens the file without truncating it, so writing "ab" at 4 turns "0123456789" into
    // "0123ab6789".
    auto rw = files.openFile("c:\\windows\\DATA.BIN", FileMode::ReadWrite);
    ASSERT_NE(rw, nullptr);
    ASSERT_TRUE(rw->seek(4));
    EXPECT_EQ(rw->write("ab", 2), 2);
  }
  auto in = files.openFile("C:\\WINDOWS\\data.bin", FileMode::Read);
  ASSERT_NE(in, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(in->read(buffer, sizeof(buffer)), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123ab6789");
  // At end of file read gives 0; after seek(8) only "89" remains, so read gives 2.
  EXPECT_EQ(in->read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(in->write("x", 1), -1) << "read-only";
  ASSERT_TRUE(in->seek(8));
  EXPECT_EQ(in->read(buffer, sizeof(buffer)), 2);

  // CreateWrite on an existing file empties it.
  auto truncated = files.openFile("C:\\WINDOWS\\data.bin", FileMode::CreateWrite);
  ASSERT_NE(truncated, nullptr);
  EXPECT_TRUE(truncated->close());
  EXPECT_EQ(readAll(c("/WINDOWS/data.bin")), "");
}

TEST_F(FilesTest, OpeningWhatIsNotAnExistingFileFails) {
  // Read and ReadWrite need an existing file, a directory is not one, CreateWrite needs an
  // existing parent, and D: is not a drive.
  EXPECT_EQ(files.openFile("C:\\WINDOWS\\missing.bin", FileMode::Read), nullptr);
  EXPECT_EQ(files.openFile("C:\\WINDOWS\\missing.bin", FileMode::ReadWrite), nullptr);
  EXPECT_EQ(files.openFile("C:\\WINDOWS", FileMode::Read), nullptr);
  EXPECT_EQ(files.openFile("C:\\Missing\\new.bin", FileMode::CreateWrite), nullptr);
  EXPECT_EQ(files.openFile("D:\\x.bin", FileMode::CreateWrite), nullptr);
}

TEST_F(FilesTest, RenameReplacesTheTargetAndRemoveDeletes) {
  machine.writeFile("drive_c/WINDOWS/new.tmp", "new");
  machine.writeFile("drive_c/WINDOWS/Target.bmp", "old");
  // Replaces the differently cased target, which keeps the spelling Target.bmp.
  EXPECT_TRUE(files.renameFile("C:\\WINDOWS\\new.tmp", "C:\\WINDOWS\\target.BMP"));
  EXPECT_EQ(readAll(c("/WINDOWS/Target.bmp")), "new");
  EXPECT_FALSE(fs::exists(c("/WINDOWS/new.tmp")));
  // The source is already gone, so the rename fails; the second remove fails for the same reason.
  EXPECT_FALSE(files.renameFile("C:\\WINDOWS\\new.tmp", "C:\\WINDOWS\\other"));
  EXPECT_TRUE(files.removeFile("C:\\windows\\TARGET.bmp"));
  EXPECT_FALSE(fs::exists(c("/WINDOWS/Target.bmp")));
  EXPECT_FALSE(files.removeFile("C:\\WINDOWS\\Target.bmp"));
}

// Forwards every call to the wrapped FileSystem and counts calls to exists.
class CountingFileSystem : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  bool exists(std::string_view name) override {
    ++existsCalls;
    return FileSystemWrapper::exists(name);
  }
  int existsCalls = 0;
};

TEST_F(FilesTest, AReplacementServesTheProcessUntilTheDefaultIsRestored) {
  // Wraps the default before replacing it, so the forwarded calls still reach the default.
  CountingFileSystem counting(&fileSystem());
  setFileSystem(&counting);
  EXPECT_TRUE(fileSystem().exists("C:\\Case\\Bar"));
  setFileSystem(nullptr);
  EXPECT_TRUE(fileSystem().exists("C:\\Case\\Bar"));
  // Only the call made while counting was installed is counted; after setFileSystem(nullptr) the
  // default serves the process again.
  EXPECT_EQ(counting.existsCalls, 1);
}

}  // namespace
}  // namespace sn::platform
