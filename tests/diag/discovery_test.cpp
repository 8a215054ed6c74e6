// Driver-file discovery on a temporary machine root: the family, the names
// from the Drivers key, the places each kind's files are looked for, and
// what the records hold afterwards.
#include "diag/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "platform/files.h"
#include "platform/file_version.h"
#include "tests/support/scoped_double.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

// Version words every query returns; expectSearch checks that a found file's record carries both.
constexpr std::uint32_t kVersionMS = 0x00010002;
constexpr std::uint32_t kVersionLS = 0x00030004;

// Answers every version query with one version and keeps what was asked.
class RecordingVersions : public platform::FileVersions {
 public:
  // Records each name asked and always succeeds, filling the signature and both file-version
  // words. productVersionMS is set nonzero so the checks can show that only the two file-version
  // words reach a search record.
  bool readFixedFileInfo(std::string_view name, platform::FixedFileInfo* info) override {
    asked.emplace_back(name);
    info->signature = platform::kFixedFileInfoSignature;
    info->fileVersionMS = kVersionMS;
    info->fileVersionLS = kVersionLS;
    info->productVersionMS = 0xBAD;
    return true;
  }
  std::vector<std::string> asked;
};

// A machine root whose C:\WINDOWS tree holds only what a case places there
// (in whatever letter case it is written), with the process in C:\Work, no
// PATH and a recording version service.
class DiscoveryMachine {
 public:
  // The previous working directory is captured in the initialiser, before the body changes it. The
  // body removes the whole C:\WINDOWS tree so only files a case places there exist, makes C:\Work
  // the working directory, empties PATH and installs the recording version service.
  explicit DiscoveryMachine(const std::string& windows)
      : machine_("windows = " + windows + "\n"), previousDirectory_(std::filesystem::current_path()) {
    std::filesystem::remove_all(machine_.path("drive_c/WINDOWS"));
    machine_.makeDirs("drive_c/Work");
    std::filesystem::current_path(machine_.path("drive_c/Work"));
    // PATH is saved only when set, for the destructor to put back.
    if (const char* path = std::getenv("PATH")) previousPath_ = path;
    setenv("PATH", "", 1);
    platform::setFileVersions(&versions_);
  }
  // Undoes the constructor: version service, then PATH, then working directory. The body runs
  // before machine_ is destroyed, so the process has left the machine root by then.
  ~DiscoveryMachine() {
    platform::setFileVersions(nullptr);
    if (previousPath_) setenv("PATH", previousPath_->c_str(), 1);
    std::filesystem::current_path(previousDirectory_);
  }

  // Every placed file holds the same short text; to a search only its presence and name matter.
  void place(const std::string& relative) const { machine_.writeFile(relative, "driver"); }
  // An ASSERT inside this void helper ends only the helper; the calling test carries on.
  void configure(const char* valueName, const std::string& fileName) const {
    ASSERT_EQ(writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, valueName, fileName.c_str()),
              1);
  }
  const std::vector<std::string>& versionsAsked() const { return versions_.asked; }

 private:
  testing::TempMachine machine_;
  std::filesystem::path previousDirectory_;
  std::optional<std::string> previousPath_;
  RecordingVersions versions_;
};

enum class File { KernelDriver, Library };

// Dispatches to the kernel-driver or the library search for the same kind and record.
int find(File file, SensorKind kind, DriverFileInfo* info) {
  return file == File::KernelDriver ? findKernelDriver(kind, info) : findDriverLibrary(kind, info);
}

// A record as the searches receive it, marked so that an untouched one shows.
DriverFileInfo untouchedRecord() {
  // fileName and directory are set to "before", so a search that never writes them leaves a
  // visible mark.
  DriverFileInfo info;
  info.fileName = "before";
  info.directory = "before";
  return info;
}

const char* const kDrivers = "C:\\WINDOWS\\system32\\drivers";
// The Super I/O drivers folder keeps its own capitalised spelling, distinct from kDrivers,
// whatever case the placed file used.
const char* const kSuperIoDrivers = "C:\\WINDOWS\\System32\\Drivers";
const char* const kSystem = "C:\\WINDOWS\\system32";
const char* const kCurrent = "C:\\Work";

