// Files and directories on drive paths.
//
// Drive C: is <machine root>/drive_c and drive Z: is the host's "/". Every
// path component is matched case-insensitively on the host, an exact match
// first; ".." never climbs above a drive's root. Both "\" and "/" separate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sn::platform {

class File {
 public:
  virtual ~File() = default;
  // Returns the number of bytes read (0 at the end), or -1 on failure.
  virtual std::int64_t read(void* buffer, std::size_t count) = 0;
  // Returns the number of bytes written, or -1 on failure.
  virtual std::int64_t write(const void* buffer, std::size_t count) = 0;
  // Moves to an absolute offset; false on failure.
  virtual bool seek(std::int64_t offset) = 0;
  // Flushes to stable storage; false on failure.
  virtual bool sync() = 0;
  // Closes; false when buffered data could not be written. Also done by the
  // destructor, ignoring the result.
  virtual bool close() = 0;
};

enum class FileMode {
  Read,        // existing file, read only
  ReadWrite,   // existing file
  CreateWrite, // create or truncate, write only
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The host path of a drive path (C:\..., Z:\...), its existing components
  // resolved case-insensitively; components that do not exist are kept as
  // written. nullopt for a path that is not a drive path.
  virtual std::optional<std::string> hostPath(std::string_view drivePath) = 0;
  // The drive path of a host path: on C: when it lies under drive_c, else Z:.
  virtual std::string drivePath(std::string_view hostPath) = 0;

  // The process's current directory as a drive path; false on failure.
  virtual bool currentDirectory(std::string* out) = 0;
  // From machine.conf, as drive paths without trailing backslash.
  virtual bool windowsDirectory(std::string* out) = 0;
  virtual bool systemDirectory(std::string* out) = 0;
  // The directory of the running program, as a drive path.
  virtual bool programDirectory(std::string* out) = 0;
  // The running program's own file, as a drive path.
  virtual bool programFile(std::string* out) = 0;

  // Existence test. A name with a directory (or a drive) is tested as it
  // stands; a bare name is resolved along the search path: program
  // directory, current directory, system directory, Windows directory, then
  // each directory of PATH.
  virtual bool exists(std::string_view name) = 0;
  // Like exists, but gives the host path of what was found.
  virtual std::optional<std::string> resolve(std::string_view name) = 0;

  // Creates one directory; false if it could not be created (also when it
  // exists already).
  virtual bool createDirectory(std::string_view path) = 0;
  virtual std::unique_ptr<File> openFile(std::string_view path, FileMode mode) = 0;
  // Replaces `to` by `from` in one step; the new name is on stable storage
  // when it returns true.
  virtual bool renameFile(std::string_view from, std::string_view to) = 0;
  virtual bool removeFile(std::string_view path) = 0;
  // Puts the entries of the folder that holds `path` on stable storage, so
  // that a file created or removed there survives a power cut; false on
  // failure.
  virtual bool syncFolderOf(std::string_view path) = 0;
};

FileSystem& fileSystem();
// Installs a replacement for the whole process (tests); nullptr restores the
// default. The caller keeps ownership.
void setFileSystem(FileSystem* replacement);

class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem* target) : target_(target) {}
  std::optional<std::string> hostPath(std::string_view p) override { return target_->hostPath(p); }
  std::string drivePath(std::string_view p) override { return target_->drivePath(p); }
  bool currentDirectory(std::string* o) override { return target_->currentDirectory(o); }
  bool windowsDirectory(std::string* o) override { return target_->windowsDirectory(o); }
  bool systemDirectory(std::string* o) override { return target_->systemDirectory(o); }
  bool programDirectory(std::string* o) override { return target_->programDirectory(o); }
  bool programFile(std::string* o) override { return target_->programFile(o); }
  bool exists(std::string_view n) override { return target_->exists(n); }
  std::optional<std::string> resolve(std::string_view n) override { return target_->resolve(n); }
  bool createDirectory(std::string_view p) override { return target_->createDirectory(p); }
  std::unique_ptr<File> openFile(std::string_view p, FileMode m) override { return target_->openFile(p, m); }
  bool renameFile(std::string_view f, std::string_view t) override { return target_->renameFile(f, t); }
  bool removeFile(std::string_view p) override { return target_->removeFile(p); }
  bool syncFolderOf(std::string_view p) override { return target_->syncFolderOf(p); }

 protected:
  FileSystem* target() const { return target_; }

 private:
  FileSystem* target_;
};

}  // namespace sn::platform
