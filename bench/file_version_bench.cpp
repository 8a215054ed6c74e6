// Time to read a file's version record: a real stamped library, and a sparse
// 256 MiB file (a few blocks on disk) whose section 0 claims every section
// header the file could hold. Both answer in well under a millisecond.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_version.h"
#include "tests/support/temp_machine.h"

namespace {

void put(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// An ELF64 header and one section header at offset 64 that says "count in
// section 0", with the count as large as a 256 MiB file allows.
std::string writeHostileFile(const sn::testing::TempMachine& machine) {
  constexpr std::uint64_t kFileBytes = 256u << 20;
  constexpr std::uint64_t kTableOffset = 64;
  std::vector<std::uint8_t> bytes(128, 0);
  bytes[0] = 0x7F, bytes[1] = 'E', bytes[2] = 'L', bytes[3] = 'F', bytes[4] = 2, bytes[5] = 1, bytes[6] = 1;
  put(bytes, 40, kTableOffset, 8);  // e_shoff
  put(bytes, 58, 64, 2);            // e_shentsize
  put(bytes, 60, 0, 2);             // e_shnum: see section 0
  put(bytes, 62, 0, 2);             // e_shstrndx
  put(bytes, kTableOffset + 32, (kFileBytes - kTableOffset) / 64, 8);
  const std::string path = machine.path("hostile.so");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0) {
    return {};
  }
  ::close(fd);
  return path;
}

void BM_HostileSparseFile(benchmark::State& state) {
  sn::testing::TempMachine machine;
  const std::string path = writeHostileFile(machine);
  if (path.empty()) {
    state.SkipWithError("cannot write the sparse file");
    return;
  }
  for (auto _ : state) {
    sn::platform::FixedFileInfo info;
    benchmark::DoNotOptimize(sn::platform::readFixedFileInfoFromHostPath(path.c_str(), &info));
  }
}
BENCHMARK(BM_HostileSparseFile)->Unit(benchmark::kMicrosecond);

void BM_StampedLibrary(benchmark::State& state) {
  const std::string path = sn::testing::TempMachine::binDir() + "/libsn_fixture_library_1.so";
  for (auto _ : state) {
    sn::platform::FixedFileInfo info;
    benchmark::DoNotOptimize(sn::platform::readFixedFileInfoFromHostPath(path.c_str(), &info));
  }
}
BENCHMARK(BM_StampedLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
