// Whether a file can be written at a host path, asked before the work that
// would produce it, and asked again to say why a write failed.
#pragma once

#include <string>
#include <string_view>

namespace sn::platform {

// Why a file could not be written at `hostPath` now: "<the path that stands
// in the way>: <the system's error text>", as "/no/such: No such file or
// directory", "/tmp/shots: Is a directory" or "/etc: Permission denied".
// Checked the way a save goes: the path is not a directory, and its folder
// exists and takes a new file (one is created there and removed again).
// Empty when nothing stands in the way.
std::string writeTargetProblem(std::string_view hostPath);

}  // namespace sn::platform
