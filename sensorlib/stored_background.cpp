// The stored calibration of the Super I/O sensor, handed to the library's
// callers: optimal discharge current and time, and the background image.
#include <cstdint>
#include <memory>

#include "common/hwsetting.h"
#include "platform/files.h"
#include "sensorlib/snport.h"

namespace sn {

namespace {

constexpr int kStoredKind = 7;  // Super I/O
constexpr int kStoredDevice = 0;
constexpr int kPathChars = 256;
// Past the file header, information header and 256-entry palette.
constexpr std::int64_t kPixelArrayOffset = 1078;
constexpr std::size_t kImageBytes = 90000;  // 300 x 300, 8 bits
constexpr std::int32_t kStoredDataError = -124;

}  // namespace

}  // namespace sn

// Reads stored data only: no sensor access, so the handle is not looked at.
extern "C" SNPORT_API std::int32_t getStoredBackgroundData(
    std::int32_t /*handle*/, std::uint8_t* image, std::int32_t* dischargeTime,
    std::int32_t* dischargeCurrent) {
  using namespace sn;
  std::uint32_t value = 0;
  if (dischargeCurrent == nullptr || !readOptimalDC(kStoredKind, kStoredDevice, &value)) {
    return kStoredDataError;
  }
  *dischargeCurrent = static_cast<std::int32_t>(value);
  if (dischargeTime == nullptr || !readOptimalDT(kStoredKind, kStoredDevice, &value)) {
    return kStoredDataError;
  }
  *dischargeTime = static_cast<std::int32_t>(value);
  if (image == nullptr) return 0;

  char path[kPathChars];
  if (!readBackgroundImage(kStoredKind, kStoredDevice, path, sizeof path)) return kStoredDataError;
  if (!fileExists(path)) return kStoredDataError;
  std::unique_ptr<platform::File> file =
      platform::fileSystem().openFile(path, platform::FileMode::Read);
  if (file == nullptr) return kStoredDataError;
  if (!file->seek(kPixelArrayOffset)) return kStoredDataError;
  // Bytes that arrive before a short read stay in the caller's buffer.
  std::size_t total = 0;
  while (total < kImageBytes) {
    const std::int64_t got = file->read(image + total, kImageBytes - total);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  file->close();
  return total == kImageBytes ? 0 : kStoredDataError;
}
