// Waiting for what another process writes: `ready` is looked at again each
// time a file of a folder is written, made or renamed into place, never on a
// timer. The guard only ends a wait on a process that hangs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace sn::testing {

// True once `ready` holds; false when the guard ran out first (or the folder
// cannot be watched and `ready` does not hold at once).
bool waitForFolderChange(const std::string& folder, const std::function<bool()>& ready,
                         std::chrono::milliseconds guard = std::chrono::seconds(60));

}  // namespace sn::testing
