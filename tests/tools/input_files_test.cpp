// Files the console reads that are not what they should be: each is refused
// with a message and exit status 2, in bounded memory and time (the program
// runs under an address-space and a CPU-time limit), never an abort, a hang
// or a file written through a planted link. And the overlay PNG as libpng
// and an independent decoder read it back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_machine.h"
#include "tests/tools/support/cli_runner.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;

// Far below what reading any of these files whole would take. A sanitizer's
// shadow memory needs more address space than that, so there its allocator
// refuses (and ends the program at) any one allocation over 100 MiB instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kLimits =
    "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=100:allocator_may_return_null=0\" "
    "prlimit --cpu=60 -- ";
#else
constexpr const char* kLimits = "prlimit --as=209715200 --cpu=60 -- ";
#endif

std::string bigEndian(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
  return out;
}

std::string littleEndian(std::uint32_t value, int size = 4) {
  std::string out(static_cast<std::size_t>(size), '\0');
  for (int i = 0; i < size; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return out;
}

// A PGM of a sensor's size, plain grey with a darker stripe.
std::string sensorPgm() {
  std::string pixels(300 * 300, static_cast<char>(200));
  for (int row = 100; row < 140; ++row) pixels.replace(static_cast<std::size_t>(row) * 300, 300, 300, '\x50');
  return "P5\n300 300\n255\n" + pixels;
}

// A PNG's signature and header for a grey image, then the given chunks.
std::string pngStart(std::uint32_t width, std::uint32_t height) {
  const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x00\x00\x00\x00", 5);
  std::string chunk = "IHDR" + header;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  return std::string("\x89PNG\r\n\x1a\n", 8) + bigEndian(13) + chunk + bigEndian(static_cast<std::uint32_t>(crc));
}

// A whole grey PNG of `width` x `height` black pixels, through zlib.
std::string blackPng(std::uint32_t width, std::uint32_t height) {
  std::string raw(static_cast<std::size_t>(width + 1) * height, '\0');
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(size);
  auto chunk = [](const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return bigEndian(static_cast<std::uint32_t>(body.size())) + typed + bigEndian(static_cast<std::uint32_t>(crc));
  };
  return pngStart(width, height) + chunk("IDAT", packed) + chunk("IEND", "");
}

// An 8-bit BMP header (grey palette) of the given size, without pixels.
std::string bmpHeader(std::int32_t width, std::uint32_t heightBits) {
  std::string info = littleEndian(40) + littleEndian(static_cast<std::uint32_t>(width)) + littleEndian(heightBits) +
                     littleEndian(1, 2) + littleEndian(8, 2) + littleEndian(0) + littleEndian(0) + littleEndian(0) +
                     littleEndian(0) + littleEndian(256) + littleEndian(0);
  std::string palette;
  for (std::uint32_t i = 0; i < 256; ++i) palette += littleEndian(i * 0x010101u);
  const std::uint32_t offset = 14 + 40 + 1024;
  return "BM" + littleEndian(offset) + littleEndian(0) + littleEndian(offset) + info + palette;
}

class InputFiles : public ::testing::Test {
 protected:
  TempMachine machine_;
};

struct HostileImage {
  const char* name;
  // Makes the file (or whatever stands there) at the path given.
  std::function<void(const std::string&)> make;
  const char* message;  // a part of the error the console gives
};

TEST_F(InputFiles, AnalyseRefusesWhatIsNoSensorImageInBoundedMemory) {
  const std::vector<HostileImage> cases = {
      {"a directory", [](const std::string& path) { fs::create_directory(path); },
       "not a regular file (a directory)"},
      {"a FIFO nobody writes", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file (a FIFO)"},
      {"an endless device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       "not a regular file (a character device)"},
      {"a PNG whose text chunk claims 2 GiB",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary) << pngStart(300, 300) + bigEndian(0x7FFFFFF0u) + "tEXtComment";
       },
       "PNG: "},
      {"a sensor image padded to 1 GiB",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary) << sensorPgm();
         fs::resize_file(path, std::uintmax_t{1} << 30);  // sparse: no disk space taken
       },
       "larger than 8 MiB, more than a sensor image can be"},
      {"a 4096 x 4096 PNG", [](const std::string& path) { std::ofstream(path, std::ios::binary) << blackPng(4096, 4096); },
       "PNG: "},
      {"a 1025 x 1 PGM", [](const std::string& path) { std::ofstream(path, std::ios::binary) << "P5 1025 1 255\n" + std::string(1025, 'x'); },
       "unsupported PGM size"},
      {"a BMP of height -2^31",
       [](const std::string& path) { std::ofstream(path, std::ios::binary) << bmpHeader(300, 0x80000000u) + std::string(90000, 'x'); },
       "unsupported BMP size"},
      {"a BMP of width -1", [](const std::string& path) { std::ofstream(path, std::ios::binary) << bmpHeader(-1, 300); },
       "unsupported BMP size"},
      {"a TIFF header only", [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string("II*\0\x08\0\0\0", 8); },
       "TIFF"},
  };
  for (const HostileImage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = machine_.path(std::string("input-") + std::to_string(&c - cases.data()));
    c.make(path);
    const Outcome run = runShell(kLimits + bin("sndiag-cli") + " analyse " + quoted(path));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("sndiag-cli: " + path + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The same sensor image, not padded, is read.
  machine_.writeFile("sensor.pgm", sensorPgm());
  const Outcome fine = runShell(kLimits + bin("sndiag-cli") + " analyse " + quoted(machine_.path("sensor.pgm")));
  EXPECT_NE(fine.out.find("(300 x 300, "), std::string::npos) << fine.out << fine.err;
}

TEST_F(InputFiles, MachineConfThatIsNoConfigurationIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "machine.conf is no configuration file: not a regular file (a FIFO)."},
      {"a 10 MB value",
       [](const std::string& path) { std::ofstream(path) << "windows = 2000\nwindows_dir = C:\\" + std::string(10000000, 'W') + "\n"; },
       "machine.conf is no configuration file: larger than 64 KiB."},
      {"a directory", [](const std::string& path) { fs::create_directory(path); },
       "machine.conf is no configuration file: not a regular file (a directory)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf = machine_.path("machine.conf");
    fs::remove(conf);
    c.make(conf);
    for (const char* command : {"list", "doctor"}) {
      const Outcome run = runShell(kLimits + bin("sndiag-cli") + " " + command);
      EXPECT_EQ(run.exitCode, 2) << command << ": " << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << command << ": " << run.err;
    }
    fs::remove_all(conf);
  }
}