struct SearchCase {
  const char* windows;
  SensorKind kind;
  File file;
  std::vector<std::string> placed;  // below the machine root
  // Expected return value, and also the expected found flag of the record.
  int result;
  const char* fileName;   // "before": the record is untouched
  const char* directory;
  const char* versionOf;  // what the version was read from; null when nothing was found
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << "windows " << c.windows << ", kind " << c.kind
      << (c.file == File::KernelDriver ? ", kernel driver" : ", library");
}

// Runs one case on a fresh DiscoveryMachine, so files placed by one case never reach another.
void expectSearch(const SearchCase& c) {
  SCOPED_TRACE(::testing::PrintToString(c));
  DiscoveryMachine machine(c.windows);
  for (const std::string& file : c.placed) machine.place(file);
  DriverFileInfo info = untouchedRecord();
  EXPECT_EQ(find(c.file, c.kind, &info), c.result);
  EXPECT_EQ(info.found, c.result);
  EXPECT_EQ(info.fileName, c.fileName);
  EXPECT_EQ(info.directory, c.directory);
  // A found file has its version read exactly once, from versionOf. The record takes both
  // file-version words and keeps productVersionMS at 0 although the service filled it.
  if (c.versionOf != nullptr) {
    EXPECT_EQ(machine.versionsAsked(), std::vector<std::string>{c.versionOf});
    EXPECT_EQ(info.fixedInfo.fileVersionMS, kVersionMS);
    EXPECT_EQ(info.fixedInfo.fileVersionLS, kVersionLS);
    EXPECT_EQ(info.fixedInfo.productVersionMS, 0u);  // only the two file-version words
  } else {
    EXPECT_TRUE(machine.versionsAsked().empty());
    EXPECT_EQ(info.fixedInfo.fileVersionMS, 0u);
  }
}

TEST(DiscoveryTest, OsFamilyFollowsTheConfiguredWindows) {
  // Maps the Windows setting to a family: 95 is 1, 98 and ME are 2, NT4 is 3, 2000 and XP are 4,
  // and an unknown name is 0.
  const std::pair<const char*, OsFamily> cases[] = {
      {"95", 1}, {"98", 2}, {"ME", 2}, {"NT4", 3}, {"2000", 4}, {"XP", 4}, {"none", 0}};
  for (const auto& [windows, family] : cases) {
    // Each setting gets its own machine, which queryOsFamily reads.
    testing::TempMachine machine(std::string("windows = ") + windows + "\n");
    EXPECT_EQ(queryOsFamily(), family) << windows;
  }
}

