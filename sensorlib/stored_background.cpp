// The stored calibration of the Super I/O sensor, handed to the library's
// callers: optimal discharge current and time, and the background image.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/hwsetting.h"
#include "platform/files.h"
#include "sensorlib/snport.h"

namespace sn {

namespace {

constexpr int kStoredKind = 7;  // Super I/O
constexpr int kStoredDevice = 0;
// Past the file header, information header and 256-entry palette.
constexpr std::size_t kPixelArrayOffset = 1078;
constexpr std::size_t kImageBytes = 90000;  // 300 x 300, 8 bits
static_assert(kPixelArrayOffset + kImageBytes == kBackgroundFileLimit);
constexpr std::int32_t kStoredDataError = -124;

}  // namespace

}  // namespace sn

// Reads stored data only: no sensor access, so the handle is not looked at,
// and no write, so any number of clients may call it on a store being
// written (the store's one reader decides between the old and the new
// calibration itself).
extern "C" SNPORT_API std::int32_t getStoredBackgroundData(
    std::int32_t /*handle*/, std::uint8_t* image, std::int32_t* dischargeTime,
    std::int32_t* dischargeCurrent) {
  using namespace sn;
  // One whole calibration: the values and the file of the same store.
  const CalibrationRecord stored = readStoredCalibration(kStoredKind, kStoredDevice, image != nullptr);
  if (dischargeCurrent == nullptr || !stored.optimalDC) return kStoredDataError;
  *dischargeCurrent = static_cast<std::int32_t>(*stored.optimalDC);
  if (dischargeTime == nullptr || !stored.optimalDT) return kStoredDataError;
  *dischargeTime = static_cast<std::int32_t>(*stored.optimalDT);
  if (image == nullptr) return 0;

  if (!stored.backgroundImage || !stored.backgroundFile) return kStoredDataError;
  const std::vector<std::uint8_t>& file = *stored.backgroundFile;
  if (file.size() <= kPixelArrayOffset) return kStoredDataError;
  // Bytes of a short file stay in the caller's buffer.
  const std::size_t total = std::min(file.size() - kPixelArrayOffset, kImageBytes);
  std::memcpy(image, file.data() + kPixelArrayOffset, total);
  return total == kImageBytes ? 0 : kStoredDataError;
}
