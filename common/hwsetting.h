// The registry and file routines that SNDIAG and SNPORT both compile in: the
// Drivers-key string reader, the existence test and the HWSetting store of
// per-device calibration. Search and store routines return 1 for success and
// 0 for failure; outputs are written only on success unless said otherwise.
#pragma once

#include <cstdint>

namespace sn {

// The only registry root the system uses.
enum class RegistryRoot { LocalMachine };
constexpr RegistryRoot HKEY_LOCAL_MACHINE_ROOT = RegistryRoot::LocalMachine;

constexpr const char* kDriversKey = "System\\CurrentControlSet\\Services\\Talpenic\\Drivers";
constexpr const char* kHwSettingKey = "System\\CurrentControlSet\\Services\\Talpenic\\HWSetting";
constexpr const char* kLptParametersKey = "System\\CurrentControlSet\\Services\\SNLPT\\Parameters\\LPT1";

// Reads a string value (opened with all access, queried into 256 bytes). The
// text ends after the returned data length or at an earlier zero byte; it is
// refused (0, dest untouched) unless its length is below `limit`.
int readRegistryString(RegistryRoot root, const char* subKey, const char* valueName,
                       char* dest, int limit);

// Existence test; a bare name is resolved along the platform's search path.
int fileExists(const char* name);

// Opens the key with all access, so a store the user may not write reads as
// missing. A value of more than 4 bytes is refused; a shorter one reads with
// its missing high bytes zero.
int readRegistryDword(RegistryRoot root, const char* keyPath, const char* valueName,
                      std::uint32_t* out);
// Writes create the key and its missing parents.
int writeRegistryDword(RegistryRoot root, const char* keyPath, const char* valueName,
                       std::uint32_t value);
// Stored as REG_SZ without the terminating zero.
int writeRegistryString(RegistryRoot root, const char* keyPath, const char* valueName,
                        const char* text);

// kHwSettingKey followed by \USB<i> (kinds 0, 5, 6), \Parallel<i> (1) or
// \Device<i> (any other). Refused when size is below the base path plus
// 16, or when the key does not fit size (an index wider than 16 bits).
int buildHwSettingKey(int kind, int deviceIndex, char* buffer, int size);
// <Windows directory>\Talpenic\ and USB<i>.bmp, PP<i>.bmp or Default.bmp by
// kind; creates the Talpenic directory on the way. Refused when the path does
// not fit 256 characters or size.
int backgroundBitmapPath(int kind, int deviceIndex, char* buffer, int size);

int readOptimalDT(int kind, int deviceIndex, std::uint32_t* out);
int writeOptimalDT(int kind, int deviceIndex, std::uint32_t value);
int readOptimalDC(int kind, int deviceIndex, std::uint32_t* out);
int writeOptimalDC(int kind, int deviceIndex, std::uint32_t value);
int readOneToOneDT(int kind, int deviceIndex, std::uint32_t* out);
int writeOneToOneDT(int kind, int deviceIndex, std::uint32_t value);
int readOneToOneDC(int kind, int deviceIndex, std::uint32_t* out);
int writeOneToOneDC(int kind, int deviceIndex, std::uint32_t value);
int writeBackgroundImage(int kind, int deviceIndex, const char* path);
// Reads the background path into buffer (at most size - 1 characters); the
// value is stored without a terminator and the reader ends it.
int readBackgroundImage(int kind, int deviceIndex, char* buffer, int size);
// Sets *out to 11 before anything else.
int readDmaUsage(int kind, int deviceIndex, std::uint32_t* out);
int writeDmaUsage(int kind, int deviceIndex, std::uint32_t value);
// Sets *out to 3 before anything else.
int readLptDmaChannel(std::uint32_t* out);
int writeLptDmaChannel(std::uint32_t value);

}  // namespace sn
