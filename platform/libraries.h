// Run-time libraries: ELF shared objects loaded by name, exports looked up by
// their undecorated names. A library runs its unload code (a destructor
// function) when its last reference is released.
#pragma once

#include <string>
#include <string_view>

namespace sn::platform {

// An open library; nullptr is never a valid one.
using LibraryHandle = void*;

class Libraries {
 public:
  virtual ~Libraries() = default;
  // A bare name is searched along the safe order: program directory, system
  // directory, Windows directory, current directory, then PATH. A drive path
  // is loaded as it stands. nullptr when not found or not loadable.
  virtual LibraryHandle load(std::string_view name) = 0;
  // nullptr when the library has no such export.
  virtual void* findExport(LibraryHandle library, const char* name) = 0;
  virtual void release(LibraryHandle library) = 0;
  // Why the last load failed, for tests and debugging.
  virtual std::string lastError() = 0;
  // The host path of the file the loader actually mapped for `library`,
  // symbolic links resolved; empty when not known.
  virtual std::string loadedPath(LibraryHandle /*library*/) { return ""; }
};

Libraries& libraries();
void setLibraries(Libraries* replacement);

class LibrariesWrapper : public Libraries {
 public:
  explicit LibrariesWrapper(Libraries* target) : target_(target) {}
  LibraryHandle load(std::string_view n) override { return target_->load(n); }
  void* findExport(LibraryHandle l, const char* n) override { return target_->findExport(l, n); }
  void release(LibraryHandle l) override { target_->release(l); }
  std::string lastError() override { return target_->lastError(); }
  std::string loadedPath(LibraryHandle l) override { return target_->loadedPath(l); }

 private:
  Libraries* target_;
};

}  // namespace sn::platform
