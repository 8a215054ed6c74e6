// What stands behind a device name, as the diagnosis asks: the same lookup
// as an open (dev folder, case rules, refused names), told apart by what a
// connection attempt meets.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/devices.h"
#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

using testing::TempMachine;

// A SOCK_SEQPACKET socket bound at `path`; listening when asked, else closed
// at once so that only its file stays behind, as a killed port driver's does.
int bindSocket(const std::string& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

TEST(DeviceProbe, TellsServedFromMissingStaleAndOddEntries) {
  TempMachine machine;
  const int serving = bindSocket(machine.path("dev/SNPORT"), true);
  bindSocket(machine.path("dev/DEAD"), false);
  machine.writeFile("dev/PLAIN", "not a socket");

  const struct {
    const char* path;
    DeviceState state;
    const char* entry;  // the socket file found, empty when none
  } cases[] = {
      {"\\\\.\\SNPORT", DeviceState::Serving, "dev/SNPORT"},
      {"\\\\.\\snport", DeviceState::Serving, "dev/SNPORT"},
      {"\\\\.\\DEAD", DeviceState::Stale, "dev/DEAD"},
      {"\\\\.\\PLAIN", DeviceState::NotASocket, "dev/PLAIN"},
      {"\\\\.\\SNPORT.VXD", DeviceState::Missing, ""},
      {"\\\\.\\..", DeviceState::NameRefused, ""},
      {"\\\\.\\a/b", DeviceState::NameRefused, ""},
      {"SNPORT", DeviceState::NameRefused, ""},
  };
  for (const auto& c : cases) {
    const DeviceProbe probe = probeDevice(c.path);
    EXPECT_EQ(probe.state, c.state) << c.path;
    EXPECT_EQ(probe.hostPath, *c.entry ? machine.path(c.entry) : "") << c.path;
    if (c.state == DeviceState::Stale) {
      EXPECT_EQ(probe.errnum, ECONNREFUSED);
    }
  }
  ::close(serving);
}

TEST(DeviceProbe, NoDeviceFolderIsMissing) {
  TempMachine machine;
  ::rmdir(machine.path("dev").c_str());
  EXPECT_EQ(probeDevice("\\\\.\\SNPORT").state, DeviceState::Missing);
}

}  // namespace
}  // namespace sn::platform
