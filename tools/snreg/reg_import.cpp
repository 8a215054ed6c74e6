#include "tools/snreg/reg_import.h"

namespace sn::tools {
namespace {

using platform::RegKey;
using platform::RegStatus;

RegStatus applyAll(platform::Registry& reg, const std::vector<RegFileEntry>& entries) {
  using Kind = RegFileEntry::Kind;
  RegKey key = 0;
  auto closeKey = [&] {
    if (key != 0) reg.closeKey(key);
    key = 0;
  };
  RegStatus status = RegStatus::Ok;
  for (const RegFileEntry& entry : entries) {
    switch (entry.kind) {
      case Kind::Key:
        closeKey();
        status = reg.createKey(entry.keyPath, &key);
        if (status != RegStatus::Ok) key = 0;
        break;
      case Kind::DeleteKey:
        closeKey();
        status = reg.deleteKey(entry.keyPath);
        if (status == RegStatus::NotFound) status = RegStatus::Ok;
        break;
      case Kind::Value:
        status = reg.setValue(key, entry.valueName, entry.type, entry.data.data(),
                              static_cast<std::uint32_t>(entry.data.size()));
        break;
      case Kind::DeleteValue:
        status = reg.deleteValue(key, entry.valueName);
        if (status == RegStatus::NotFound) status = RegStatus::Ok;
        break;
    }
    if (status != RegStatus::Ok) break;
  }
  closeKey();
  return status;
}

}  // namespace

RegStatus importEntries(platform::Registry& reg, const std::vector<RegFileEntry>& entries) {
  return reg.transact([&] { return applyAll(reg, entries); });
}

}  // namespace sn::tools
