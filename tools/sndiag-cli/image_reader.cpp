// Reading saved images for `analyse`: PGM and the 8-bit background BMP by
// hand, PNG through libpng, TIFF through libtiff (what the dialog's Save
// Image writes).
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "tools/sndiag-cli/image_files.h"

namespace sn::cli {

namespace {

// Images larger than this on a side are not a sensor's.
constexpr std::uint32_t kMaxSide = 4096;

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
  const std::uint32_t rows = static_cast<std::uint32_t>(height < 0 ? -height : height);
  if (width <= 0 || rows == 0 || static_cast<std::uint32_t>(width) > kMaxSide || rows > kMaxSide) {
    return failure("unsupported BMP size");
  }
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
    const std::uint8_t* line = &bytes[offset + fileRow * stride];
    for (std::int32_t c = 0; c < width; ++c) image.pixels[static_cast<std::size_t>(r) * width + c] = grey[line[c]];
  }
  return image;
}

GreyImageFile readPng(const std::vector<std::uint8_t>& bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return failure(std::string("PNG: ") + png.message);
  }
  if (png.width == 0 || png.height == 0 || png.width > kMaxSide || png.height > kMaxSide) {
    png_image_free(&png);
    return failure("unsupported PNG size");
  }
  png.format = PNG_FORMAT_GRAY;
  GreyImageFile image{png.width, png.height, {}, {}};
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    const std::string message = png.message;
    png_image_free(&png);
    return failure("PNG: " + message);
  }
  return image;
}

GreyImageFile readTiff(const std::string& path) {
  // libtiff reports through its handlers; the console says it once itself.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("cannot open the file");
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto startsWith = [&](std::initializer_list<std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (startsWith({'P', '5'})) return readPgm(bytes);
  if (startsWith({0x89, 'P', 'N', 'G'})) return readPng(bytes);
  if (startsWith({'B', 'M'})) return readBmp(bytes);
  if (startsWith({'I', 'I', 42, 0}) || startsWith({'M', 'M', 0, 42})) return readTiff(path);
  return failure("not a PGM, PNG, TIFF or BMP image");
}

GreyImageFile readGreyBitmap(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') return failure("not a BMP image");
  return readBmp(bytes);
}

}  // namespace sn::cli