// The bytes of a file, or empty.
std::string contents(const std::string& path) { return readText(path); }

TEST_F(InputFiles, OverlayIsWrittenWithoutFollowingLinksAndNeverOverItsInput) {
  // A PNG input, so that the overlay can be named like it.
  const std::string image = blackPng(300, 300);
  machine_.writeFile("sensor.png", image);
  const std::string input = machine_.path("sensor.png");
  machine_.writeFile("outside", "not to be touched");
  const std::string outside = machine_.path("outside");

  // Names that lead to the input: refused before anything is read or written.
  fs::create_symlink(input, machine_.path("link-to-input.png"));
  fs::create_hard_link(input, machine_.path("hard-link-to-input.png"));
  for (const std::string& overlay : {input, machine_.path("link-to-input.png"), machine_.path("hard-link-to-input.png")}) {
    SCOPED_TRACE(overlay);
    const Outcome run = runShell(kLimits + bin("sndiag-cli") + " analyse " + quoted(input) + " --overlay " + quoted(overlay));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("names the image to analyse"), std::string::npos) << run.err;
    EXPECT_EQ(contents(input), image);
  }

  // Links planted where the overlay or its temporary file would go.
  fs::create_symlink(outside, machine_.path("overlay.png.partial"));
  fs::create_symlink(outside, machine_.path("linked.png"));
  for (const char* name : {"overlay.png", "linked.png"}) {
    SCOPED_TRACE(name);
    const std::string overlay = machine_.path(name);
    const Outcome run = runShell(kLimits + bin("sndiag-cli") + " analyse " + quoted(input) + " --overlay " + quoted(overlay));
    EXPECT_NE(run.out.find("Overlay written to " + overlay), std::string::npos) << run.out << run.err;
    EXPECT_EQ(contents(outside), "not to be touched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(overlay)));
    EXPECT_EQ(contents(overlay).substr(1, 3), "PNG");
  }
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(machine_.root())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".overlay", 0), std::string::npos) << entry.path();
  }
}

