// Fixed file versions: the 52-byte record in a file's ELF section
// ".sn_version" (13 little-endian words, signature 0xFEEF04BD first).
#pragma once

#include <cstdint>
#include <string_view>

namespace sn::platform {

struct FixedFileInfo {
  std::uint32_t signature = 0;
  std::uint32_t strucVersion = 0;
  std::uint32_t fileVersionMS = 0;
  std::uint32_t fileVersionLS = 0;
  std::uint32_t productVersionMS = 0;
  std::uint32_t productVersionLS = 0;
  std::uint32_t fileFlagsMask = 0;
  std::uint32_t fileFlags = 0;
  std::uint32_t fileOS = 0;
  std::uint32_t fileType = 0;
  std::uint32_t fileSubtype = 0;
  std::uint32_t fileDateMS = 0;
  std::uint32_t fileDateLS = 0;
};

constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

class FileVersions {
 public:
  virtual ~FileVersions() = default;
  // Reads the version record of a file named as for FileSystem::exists (a
  // drive path, or a bare name along the search path). Returns true and
  // fills *info when the file carries a valid record; false for a missing
  // file, a file that is not ELF, a damaged one, or one without the section.
  // Never loads the file.
  virtual bool readFixedFileInfo(std::string_view name, FixedFileInfo* info) = 0;
};

FileVersions& fileVersions();
void setFileVersions(FileVersions* replacement);

// The reader on a host path; exposed so tools and tests can read any file.
bool readFixedFileInfoFromHostPath(const char* hostPath, FixedFileInfo* info);

}  // namespace sn::platform