TEST(DiscoveryTest, KernelDriverSearches) {
  // Kinds 0, 5 and 6 are searched as USB, 1 as parallel port and 7 as Super I/O. In these cases
  // letter case of placed files does not matter: "drive_c/windows/SYSTEM32/Drivers/snusb.SYS" is
  // found and recorded as SNUSB.sys in kDrivers. A file found by its bare name records kSystem and
  // has its version read by that bare name, as SNUSBA.sys shows. A failed search can still fill
  // the record: the 98 case with SNUSB.sys only in C:\Work is not found, yet names SNUSB.sys in
  // kDrivers.
  const SearchCase cases[] = {
      // USB on 98/ME and 2000/XP: the Windows directory's drivers folder, then
      // the fallback name anywhere along the search path.
      {"2000", 0, File::KernelDriver, {"drive_c/windows/SYSTEM32/Drivers/snusb.SYS"},
       1, "SNUSB.sys", kDrivers, "C:\\WINDOWS\\system32\\drivers\\SNUSB.sys"},
      {"98", 5, File::KernelDriver, {"drive_c/Work/SNUSB.sys"}, 0, "SNUSB.sys", kDrivers, nullptr},
      {"2000", 6, File::KernelDriver, {"drive_c/WINDOWS/snusba.sys"},
       1, "SNUSBA.sys", kSystem, "SNUSBA.sys"},
      {"XP", 0, File::KernelDriver, {"drive_c/Work/SNUSBA.sys"}, 1, "SNUSBA.sys", kSystem, "SNUSBA.sys"},
      // USB on 95: bare names only; the system directory is recorded first.
      {"95", 0, File::KernelDriver, {"drive_c/WINDOWS/SNUSB95.sys"},
       1, "SNUSB95.sys", kSystem, "SNUSB95.sys"},
      {"95", 0, File::KernelDriver, {"drive_c/Work/SNUSBA.sys"}, 1, "SNUSBA.sys", kSystem, "SNUSBA.sys"},
      {"95", 0, File::KernelDriver, {"drive_c/WINDOWS/system32/drivers/SNUSB.sys"},
       0, "SNUSB95.sys", kSystem, nullptr},
      // USB is not searched on NT 4 or an unknown family.
      {"NT4", 0, File::KernelDriver, {"drive_c/WINDOWS/system32/drivers/SNUSB.sys"},
       0, "before", "before", nullptr},
      {"none", 6, File::KernelDriver, {"drive_c/Work/SNUSBA.sys"}, 0, "before", "before", nullptr},
      // Parallel port: drivers folder on the NT family, a bare .vxd otherwise.
      {"NT4", 1, File::KernelDriver, {"drive_c/Windows/System32/DRIVERS/SNLPT.sys"},
       1, "SNLPT.sys", kDrivers, "C:\\WINDOWS\\system32\\drivers\\SNLPT.sys"},
      {"2000", 1, File::KernelDriver, {"drive_c/WINDOWS/system32/SNLPT.sys"}, 0, "SNLPT.sys", kDrivers, nullptr},
      {"98", 1, File::KernelDriver, {"drive_c/Work/snlpt.vxd"}, 1, "SNLPT.vxd", kSystem, "SNLPT.vxd"},
      {"none", 1, File::KernelDriver, {}, 0, "SNLPT.vxd", kSystem, nullptr},
      // Super I/O: current directory, system directory, then the drivers
      // folder written "\System32\Drivers".
      {"2000", 7, File::KernelDriver,
       {"drive_c/Work/SNPORT.sys", "drive_c/WINDOWS/system32/SNPORT.sys"},
       1, "SNPORT.sys", kCurrent, "C:\\Work\\SNPORT.sys"},
      {"95", 7, File::KernelDriver, {"drive_c/WINDOWS/system32/SNPORT.sys"},
       1, "SNPORT.sys", kSystem, "C:\\WINDOWS\\system32\\SNPORT.sys"},
      {"NT4", 7, File::KernelDriver, {"drive_c/windows/SYSTEM32/drivers/snport.sys"},
       1, "SNPORT.sys", kSuperIoDrivers, "C:\\WINDOWS\\System32\\Drivers\\SNPORT.sys"},
      {"none", 7, File::KernelDriver, {"drive_c/WINDOWS/SNPORT.sys"}, 0, "SNPORT.sys", kSuperIoDrivers, nullptr},
  };
  for (const SearchCase& c : cases) expectSearch(c);
}

