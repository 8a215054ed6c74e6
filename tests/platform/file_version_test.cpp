/*
 * Tests the reader that finds a fixed-size version record in an ELF section named ".sn_version"
 * and fills a FixedFileInfo from it. Inputs are the stamped fixture library and small images that
 * buildElf assembles in memory. buildElf writes the header, then each section's bytes, then a
 * section header table. ElfImage keeps the offsets so a test can use put to overwrite single
 * header fields and make them lie. readImage writes the bytes to a scratch file before each read.
 * Later tests count the reader's system calls through /proc/self/io, truncate and randomly damage
 * files, and resolve Windows-style names through fileVersions().
 */
#include "platform/file_version.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::TempMachine;

// The fixture library stamped 1.2.3.4 by the build.
std::string stampedLibrary() { return TempMachine::binDir() + "/libsn_fixture_library_1.so"; }

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the low width bytes of value at offset, least significant first. For example, put(b, 4,
// 0x0102, 2) sets b[4] = 0x02 and b[5] = 0x01. bytes.at throws rather than growing the buffer, so
// a write past the end stops the test instead of corrupting memory.
void put(Bytes& bytes, std::size_t offset, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Builds a zero-filled record of size bytes holding as many whole 32-bit words as fit, so size 8
// keeps only the first two. The third and fourth words are what the tests read back as
// fileVersionMS and fileVersionLS. All seven words fit in 28 bytes, so a size of 48 or 52 changes
// only the length.
Bytes versionRecord(std::uint32_t signature = kFixedFileInfoSignature, std::size_t size = 52) {
  Bytes record(size, 0);
  std::uint32_t words[] = {signature, 0x10000, 0x00050006, 0x00070008, 0x00050006, 0x00070008, 0x3F};
  for (std::size_t i = 0; i < std::size(words) && 4 * i + 4 <= size; ++i) put(record, 4 * i, words[i], 4);
  return record;
}

// One section for buildElf: its name, its ELF section type (1 holds file bytes, 3 is a string
// table, 8 occupies no file bytes) and its contents.
struct Section {
  std::string name;
  std::uint32_t type;
  Bytes data;
};

// A minimal little-endian ELF file built field by field, with the offsets a
// test needs to make its headers lie.
struct ElfImage {
  // True builds an ELF64 image and false an ELF32 one; every field offset and width below depends
  // on it.
  bool wide;
  Bytes bytes;
  // Start of the section header table, entries per entry size and the index of ".sn_version", or 0
  // if there is none.
  std::size_t tableOffset = 0;
  std::size_t entrySize = 0;
  std::size_t versionIndex = 0;

  // Offsets of e_shoff, e_shentsize, e_shnum and e_shstrndx in the ELF header, which differ
  // between the two classes.
  std::size_t shoffField() const { return wide ? 40 : 32; }
  std::size_t shentsizeField() const { return wide ? 58 : 46; }
  std::size_t shnumField() const { return wide ? 60 : 48; }
  std::size_t shstrndxField() const { return wide ? 62 : 50; }
  int addressWidth() const { return wide ? 8 : 4; }
  // Gives the byte offset of one field of section entry index. Any field string other than the
  // four named ones gets the offset of sh_link.
  std::size_t sectionField(std::size_t index, const char* field) const {
    std::string f(field);
    std::size_t at = tableOffset + index * entrySize;
    if (f == "name") return at;
    if (f == "type") return at + 4;
    if (f == "offset") return at + (wide ? 24 : 16);
    if (f == "size") return at + (wide ? 32 : 20);
    return at + (wide ? 40 : 24);  // link
  }
};

ElfImage buildElf(bool wide, std::vector<Section> sections) {
  ElfImage image{wide, {}, 0, 0, 0};
  std::size_t headerSize = wide ? 64 : 52;
  image.entrySize = wide ? 64 : 40;
  // Names start with a zero byte, so name offset 0 is the empty name.
  Bytes names(1, 0);
  std::vector<std::size_t> nameOffsets;
  // Puts the names table first, so it lands at index 1; entry 0 stays all zero as ELF's null
  // section.
  sections.insert(sections.begin(), Section{".shstrtab", 3, {}});
  // Records each name's offset in the table. In versionedElf the offsets are 1 for ".shstrtab", 11
  // for ".text", 17 for ".sn_version" and 29 for ".data", for 35 bytes in all.
  for (const auto& s : sections) {
    nameOffsets.push_back(names.size());
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
  }
  sections[0].data = names;

  Bytes& b = image.bytes;
  b.assign(headerSize, 0);
  // ELF identification bytes: the magic number, the class (2 for 64-bit, 1 for 32-bit),
  // little-endian encoding and version 1.
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = wide ? 2 : 1;
  b[5] = 1;
  b[6] = 1;
  std::vector<std::size_t> dataOffsets;
  // Section contents follow the header back to back with no alignment, so the record can sit at an
  // odd offset.
  for (const auto& s : sections) {
    dataOffsets.push_back(b.size());
    b.insert(b.end(), s.data.begin(), s.data.end());
  }
  while (b.size() % 8 != 0) b.push_back(0);
  // Worked through versionedElf(true): 64 header bytes + 35 names + 24 + 52 + 8 gives 183, padded
  // to a table offset of 184. Five 64-byte entries follow, for 504 bytes.
  image.tableOffset = b.size();
  // One more entry than sections, for the null entry at index 0.
  std::size_t count = sections.size() + 1;
  b.resize(b.size() + count * image.entrySize, 0);
  int w = image.addressWidth();
  put(b, image.shoffField(), image.tableOffset, w);
  put(b, image.shentsizeField(), image.entrySize, 2);
  put(b, image.shnumField(), count, 2);
  // The names table is section 1, matching the insert above.
  put(b, image.shstrndxField(), 1, 2);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::size_t index = i + 1;
    put(b, image.sectionField(index, "name"), nameOffsets[i], 4);
    put(b, image.sectionField(index, "type"), sections[i].type, 4);
    put(b, image.sectionField(index, "offset"), dataOffsets[i], w);
    put(b, image.sectionField(index, "size"), sections[i].data.size(), w);
    if (sections[i].name == ".sn_version") image.versionIndex = index;
  }
  return image;
}

// Index 0 is null, 1 is the names, 2 is .text and 3 is .sn_version, so the record sits between two
// other sections.
ElfImage versionedElf(bool wide) {
  return buildElf(wide, {{".text", 1, Bytes(24, 0x90)}, {".sn_version", 1, versionRecord()}, {".data", 1, Bytes(8, 1)}});
}

class FileVersionTest : public ::testing::Test {
 protected:
  bool readImage(const Bytes& bytes, FixedFileInfo* info) {
    writeBytes(scratch, bytes);
    return readFixedFileInfoFromHostPath(scratch.c_str(), info);
  }

  TempMachine machine;
  // Declared after machine so machine exists before machine.path is called here; each test gets
  // its own scratch file.
  std::string scratch = machine.path("scratch.bin");
};

TEST_F(FileVersionTest, TheStampedLibraryReadsBackItsVersion) {
  FixedFileInfo info;
  ASSERT_TRUE(readFixedFileInfoFromHostPath(stampedLibrary().c_str(), &info));
  EXPECT_EQ(info.signature, kFixedFileInfoSignature);
  EXPECT_EQ(info.fileVersionMS, 0x00010002u);
  EXPECT_EQ(info.fileVersionLS, 0x00030004u);
  EXPECT_EQ(info.productVersionMS, 0x00010002u);
  EXPECT_EQ(info.productVersionLS, 0x00030004u);
}

TEST_F(FileVersionTest, FilesWithoutARecordHaveNoVersion) {
  FixedFileInfo info;
  std::string unstamped = TempMachine::binDir() + "/libsn_fixture_library_2.so";
  EXPECT_FALSE(readFixedFileInfoFromHostPath(unstamped.c_str(), &info));
  // The remaining cases are the test binary itself, a missing file, a directory, a null path and a
  // FIFO.
  EXPECT_FALSE(readFixedFileInfoFromHostPath("/proc/self/exe", &info));
  EXPECT_FALSE(readFixedFileInfoFromHostPath(machine.path("missing").c_str(), &info));
  EXPECT_FALSE(readFixedFileInfoFromHostPath(machine.root().c_str(), &info));
  EXPECT_FALSE(readFixedFileInfoFromHostPath(nullptr, &info));
  std::string fifo = machine.path("fifo");
  // An ordinary open of a FIFO blocks until a writer appears, so this test would hang if the
  // reader waited for one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readFixedFileInfoFromHostPath(fifo.c_str(), &info)) << "and no wait for a writer";
}

TEST_F(FileVersionTest, BothElfClassesAndExtendedSectionNumberingAreRead) {
  for (bool wide : {true, false}) {
    ElfImage plain = versionedElf(wide);
    FixedFileInfo info;
    ASSERT_TRUE(readImage(plain.bytes, &info)) << "wide " << wide;
    EXPECT_EQ(info.fileVersionMS, 0x00050006u);
    EXPECT_EQ(info.fileVersionLS, 0x00070008u);

    // Extended numbering: e_shnum 0 moves the count into entry 0's sh_size (the real 5 entries),
    // and e_shstrndx 0xFFFF moves the names index into entry 0's sh_link (1).
    ElfImage extended = versionedElf(wide);
    put(extended.bytes, extended.shnumField(), 0, 2);
    put(extended.bytes, extended.sectionField(0, "size"), 5, extended.addressWidth());
    put(extended.bytes, extended.shstrndxField(), 0xFFFF, 2);
    put(extended.bytes, extended.sectionField(0, "link"), 1, 4);
    // info is not reset between the two reads, so only the return value is checked here.
    EXPECT_TRUE(readImage(extended.bytes, &info)) << "wide " << wide;
  }
}

TEST_F(FileVersionTest, LyingHeadersGiveNoVersion) {
  using Damage = std::function<void(ElfImage&)>;
  const std::uint64_t huge = ~std::uint64_t{0};
  struct Case {
    const char* what;
    Damage damage;
  };
  // Each case damages a fresh versionedElf in one way. In ELF32, put keeps only the low four
  // bytes, so huge becomes 0xFFFFFFFF.
  const std::vector<Case> cases = {
      {"not ELF", [](ElfImage& e) { e.bytes[1] = 'X'; }},
      {"big-endian", [](ElfImage& e) { e.bytes[5] = 2; }},
      {"unknown class", [](ElfImage& e) { e.bytes[4] = 3; }},
      {"table past the end", [](ElfImage& e) { put(e.bytes, e.shoffField(), e.bytes.size() + 1, e.addressWidth()); }},
      {"table over the end", [](ElfImage& e) { put(e.bytes, e.shoffField(), e.bytes.size() - 10, e.addressWidth()); }},
      {"table offset wraps", [&](ElfImage& e) { put(e.bytes, e.shoffField(), huge, e.addressWidth()); }},
      {"no table", [](ElfImage& e) { put(e.bytes, e.shoffField(), 0, e.addressWidth()); }},
      {"huge count", [](ElfImage& e) { put(e.bytes, e.shnumField(), 0xFFFE, 2); }},
      {"zero entry size", [](ElfImage& e) { put(e.bytes, e.shentsizeField(), 0, 2); }},
      {"short entry size", [](ElfImage& e) { put(e.bytes, e.shentsizeField(), 8, 2); }},
      {"huge entry size", [](ElfImage& e) { put(e.bytes, e.shentsizeField(), 0xFFFF, 2); }},
      {"names index out of range", [](ElfImage& e) { put(e.bytes, e.shstrndxField(), 9, 2); }},
      {"names index extended to garbage",
       [](ElfImage& e) {
         put(e.bytes, e.shstrndxField(), 0xFFFF, 2);
         put(e.bytes, e.sectionField(0, "link"), 0x7FFFFFFF, 4);
       }},
      {"extended count too big",
       [&](ElfImage& e) {
         put(e.bytes, e.shnumField(), 0, 2);
         put(e.bytes, e.sectionField(0, "size"), huge, e.addressWidth());
       }},
      {"name past the names", [](ElfImage& e) { put(e.bytes, e.sectionField(e.versionIndex, "name"), 0xFFFFFFF0, 4); }},
      {"names past the end",
       [](ElfImage& e) { put(e.bytes, e.sectionField(1, "offset"), e.bytes.size() + 4, e.addressWidth()); }},
      {"names size wraps", [&](ElfImage& e) { put(e.bytes, e.sectionField(1, "size"), huge, e.addressWidth()); }},
      {"names without room for the terminator",
       [](ElfImage& e) { put(e.bytes, e.sectionField(1, "size"), 1 + 10 + 6 + 11, e.addressWidth()); }},
      {"names without bytes", [](ElfImage& e) { put(e.bytes, e.sectionField(1, "type"), 8, 4); }},
      {"record past the end",
       [](ElfImage& e) { put(e.bytes, e.sectionField(e.versionIndex, "offset"), e.bytes.size() - 51, e.addressWidth()); }},
      {"record offset wraps",
       [&](ElfImage& e) { put(e.bytes, e.sectionField(e.versionIndex, "offset"), huge - 8, e.addressWidth()); }},
      {"record too small", [](ElfImage& e) { put(e.bytes, e.sectionField(e.versionIndex, "size"), 51, e.addressWidth()); }},
      {"record without bytes", [](ElfImage& e) { put(e.bytes, e.sectionField(e.versionIndex, "type"), 8, 4); }},
      {"record signature wrong",
       [](ElfImage& e) {
         const std::uint8_t signature[] = {0xBD, 0x04, 0xEF, 0xFE};
         // Changes the last byte of the first run of bytes matching the signature.
         auto at = std::search(e.bytes.begin(), e.bytes.end(), std::begin(signature), std::end(signature));
         at[3] = 0xFF;
       }},
  };
  for (bool wide : {true, false}) {
    for (const auto& tc : cases) {
      ElfImage image = versionedElf(wide);
      tc.damage(image);
      FixedFileInfo info;
      EXPECT_FALSE(readImage(image.bytes, &info)) << tc.what << ", wide " << wide;
    }
  }
}

// What this process has read so far, counted by the kernel, so the reader's
// work on a file shows without a clock.
struct ReadWork {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

// Parses "name: value" pairs from /proc/self/io. syscr counts read system calls and rchar counts
// bytes read. Returns nullopt only when the file cannot be opened, and leaves a field at 0 if its
// line is missing.
std::optional<ReadWork> readWorkSoFar() {
  std::ifstream io("/proc/self/io");
  if (!io) return std::nullopt;
  ReadWork work;
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "syscr:") work.calls = value;
    if (field == "rchar:") work.bytes = value;
  }
  return work;
}

