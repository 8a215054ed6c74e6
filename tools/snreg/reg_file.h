// Registration files (.reg text) and the HKEY_LOCAL_MACHINE key names that
// snreg accepts. Pure text handling; the registry is not touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace sn::tools {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kMachineRootName = "HKEY_LOCAL_MACHINE";
inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kRegFileHeader4 = "REGEDIT4";

// "HKLM\A\B" or "HKEY_LOCAL_MACHINE\A\B" (root name in any case): true with
// the path below the root ("A\B", empty separators dropped), false for any
// other root.
bool parseMachineKey(std::string_view text, std::string* path);
// "HKEY_LOCAL_MACHINE" or "HKEY_LOCAL_MACHINE\<path>".
std::string machineKeyName(std::string_view path);

// One effect of a registration file, in file order.
struct RegFileEntry {
  enum class Kind { Key, DeleteKey, Value, DeleteValue };
  Kind kind = Kind::Key;
  std::string keyPath;    // below HKEY_LOCAL_MACHINE
  std::string valueName;  // empty: the default value
  platform::RegType type = platform::RegType::None;
  Bytes data;
};

// Parses a whole file (UTF-8, optionally with a byte-order mark, or UTF-16LE
// with its mark), in time linear in its size. On failure returns false and a
// message that names the line; names beyond the registry's limits, or
// holding a NUL, fail here.
bool parseRegFile(std::string_view content, std::vector<RegFileEntry>* entries, std::string* error);

// `"name"=data` (or `@=data`) as a .reg line. The "string" form only for data
// that read back to the same bytes: one terminating NUL, none inside, no line
// breaks; anything else as hex(1): so import restores the exact bytes.
std::string formatRegValue(std::string_view name, platform::RegType type, const Bytes& data);

}  // namespace sn::tools
