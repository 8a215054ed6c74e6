// Linked into every test program: before anything else runs, the process
// gets a fresh, empty home of its own (HOME and the XDG folders below it) and
// no machine root from the caller's environment, so no test reads or writes
// the user's files (~/.config, ~/Finger.tif, ~/.local/share/snmachine) and
// the programs a test starts inherit the same. The home is removed when the
// test program ends normally; one killed leaves it in the temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

pid_t owner = 0;

std::string& testHome() {
  static std::string* home = new std::string;  // outlives every static destructor
  return *home;
}

void removeTestHome() {
  // A forked child that exits leaves the home to the test program.
  if (::getpid() != owner) return;
  std::error_code ec;
  if (!testHome().empty()) std::filesystem::remove_all(testHome(), ec);
}

__attribute__((constructor(101))) void makeTestHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sn-test-home.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("test home: mkdtemp");
    std::_Exit(1);
  }
  testHome() = pattern;
  owner = ::getpid();
  const std::string runtime = pattern + "/.runtime";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("HOME", pattern.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (pattern + "/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (pattern + "/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (pattern + "/.cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (pattern + "/.local/state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::unsetenv("SN_MACHINE");
  std::atexit(removeTestHome);
}

}  // namespace
