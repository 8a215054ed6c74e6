#include "platform/libraries.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

class PosixLibraries final : public Libraries {
 public:
  LibraryHandle load(std::string_view name) override {
    if (name.empty() || internal::hasNul(name)) return fail("refused library name \"" + printable(name) + "\"");
    bool bare = name.find_first_of("\\/") == std::string_view::npos && !(name.size() >= 2 && name[1] == ':');
    std::optional<std::string> host = bare ? searchBareName(name) : locate(name);
    if (!host) return fail("library " + std::string(name) + " not found");
    // A path without a slash would make dlopen search on its own.
    if (host->find('/') == std::string::npos) host = "./" + *host;
    void* handle = ::dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fail(why != nullptr ? why : "dlopen " + *host + " failed");
    }
    std::lock_guard lock(mutex_);
    Reference* slot = find(handle);
    if (slot == nullptr) slot = find(nullptr);
    if (slot == nullptr) {
      ::dlclose(handle);
      return failLocked("too many libraries loaded");
    }
    slot->handle = handle;
    ++slot->count;
    return handle;
  }

  void* findExport(LibraryHandle library, const char* name) override {
    // dlsym with a null handle would search the whole process, and one with
    // a stale handle could crash.
    if (name == nullptr || !isLoaded(library)) return nullptr;
    return ::dlsym(library, name);
  }

  // Each load is one reference. Only handles with a load outstanding reach
  // dlclose: a stale or made-up handle there is undefined behaviour.
  void release(LibraryHandle library) override {
    if (library == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      Reference* slot = find(library);
      if (slot == nullptr) return;
      if (--slot->count == 0) slot->handle = nullptr;
    }
    ::dlclose(library);
  }

  std::string lastError() override {
    std::lock_guard lock(mutex_);
    return std::string(lastError_);
  }

  std::string loadedPath(LibraryHandle library) override {
    if (!isLoaded(library)) return "";
    // The loader's own record of the mapped file, not the name asked for.
    struct link_map* map = nullptr;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return "";
    char resolved[PATH_MAX];
    if (::realpath(map->l_name, resolved) == nullptr) return map->l_name;
    return resolved;
  }

 private:
  struct Reference {
    LibraryHandle handle = nullptr;
    int count = 0;
  };
  static constexpr std::size_t kMaxLibraries = 64;

  // REQUIRES: mutex_ held.
  Reference* find(LibraryHandle handle) {
    for (auto& r : references_) {
      if (r.handle == handle) return &r;
    }
    return nullptr;
  }

  bool isLoaded(LibraryHandle library) {
    if (library == nullptr) return false;
    std::lock_guard lock(mutex_);
    return find(library) != nullptr;
  }

  static std::string printable(std::string_view name) {
    std::string text;
    for (char c : name) text += c == '\0' ? std::string("\\0") : std::string(1, c);
    return text;
  }

  LibraryHandle fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    return failLocked(why);
  }

  // REQUIRES: mutex_ held.
  LibraryHandle failLocked(std::string_view why) {
    std::size_t length = std::min(why.size(), sizeof(lastError_) - 1);
    std::memcpy(lastError_, why.data(), length);
    lastError_[length] = '\0';
    return nullptr;
  }

  // A path with a directory: a drive path, or one relative to the current
  // directory.
  static std::optional<std::string> locate(std::string_view name) {
    FileSystem& files = fileSystem();
    if (name.size() >= 2 && name[1] == ':') return files.hostPath(name);
    std::string cwd;
    if (!files.currentDirectory(&cwd)) return std::nullopt;
    bool rooted = name[0] == '\\' || name[0] == '/';
    return files.hostPath(rooted ? cwd.substr(0, 2) + std::string(name) : cwd + "\\" + std::string(name));
  }

  // The safe order: the program's own directory and the system's before the
  // current directory, so a file dropped in the working folder cannot stand
  // in for a system library.
  static std::optional<std::string> searchBareName(std::string_view name) {
    FileSystem& files = fileSystem();
    std::vector<std::string> dirs;
    std::string dir;
    auto addDrivePath = [&](bool ok) {
      if (!ok) return;
      if (auto host = files.hostPath(dir)) dirs.push_back(*host);
    };
    addDrivePath(files.programDirectory(&dir));
    addDrivePath(files.systemDirectory(&dir));
    addDrivePath(files.windowsDirectory(&dir));
    addDrivePath(files.currentDirectory(&dir));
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
    for (const auto& d : dirs) {
      if (auto entry = internal::findEntry(d, name)) {
        std::string candidate = d == "/" ? "/" + *entry : d + "/" + *entry;
        if (internal::isRegularFile(candidate)) return candidate;
      }
    }
    return std::nullopt;
  }

  // Fixed storage: this object outlives, unheaped, any library it is linked into.
  std::mutex mutex_;
  char lastError_[512] = {};                 // guarded by mutex_
  Reference references_[kMaxLibraries] = {};  // guarded by mutex_
};

std::atomic<Libraries*> gLibraries{nullptr};

}  // namespace

Libraries& libraries() {
  Libraries* replacement = gLibraries.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<PosixLibraries>();
}

void setLibraries(Libraries* replacement) { gLibraries.store(replacement, std::memory_order_release); }

}  // namespace sn::platform
