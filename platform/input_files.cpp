#include "platform/input_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sn::platform {
namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

std::string describeSize(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

int openInputFile(const std::string& path, struct stat* info, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open the file: ") + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, info) != 0) {
    *error = std::string("cannot read the file's status: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(info->st_mode)) {
    *error = std::string("not a regular file (") + kindOf(info->st_mode) + ")";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readOpenInputFile(int fd, std::size_t limit, std::vector<std::uint8_t>* bytes, std::string* error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    *error = std::string("cannot read the file's status: ") + std::strerror(errno);
    return false;
  }
  const auto tooLarge = [&] {
    *error = "larger than " + describeSize(limit);
    return false;
  };
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) return tooLarge();
  bytes->clear();
  bytes->reserve(static_cast<std::size_t>(info.st_size));
  // Up to one byte past the bound: a file that grew meanwhile is refused too.
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = std::string("cannot read the file: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    if (bytes->size() + static_cast<std::size_t>(got) > limit) return tooLarge();
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
}

InputFile readInputFile(const std::string& path, std::size_t limit) {
  InputFile file;
  struct stat info {};
  const int fd = openInputFile(path, &info, &file.error);
  if (fd < 0) return file;
  if (!readOpenInputFile(fd, limit, &file.bytes, &file.error)) file.bytes.clear();
  ::close(fd);
  return file;
}

}  // namespace sn::platform
