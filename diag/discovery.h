// Driver-file discovery: which kernel driver and driver library each sensor
// kind's installed package announces, where they are, and their versions.
#pragma once

#include <cstdint>
#include <string>

#include "diag/binding_record.h"
#include "platform/file_version.h"

namespace sn {

// 0 other, 1 Windows 95, 2 Windows 98/ME, 3 Windows NT 4, 4 Windows 2000 and later.
using OsFamily = std::int32_t;

// Sensor attachments: 0, 5 and 6 USB; 1 parallel port; 7 Super I/O.
using SensorKind = std::int32_t;
constexpr SensorKind kUsbKind = 0;
constexpr SensorKind kParallelKind = 1;
constexpr SensorKind kSuperIoKind = 7;

struct DriverFileInfo {
  std::int32_t found = 0;
  // A configured name is kept whole (up to 63 characters), so reports show
  // what is configured.
  std::string fileName;
  std::string directory;  // without trailing backslash
  platform::FixedFileInfo fixedInfo;  // only the two file-version words are used
};

OsFamily queryOsFamily();

int readKernelDriverName(SensorKind kind, char* dest, int limit);
int readDriverLibraryName(SensorKind kind, char* dest, int limit);
// Sets both version words (0 on failure); 1 when the version block was read.
int readFileVersion(const char* name, platform::FixedFileInfo* fixedInfo);

// `trail`, when given, gets what the search looked for and where, for the
// diagnosis; it does not change the search.
int findKernelDriver(SensorKind kind, DriverFileInfo* info, DriverFileSearch* trail = nullptr);
int findDriverLibrary(SensorKind kind, DriverFileInfo* info, DriverFileSearch* trail = nullptr);

}  // namespace sn
