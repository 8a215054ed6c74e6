// Shared pieces of the POSIX implementations of the platform services: the
// record of the last OS failure, and the case-insensitive host lookups that
// the files, library and device services all use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sn::platform::internal {

// The cause of the calling thread's last failed platform operation: what was
// attempted, on what, and the errno (0 when the failure was not the OS's).
struct PosixError {
  std::string operation;
  std::string subject;
  int errnum = 0;
};

// Records a failure once, where it happens; always returns false so a caller
// can `return recordError(...)`.
bool recordError(std::string_view operation, std::string_view subject, int errnum);
const PosixError& lastError();
// "operation subject: strerror" for messages.
std::string describe(const PosixError& error);

// ASCII case-insensitive equality, the way drive paths compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// True when the text contains a NUL, which no host path can carry.
inline bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The entry of host directory `dir` called `name`: the exact spelling when it
// exists, else the first (in byte order) whose name equals it ignoring case.
// nullopt when nothing matches or the directory cannot be read.
std::optional<std::string> findEntry(const std::string& dir, std::string_view name);

// Only regular files count as found: a directory or a device of the same
// name is not a file the system can use.
bool isRegularFile(const std::string& hostPath);

// The absolute host path of the running program's directory; nullopt when
// /proc/self/exe cannot be read.
std::optional<std::string> programHostDirectory();
// The host current directory; nullopt on failure.
std::optional<std::string> currentHostDirectory();

}  // namespace sn::platform::internal