TEST(DiscoveryTest, DriverLibrarySearches) {
  // Libraries are looked for in C:\Work before the system directory, so the first case places both
  // and expects kCurrent. The one Windows-folder file found here is SNUSBA.dll on 2000, and only
  // by its bare name. On NT4 and an unknown family a USB library is not searched, and the record
  // stays untouched.
  const SearchCase cases[] = {
      {"2000", 0, File::Library, {"drive_c/Work/SNUSB.dll", "drive_c/WINDOWS/system32/SNUSB.dll"},
       1, "SNUSB.dll", kCurrent, "C:\\Work\\SNUSB.dll"},
      {"98", 5, File::Library, {"drive_c/windows/system32/snusb.DLL"},
       1, "SNUSB.dll", kSystem, "C:\\WINDOWS\\system32\\SNUSB.dll"},
      {"95", 6, File::Library, {"drive_c/WINDOWS/system32/SNUSB95.dll"},
       1, "SNUSB95.dll", kSystem, "C:\\WINDOWS\\system32\\SNUSB95.dll"},
      {"2000", 0, File::Library, {"drive_c/WINDOWS/SNUSBA.dll"}, 1, "SNUSBA.dll", kSystem, "SNUSBA.dll"},
      {"95", 0, File::Library, {"drive_c/WINDOWS/SNUSB95.dll"}, 0, "SNUSB95.dll", kSystem, nullptr},
      {"NT4", 0, File::Library, {"drive_c/Work/SNUSB.dll"}, 0, "before", "before", nullptr},
      {"none", 0, File::Library, {"drive_c/Work/SNUSBA.dll"}, 0, "before", "before", nullptr},
      {"95", 1, File::Library, {"drive_c/Work/SNPAR.dll"}, 1, "SNPAR.dll", kCurrent, "C:\\Work\\SNPAR.dll"},
      {"2000", 1, File::Library, {"drive_c/WINDOWS/SNPAR.dll"}, 0, "SNPAR.dll", kSystem, nullptr},
      {"NT4", 7, File::Library, {"drive_c/WINDOWS/system32/SNPORT.dll"},
       1, "SNPORT.dll", kSystem, "C:\\WINDOWS\\system32\\SNPORT.dll"},
      {"none", 7, File::Library, {"drive_c/WINDOWS/SNPORT.dll"}, 0, "SNPORT.dll", kSystem, nullptr},
  };
  for (const SearchCase& c : cases) expectSearch(c);
}

TEST(DiscoveryTest, KindsWithoutDriverFilesAreNotSearched) {
  // These kinds have no driver files. Even with Super I/O files ready in C:\Work, no search and no
  // name reader touches its output, and each returns 0.
  DiscoveryMachine machine("2000");
  machine.place("drive_c/Work/SNPORT.sys");
  machine.place("drive_c/Work/SNPORT.dll");
  for (const SensorKind kind : {2, 3, 4, 8, -1}) {
    for (const File file : {File::KernelDriver, File::Library}) {
      DriverFileInfo info = untouchedRecord();
      EXPECT_EQ(find(file, kind, &info), 0) << kind;
      EXPECT_EQ(info.fileName, "before") << kind;
      EXPECT_EQ(info.directory, "before") << kind;
    }
    // The name buffer keeps "untouched" only if neither reader writes into it.
    char name[64] = "untouched";
    EXPECT_EQ(readKernelDriverName(kind, name, sizeof name), 0);
    EXPECT_EQ(readDriverLibraryName(kind, name, sizeof name), 0);
    EXPECT_STREQ(name, "untouched");
  }
}

TEST(DiscoveryTest, ConfiguredNamesReplaceTheDefaults) {
  struct Case {
    SensorKind kind;
    File file;
    const char* valueName;
    const char* configured;
    const char* placed;
  };
  // Each kind and file reads its own value under the Drivers key. A found record keeps the
  // configured spelling even where the file on disk differs in case, as vendor.sys against
  // VENDOR.sys.
  const Case cases[] = {
      {0, File::KernelDriver, "UsbSys", "vendor.sys", "drive_c/WINDOWS/system32/drivers/VENDOR.sys"},
      {6, File::Library, "UsbDll", "vendor.dll", "drive_c/WINDOWS/system32/vendor.dll"},
      {1, File::KernelDriver, "ppDrv", "lpt.sys", "drive_c/WINDOWS/system32/drivers/lpt.sys"},
      {1, File::Library, "ppDll", "par.dll", "drive_c/Work/par.dll"},
      {7, File::KernelDriver, "sioDrv", "port.sys", "drive_c/WINDOWS/System32/drivers/port.sys"},
      {7, File::Library, "sioDll", "port.dll", "drive_c/Work/port.dll"},
  };
  for (const Case& c : cases) {
    DiscoveryMachine machine("2000");
    machine.configure(c.valueName, c.configured);
    machine.place(c.placed);
    DriverFileInfo info;
    EXPECT_EQ(find(c.file, c.kind, &info), 1) << c.valueName;
    EXPECT_EQ(info.fileName, c.configured) << c.valueName;
  }
}

