#include "diag/fingerprint_bitmap.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/libraries.h"

namespace sn {

namespace {

constexpr std::uint8_t kWhite = 0xFF;
// Offset of biHeight within the info header.
constexpr std::size_t kInfoHeightOffset = 8;
// The partner file a background is written into before it replaces the old one.
constexpr const char* kPartialSuffix = ".partial";
// The fifth argument of SaveTiffImage: no compression.
constexpr int kTiffUncompressed = 1;

using SaveTiffImageFn = int (*)(const char* path, const unsigned char* pixels, int height,
                                int width, int compression);

void putU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool writeAll(platform::File& file, const std::uint8_t* data, std::size_t count) {
  return file.write(data, count) == static_cast<std::int64_t>(count);
}

// Releases the imaging library when the one call around it is done.
struct LibraryRelease {
  void operator()(void* library) const { platform::libraries().release(library); }
};

}  // namespace

FingerprintBitmap::FingerprintBitmap(std::int32_t width, std::int32_t height,
                                     std::int32_t bitsPerPixel)
    : width_(width), height_(height), bitsPerPixel_(bitsPerPixel) {
  const auto imageBytes = static_cast<std::uint32_t>(width_) * static_cast<std::uint32_t>(height_);
  const auto paletteBytes = 4 * static_cast<std::uint32_t>(colours());
  pixelBuffer_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(bitsPerPixel_ / 8) *
                          static_cast<std::size_t>(height_),
                      kWhite);
  bitmapInfo_.assign(kBitmapInfoHeaderBytes + paletteBytes, 0);

  std::uint8_t* info = bitmapInfo_.data();
  putU32(info + 0, kBitmapInfoHeaderBytes);
  putU32(info + 4, static_cast<std::uint32_t>(width_));
  putU32(info + kInfoHeightOffset, static_cast<std::uint32_t>(-height_));
  putU16(info + 12, 1);
  putU16(info + 14, static_cast<std::uint16_t>(bitsPerPixel_));
  putU32(info + 16, 0);
  putU32(info + 20, imageBytes);
  // Grey ramp: entry i is blue i, green i, red i, reserved 0.
  for (std::int32_t i = 0; i < colours(); ++i) {
    std::uint8_t* entry = info + kBitmapInfoHeaderBytes + 4 * i;
    entry[0] = entry[1] = entry[2] = static_cast<std::uint8_t>(i);
  }

  const std::uint32_t offBits = paletteBytes + kBitmapFileHeaderBytes + kBitmapInfoHeaderBytes;
  putU16(fileHeader_.data() + 0, 0x4D42);  // "BM"
  putU32(fileHeader_.data() + 2, imageBytes + offBits);
  putU32(fileHeader_.data() + 10, offBits);

  clear();
  screenCopy_ = pixelBuffer_;
}

std::uint32_t FingerprintBitmap::fileBytes() const {
  const std::uint8_t* size = fileHeader_.data() + 2;
  return static_cast<std::uint32_t>(size[0]) | static_cast<std::uint32_t>(size[1]) << 8 |
         static_cast<std::uint32_t>(size[2]) << 16 | static_cast<std::uint32_t>(size[3]) << 24;
}

void FingerprintBitmap::clear() {
  const std::size_t bytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  if (pixelBuffer_.size() >= bytes) std::fill_n(pixelBuffer_.begin(), bytes, kWhite);
}

void FingerprintBitmap::refresh() {
  if (!screenCopy_.empty()) std::copy(pixelBuffer_.begin(), pixelBuffer_.end(), screenCopy_.begin());
}

bool FingerprintBitmap::writeBitmapFile(platform::File& file) const {
  if (pixelBuffer_.empty() || bitmapInfo_.empty()) return false;
  // The file stores a positive height; the in-memory header stays top-down.
  std::vector<std::uint8_t> info = bitmapInfo_;
  putU32(info.data() + kInfoHeightOffset, static_cast<std::uint32_t>(height_));
  return writeAll(file, fileHeader_.data(), fileHeader_.size()) &&
         writeAll(file, info.data(), info.size()) &&
         writeAll(file, pixelBuffer_.data(),
                  static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
}

bool FingerprintBitmap::saveBitmapFile(std::string_view path) const {
  platform::FileSystem& files = platform::fileSystem();
  const std::string partial = std::string(path) + kPartialSuffix;
  std::unique_ptr<platform::File> file = files.openFile(partial, platform::FileMode::CreateWrite);
  if (file == nullptr) return false;
  const bool written = writeBitmapFile(*file) && file->sync();
  const bool closed = file->close();
  file.reset();
  if (written && closed && files.renameFile(partial, path)) return true;
  files.removeFile(partial);
  return false;
}

TiffSaveResult FingerprintBitmap::saveTiff(std::string_view path) const {
  if (path.size() >= kTiffPathBufferSize || pixels() == nullptr) return TiffSaveResult::SaveFailed;
  // The library gets a terminated copy that lives for the whole call.
  char pathCopy[kTiffPathBufferSize] = {};
  std::memcpy(pathCopy, path.data(), path.size());

  platform::Libraries& libs = platform::libraries();
  std::unique_ptr<void, LibraryRelease> library(libs.load(kImagingLibrary));
  if (library == nullptr) return TiffSaveResult::LibraryMissing;
  auto saveTiffImage =
      reinterpret_cast<SaveTiffImageFn>(libs.findExport(library.get(), kSaveTiffExport));
  if (saveTiffImage == nullptr) return TiffSaveResult::ExportMissing;
  const int result = saveTiffImage(pathCopy, pixels(), height_, width_, kTiffUncompressed);
  return result == 0 ? TiffSaveResult::Saved : TiffSaveResult::SaveFailed;
}

void FingerprintBitmap::release() {
  screenCopy_.clear();
  screenCopy_.shrink_to_fit();
  pixelBuffer_.clear();
  pixelBuffer_.shrink_to_fit();
  bitmapInfo_.clear();
  bitmapInfo_.shrink_to_fit();
}

}  // namespace sn
