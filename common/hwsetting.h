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

int readRegistryDword(RegistryRoot root, const char* keyPath, const char* valueName,
                      std::uint32_t* out);
int writeRegistryDword(RegistryRoot root, const char* keyPath, const char* valueName,
                       std::uint32_t value);
// Stored as REG_SZ without the terminating zero.
int writeRegistryString(RegistryRoot root, const char* keyPath, const char* valueName,
                        const char* text);

int buildHwSettingKey(int kind, int deviceIndex, char* buffer, int size);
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
// Sets *out to 11 before anything else.
int readDmaUsage(int kind, int deviceIndex, std::uint32_t* out);
int writeDmaUsage(int kind, int deviceIndex, std::uint32_t value);
// Sets *out to 3 before anything else.
int readLptDmaChannel(std::uint32_t* out);
int writeLptDmaChannel(std::uint32_t value);

}  // namespace sn
