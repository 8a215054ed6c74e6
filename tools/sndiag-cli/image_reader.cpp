// Reading saved images for `analyse`: PGM and the 8-bit background BMP by
// hand, PNG through libpng, TIFF through libtiff (what the dialog's Save
// Image writes). Every image is read from memory, from a regular file of at
// most kMaxImageFileBytes, and no side may exceed kMaxSide: a sensor's image
// is 300 x 300, so nothing a file claims can cost much memory or time.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/input_files.h"
#include "tools/sndiag-cli/image_files.h"

namespace sn::cli {

namespace {

// Images larger than this on a side are not a sensor's.
constexpr std::uint32_t kMaxSide = 1024;
// Room for the largest such image in any of the formats read (an RGBA TIFF
// without compression: 4 MiB) with its headers.
constexpr std::size_t kMaxImageFileBytes = 8 * 1024 * 1024;
// No ancillary PNG chunk of a sensor image needs more.
constexpr png_alloc_size_t kMaxPngChunkBytes = 1024 * 1024;

GreyImageFile failure(std::string error) {
  GreyImageFile image;
  image.error = std::move(error);
  return image;
}

std::uint8_t luma(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
  return static_cast<std::uint8_t>((299 * red + 587 * green + 114 * blue + 500) / 1000);
}

std::uint32_t littleEndian(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// "P5 width height maxval" followed by one byte per pixel (maxval below 256).
GreyImageFile readPgm(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 2;
  std::uint32_t fields[3] = {};
  for (std::uint32_t& field : fields) {
    while (at < bytes.size() && (std::isspace(bytes[at]) || bytes[at] == '#')) {
      if (bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    if (at >= bytes.size() || !std::isdigit(bytes[at])) return failure("not a binary PGM header");
    while (at < bytes.size() && std::isdigit(bytes[at]) && field < 100000) field = field * 10 + (bytes[at++] - '0');
  }
  ++at;  // the single white space before the pixels
  const auto [width, height, maxval] = fields;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return failure("unsupported PGM size");
  if (maxval == 0 || maxval > 255) return failure("only 8-bit PGM is read");
  if (bytes.size() < at + static_cast<std::size_t>(width) * height) return failure("PGM pixels cut short");
  GreyImageFile image{width, height, {}, {}};
  image.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(width) * height));
  if (maxval != 255) {
    for (std::uint8_t& v : image.pixels) v = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, maxval) * 255 / maxval);
  }
  return image;
}

// An 8-bit palette BMP, bottom-up or top-down, rows padded to 4 bytes.
GreyImageFile readBmp(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 54) return failure("BMP header cut short");
  const std::uint32_t offset = littleEndian(bytes, 10, 4);
  const std::uint32_t infoSize = littleEndian(bytes, 14, 4);
  const auto width = static_cast<std::int32_t>(littleEndian(bytes, 18, 4));
  const auto height = static_cast<std::int32_t>(littleEndian(bytes, 22, 4));
  const std::uint32_t bits = littleEndian(bytes, 28, 2);
  const std::uint32_t compression = littleEndian(bytes, 30, 4);
  std::uint32_t colours = littleEndian(bytes, 46, 4);
  if (bits != 8 || compression != 0) return failure("only uncompressed 8-bit BMP is read");
  // 64 bits: the height of a top-down image is negative, and -2^31 has no
  // 32-bit opposite.
  const std::int64_t absoluteHeight = height < 0 ? -static_cast<std::int64_t>(height) : height;
  if (width <= 0 || absoluteHeight == 0 || static_cast<std::uint32_t>(width) > kMaxSide || absoluteHeight > kMaxSide) {
    return failure("unsupported BMP size");
  }
  const auto rows = static_cast<std::uint32_t>(absoluteHeight);
  if (colours == 0 || colours > 256) colours = 256;
  const std::size_t paletteAt = 14 + static_cast<std::size_t>(infoSize);
  const std::size_t stride = (static_cast<std::size_t>(width) + 3) / 4 * 4;
  if (paletteAt + colours * 4 > bytes.size() || offset + stride * rows > bytes.size()) return failure("BMP cut short");
  std::uint8_t grey[256] = {};
  for (std::uint32_t i = 0; i < colours; ++i) {
    const std::size_t at = paletteAt + i * 4;  // blue, green, red, reserved
    grey[i] = luma(bytes[at + 2], bytes[at + 1], bytes[at]);
  }
  GreyImageFile image{static_cast<std::uint32_t>(width), rows, {}, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t fileRow = height < 0 ? r : rows - 1 - r;
    const std::uint8_t* line = &bytes[offset + static_cast<std::size_t>(fileRow) * stride];
    for (std::int32_t c = 0; c < width; ++c) image.pixels[static_cast<std::size_t>(r) * width + c] = grey[line[c]];
  }
  return image;
}

