#include "platform/write_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sn::platform {

std::string writeTargetProblem(std::string_view hostPath) {
  const std::string path(hostPath);
  const auto problem = [](const std::string& subject, int errnum) { return subject + ": " + std::strerror(errnum); };
  if (path.empty()) return problem("(no file name)", ENOENT);
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return problem(path, EISDIR);
  if (path.back() == '/') return problem(path, EISDIR);

  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folderStat {};
  if (::stat(folder.c_str(), &folderStat) != 0) return problem(folder, errno);
  if (!S_ISDIR(folderStat.st_mode)) return problem(folder, ENOTDIR);

  // Permission bits do not tell (root, read-only mounts, access lists): a
  // file created and removed again does.
  std::string probe = folder + "/.sn-write-check-XXXXXX";
  std::vector<char> name(probe.begin(), probe.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return problem(folder, errno);
  ::close(fd);
  ::unlink(name.data());
  return "";
}

}  // namespace sn::platform
