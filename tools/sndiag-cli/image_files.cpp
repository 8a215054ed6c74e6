#include "tools/sndiag-cli/image_files.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace sn::cli {

namespace {

// A sensor's resolution, which every PNG carries: 500 dots per inch.
constexpr png_uint_32 kPixelsPerMetre = 19685;

void appendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushPng(png_structp) {}

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void pngWarning(png_structp, png_const_charp) {}

// Through libpng, compressed; empty when libpng failed (out of memory).
std::vector<std::uint8_t> encodePngOf(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                      int colourType, std::uint32_t channels) {
  // Set before setjmp and not changed after it: the jump leaves it valid.
  const auto out = std::make_unique<std::vector<std::uint8_t>>();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return {};
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, out.get(), appendPngBytes, flushPng);
  png_set_IHDR(png, info, width, height, 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, kPixelsPerMetre, kPixelsPerMetre, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const std::size_t lineBytes = static_cast<std::size_t>(width) * channels;
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, const_cast<png_bytep>(pixels + row * lineBytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(*out);
}

}  // namespace

std::vector<std::uint8_t> encodePng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  return encodePngOf(pixels, width, height, PNG_COLOR_TYPE_GRAY, 1);
}

std::vector<std::uint8_t> encodeRgbPng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  return encodePngOf(pixels, width, height, PNG_COLOR_TYPE_RGB, 3);
}

std::vector<std::uint8_t> encodePgm(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), pixels, pixels + static_cast<std::size_t>(width) * height);
  return out;
}

bool writeFileWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return false;
  // A new file of our own beside the target (O_EXCL: never through a link or
  // a file someone planted there), renamed over the target, which replaces
  // the name itself and never follows a link it holds.
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string partial = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The permissions a plainly created file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool written = ::fchmod(fd, 0666 & ~mask) == 0;
  for (std::size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else at += static_cast<std::size_t>(n);
  }
  // On disk before it takes the name: a rename that reaches the disk first
  // would leave an empty file in place of the old one after a power cut.
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    return false;
  }
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace sn::cli
