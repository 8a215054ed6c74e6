// SaveTiffImage on libtiff.
#include "imaging/snimage.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

// Schemes that can carry 8-bit greyscale; the bilevel-only fax and JBIG
// codecs and the colour-only ones are left out on purpose.
constexpr std::uint16_t kGreyCompressionSchemes[] = {
    COMPRESSION_NONE,    COMPRESSION_LZW,      COMPRESSION_JPEG, COMPRESSION_ADOBE_DEFLATE,
    COMPRESSION_DEFLATE, COMPRESSION_PACKBITS, COMPRESSION_LZMA, COMPRESSION_ZSTD,
};

bool isWritableScheme(int compression) {
  for (std::uint16_t scheme : kGreyCompressionSchemes) {
    if (compression == scheme) return TIFFIsCODECConfigured(scheme) != 0;
  }
  return false;
}

// The library reports through its result code only; libtiff's messages
// would otherwise land on the host program's stderr.
int ignoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct TiffDeleter {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

bool writeImage(TIFF* tiff, const unsigned char* pixels, std::uint32_t height, std::uint32_t width,
                std::uint16_t compression) {
  bool tagsSet = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) &&
                 TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
                 TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
                 TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                 TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                 TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                 TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                 TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression) &&
                 TIFFSetField(tiff, TIFFTAG_SOFTWARE, "SNIMAGE 1.0.0.8");
  if (!tagsSet) return false;
  if (!TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0))) return false;

  // Some codecs encode in place, so each row goes through a scratch copy
  // and the caller's buffer stays untouched.
  std::vector<unsigned char> row(width);
  for (std::uint32_t r = 0; r < height; ++r) {
    const unsigned char* source = pixels + static_cast<std::size_t>(r) * width;
    row.assign(source, source + width);
    if (TIFFWriteScanline(tiff, row.data(), r, 0) < 0) return false;
  }
  return TIFFFlush(tiff) == 1;
}

void removeIncompleteFile(const char* path) {
  // Only a regular file is ours to remove: a device such as /dev/full must
  // survive a failed write to it.
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) std::filesystem::remove(path, error);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SaveTiffImage(
    const char* path, const unsigned char* pixels, int height, int width, int compression) {
  if (path == nullptr || path[0] == '\0' || pixels == nullptr || height <= 0 || width <= 0) {
    return SNIMAGE_ERROR_INVALID_ARGUMENT;
  }
  if (!isWritableScheme(compression)) return SNIMAGE_ERROR_UNSUPPORTED_COMPRESSION;

  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
  if (!options) return SNIMAGE_ERROR_CANNOT_CREATE;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreMessage, nullptr);

  std::unique_ptr<TIFF, TiffDeleter> tiff(TIFFOpenExt(path, "w", options.get()));
  if (!tiff) return SNIMAGE_ERROR_CANNOT_CREATE;

  bool written =
      writeImage(tiff.get(), pixels, static_cast<std::uint32_t>(height),
                 static_cast<std::uint32_t>(width), static_cast<std::uint16_t>(compression));
  tiff.reset();
  if (!written) {
    removeIncompleteFile(path);
    return SNIMAGE_ERROR_WRITE_FAILED;
  }
  return SNIMAGE_SUCCESS;
}
