#include "tools/sndiag-cli/image_files.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace sn::cli {

namespace {

// Longest stored deflate block.
constexpr std::size_t kStoredBlockBytes = 65535;
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kPngGreyColourType = 0;
constexpr std::uint8_t kPngRgbColourType = 2;
constexpr std::uint8_t kPngNoFilter = 0;

void putBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putChunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
  putBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The chunk's CRC covers its type and data.
  putBigEndian32(out, crc32(out.data() + typeAt, 4 + data.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> zlibStored(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out = {0x78, 0x01};  // deflate, 32K window, check bits valid
  std::size_t at = 0;
  do {
    const std::size_t length = std::min(kStoredBlockBytes, raw.size() - at);
    const bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(~length));
    out.push_back(static_cast<std::uint8_t>(~length >> 8));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
               raw.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  } while (at < raw.size());
  putBigEndian32(out, adler32(raw.data(), raw.size()));
  return out;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t adler32(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kModulus = 65521;
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::size_t i = 0; i < size; ++i) {
    a = (a + data[i]) % kModulus;
    b = (b + a) % kModulus;
  }
  return (b << 16) | a;
}

namespace {

std::vector<std::uint8_t> encodePngOf(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                      std::uint8_t colourType, std::uint32_t channels) {
  std::vector<std::uint8_t> out(std::begin(kPngSignature), std::end(kPngSignature));
  std::vector<std::uint8_t> header;
  putBigEndian32(header, width);
  putBigEndian32(header, height);
  header.insert(header.end(), {8, colourType, 0, 0, 0});  // depth, type, deflate, filter, no interlace
  putChunk(out, "IHDR", header);

  const std::size_t lineBytes = static_cast<std::size_t>(width) * channels;
  std::vector<std::uint8_t> raw;
  raw.reserve((lineBytes + 1) * height);
  for (std::uint32_t row = 0; row < height; ++row) {
    raw.push_back(kPngNoFilter);
    const std::uint8_t* line = pixels + row * lineBytes;
    raw.insert(raw.end(), line, line + lineBytes);
  }
  putChunk(out, "IDAT", zlibStored(raw));
  putChunk(out, "IEND", {});
  return out;
}

}  // namespace

std::vector<std::uint8_t> encodePng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  return encodePngOf(pixels, width, height, kPngGreyColourType, 1);
}

std::vector<std::uint8_t> encodeRgbPng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  return encodePngOf(pixels, width, height, kPngRgbColourType, 3);
}

std::vector<std::uint8_t> encodePgm(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), pixels, pixels + static_cast<std::size_t>(width) * height);
  return out;
}

bool writeFileWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::filesystem::remove(partial, error);
    return false;
  }
  return true;
}

}  // namespace sn::cli
