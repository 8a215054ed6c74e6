// The whole registry store below a key as text that names every key, value,
// type and byte, so a test can tell "exactly as before" with one comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace sn::testing {

inline std::string dumpStore(platform::Registry& reg, const std::string& path = "") {
  platform::RegKey key = 0;
  if (reg.openKey(path, platform::RegAccess::Read, &key) != platform::RegStatus::Ok) {
    return "<cannot open " + path + ">";
  }
  std::string text = "[" + path + "]\n";
  std::string name;
  platform::RegType type{};
  std::vector<std::uint8_t> data;
  for (std::uint32_t i = 0; reg.enumValue(key, i, &name, &type, &data) == platform::RegStatus::Ok; ++i) {
    text += name + ":" + std::to_string(static_cast<int>(type)) + ":" + std::string(data.begin(), data.end()) + "\n";
  }
  std::vector<std::string> children;
  for (std::uint32_t i = 0; reg.enumSubKey(key, i, &name) == platform::RegStatus::Ok; ++i) children.push_back(name);
  reg.closeKey(key);
  for (const std::string& child : children) text += dumpStore(reg, path.empty() ? child : path + "\\" + child);
  return text;
}

}  // namespace sn::testing
