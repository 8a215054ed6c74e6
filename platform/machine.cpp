#include "platform/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/input_files.h"

namespace sn::platform {
namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

MachineConfig parseMachineConfig(std::string_view text) {
  MachineConfig config;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim(std::string_view(line).substr(0, eq)));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    std::string lv = lower(value);
    if (key == "windows") {
      if (lv == "95") config.windows = WindowsRelease::Win95;
      else if (lv == "98") config.windows = WindowsRelease::Win98;
      else if (lv == "me") config.windows = WindowsRelease::WinME;
      else if (lv == "nt4") config.windows = WindowsRelease::NT4;
      else if (lv == "2000") config.windows = WindowsRelease::Win2000;
      else if (lv == "xp") config.windows = WindowsRelease::XP;
      else if (lv == "none") config.windows = WindowsRelease::None;
    } else if (key == "windows_dir" && !value.empty()) {
      config.windowsDir = value;
    } else if (key == "system_dir" && !value.empty()) {
      config.systemDir = value;
    } else if (key == "virtual_sensor" && !value.empty()) {
      config.virtualSensorStart = value;
    } else if (key == "administrator") {
      if (lv == "yes") config.administrator = AdministratorSetting::Yes;
      else if (lv == "no") config.administrator = AdministratorSetting::No;
      else if (lv == "auto") config.administrator = AdministratorSetting::Auto;
    }
  }
  while (config.windowsDir.size() > 3 && (config.windowsDir.back() == '\\' || config.windowsDir.back() == '/'))
    config.windowsDir.pop_back();
  if (config.systemDir.empty()) config.systemDir = config.windowsDir + "\\system32";
  return config;
}

// The last machine.conf parsed, known by its path and file status: every
// lookup of a setting costs an open and a status, not a parse.
struct ParsedConfig {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};
  MachineConfig config;
};

bool sameFile(const ParsedConfig& parsed, const std::string& path, const struct stat& info) {
  return parsed.path == path && parsed.device == info.st_dev && parsed.inode == info.st_ino &&
         parsed.size == info.st_size && parsed.modified.tv_sec == info.st_mtim.tv_sec &&
         parsed.modified.tv_nsec == info.st_mtim.tv_nsec && parsed.changed.tv_sec == info.st_ctim.tv_sec &&
         parsed.changed.tv_nsec == info.st_ctim.tv_nsec;
}

}  // namespace

std::string machineRoot() {
  std::string root;
  if (const char* env = std::getenv("SN_MACHINE"); env != nullptr && *env != '\0') {
    root = env;
  } else {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') {
      root = std::string(xdg) + "/snmachine";
    } else {
      const char* home = std::getenv("HOME");
      root = std::string(home != nullptr ? home : "") + "/.local/share/snmachine";
    }
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

MachineConfig machineConfig() {
  const std::string path = machineRoot() + "/machine.conf";
  struct stat info {};
  std::string error;
  // A missing file, or one that is no configuration (a FIFO, a device, a
  // directory, one larger than any configuration), gives the defaults; the
  // machine root's check reports the latter.
  const int fd = openInputFile(path, &info, &error);
  if (fd < 0) return MachineConfig{};
  // A static of the copy of the platform it belongs to: a driver library
  // that unloads takes its copy along, leaving nothing behind.
  static std::mutex lock;
  static ParsedConfig cached;
  std::lock_guard<std::mutex> guard(lock);
  if (!sameFile(cached, path, info)) {
    std::vector<std::uint8_t> bytes;
    const bool read = readOpenInputFile(fd, kMachineConfigLimit, &bytes, &error);
    cached = ParsedConfig{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim,
                          read ? parseMachineConfig(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                     bytes.size()))
                               : MachineConfig{}};
  }
  ::close(fd);
  return cached.config;
}

MachineRootState inspectMachineRoot() {
  MachineRootState state;
  state.root = machineRoot();
  struct stat st;
  state.exists = ::stat(state.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!state.exists) return state;
  const std::string conf = state.root + "/machine.conf";
  state.hasConfig = ::stat(conf.c_str(), &st) == 0;
  state.configReadable = state.hasConfig && ::access(conf.c_str(), R_OK) == 0;
  if (state.configReadable) {
    std::string error;
    const int fd = openInputFile(conf, &st, &error);
    if (fd >= 0) {
      if (st.st_size > static_cast<off_t>(kMachineConfigLimit)) error = "larger than " + describeSize(kMachineConfigLimit);
      ::close(fd);
    }
    state.configProblem = error;
  }
  const std::string dev = state.root + "/dev";
  state.hasDeviceFolder = ::stat(dev.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string store = state.root + "/registry.db";
  if (::stat(store.c_str(), &st) != 0) {
    state.store = StoreAccess::Missing;
  } else if (!S_ISREG(st.st_mode) || ::access(store.c_str(), R_OK) != 0) {
    state.store = StoreAccess::Unreadable;
  } else if ((st.st_mode & 0222) == 0 || ::access(store.c_str(), W_OK) != 0 ||
             ::access(state.root.c_str(), W_OK) != 0) {
    // The same rule the registry applies to all-access opens.
    state.store = StoreAccess::ReadOnly;
  } else {
    state.store = StoreAccess::Writable;
  }
  return state;
}

}  // namespace sn::platform
