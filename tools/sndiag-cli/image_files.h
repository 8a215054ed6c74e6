// Grey image files the console writes itself: PNG through libpng (compressed,
// with the sensor's resolution of 500 dpi) and binary PGM. TIFF goes through
// the dialog's own export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sn::cli {

// 8-bit grey pixels, `width` x `height`, row 0 first (the top row). Empty
// when it could not be encoded.
std::vector<std::uint8_t> encodePng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height);
// 8-bit RGB pixels, 3 bytes each, otherwise as encodePng.
std::vector<std::uint8_t> encodeRgbPng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> encodePgm(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height);

// A grey image read from a file: PGM (binary), PNG, TIFF or an 8-bit BMP
// such as the background bitmap, by content. Colour becomes grey (luma).
struct GreyImageFile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row 0 (the top row) first
  std::string error;                 // why it could not be read; empty on success
};
GreyImageFile readGreyImage(const std::string& path);
// An 8-bit BMP already read, such as a stored background file.
GreyImageFile readGreyBitmap(const std::vector<std::uint8_t>& bytes);

// Writes the bytes whole or not at all: into a new file of its own beside
// `path` (never through a link or a file planted there), then renamed over
// `path`. False (with nothing left behind) when that failed or there are no
// bytes.
bool writeFileWhole(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Whether both paths name the same existing file (through links too).
bool sameFile(const std::string& a, const std::string& b);

}  // namespace sn::cli
