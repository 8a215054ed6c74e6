// The HWSetting store: per-device calibration values and the background
// bitmap's path, plus the parallel-port DMA values.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/hwsetting.h"
#include "platform/files.h"

namespace sn {

namespace {

// Every key and path buffer of the store holds this many characters.
constexpr int kPathBufferChars = 256;
// Room after the base path for the longest sub-key name and its terminator.
constexpr int kSubKeyHeadroom = 16;

constexpr std::uint32_t kDmaUsageDefault = 11;
constexpr std::uint32_t kLptDmaChannelDefault = 3;

bool isUsbKind(int kind) { return kind == 0 || kind == 5 || kind == 6; }
constexpr int kParallelKind = 1;

int readDeviceDword(int kind, int deviceIndex, const char* valueName, std::uint32_t* out) {
  char key[kPathBufferChars];
  if (!buildHwSettingKey(kind, deviceIndex, key, sizeof key)) return 0;
  return readRegistryDword(HKEY_LOCAL_MACHINE_ROOT, key, valueName, out);
}

int writeDeviceDword(int kind, int deviceIndex, const char* valueName, std::uint32_t value) {
  char key[kPathBufferChars];
  if (!buildHwSettingKey(kind, deviceIndex, key, sizeof key)) return 0;
  return writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, key, valueName, value);
}

}  // namespace

int buildHwSettingKey(int kind, int deviceIndex, char* buffer, int size) {
  const int baseLength = static_cast<int>(std::strlen(kHwSettingKey));
  if (buffer == nullptr || size < baseLength + kSubKeyHeadroom) return 0;
  const char* pattern = isUsbKind(kind)           ? "%s\\USB%d"
                        : kind == kParallelKind ? "%s\\Parallel%d"
                                                : "%s\\Device%d";
  // Indices beyond 16 bits could outgrow the headroom; such a key is refused
  // rather than written past the buffer.
  char key[kPathBufferChars + 32];
  const int length = std::snprintf(key, sizeof key, pattern, kHwSettingKey, deviceIndex);
  if (length < 0 || length >= size) return 0;
  std::memcpy(buffer, key, static_cast<std::size_t>(length) + 1);
  return 1;
}

int backgroundBitmapPath(int kind, int deviceIndex, char* buffer, int size) {
  std::string directory;
  if (!platform::fileSystem().windowsDirectory(&directory) ||
      directory.size() >= static_cast<std::size_t>(kPathBufferChars)) {
    return 0;
  }
  directory += "\\Talpenic";
  // Usually there already; a failure shows when the file is written.
  platform::fileSystem().createDirectory(directory);

  char fileName[32];
  if (isUsbKind(kind)) {
    std::snprintf(fileName, sizeof fileName, "\\USB%d.bmp", deviceIndex);
  } else if (kind == kParallelKind) {
    std::snprintf(fileName, sizeof fileName, "\\PP%d.bmp", deviceIndex);
  } else {
    std::snprintf(fileName, sizeof fileName, "\\Default.bmp");
  }
  const std::string path = directory + fileName;
  const std::size_t needed = path.size() + 1;
  if (buffer == nullptr || size <= 0 || needed > static_cast<std::size_t>(kPathBufferChars) ||
      needed > static_cast<std::size_t>(size)) {
    return 0;
  }
  std::memcpy(buffer, path.c_str(), needed);
  return 1;
}

int readOptimalDT(int kind, int deviceIndex, std::uint32_t* out) {
  return readDeviceDword(kind, deviceIndex, "OptimalDT", out);
}
int writeOptimalDT(int kind, int deviceIndex, std::uint32_t value) {
  return writeDeviceDword(kind, deviceIndex, "OptimalDT", value);
}
int readOptimalDC(int kind, int deviceIndex, std::uint32_t* out) {
  return readDeviceDword(kind, deviceIndex, "OptimalDC", out);
}
int writeOptimalDC(int kind, int deviceIndex, std::uint32_t value) {
  return writeDeviceDword(kind, deviceIndex, "OptimalDC", value);
}
int readOneToOneDT(int kind, int deviceIndex, std::uint32_t* out) {
  return readDeviceDword(kind, deviceIndex, "OneToOneDT", out);
}
int writeOneToOneDT(int kind, int deviceIndex, std::uint32_t value) {
  return writeDeviceDword(kind, deviceIndex, "OneToOneDT", value);
}
int readOneToOneDC(int kind, int deviceIndex, std::uint32_t* out) {
  return readDeviceDword(kind, deviceIndex, "OneToOneDC", out);
}
int writeOneToOneDC(int kind, int deviceIndex, std::uint32_t value) {
  return writeDeviceDword(kind, deviceIndex, "OneToOneDC", value);
}

int writeBackgroundImage(int kind, int deviceIndex, const char* path) {
  char key[kPathBufferChars];
  if (!buildHwSettingKey(kind, deviceIndex, key, sizeof key)) return 0;
  return writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, key, "BackgroundImage", path);
}

int readBackgroundImage(int kind, int deviceIndex, char* buffer, int size) {
  char key[kPathBufferChars];
  if (!buildHwSettingKey(kind, deviceIndex, key, sizeof key)) return 0;
  return readRegistryString(HKEY_LOCAL_MACHINE_ROOT, key, "BackgroundImage", buffer, size);
}

int readDmaUsage(int kind, int deviceIndex, std::uint32_t* out) {
  if (out == nullptr) return 0;
  *out = kDmaUsageDefault;
  return readDeviceDword(kind, deviceIndex, "DMA_Usage", out);
}
int writeDmaUsage(int kind, int deviceIndex, std::uint32_t value) {
  return writeDeviceDword(kind, deviceIndex, "DMA_Usage", value);
}

int readLptDmaChannel(std::uint32_t* out) {
  if (out == nullptr) return 0;
  *out = kLptDmaChannelDefault;
  return readRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kLptParametersKey, "DMA", out);
}
int writeLptDmaChannel(std::uint32_t value) {
  return writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kLptParametersKey, "DMA", value);
}

}  // namespace sn
