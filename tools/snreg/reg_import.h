// Applies a parsed registration file to the registry.
#pragma once

#include <vector>

#include "platform/registry.h"
#include "tools/snreg/reg_file.h"

namespace sn::tools {

// Applies the entries in file order as one transaction: Ok when every entry
// was applied; otherwise none was, and the status says why (Locked: another
// program held the store's write lock; AccessDenied: a read-only store).
// Deleting a key or value that does not exist is no failure.
platform::RegStatus importEntries(platform::Registry& reg, const std::vector<RegFileEntry>& entries);

}  // namespace sn::tools
