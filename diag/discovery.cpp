// Driver-file discovery: names from the Drivers key (or defaults), the fixed
// places each kind's files are looked for, and their versions.
#include "diag/discovery.h"

#include <string>
#include <string_view>

#include "common/hwsetting.h"
#include "platform/files.h"
#include "platform/os_version.h"

namespace sn {

namespace {

// Directory and path buffers of the installed base hold this many characters.
constexpr std::size_t kPathChars = 256;
// The name buffer of the searches; names of up to 63 characters are read.
constexpr int kNameChars = 64;

bool isUsbKind(SensorKind kind) { return kind == 0 || kind == 5 || kind == 6; }

// Each query stands for a 256-character buffer: a directory that does not
// fit counts as a failed query.
bool fits(const std::string& text) { return text.size() < kPathChars; }

bool currentDirectory(std::string* out) {
  return platform::fileSystem().currentDirectory(out) && fits(*out);
}
bool systemDirectory(std::string* out) {
  return platform::fileSystem().systemDirectory(out) && fits(*out);
}
bool windowsDirectory(std::string* out) {
  return platform::fileSystem().windowsDirectory(out) && fits(*out);
}

// Values of the Drivers key name files, not places: a name with a path
// separator, a drive or a parent step would let the registry reach a
// library anywhere on the machine, so such a name is never found.
bool isPlainFileName(std::string_view name) {
  if (name.find_first_of("\\/:") != std::string_view::npos) return false;
  return name != "." && name != "..";
}

// One search over a record, following the steps every search shares, with
// its trail kept for the diagnosis.
class Search {
 public:
  Search(DriverFileInfo* info, DriverFileSearch* trail, const char* valueName, int nameRead,
         const char* configured, const char* defaultName)
      : info_(info), trail_(trail) {
    // An empty configured name cannot name a file; the default applies.
    info_->fileName = nameRead && configured[0] != '\0' ? configured : defaultName;
    info_->found = 0;
    if (trail_ != nullptr) {
      *trail_ = DriverFileSearch{};
      trail_->searched = true;
      trail_->valueName = valueName;
      if (nameRead) trail_->configuredName = configured;
      trail_->defaultName = defaultName;
    }
  }

  // Records the directory, then tests the name in it. A path that does not
  // fit a path buffer is not found there.
  bool inDirectory(const std::string& directory) {
    info_->directory = directory;
    const std::string path = directory + "\\" + info_->fileName;
    const bool exists = isPlainFileName(info_->fileName) && fits(path) && fileExists(path.c_str());
    note(path, false, exists);
    return exists && found(path);
  }

  // Lets the platform's search path decide where the name lies.
  bool bare(const std::string& name) {
    const bool exists = isPlainFileName(name) && fileExists(name.c_str()) != 0;
    note(name, true, exists);
    return exists && found(name);
  }

  // A guarded directory query failed; the search ends here.
  int queryFailed(const char* which) {
    if (trail_ != nullptr) trail_->failedQuery = which;
    return 0;
  }

  DriverFileInfo& info() { return *info_; }

 private:
  bool found(const std::string& tested) {
    info_->found = 1;
    // A file without a readable version still counts as found.
    readFileVersion(tested.c_str(), &info_->fixedInfo);
    return true;
  }
  void note(const std::string& tested, bool bareName, bool exists) {
    if (trail_ != nullptr) trail_->tries.push_back({tested, bareName, exists});
  }

  DriverFileInfo* info_;
  DriverFileSearch* trail_;
};

enum class Outcome { Found, NotFound, QueryFailed };

// Names of the guarded directory queries, as the diagnosis reports them.
constexpr const char* kCurrentDirectoryQuery = "current directory";
constexpr const char* kSystemDirectoryQuery = "system directory";
constexpr const char* kWindowsDirectoryQuery = "Windows directory";

// Tries the current directory, then the system directory; both queries are
// guarded. Ends with the directory of the last try recorded.
Outcome inCurrentThenSystem(Search& search) {
  std::string directory;
  if (!currentDirectory(&directory)) {
    search.queryFailed(kCurrentDirectoryQuery);
    return Outcome::QueryFailed;
  }
  if (search.inDirectory(directory)) return Outcome::Found;
  if (!systemDirectory(&directory)) {
    search.queryFailed(kSystemDirectoryQuery);
    return Outcome::QueryFailed;
  }
  return search.inDirectory(directory) ? Outcome::Found : Outcome::NotFound;
}

// The system directory recorded where the table asks for it unguarded: a
// failed query leaves the record's directory as it was.
void recordSystemDirectory(Search& search) {
  std::string directory;
  if (systemDirectory(&directory)) search.info().directory = directory;
}

// Lower case for the USB and parallel-port kernel drivers; the Super I/O
// row uses "\System32\Drivers".
constexpr const char* kKernelDriversSuffix = "\\system32\\drivers";
constexpr const char* kSuperIoDriversSuffix = "\\System32\\Drivers";

}  // namespace

OsFamily queryOsFamily() {
  const platform::OsVersionInfo version = platform::osVersion().query();
  if (version.platformId == 1) return version.minorVersion == 0 ? 1 : 2;
  if (version.platformId == 2) return version.majorVersion < 5 ? 3 : 4;
  return 0;
}

int readKernelDriverName(SensorKind kind, char* dest, int limit) {
  const char* valueName = isUsbKind(kind)          ? "UsbSys"
                          : kind == kParallelKind ? "ppDrv"
                          : kind == kSuperIoKind  ? "sioDrv"
                                                  : nullptr;
  if (valueName == nullptr) return 0;
  return readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, valueName, dest, limit);
}