// The reader's calls and bytes for one file.
std::optional<ReadWork> workOfReading(const std::string& path, bool* found) {
  const auto before = readWorkSoFar();
  FixedFileInfo info;
  *found = readFixedFileInfoFromHostPath(path.c_str(), &info);
  const auto after = readWorkSoFar();
  if (!before || !after) return std::nullopt;
  // The difference can also include reads done while taking the snapshots, so the limits in the
  // tests leave room.
  return ReadWork{after->calls - before->calls, after->bytes - before->bytes};
}

// Sparse files (a few blocks on disk) whose headers claim section tables as
// large as the file allows, like the 256 MiB file that took 14 s: the reader
// refuses each at once, in a few reads of a few bytes, instead of walking
// millions of entries or reading gigabytes.
TEST_F(FileVersionTest, HugeClaimedSectionTablesAreRefusedInAFewSmallReads) {
  if (!readWorkSoFar()) GTEST_SKIP() << "no per-process I/O counters in /proc";
  struct Case {
    const char* what;
    bool wide;
    std::uint64_t fileBytes;
    std::uint64_t entrySize;
    std::uint64_t count;  // 0: as many as the file holds, in section 0
  };
  // Sizes are in bytes; 1 << 20 is one MiB.
  constexpr std::uint64_t kMiB = 1u << 20;
  // In the third case the file is 1 MiB longer than 0xFF00 entries of 0xFFFF bytes, so the claimed
  // table fits inside the file and the file's size alone cannot rule it out.
  const Case cases[] = {
      {"256 MiB, count in section 0, ELF64", true, 256 * kMiB, 64, 0},
      {"256 MiB, count in section 0, ELF32", false, 256 * kMiB, 40, 0},
      {"4 GiB, 0xFF00 entries of 0xFFFF bytes", true, 0xFF00ull * 0xFFFF + kMiB, 0xFFFF, 0xFF00},
  };
  for (const Case& c : cases) {
    ElfImage image = buildElf(c.wide, {{".text", 1, Bytes(24, 0x90)}});
    put(image.bytes, image.shentsizeField(), c.entrySize, 2);
    if (c.count == 0) {
      // Counts how many entries fit between the table and the end of the file. ELF64 at 256 MiB:
      // the table starts at 112 (64 + 17 + 24, padded), and (268435456 - 112) / 64 gives 4194302.
      const std::uint64_t entries = (c.fileBytes - image.tableOffset) / image.entrySize;
      put(image.bytes, image.shnumField(), 0, 2);
      // Clamped to what sh_size can hold: 8 bytes in ELF64, 4 in ELF32.
      put(image.bytes, image.sectionField(0, "size"), std::min<std::uint64_t>(entries, c.wide ? ~0ull : 0xFFFFFFFF),
          image.addressWidth());
    } else {
      put(image.bytes, image.shnumField(), c.count, 2);
    }
    writeBytes(scratch, image.bytes);
    // Extending with truncate leaves a hole, so the file takes only a few disk blocks. A
    // filesystem that refuses the size fails this case, and the loop moves on.
    if (::truncate(scratch.c_str(), static_cast<off_t>(c.fileBytes)) != 0) {
      ADD_FAILURE() << c.what << ": no sparse file of that size here";
      continue;
    }
    bool found = true;
    const auto work = workOfReading(scratch, &found);
    ASSERT_TRUE(work.has_value());
    EXPECT_FALSE(found) << c.what;
    EXPECT_LE(work->calls, 16u) << c.what;
    EXPECT_LE(work->bytes, 64 * 1024u) << c.what;
  }
  // Drops the large sparse file before the fixture's directory is cleaned up.
  ASSERT_EQ(::truncate(scratch.c_str(), 0), 0);
}

