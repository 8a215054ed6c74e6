// Registry and file primitives shared by SNDIAG and SNPORT.
#include <cstring>
#include <string>

#include "common/hwsetting.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace sn {

namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

// The query buffer of a string read; longer values do not fit and are refused.
constexpr std::uint32_t kStringQueryBytes = 256;

// Reads open with all access on purpose: a user who may not write the store
// gets the same answer as for a missing value.
bool openForAllAccess(const char* keyPath, RegKey* key) {
  return keyPath != nullptr &&
         platform::registry().openKey(keyPath, RegAccess::All, key) == RegStatus::Ok;
}

int writeValue(const char* keyPath, const char* valueName, RegType type,
               const std::uint8_t* data, std::uint32_t size) {
  if (keyPath == nullptr || valueName == nullptr) return 0;
  platform::Registry& reg = platform::registry();
  RegKey key = 0;
  if (reg.createKey(keyPath, &key) != RegStatus::Ok) return 0;
  const RegStatus status = reg.setValue(key, valueName, type, data, size);
  reg.closeKey(key);
  return status == RegStatus::Ok ? 1 : 0;
}

}  // namespace

int readRegistryString(RegistryRoot, const char* subKey, const char* valueName, char* dest,
                       int limit) {
  if (valueName == nullptr || dest == nullptr || limit <= 0) return 0;
  platform::Registry& reg = platform::registry();
  RegKey key = 0;
  if (!openForAllAccess(subKey, &key)) return 0;
  std::uint8_t data[kStringQueryBytes] = {};
  std::uint32_t size = sizeof data;
  RegType type = RegType::None;
  const RegStatus status = reg.queryValue(key, valueName, &type, data, &size);
  reg.closeKey(key);
  if (status != RegStatus::Ok) return 0;

  // The text ends after the returned data or at an earlier zero byte; values
  // such as BackgroundImage are stored without a terminator.
  std::size_t length = 0;
  while (length < size && data[length] != 0) ++length;
  if (length >= static_cast<std::size_t>(limit)) return 0;
  std::memcpy(dest, data, length);
  dest[length] = '\0';
  return 1;
}

int fileExists(const char* name) {
  if (name == nullptr) return 0;
  return platform::fileSystem().exists(name) ? 1 : 0;
}

int readRegistryDword(RegistryRoot, const char* keyPath, const char* valueName,
                      std::uint32_t* out) {
  if (out == nullptr || valueName == nullptr) return 0;
  platform::Registry& reg = platform::registry();
  RegKey key = 0;
  if (!openForAllAccess(keyPath, &key)) return 0;
  // A value shorter than 4 bytes reads as its bytes with the missing high
  // bytes zero; a longer one does not fit and is refused.
  std::uint8_t data[4] = {};
  std::uint32_t size = sizeof data;
  RegType type = RegType::None;
  const RegStatus status = reg.queryValue(key, valueName, &type, data, &size);
  reg.closeKey(key);
  if (status != RegStatus::Ok) return 0;
  *out = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  return 1;
}

int writeRegistryDword(RegistryRoot, const char* keyPath, const char* valueName,
                       std::uint32_t value) {
  const std::uint8_t data[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return writeValue(keyPath, valueName, RegType::Dword, data, sizeof data);
}

int deleteRegistryValue(RegistryRoot, const char* keyPath, const char* valueName) {
  if (valueName == nullptr) return 0;
  platform::Registry& reg = platform::registry();
  RegKey key = 0;
  if (!openForAllAccess(keyPath, &key)) return 0;
  const RegStatus status = reg.deleteValue(key, valueName);
  reg.closeKey(key);
  return status == RegStatus::Ok || status == RegStatus::NotFound ? 1 : 0;
}

int writeRegistryString(RegistryRoot, const char* keyPath, const char* valueName,
                        const char* text) {
  if (text == nullptr) return 0;
  return writeValue(keyPath, valueName, RegType::Sz, reinterpret_cast<const std::uint8_t*>(text),
                    static_cast<std::uint32_t>(std::strlen(text)));
}

}  // namespace sn
