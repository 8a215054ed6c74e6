// SaveTiffImage on libtiff.
#include "imaging/snimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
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
                 // The sensor's pixels: 500 to the inch, so that a reader
                 // measures the print at its true size.
                 TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 500.0f) &&
                 TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 500.0f) &&
                 TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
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

// The file that the image is written to before it replaces the target: a
// new name beside the target, so a failed save never touches an existing
// file, and the rename into place stays within one file system.
struct PartialFile {
  std::string path;
  int fd = -1;
};

bool createPartialFile(const std::string& target, PartialFile& partial) {
  // An existing target keeps its permissions; a new file gets the umask's.
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const mode_t mode = replacing ? (existing.st_mode & 07777) : 0666;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".partial";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (replacing) (void)::fchmod(fd, mode);
      partial = {std::move(name), fd};
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// A target given as a symbolic link is replaced where the link points.
std::string resolvedTarget(const char* path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::string(path) : resolved.string();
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

  const std::string target = resolvedTarget(path);
  PartialFile partial;
  if (!createPartialFile(target, partial)) return SNIMAGE_ERROR_CANNOT_CREATE;

  // TIFFClose closes the descriptor too.
  std::unique_ptr<TIFF, TiffDeleter> tiff(TIFFFdOpenExt(partial.fd, partial.path.c_str(), "w", options.get()));
  if (!tiff) {
    ::close(partial.fd);
    ::unlink(partial.path.c_str());
    return SNIMAGE_ERROR_CANNOT_CREATE;
  }

  // Synced before the rename, so a crash leaves the old file or the whole new one.
  bool written =
      writeImage(tiff.get(), pixels, static_cast<std::uint32_t>(height),
                 static_cast<std::uint32_t>(width), static_cast<std::uint16_t>(compression)) &&
      ::fsync(partial.fd) == 0;
  tiff.reset();
  if (!written) {
    ::unlink(partial.path.c_str());
    return SNIMAGE_ERROR_WRITE_FAILED;
  }
  if (::rename(partial.path.c_str(), target.c_str()) != 0) {
    ::unlink(partial.path.c_str());
    return SNIMAGE_ERROR_CANNOT_CREATE;
  }
  return SNIMAGE_SUCCESS;
}