// A configured name that points elsewhere (parent steps, either separator,
// a drive) is never found, even where a file lies at the place it names; the
// record keeps the name as given for the missing-file report.
TEST(DiscoveryTest, ConfiguredNamesThatAreNotPlainFileNamesAreNeverFound) {
  struct Case {
    const char* windows;
    SensorKind kind;
    File file;
    const char* valueName;
    const char* configured;
    const char* placed;  // where the name would lead from its first search, if anywhere
  };
  // Rejected shapes: parent steps with either separator, a full drive path, the drive-relative
  // C:port.dll whose file does lie in the current directory, and a bare ".." with nothing placed.
  const Case cases[] = {
      {"2000", 0, File::KernelDriver, "UsbSys", "..\\..\\..\\outside\\usb.sys", "drive_c/outside/usb.sys"},
      {"95", 5, File::KernelDriver, "UsbSys", "C:\\outside\\usb.sys", "drive_c/outside/usb.sys"},
      {"2000", 1, File::KernelDriver, "ppDrv", "../../../outside/lpt.sys", "drive_c/outside/lpt.sys"},
      {"98", 1, File::KernelDriver, "ppDrv", "..\\outside\\lpt.vxd", "drive_c/outside/lpt.vxd"},
      {"2000", 7, File::KernelDriver, "sioDrv", "..\\outside\\port.sys", "drive_c/outside/port.sys"},
      {"2000", 6, File::Library, "UsbDll", "..\\outside\\usb.dll", "drive_c/outside/usb.dll"},
      {"2000", 1, File::Library, "ppDll", "../outside/par.dll", "drive_c/outside/par.dll"},
      {"2000", 7, File::Library, "sioDll", "..\\outside\\port.dll", "drive_c/outside/port.dll"},
      {"2000", 7, File::Library, "sioDll", "C:port.dll", "drive_c/Work/port.dll"},
      {"2000", 7, File::Library, "sioDll", "..", nullptr},
  };
  for (const Case& c : cases) {
    DiscoveryMachine machine(c.windows);
    machine.configure(c.valueName, c.configured);
    if (c.placed != nullptr) machine.place(c.placed);
    DriverFileInfo info;
    EXPECT_EQ(find(c.file, c.kind, &info), 0) << c.valueName << " " << c.configured;
    EXPECT_EQ(info.fileName, c.configured) << c.valueName;
    EXPECT_EQ(info.found, 0) << c.valueName << " " << c.configured;
    // A rejected name never reaches a version query.
    EXPECT_TRUE(machine.versionsAsked().empty()) << c.valueName << " " << c.configured;
  }
}

TEST(DiscoveryTest, ConfiguredNameOf63CharactersIsUsedAnd64FallsBack) {
  for (const std::size_t length : {std::size_t{63}, std::size_t{64}}) {
    DiscoveryMachine machine("2000");
    // length - 4 letters plus ".sys": 59 k's make 63 characters, and 60 make 64.
    const std::string name = std::string(length - 4, 'k') + ".sys";
    machine.configure("sioDrv", name);
    machine.place("drive_c/Work/" + name);
    DriverFileInfo info;
    const int found = findKernelDriver(kSuperIoKind, &info);
    // The 63-character name is used and found in C:\Work. The 64-character name is dropped, so the
    // default SNPORT.sys is looked for instead, and that file is not placed.
    if (length == 63) {
      EXPECT_EQ(found, 1);
      EXPECT_EQ(info.fileName, name);
    } else {
      EXPECT_EQ(found, 0);
      EXPECT_EQ(info.fileName, "SNPORT.sys");
    }
  }
}

