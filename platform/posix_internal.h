// Shared pieces of the POSIX implementations of the platform services: the
// record of the last OS failure, and the case-insensitive host lookups that
// the files, library and device services all use.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace sn::platform::internal {

// The cause of the calling thread's last failed platform operation: what was
// attempted, on what (cut to fit), and the errno (0 when the failure was not
// the OS's). Plain storage: the platform is linked into libraries that are
// unloaded, and a thread-local with a destructor would pin them in memory.
struct PosixError {
  const char* operation = "";
  char subject[256] = {};
  int errnum = 0;
};

// Records a failure once, where it happens; always returns false so a caller
// can `return recordError(...)`. REQUIRES: operation is a string literal.
bool recordError(const char* operation, std::string_view subject, int errnum);
const PosixError& lastError();
// "operation subject: strerror" for messages.
std::string describe(const PosixError& error);

// The process-wide default of a service: built on first use, never destroyed
// and never on the heap, so it stays usable while other statics are torn down
// and leaves nothing behind when a library holding it is unloaded.
// REQUIRES: T owns no heap memory.
template <typename T>
T& processInstance() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const instance = new (storage) T();
  return *instance;
}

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

// The absolute host path of the running program's file and of its
// directory; nullopt when /proc/self/exe cannot be read.
std::optional<std::string> programHostFile();
std::optional<std::string> programHostDirectory();
// The host current directory; nullopt on failure.
std::optional<std::string> currentHostDirectory();

}  // namespace sn::platform::internal