int readDriverLibraryName(SensorKind kind, char* dest, int limit) {
  const char* valueName = isUsbKind(kind)          ? "UsbDll"
                          : kind == kParallelKind ? "ppDll"
                          : kind == kSuperIoKind  ? "sioDll"
                                                  : nullptr;
  if (valueName == nullptr) return 0;
  return readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, valueName, dest, limit);
}

int readFileVersion(const char* name, platform::FixedFileInfo* fixedInfo) {
  if (fixedInfo == nullptr) return 0;
  fixedInfo->fileVersionMS = 0;
  fixedInfo->fileVersionLS = 0;
  if (name == nullptr) return 0;
  platform::FixedFileInfo block;
  if (!platform::fileVersions().readFixedFileInfo(name, &block)) return 0;
  fixedInfo->fileVersionMS = block.fileVersionMS;
  fixedInfo->fileVersionLS = block.fileVersionLS;
  return 1;
}

int findKernelDriver(SensorKind kind, DriverFileInfo* info, DriverFileSearch* trail) {
  if (info == nullptr) return 0;
  if (trail != nullptr) *trail = DriverFileSearch{};
  const OsFamily family = queryOsFamily();
  char configured[kNameChars] = {};
  const auto configuredName = [&] { return readKernelDriverName(kind, configured, kNameChars); };
  std::string windows;

  if (isUsbKind(kind)) {
    if (family == 2 || family == 4) {
      Search search(info, trail, "UsbSys", configuredName(), configured, "SNUSB.sys");
      if (!windowsDirectory(&windows)) return search.queryFailed(kWindowsDirectoryQuery);
      if (search.inDirectory(windows + kKernelDriversSuffix)) return 1;
      if (!search.bare("SNUSBA.sys")) return 0;
      info->fileName = "SNUSBA.sys";
      recordSystemDirectory(search);
      return 1;
    }
    if (family == 1) {
      Search search(info, trail, "UsbSys", configuredName(), configured, "SNUSB95.sys");
      recordSystemDirectory(search);
      if (search.bare(info->fileName)) return 1;
      if (!search.bare("SNUSBA.sys")) return 0;
      info->fileName = "SNUSBA.sys";
      return 1;
    }
    return 0;
  }

  if (kind == kParallelKind) {
    if (family == 3 || family == 4) {
      Search search(info, trail, "ppDrv", configuredName(), configured, "SNLPT.sys");
      if (!windowsDirectory(&windows)) return search.queryFailed(kWindowsDirectoryQuery);
      return search.inDirectory(windows + kKernelDriversSuffix) ? 1 : 0;
    }
    Search search(info, trail, "ppDrv", configuredName(), configured, "SNLPT.vxd");
    recordSystemDirectory(search);
    return search.bare(info->fileName) ? 1 : 0;
  }

  if (kind == kSuperIoKind) {
    Search search(info, trail, "sioDrv", configuredName(), configured, "SNPORT.sys");
    const Outcome outcome = inCurrentThenSystem(search);
    if (outcome != Outcome::NotFound) return outcome == Outcome::Found ? 1 : 0;
    if (!windowsDirectory(&windows)) return search.queryFailed(kWindowsDirectoryQuery);
    return search.inDirectory(windows + kSuperIoDriversSuffix) ? 1 : 0;
  }
  return 0;
}

int findDriverLibrary(SensorKind kind, DriverFileInfo* info, DriverFileSearch* trail) {
  if (info == nullptr) return 0;
  if (trail != nullptr) *trail = DriverFileSearch{};
  const OsFamily family = queryOsFamily();
  char configured[kNameChars] = {};
  const int nameRead = readDriverLibraryName(kind, configured, kNameChars);

  if (isUsbKind(kind)) {
    if (family != 1 && family != 2 && family != 4) return 0;
    Search search(info, trail, "UsbDll", nameRead, configured, family == 1 ? "SNUSB95.dll" : "SNUSB.dll");
    const Outcome outcome = inCurrentThenSystem(search);
    if (outcome != Outcome::NotFound) return outcome == Outcome::Found ? 1 : 0;
    if (!search.bare("SNUSBA.dll")) return 0;
    // The recorded directory stays the system directory of the last try.
    info->fileName = "SNUSBA.dll";
    return 1;
  }
  if (kind == kParallelKind || kind == kSuperIoKind) {
    Search search(info, trail, kind == kParallelKind ? "ppDll" : "sioDll", nameRead, configured,
                  kind == kParallelKind ? "SNPAR.dll" : "SNPORT.dll");
    return inCurrentThenSystem(search) == Outcome::Found ? 1 : 0;
  }
  return 0;
}

}  // namespace sn
