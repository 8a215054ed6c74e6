// A throw-away machine root for tests: a fresh directory with machine.conf,
// drive_c and dev, made the process's machine root (SN_MACHINE) for the
// fixture's lifetime and removed afterwards.
#pragma once

#include <string>
#include <string_view>

namespace sn::testing {

class TempMachine {
 public:
  // `conf` is the text of machine.conf.
  explicit TempMachine(std::string_view conf = "windows = 2000\n");
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  const std::string& root() const { return root_; }
  // Host path of a path below the root ("drive_c/WINDOWS/system32").
  std::string path(std::string_view relative) const;
  // Writes a file below the root, creating its directories.
  void writeFile(std::string_view relative, std::string_view content) const;
  void writeConf(std::string_view conf) const;
  void makeDirs(std::string_view relative) const;

  // Directory of the build's programs and libraries (build/bin).
  static std::string binDir();

 private:
  std::string root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// The whole content of a file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace sn::testing
