// The dialog's one fingerprint image: a 300 x 300 grey image with one byte
// per pixel (0 black, 255 white), the ready-made BMP headers and grey palette
// that the background bitmap file needs, and the screen copy the view draws.
//
// New pixels reach the screen copy only through refresh(): a repaint between
// a capture and refresh() still shows the previous image.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sn {

namespace platform {
class File;
}

// Layout of the BMP file written for the background: file header, info
// header, palette, then the pixel rows in buffer order.
constexpr std::uint32_t kBitmapFileHeaderBytes = 14;
constexpr std::uint32_t kBitmapInfoHeaderBytes = 40;

// What became of a TIFF export through the imaging library.
enum class TiffSaveResult {
  Saved,
  LibraryMissing,  // SNIMAGE.dll could not be loaded
  ExportMissing,   // the library has no SaveTiffImage
  SaveFailed,      // SaveTiffImage reported a failure, or the path does not fit
};

class FingerprintBitmap {
 public:
  // The imaging library and its export, looked up by name at every save.
  static constexpr const char* kImagingLibrary = "SNIMAGE.dll";
  static constexpr const char* kSaveTiffExport = "SaveTiffImage";
  // Paths handed to SaveTiffImage, terminator included.
  static constexpr std::size_t kTiffPathBufferSize = 260;

  // Creates the headers, the grey palette, a white image and its screen copy.
  // REQUIRES: bitsPerPixel == 8 (every size counts one byte per pixel);
  // width a positive multiple of 4 (rows carry no padding); height > 0.
  FingerprintBitmap(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel);
  FingerprintBitmap(const FingerprintBitmap&) = delete;
  FingerprintBitmap& operator=(const FingerprintBitmap&) = delete;

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t bitsPerPixel() const { return bitsPerPixel_; }
  // width x height bytes, row 0 (the top row on screen) first; nullptr after
  // release().
  std::uint8_t* pixels() { return pixelBuffer_.empty() ? nullptr : pixelBuffer_.data(); }
  const std::uint8_t* pixels() const { return pixelBuffer_.empty() ? nullptr : pixelBuffer_.data(); }
  std::size_t pixelBytes() const { return pixelBuffer_.size(); }

  // The 14 bytes of the BMP file header, as written to every file.
  const std::array<std::uint8_t, kBitmapFileHeaderBytes>& fileHeader() const { return fileHeader_; }
  // The info header (height negative: top-down in memory) followed by the
  // palette, 40 + 4 x colours bytes.
  const std::vector<std::uint8_t>& bitmapInfo() const { return bitmapInfo_; }
  // Palette entries: 2 << (bitsPerPixel - 1).
  std::int32_t colours() const { return 2 << (bitsPerPixel_ - 1); }
  // Total length of the bitmap file (bfSize).
  std::uint32_t fileBytes() const;

  // Makes the image white; the screen copy keeps what it shows.
  void clear();
  // Copies the pixels into the screen copy.
  void refresh();
  // What the view draws: the pixels as of the last refresh(), same layout
  // as pixels(); nullptr when there is no screen copy.
  const std::uint8_t* screenPixels() const { return screenCopy_.empty() ? nullptr : screenCopy_.data(); }

  // Writes the whole BMP file (headers with a positive height, palette,
  // pixels in buffer order) into a file the caller opened for writing.
  // Returns false when a write failed or came up short.
  bool writeBitmapFile(platform::File& file) const;
  // Writes the bitmap file whole or not at all: into a file beside `path`,
  // synced, then renamed over `path`. A failure leaves an existing file at
  // `path` as it was and removes the partial one.
  bool saveBitmapFile(std::string_view path) const;

  // Hands the pixels to the imaging library's SaveTiffImage(path, pixels,
  // height, width, 1), loading the library for this one call.
  TiffSaveResult saveTiff(std::string_view path) const;

  // Frees the pixels, headers and screen copy; the owner then deletes it.
  void release();

 private:
  std::array<std::uint8_t, kBitmapFileHeaderBytes> fileHeader_{};
  std::vector<std::uint8_t> bitmapInfo_;
  std::vector<std::uint8_t> pixelBuffer_;
  std::int32_t width_;
  std::int32_t height_;
  std::int32_t bitsPerPixel_;
  std::vector<std::uint8_t> screenCopy_;
};

}  // namespace sn