TEST(DiscoveryTest, EmptyConfiguredNameFallsBackToTheDefault) {
  DiscoveryMachine machine("2000");
  // An empty value counts as unset, so the default SNPAR.dll is searched and found in C:\Work.
  machine.configure("ppDll", "");
  machine.place("drive_c/Work/SNPAR.dll");
  DriverFileInfo info;
  EXPECT_EQ(findDriverLibrary(kParallelKind, &info), 1);
  EXPECT_EQ(info.fileName, "SNPAR.dll");
}

TEST(DiscoveryTest, FoundFileWithoutVersionCountsAsFoundWithVersionZero) {
  DiscoveryMachine machine("2000");
  // Replaces the recording service the machine installed; the destructor clears it again.
  platform::setFileVersions(nullptr);  // the real reader: a text file has no version
  machine.place("drive_c/Work/SNPORT.dll");
  DriverFileInfo info;
  // Both words start at 0xFFFF, so the zeros below show that the search wrote them.
  info.fixedInfo.fileVersionMS = info.fixedInfo.fileVersionLS = 0xFFFF;
  EXPECT_EQ(findDriverLibrary(kSuperIoKind, &info), 1);
  EXPECT_EQ(info.fixedInfo.fileVersionMS, 0u);
  EXPECT_EQ(info.fixedInfo.fileVersionLS, 0u);
}

TEST(DiscoveryTest, ReadFileVersionGivesTheBuildsStamp) {
  // The expected words are read straight from the built library by its host path.
  const std::string library = testing::TempMachine::binDir() + "/SNPORT.dll";
  platform::FixedFileInfo expected;
  ASSERT_TRUE(platform::readFixedFileInfoFromHostPath(library.c_str(), &expected));
  testing::TempMachine machine;
  // The same file, addressed by its path on the machine's drive, which is what readFileVersion
  // takes.
  const std::string drivePath = platform::fileSystem().drivePath(library);
  platform::FixedFileInfo info;
  EXPECT_EQ(readFileVersion(drivePath.c_str(), &info), 1);
  EXPECT_EQ(info.fileVersionMS, expected.fileVersionMS);
  EXPECT_EQ(info.fileVersionLS, expected.fileVersionLS);
  // readFileVersion returns 1 and copies the two file-version words, while the signature stays 0.
  EXPECT_EQ(info.signature, 0u);
}

// A machine whose directory queries can be made to fail, one flag each.
class FailingDirectories : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  bool currentDirectory(std::string* out) override {
    return !failCurrent && target()->currentDirectory(out);
  }
  bool systemDirectory(std::string* out) override {
    return !failSystem && target()->systemDirectory(out);
  }
  bool windowsDirectory(std::string* out) override {
    return !failWindows && target()->windowsDirectory(out);
  }
  // While a flag is set its query fails without reaching the wrapped file system; otherwise the
  // call is forwarded.
  bool failCurrent = false;
  bool failSystem = false;
  bool failWindows = false;
};

