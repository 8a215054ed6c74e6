#include "tests/support/temp_machine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sn::testing {

TempMachine::TempMachine(std::string_view conf) {
  std::string tmpl = (fs::temp_directory_path() / "snmachine-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ + "/drive_c/WINDOWS/system32/drivers");
  fs::create_directories(root_ + "/dev");
  writeConf(conf);
  if (const char* old = std::getenv("SN_MACHINE")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("SN_MACHINE", root_.c_str(), 1);
}

TempMachine::~TempMachine() {
  if (hadPrevious_) setenv("SN_MACHINE", previous_.c_str(), 1);
  else unsetenv("SN_MACHINE");
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::string TempMachine::path(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

void TempMachine::makeDirs(std::string_view relative) const {
  fs::create_directories(path(relative));
}

void TempMachine::writeFile(std::string_view relative, std::string_view content) const {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempMachine::writeConf(std::string_view conf) const { writeFile("machine.conf", conf); }

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempMachine::binDir() {
  const char* dir = std::getenv("SN_BIN_DIR");
  return dir != nullptr ? dir : "build/bin";
}

}  // namespace sn::testing