// libpng over bytes in memory, with limits on the sides and on every chunk
// it would hold whole, so no length a file claims is trusted.
struct PngSource {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};

void readPngBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes->size() - source->at) png_error(png, "the file ends inside the image");
  std::memcpy(out, source->bytes->data() + source->at, length);
  source->at += length;
}

void pngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  *error = message;
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Whether every chunk up to IEND fits in the file as its header declares
// it. libpng allocates an ancillary chunk's whole claimed length before it
// reads it, so a length beyond the file is refused here, before libpng.
bool pngChunksFit(const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kSignature = 8;
  constexpr std::size_t kChunkFrame = 12;  // length, type, CRC
  for (std::size_t at = kSignature; bytes.size() - at >= kChunkFrame;) {
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length > bytes.size() - at - kChunkFrame) return false;
    if (std::memcmp(&bytes[at + 4], "IEND", 4) == 0) break;
    at += kChunkFrame + length;
  }
  return true;
}

GreyImageFile readPng(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= 8 && !pngChunksFit(bytes)) return failure("PNG: a chunk claims more bytes than the file holds");
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, pngError, pngWarning);
  if (png == nullptr) return failure("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return failure("PNG: out of memory");
  }
  PngSource source{&bytes};
  // What changes after setjmp lives behind a pointer set before it, so the
  // jump back leaves nothing indeterminate.
  struct Buffers {
    std::vector<std::uint8_t> rgb;
    std::vector<png_bytep> rows;
  };
  const auto buffers = std::make_unique<Buffers>();
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return failure("PNG: " + error);
  }
  png_set_read_fn(png, &source, readPngBytes);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
  png_set_chunk_cache_max(png, 128);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // Every layout becomes 8-bit RGB; grey comes from it as for the other
  // formats.
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 3) png_error(png, "unexpected pixel layout");
  std::vector<std::uint8_t>& rgb = buffers->rgb;
  rgb.resize(static_cast<std::size_t>(width) * height * 3);
  buffers->rows.resize(height);
  for (png_uint_32 r = 0; r < height; ++r) buffers->rows[r] = rgb.data() + static_cast<std::size_t>(r) * width * 3;
  png_read_image(png, buffers->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  GreyImageFile image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = luma(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  return image;
}

// libtiff over bytes in memory.
struct TiffSource {
  const std::vector<std::uint8_t>* bytes;
  toff_t at = 0;
};

tmsize_t tiffRead(thandle_t handle, void* out, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  const toff_t left = source->at < source->bytes->size() ? source->bytes->size() - source->at : 0;
  const auto count = static_cast<toff_t>(size) < left ? static_cast<toff_t>(size) : left;
  std::memcpy(out, source->bytes->data() + source->at, count);
  source->at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = source->at;
  else if (whence == SEEK_END) base = source->bytes->size();
  source->at = base + offset;
  return source->at;
}

int tiffClose(thandle_t) { return 0; }

toff_t tiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes->size(); }

int tiffMap(thandle_t, void**, toff_t*) { return 0; }

void tiffUnmap(thandle_t, void*, toff_t) {}

GreyImageFile readTiff(const std::vector<std::uint8_t>& bytes) {
  // libtiff reports through its handlers; the console says it once itself.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TiffSource source{&bytes};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
      TIFFClientOpen("image", "rm", &source, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap, tiffUnmap),
      TIFFClose);
  if (!tiff) return failure("not a readable TIFF file");
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return failure("unsupported TIFF size");
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(width) * height);
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    return failure("the TIFF pixels could not be read");
  }
  GreyImageFile image{width, height, {}, {}};
  image.pixels.resize(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    image.pixels[i] = luma(TIFFGetR(rgba[i]), TIFFGetG(rgba[i]), TIFFGetB(rgba[i]));
  }
  return image;
}

}  // namespace

GreyImageFile readGreyImage(const std::string& path) {
  platform::InputFile file = platform::readInputFile(path, kMaxImageFileBytes);
  if (!file.error.empty()) {
    return failure(file.error.rfind("larger than", 0) == 0 ? file.error + ", more than a sensor image can be"
                                                           : file.error);
  }
  const std::vector<std::uint8_t>& bytes = file.bytes;
  const auto startsWith = [&](std::initializer_list<std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (startsWith({'P', '5'})) return readPgm(bytes);
  if (startsWith({0x89, 'P', 'N', 'G'})) return readPng(bytes);
  if (startsWith({'B', 'M'})) return readBmp(bytes);
  if (startsWith({'I', 'I', 42, 0}) || startsWith({'M', 'M', 0, 42})) return readTiff(bytes);
  return failure("not a PGM, PNG, TIFF or BMP image");
}

GreyImageFile readGreyBitmap(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') return failure("not a BMP image");
  return readBmp(bytes);
}

}  // namespace sn::cli