// Every part the reader needs comes in one read each, however many sections.
TEST_F(FileVersionTest, AVersionAmongManySectionsIsFoundInAFewReads) {
  if (!readWorkSoFar()) GTEST_SKIP() << "no per-process I/O counters in /proc";
  // With the null entry and names table, the record ends up at index 2002 of a 2003-entry table of
  // 128192 bytes. The limit of 16 calls rules out reading entry by entry.
  std::vector<Section> sections(2000, Section{".text", 1, Bytes(4, 0x90)});
  sections.push_back({".sn_version", 1, versionRecord()});
  writeBytes(scratch, buildElf(true, sections).bytes);
  bool found = false;
  const auto work = workOfReading(scratch, &found);
  ASSERT_TRUE(work.has_value());
  EXPECT_TRUE(found);
  EXPECT_LE(work->calls, 16u);
}

TEST_F(FileVersionTest, OnlyTheExactSectionNameWithTheSignatureCounts) {
  struct Case {
    const char* what;
    std::vector<Section> sections;
  };
  // Names must match in full, not as prefixes. The record must start with kFixedFileInfoSignature
  // and be at least 52 bytes.
  const std::vector<Case> cases = {
      {"longer name", {{".sn_versionX", 1, versionRecord()}}},
      {"shorter name", {{".sn_versio", 1, versionRecord()}}},
      {"wrong signature", {{".sn_version", 1, versionRecord(0xFEEF04BC)}}},
      {"short record", {{".sn_version", 1, versionRecord(kFixedFileInfoSignature, 48)}}},
  };
  for (bool wide : {true, false}) {
    for (const auto& tc : cases) {
      FixedFileInfo info;
      EXPECT_FALSE(readImage(buildElf(wide, tc.sections).bytes, &info)) << tc.what << ", wide " << wide;
    }
  }
}

