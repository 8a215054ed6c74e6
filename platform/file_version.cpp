#include "platform/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

constexpr char kSectionName[] = ".sn_version";  // compared with its NUL
constexpr std::size_t kRecordBytes = 52;
constexpr std::uint32_t kSectionNoBits = 8;  // SHT_NOBITS: no bytes in the file
constexpr std::uint16_t kExtendedIndex = 0xFFFF;  // SHN_XINDEX

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Every read is checked against the file's size before it is made, so a
// header that points anywhere cannot take the reader outside the file.
class BoundedFile {
 public:
  BoundedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  bool contains(std::uint64_t offset, std::uint64_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }
  bool read(std::uint64_t offset, void* out, std::size_t count) const {
    if (!contains(offset, count)) return false;
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

struct SectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

// Linked libraries carry a few dozen sections; a count that even extended
// numbering would need is a hostile header, and so is a section table or a
// name table beyond a few megabytes. These bounds keep the reader's work (a
// few reads of at most a few megabytes) independent of what a header claims.
constexpr std::uint64_t kMaxSections = 0xFF00;  // SHN_LORESERVE
constexpr std::uint64_t kMaxTableBytes = kMaxSections * 64;
constexpr std::uint64_t kMaxNamesBytes = 1 << 20;

class ElfReader {
 public:
  explicit ElfReader(const BoundedFile& file) : file_(file) {}

  bool findVersion(FixedFileInfo* info) {
    std::uint8_t header[64] = {};
    if (!file_.read(0, header, 16)) return false;
    if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return false;
    if (header[5] != 1) return false;  // little-endian only
    if (header[4] == 1) {
      wide_ = false;
    } else if (header[4] == 2) {
      wide_ = true;
    } else {
      return false;
    }
    if (!file_.read(0, header, wide_ ? 64 : 52)) return false;
    const std::uint64_t tableOffset = wide_ ? le64(header + 40) : le32(header + 32);
    const std::uint16_t entrySize = le16(header + (wide_ ? 58 : 46));
    std::uint64_t count = le16(header + (wide_ ? 60 : 48));
    std::uint64_t namesIndex = le16(header + (wide_ ? 62 : 50));
    if (tableOffset == 0 || entrySize < (wide_ ? 64 : 40)) return false;

    // Files with many sections keep the true count and string table index
    // in section 0.
    if (count == 0 || namesIndex == kExtendedIndex) {
      std::uint8_t raw[64];
      if (!file_.read(tableOffset, raw, entryBytes())) return false;
      const SectionHeader first = decode(raw);
      if (count == 0) count = first.size;
      if (namesIndex == kExtendedIndex) namesIndex = first.link;
    }
    // A count that the file cannot hold is a lie, not a reason to read on.
    if (count > kMaxSections || count * entrySize > std::min(kMaxTableBytes, file_.size())) return false;
    table_.resize(static_cast<std::size_t>(count * entrySize));
    if (!file_.read(tableOffset, table_.data(), table_.size())) return false;
    entryStride_ = entrySize;
    count_ = count;

    SectionHeader names;
    if (!section(namesIndex, &names) || names.type == kSectionNoBits) return false;
    if (names.size > kMaxNamesBytes || !file_.contains(names.offset, names.size)) return false;
    names_.resize(static_cast<std::size_t>(names.size));
    if (!file_.read(names.offset, names_.data(), names_.size())) return false;

    for (std::uint64_t i = 0; i < count_; ++i) {
      SectionHeader s;
      if (!section(i, &s)) return false;
      if (!isVersionSectionName(s.name)) continue;
      return readRecord(s, info);
    }
    return false;
  }

 private:
  SectionHeader decode(const std::uint8_t* raw) const {
    SectionHeader out;
    out.name = le32(raw);
    out.type = le32(raw + 4);
    out.offset = wide_ ? le64(raw + 24) : le32(raw + 16);
    out.size = wide_ ? le64(raw + 32) : le32(raw + 20);
    out.link = wide_ ? le32(raw + 40) : le32(raw + 24);
    return out;
  }

  bool section(std::uint64_t index, SectionHeader* out) const {
    if (index >= count_) return false;
    *out = decode(table_.data() + index * entryStride_);
    return true;
  }

  bool isVersionSectionName(std::uint32_t nameOffset) const {
    constexpr std::size_t length = sizeof(kSectionName);
    if (nameOffset > names_.size() || names_.size() - nameOffset < length) return false;
    return std::memcmp(names_.data() + nameOffset, kSectionName, length) == 0;
  }

  bool readRecord(const SectionHeader& s, FixedFileInfo* info) const {
    if (s.type == kSectionNoBits || s.size < kRecordBytes) return false;
    std::uint8_t raw[kRecordBytes];
    if (!file_.read(s.offset, raw, kRecordBytes)) return false;
    std::uint32_t words[13];
    for (int i = 0; i < 13; ++i) words[i] = le32(raw + 4 * i);
    if (words[0] != kFixedFileInfoSignature) return false;
    FixedFileInfo record;
    std::uint32_t* fields[13] = {&record.signature,        &record.strucVersion,     &record.fileVersionMS,
                                 &record.fileVersionLS,    &record.productVersionMS, &record.productVersionLS,
                                 &record.fileFlagsMask,    &record.fileFlags,        &record.fileOS,
                                 &record.fileType,         &record.fileSubtype,      &record.fileDateMS,
                                 &record.fileDateLS};
    for (int i = 0; i < 13; ++i) *fields[i] = words[i];
    *info = record;
    return true;
  }

  std::size_t entryBytes() const { return wide_ ? 64 : 40; }

  const BoundedFile& file_;
  bool wide_ = true;
  std::vector<std::uint8_t> table_;
  std::vector<std::uint8_t> names_;
  std::uint64_t entryStride_ = 0;
  std::uint64_t count_ = 0;
};

class PosixFileVersions final : public FileVersions {
 public:
  bool readFixedFileInfo(std::string_view name, FixedFileInfo* info) override {
    auto host = fileSystem().resolve(name);
    if (!host) return false;
    return readFixedFileInfoFromHostPath(host->c_str(), info);
  }
};

std::atomic<FileVersions*> gFileVersions{nullptr};

}  // namespace

bool readFixedFileInfoFromHostPath(const char* hostPath, FixedFileInfo* info) {
  if (hostPath == nullptr || info == nullptr) return false;
  // Non-blocking so that a FIFO or device named by mistake cannot stall.
  int fd = ::open(hostPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return internal::recordError("open", hostPath, errno);
  bool found = false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    BoundedFile file(fd, static_cast<std::uint64_t>(st.st_size));
    ElfReader reader(file);
    found = reader.findVersion(info);
  }
  ::close(fd);
  return found;
}

FileVersions& fileVersions() {
  FileVersions* replacement = gFileVersions.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<PosixFileVersions>();
}

void setFileVersions(FileVersions* replacement) { gFileVersions.store(replacement, std::memory_order_release); }

}  // namespace sn::platform