// A guarded query that fails ends the search with found 0 and no version read. The directory is
// empty when the failing query came first, and otherwise holds the last place reached. For
// example, with no system directory for the Super I/O driver, the file sits in the drivers folder,
// but the search stops after C:\Work and the record shows kCurrent.
TEST(DiscoveryTest, FailedGuardedDirectoryQueryEndsTheSearch) {
  struct Case {
    const char* what;
    const char* windows;
    SensorKind kind;
    File file;
    bool failCurrent, failSystem, failWindows;
    const char* placed;
    const char* fileName;
    const char* directory;
  };
  const Case cases[] = {
      {"Super I/O driver, no current directory", "2000", 7, File::KernelDriver, true, false, false,
       "drive_c/WINDOWS/system32/SNPORT.sys", "SNPORT.sys", ""},
      {"Super I/O driver, no system directory", "2000", 7, File::KernelDriver, false, true, false,
       "drive_c/WINDOWS/system32/drivers/SNPORT.sys", "SNPORT.sys", kCurrent},
      {"Super I/O driver, no Windows directory", "2000", 7, File::KernelDriver, false, false, true,
       "drive_c/Work/elsewhere.txt", "SNPORT.sys", kSystem},
      {"USB driver, no Windows directory", "2000", 0, File::KernelDriver, false, false, true,
       "drive_c/Work/SNUSBA.sys", "SNUSB.sys", ""},
      {"parallel driver, no Windows directory", "NT4", 1, File::KernelDriver, false, false, true,
       "drive_c/Work/SNLPT.sys", "SNLPT.sys", ""},
      {"USB library, no system directory", "2000", 0, File::Library, false, true, false,
       "drive_c/WINDOWS/SNUSBA.dll", "SNUSB.dll", kCurrent},
      {"parallel library, no current directory", "98", 1, File::Library, true, false, false,
       "drive_c/WINDOWS/system32/SNPAR.dll", "SNPAR.dll", ""},
      {"Super I/O library, no system directory", "95", 7, File::Library, false, true, false,
       "drive_c/WINDOWS/system32/SNPORT.dll", "SNPORT.dll", kCurrent},
  };
  for (const Case& c : cases) {
    DiscoveryMachine machine(c.windows);
    machine.place(c.placed);
    FailingDirectories failing(&platform::fileSystem());
    failing.failCurrent = c.failCurrent;
    failing.failSystem = c.failSystem;
    failing.failWindows = c.failWindows;
    DriverFileInfo info;
    {
      // ScopedDouble installs the failing file system for this block only and puts the previous
      // one back when the block ends, before the record is checked.
      testing::ScopedDouble installed(platform::setFileSystem, &failing);
      EXPECT_EQ(find(c.file, c.kind, &info), 0) << c.what;
    }
    EXPECT_EQ(info.found, 0) << c.what;
    EXPECT_EQ(info.fileName, c.fileName) << c.what;
    EXPECT_EQ(info.directory, c.directory) << c.what;
    EXPECT_TRUE(machine.versionsAsked().empty()) << c.what;
  }
}

// For the parallel driver on 98 and the USB driver on 95, a failed system-directory query does not
// end the search: the file is still found, with an empty directory in the record.
TEST(DiscoveryTest, UnguardedSystemDirectoryQueryDoesNotStopTheSearch) {
  struct Case {
    const char* windows;
    SensorKind kind;
    const char* placed;
    const char* fileName;
  };
  const Case cases[] = {
      {"98", 1, "drive_c/Work/SNLPT.vxd", "SNLPT.vxd"},
      {"95", 0, "drive_c/WINDOWS/SNUSB95.sys", "SNUSB95.sys"},
  };
  for (const Case& c : cases) {
    DiscoveryMachine machine(c.windows);
    machine.place(c.placed);
    FailingDirectories failing(&platform::fileSystem());
    failing.failSystem = true;
    DriverFileInfo info;
    {
      testing::ScopedDouble installed(platform::setFileSystem, &failing);
      EXPECT_EQ(findKernelDriver(c.kind, &info), 1) << c.fileName;
    }
    EXPECT_EQ(info.fileName, c.fileName);
    EXPECT_EQ(info.directory, "");
  }
}

TEST(DiscoveryTest, PathTooLongForThePathBufferIsNotFoundThere) {
  DiscoveryMachine machine("2000");
  // C:\Work\ and 63 characters fit; a current directory of 200 characters
  // more does not.
  const std::string deep(200, 'd');
  const std::string name = std::string(59, 'n') + ".dll";
  machine.configure("sioDll", name);
  machine.place("drive_c/Work/" + deep + "/" + name);
  machine.place("drive_c/WINDOWS/system32/" + name);
  // The working directory moves into the deep folder; the destructor restores the one saved before
  // the machine changed it.
  std::filesystem::current_path(std::filesystem::current_path() / deep);
  DriverFileInfo info;
  EXPECT_EQ(findDriverLibrary(kSuperIoKind, &info), 1);
  EXPECT_EQ(info.directory, kSystem);
}