// The overlay PNG as libpng reads it: layout, resolution and pixels.
struct PngRead {
  std::uint32_t width = 0, height = 0;
  int colourType = -1, depth = 0;
  png_uint_32 xPerMetre = 0, yPerMetre = 0;
  int unit = -1;
  std::vector<std::uint8_t> pixels;
};

PngRead readWithLibpng(const std::string& path) {
  PngRead read;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return read;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return PngRead{};
  }
  png_init_io(png, file);
  png_read_info(png, info);
  read.width = png_get_image_width(png, info);
  read.height = png_get_image_height(png, info);
  read.colourType = png_get_color_type(png, info);
  read.depth = png_get_bit_depth(png, info);
  png_get_pHYs(png, info, &read.xPerMetre, &read.yPerMetre, &read.unit);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  read.pixels.resize(rowBytes * read.height);
  std::vector<png_bytep> rows(read.height);
  for (std::uint32_t r = 0; r < read.height; ++r) rows[r] = read.pixels.data() + r * rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return read;
}

TEST_F(InputFiles, OverlayPngIsCompressedWithTheSensorsResolutionAndReadsBackAlike) {
  machine_.writeFile("sensor.pgm", sensorPgm());
  const std::string overlay = machine_.path("overlay.png");
  const Outcome run = runShell(bin("sndiag-cli") + " analyse " + quoted(machine_.path("sensor.pgm")) + " --overlay " +
                               quoted(overlay));
  ASSERT_NE(run.out.find("Overlay written to "), std::string::npos) << run.out << run.err;

  const PngRead read = readWithLibpng(overlay);
  EXPECT_EQ(read.width, 300u);
  EXPECT_EQ(read.height, 300u);
  EXPECT_EQ(read.colourType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(read.depth, 8);
  EXPECT_EQ(read.unit, PNG_RESOLUTION_METER);
  EXPECT_EQ(read.xPerMetre, 19685u) << "500 dots per inch";
  EXPECT_EQ(read.yPerMetre, 19685u);
  ASSERT_EQ(read.pixels.size(), std::size_t{300 * 300 * 3});
  // Compressed: far below the 270,000 bytes of the pixels.
  EXPECT_LT(fs::file_size(overlay), 270000u / 4);

  // An independent decoder (Python's zlib, every chunk's CRC, the five row
  // filters undone by hand) gives the same pixels.
  static const char* kDecoder = R"(import struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
assert b[:8] == b'\x89PNG\r\n\x1a\n'
i, idat, ihdr, phys = 8, b'', None, None
while i < len(b):
    n, = struct.unpack('>I', b[i:i+4]); kind = b[i+4:i+8]; body = b[i+8:i+8+n]
    assert zlib.crc32(kind + body) == struct.unpack('>I', b[i+8+n:i+12+n])[0], kind
    if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', body)
    if kind == b'pHYs': phys = struct.unpack('>IIB', body)
    if kind == b'IDAT': idat += body
    i += 12 + n
w, h, depth, colour, _, _, interlace = ihdr
assert depth == 8 and colour == 2 and interlace == 0
bpp, stride = 3, w * 3
raw = zlib.decompress(idat)
assert len(raw) == h * (stride + 1)
out, prev = bytearray(), bytearray(stride)
for r in range(h):
    f, line = raw[r * (stride + 1)], bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        up = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + up) & 255
        elif f == 3: line[x] = (line[x] + (a + up) // 2) & 255
        elif f == 4:
            p = a + up - c; pa, pb, pc = abs(p - a), abs(p - up), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else up if pb <= pc else c)) & 255
        else: assert f == 0, f
    out += line; prev = line
sys.stdout.write('%d %d %s\n' % (w, h, phys))
sys.stdout.buffer.write(bytes(out)))";
  const std::string decoded = machine_.path("decoded");
  const Outcome python = runShell(sn::testing::python() + " -c " + quoted(kDecoder) + " " + quoted(overlay) + " > " +
                                  quoted(decoded));
  ASSERT_EQ(python.exitCode, 0) << python.err;
  const std::string text = readText(decoded);
  const std::size_t headerEnd = text.find('\n');
  ASSERT_NE(headerEnd, std::string::npos);
  EXPECT_EQ(text.substr(0, headerEnd), "300 300 (19685, 19685, 1)");
  EXPECT_EQ(text.substr(headerEnd + 1), std::string(read.pixels.begin(), read.pixels.end()));
}

}  // namespace
}  // namespace sn::testing
