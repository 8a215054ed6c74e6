#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/machine.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace internal {
namespace {

thread_local PosixError tLastError;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool recordError(const char* operation, std::string_view subject, int errnum) {
  tLastError.operation = operation;
  std::size_t length = std::min(subject.size(), sizeof(tLastError.subject) - 1);
  std::memcpy(tLastError.subject, subject.data(), length);
  tLastError.subject[length] = '\0';
  tLastError.errnum = errnum;
  return false;
}

const PosixError& lastError() { return tLastError; }

std::string describe(const PosixError& error) {
  std::string text = error.operation;
  if (error.subject[0] != '\0') text += std::string(" ") + error.subject;
  if (error.errnum != 0) text += std::string(": ") + std::strerror(error.errnum);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<std::string> findEntry(const std::string& dir, std::string_view name) {
  if (name.empty() || hasNul(name) || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string exact = dir == "/" ? "/" : dir + "/";
  exact.append(name);
  struct stat st;
  if (::lstat(exact.c_str(), &st) == 0) return std::string(name);

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    // Byte order makes the choice among several case variants repeatable.
    if (equalsIgnoringCase(entry, name) && (!best || entry < *best)) best = std::string(entry);
  }
  ::closedir(d);
  return best;
}

bool isRegularFile(const std::string& hostPath) {
  struct stat st;
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> programHostFile() {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    recordError("readlink", "/proc/self/exe", n < 0 ? errno : ENAMETOOLONG);
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> programHostDirectory() {
  const std::optional<std::string> program = programHostFile();
  if (!program) return std::nullopt;
  const std::string& exe = *program;
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::optional<std::string> currentHostDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      recordError("getcwd", "", errno);
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace internal

namespace {

using internal::recordError;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:..." or "z:...": the drive letter in upper case, else 0.
char driveLetter(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return 0;
  char c = path[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return (c >= 'A' && c <= 'Z') ? c : 0;
}

// Splits on both separators, dropping empty and "." components; ".." removes
// the previous component and never climbs above the start.
std::vector<std::string> normalisedComponents(std::string_view path, bool backslashSeparates) {
  std::vector<std::string> components;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !(path[j] == '/' || (backslashSeparates && path[j] == '\\'))) ++j;
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.emplace_back(part);
    }
    i = j + 1;
  }
  return components;
}

std::string absoluteHostPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  auto cwd = internal::currentHostDirectory();
  std::string base = cwd ? *cwd : std::string("/");
  return base == "/" ? "/" + path : base + "/" + path;
}

// The host directory that plays drive C:.
std::string driveCHostRoot() { return absoluteHostPath(machineRoot()) + "/drive_c"; }

std::string joinHost(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string path;
  for (const auto& c : components) path += "/" + c;
  return path;
}

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string hostPath) : fd_(fd), hostPath_(std::move(hostPath)) {}
  ~PosixFile() override { close(); }

  std::int64_t read(void* buffer, std::size_t count) override {
    if (fd_ < 0) return -1;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, count);
      if (n >= 0) return n;
      if (errno != EINTR) {
        recordError("read", hostPath_, errno);
        return -1;
      }
    }
  }

  // Writes everything or fails, as the system's callers expect of a write.
  std::int64_t write(const void* buffer, std::size_t count) override {
    if (fd_ < 0) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::write(fd_, bytes + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        recordError("write", hostPath_, errno);
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
  }

  bool seek(std::int64_t offset) override {
    if (fd_ < 0 || offset < 0) return false;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return recordError("lseek", hostPath_, errno);
    return true;
  }

  bool sync() override {
    if (fd_ < 0) return false;
    if (::fsync(fd_) != 0) return recordError("fsync", hostPath_, errno);
    return true;
  }

  bool close() override {
    if (fd_ < 0) return false;
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close(2) even when it reports EINTR.
    if (::close(fd) != 0) return recordError("close", hostPath_, errno);
    return true;
  }

 private:
  int fd_;
  std::string hostPath_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::optional<std::string> hostPath(std::string_view drivePath) override {
    char drive = driveLetter(drivePath);
    if ((drive != 'C' && drive != 'Z') || internal::hasNul(drivePath)) {
      recordError("map", drivePath, 0);
      return std::nullopt;
    }
    std::string path = drive == 'C' ? driveCHostRoot() : std::string();
    bool resolving = true;
    for (const auto& component : normalisedComponents(drivePath.substr(2), true)) {
      if (resolving) {
        if (auto entry = internal::findEntry(path.empty() ? "/" : path, component)) {
          path += "/" + *entry;
          continue;
        }
        // Below a missing component nothing can exist: keep the rest as written.
        resolving = false;
      }
      path += "/" + component;
    }
    return path.empty() ? "/" : path;
  }

  std::string drivePath(std::string_view hostPath) override {
    auto components = normalisedComponents(absoluteHostPath(std::string(hostPath)), false);
    auto rootLiteral = normalisedComponents(driveCHostRoot(), false);
    std::vector<std::vector<std::string>> roots{rootLiteral};
    // getcwd and /proc/self/exe give canonical paths; the root may be named
    // through a symbolic link.
    if (char* real = ::realpath(joinHost(rootLiteral).c_str(), nullptr)) {
      roots.push_back(normalisedComponents(real, false));
      std::free(real);
    }
    std::string path;
    std::size_t skip = 0;
    path = "Z:";
    for (const auto& root : roots) {
      if (startsWith(components, root)) {
        path = "C:";
        skip = root.size();
        break;
      }
    }
    if (skip == components.size()) return path + "\\";
    for (std::size_t i = skip; i < components.size(); ++i) path += "\\" + components[i];
    return path;
  }

  bool currentDirectory(std::string* out) override {
    auto cwd = internal::currentHostDirectory();
    if (!cwd) return false;
    *out = drivePath(*cwd);
    return true;
  }

  bool windowsDirectory(std::string* out) override {
    MachineConfig config = machineConfig();
    *out = withoutTrailingSeparator(config.windowsDir);
    return true;
  }

  bool systemDirectory(std::string* out) override {
    MachineConfig config = machineConfig();
    *out = withoutTrailingSeparator(config.systemDir);
    return true;
  }

  bool programDirectory(std::string* out) override {
    auto dir = internal::programHostDirectory();
    if (!dir) return false;
    *out = drivePath(*dir);
    return true;
  }

  bool programFile(std::string* out) override {
    auto file = internal::programHostFile();
    if (!file) return false;
    *out = drivePath(*file);
    return true;
  }

  bool exists(std::string_view name) override { return resolve(name).has_value(); }

  std::optional<std::string> resolve(std::string_view name) override {
    if (name.empty() || internal::hasNul(name)) return std::nullopt;
    if (driveLetter(name) != 0 || name.find_first_of("\\/") != std::string_view::npos) {
      auto host = toHost(name);
      if (host && internal::isRegularFile(*host)) return host;
      return std::nullopt;
    }
    for (const auto& dir : searchDirectories()) {
      if (auto entry = internal::findEntry(dir, name)) {
        std::string candidate = dir == "/" ? "/" + *entry : dir + "/" + *entry;
        if (internal::isRegularFile(candidate)) return candidate;
      }
    }
    return std::nullopt;
  }

  bool createDirectory(std::string_view path) override {
    auto host = toHost(path);
    if (!host) return false;
    if (::mkdir(host->c_str(), 0777) != 0) return recordError("mkdir", *host, errno);
    return true;
  }

  std::unique_ptr<File> openFile(std::string_view path, FileMode mode) override {
    auto host = toHost(path);
    if (!host) return nullptr;
    int flags = O_CLOEXEC;
    switch (mode) {
      case FileMode::Read: flags |= O_RDONLY; break;
      case FileMode::ReadWrite: flags |= O_RDWR; break;
      case FileMode::CreateWrite: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    }
    int fd;
    do {
      fd = ::open(host->c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      recordError("open", *host, errno);
      return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      recordError("open", *host, EISDIR);
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd, std::move(*host));
  }

  bool renameFile(std::string_view from, std::string_view to) override {
    auto hostFrom = toHost(from);
    auto hostTo = toHost(to);
    if (!hostFrom || !hostTo) return false;
    if (::rename(hostFrom->c_str(), hostTo->c_str()) != 0) return recordError("rename", *hostFrom, errno);
    // The new name survives a power cut only once its directory is on disk.
    return syncHostFolderOf(*hostTo);
  }

  bool syncFolderOf(std::string_view path) override {
    auto host = toHost(path);
    return host && syncHostFolderOf(*host);
  }

  bool removeFile(std::string_view path) override {
    auto host = toHost(path);
    if (!host) return false;
    if (::unlink(host->c_str()) != 0) return recordError("unlink", *host, errno);
    return true;
  }

 private:
  bool syncHostFolderOf(const std::string& hostFile) {
    const std::size_t slash = hostFile.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : hostFile.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return recordError("open", directory, errno);
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    ::close(fd);
    if (!synced) return recordError("fsync", directory, syncError);
    return true;
  }

  static std::string withoutTrailingSeparator(std::string_view path) {
    std::size_t keep = driveLetter(path) != 0 ? 3 : 1;
    while (path.size() > keep && isSeparator(path.back())) path.remove_suffix(1);
    return std::string(path);
  }

  // A drive path as it stands; a path without a drive is taken from the
  // current directory (from its drive's root when it starts with a separator).
  std::optional<std::string> toHost(std::string_view name) {
    if (name.empty() || internal::hasNul(name)) {
      recordError("map", name, 0);
      return std::nullopt;
    }
    if (driveLetter(name) != 0) return hostPath(name);
    std::string cwd;
    if (!currentDirectory(&cwd)) return std::nullopt;
    std::string full = isSeparator(name[0]) ? cwd.substr(0, 2) + std::string(name) : cwd + "\\" + std::string(name);
    return hostPath(full);
  }

  // Host directories along which a bare name is looked up.
  std::vector<std::string> searchDirectories() {
    std::vector<std::string> dirs;
    if (auto program = internal::programHostDirectory()) dirs.push_back(*program);
    if (auto cwd = internal::currentHostDirectory()) dirs.push_back(*cwd);
    std::string dir;
    if (systemDirectory(&dir)) {
      if (auto host = hostPath(dir)) dirs.push_back(*host);
    }
    if (windowsDirectory(&dir)) {
      if (auto host = hostPath(dir)) dirs.push_back(*host);
    }
    if (const char* path = std::getenv("PATH")) {
      std::string_view rest(path);
      while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) dirs.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    return dirs;
  }
};

std::atomic<FileSystem*> gFileSystem{nullptr};

}  // namespace

FileSystem& fileSystem() {
  FileSystem* replacement = gFileSystem.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<PosixFileSystem>();
}

void setFileSystem(FileSystem* replacement) { gFileSystem.store(replacement, std::memory_order_release); }

}  // namespace sn::platform