// The trail the diagnosis reports is the search itself: every place in the
// order it was tried, the name's origin, and a failed query that ended it.
TEST(DiscoveryTest, TrailRecordsEveryPlaceTriedInOrder) {
  struct Case {
    const char* what;
    SensorKind kind;
    File file;
    std::vector<std::string> placed;
    const char* configured;  // sioDrv / UsbSys / ... value, null when unset
    bool failWindows;
    std::vector<std::string> tries;  // "+" found, "-" absent, "~" a bare name
    const char* failedQuery;
  };
  const Case cases[] = {
      {"Super I/O kernel driver in the Windows drivers folder", kSuperIoKind, File::KernelDriver,
       {"drive_c/WINDOWS/System32/Drivers/SNPORT.sys"}, nullptr, false,
       {"-C:\\Work\\SNPORT.sys", "-C:\\WINDOWS\\system32\\SNPORT.sys", "+C:\\WINDOWS\\System32\\Drivers\\SNPORT.sys"}, ""},
      {"USB kernel driver only as the fallback", kUsbKind, File::KernelDriver,
       {"drive_c/WINDOWS/system32/SNUSBA.sys"}, nullptr, false,
       {"-C:\\WINDOWS\\system32\\drivers\\SNUSB.sys", "~+SNUSBA.sys"}, ""},
      {"configured library found nowhere", kSuperIoKind, File::Library, {}, "SNSIO.dll", false,
       {"-C:\\Work\\SNSIO.dll", "-C:\\WINDOWS\\system32\\SNSIO.dll"}, ""},
      {"Windows directory unknown", kParallelKind, File::KernelDriver, {}, nullptr, true, {}, "Windows directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryMachine machine("2000");
    for (const std::string& file : c.placed) machine.place(file);
    // The value name the trail should report: Super I/O picks by file, USB uses UsbSys and the
    // others ppDrv. The cases use USB and parallel only with kernel drivers.
    const char* valueName = c.kind == kSuperIoKind ? (c.file == File::KernelDriver ? "sioDrv" : "sioDll")
                            : c.kind == kUsbKind   ? "UsbSys"
                                                   : "ppDrv";
    if (c.configured != nullptr) machine.configure(valueName, c.configured);
    FailingDirectories failing(&platform::fileSystem());
    failing.failWindows = c.failWindows;
    // Installed and removed by hand around the search, so the later checks and the next case use
    // the default file system again.
    platform::setFileSystem(&failing);
    DriverFileInfo info;
    DriverFileSearch trail;
    if (c.file == File::KernelDriver) findKernelDriver(c.kind, &info, &trail);
    else findDriverLibrary(c.kind, &info, &trail);
    platform::setFileSystem(nullptr);

    std::vector<std::string> tries;
    for (const SearchTry& attempt : trail.tries) {
      // Encodes each try: "~" for a bare-name lookup, then "+" or "-" for found or absent, then
      // the tested text. The USB fallback gives "~+SNUSBA.sys".
      tries.push_back(std::string(attempt.bareName ? "~" : "") + (attempt.found ? "+" : "-") + attempt.tested);
    }
    // Every case is a searched kind, even the one stopped by the missing Windows directory, which
    // tries no place and names the failed query.
    EXPECT_TRUE(trail.searched);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(trail.valueName, valueName);
    EXPECT_EQ(trail.configuredName, c.configured != nullptr ? c.configured : "");
    EXPECT_EQ(trail.failedQuery, c.failedQuery);
  }
}

TEST(DiscoveryTest, TrailOfAKindNotSearchedIsEmpty) {
  // The USB library is not searched on NT4: the search returns 0, marks the trail unsearched and
  // clears the try left from before.
  DiscoveryMachine machine("NT4");
  DriverFileInfo info;
  DriverFileSearch trail;
  trail.tries.push_back({"left over", false, true});
  EXPECT_EQ(findDriverLibrary(kUsbKind, &info, &trail), 0);
  EXPECT_FALSE(trail.searched);
  EXPECT_TRUE(trail.tries.empty());
}

}  // namespace
}  // namespace sn