TEST_F(FileVersionTest, EveryTruncationOfAStampedFileIsReadSafely) {
  Bytes original = readBytes(stampedLibrary());
  ASSERT_GT(original.size(), 1000u);
  // Works on a copy, and checks that the copy itself reads back before shrinking it.
  writeBytes(scratch, original);
  FixedFileInfo whole;
  ASSERT_TRUE(readFixedFileInfoFromHostPath(scratch.c_str(), &whole));
  int fd = ::open(scratch.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Post-decrement makes the first pass truncate to size - 1 and the last to 0. Any length that
  // still yields a version must yield the whole file's version.
  for (std::size_t length = original.size(); length-- > 0;) {
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    FixedFileInfo info;
    if (readFixedFileInfoFromHostPath(scratch.c_str(), &info)) {
      EXPECT_EQ(info.fileVersionMS, whole.fileVersionMS) << "length " << length;
      EXPECT_EQ(info.fileVersionLS, whole.fileVersionLS) << "length " << length;
    }
  }
  ::close(fd);
}

// Random damage to the places the reader trusts: the ELF header, the section
// header table and the rest of the file. The reader must answer "no version"
// or a record with the signature, and never read outside the file.
void fuzz(const Bytes& original, std::size_t tableOffset, const std::string& path, unsigned seed) {
  writeBytes(path, original);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::mt19937 random(seed);
  // Uniform over [from, to), upper bound excluded.
  auto pick = [&](std::size_t from, std::size_t to) {
    return std::uniform_int_distribution<std::size_t>(from, to - 1)(random);
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::size_t> touched;
    // Rounds cycle through damaging 1, 2, 3 and 4 bytes.
    for (int n = 0; n < 1 + round % 4; ++n) {
      std::size_t at = 0;
      // Picks one of three regions: the first 64 bytes (the ELF header), from the table to the
      // end, or anywhere. The min keeps the range valid when tableOffset lies past the file.
      switch (pick(0, 3)) {
        case 0: at = pick(0, 64); break;
        case 1: at = pick(std::min(tableOffset, original.size() - 1), original.size()); break;
        default: at = pick(0, original.size()); break;
      }
      // One write in four stores 0xFF, which pushes offsets and sizes toward their maximum; the
      // rest are uniform bytes.
      auto value = static_cast<std::uint8_t>(pick(0, 4) == 0 ? 0xFF : pick(0, 256));
      ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
      touched.push_back(at);
    }
    FixedFileInfo info;
    if (readFixedFileInfoFromHostPath(path.c_str(), &info)) {
      EXPECT_EQ(info.signature, kFixedFileInfoSignature) << "round " << round;
    }
    // Restores every touched byte from the original, so each round damages an otherwise intact
    // file. Repeated offsets are harmless because each restore writes the original byte.
    for (std::size_t at : touched) ASSERT_EQ(::pwrite(fd, &original[at], 1, static_cast<off_t>(at)), 1);
  }
  ::close(fd);
}

TEST_F(FileVersionTest, RandomDamageNeverLeadsOutsideTheFile) {
  Bytes real = readBytes(stampedLibrary());
  ASSERT_GT(real.size(), 64u);
  std::uint64_t realTable = 0;
  // Reads e_shoff as 8 little-endian bytes from offset 40, the ELF64 layout. Fixed seeds make any
  // failure repeat.
  for (int i = 0; i < 8; ++i) realTable |= std::uint64_t{real[40 + i]} << (8 * i);
  fuzz(real, static_cast<std::size_t>(realTable), scratch, 1);
  for (bool wide : {true, false}) {
    ElfImage image = versionedElf(wide);
    fuzz(image.bytes, image.tableOffset, scratch, wide ? 2 : 3);
  }
}

TEST_F(FileVersionTest, ANameIsResolvedLikeTheExistenceTest) {
  machine.makeDirs("drive_c/work");
  // The only copy goes into system32 under an upper-case name. The bare lower-case name must be
  // found by searching from drive_c/work, which holds no copy.
  fs::copy_file(stampedLibrary(), machine.path("drive_c/WINDOWS/system32/SNPROBE.dll"));
  fs::path previous = fs::current_path();
  fs::current_path(machine.path("drive_c/work"));
  FixedFileInfo bare, full;
  bool bareFound = fileVersions().readFixedFileInfo("snprobe.DLL", &bare);
  bool fullFound = fileVersions().readFixedFileInfo("c:\\windows\\SYSTEM32\\snprobe.dll", &full);
  bool missingFound = fileVersions().readFixedFileInfo("C:\\WINDOWS\\SNPROBE.dll", &full);
  // Restored before any ASSERT can return, so a failure does not leave the process inside the
  // temporary machine.
  fs::current_path(previous);
  ASSERT_TRUE(bareFound);
  ASSERT_TRUE(fullFound);
  EXPECT_FALSE(missingFound);
  EXPECT_EQ(bare.fileVersionLS, 0x00030004u);
  EXPECT_EQ(full.fileVersionMS, 0x00010002u);
}

}  // namespace
}  // namespace sn::platform
