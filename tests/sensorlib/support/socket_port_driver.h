// A port driver on a real device socket of the machine root, for tests of the
// built SNPORT.dll: the library carries its own copy of the platform, so an
// in-process double cannot reach it. Serves the virtual sensor on a thread,
// one connection at a time, in the wire format of the platform's devices.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sim/sensor/sensor_model.h"

namespace sn::snport::testing {

class SocketPortDriver {
 public:
  // Listens on `socketPath` (<machine root>/dev/NAME).
  SocketPortDriver(std::string socketPath, const sim::SensorConfig& config);
  ~SocketPortDriver();
  SocketPortDriver(const SocketPortDriver&) = delete;
  SocketPortDriver& operator=(const SocketPortDriver&) = delete;

  std::uint64_t requestCount();
  std::uint8_t registerValue(int index);
  int connectionsAccepted();
  // Waits until the client has closed every connection it opened; false if
  // that does not happen within a generous guard time.
  bool waitUntilDisconnected();

 private:
  void serve();
  bool serveConnection(int fd);

  std::string socketPath_;
  sim::SensorModel model_;
  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  int accepted_ = 0;
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace sn::snport::testing
