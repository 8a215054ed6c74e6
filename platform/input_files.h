// Files the programs take as input (machine.conf, an image to analyse): a
// regular file only, opened without blocking (a FIFO or a device cannot hold
// the program up) and read up to a bound that fits what the file can be, so
// that no such file costs unbounded memory or time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sn::platform {

// Opens `path` read-only, without blocking and without following a
// terminal; -1 with `error` set when it cannot be opened or is not a regular
// file ("not a regular file (a FIFO)"). `info` receives its status.
int openInputFile(const std::string& path, struct stat* info, std::string* error);

// Reads the whole of an open input file if it holds at most `limit` bytes;
// false with `error` set otherwise ("larger than 64 KiB").
bool readOpenInputFile(int fd, std::size_t limit, std::vector<std::uint8_t>* bytes, std::string* error);

struct InputFile {
  std::vector<std::uint8_t> bytes;
  std::string error;  // why it could not be read; empty on success
};
// Both steps: the file's bytes, or why not.
InputFile readInputFile(const std::string& path, std::size_t limit);

// "64 KiB", "8 MiB", "512 bytes": a bound as messages state it.
std::string describeSize(std::size_t bytes);

}  // namespace sn::platform
