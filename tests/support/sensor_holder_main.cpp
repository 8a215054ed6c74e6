// sn-sensor-holder LIBRARY DEVICE: another program on the machine that holds
// a sensor. Loads the driver library at the host path LIBRARY, opens DEVICE
// with it, prints "opened R" (R the result of openSensor), and keeps the
// sensor until its standard input ends; then closes it and prints "closed".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sn-sensor-holder LIBRARY DEVICE\n");
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "sn-sensor-holder: %s\n", ::dlerror());
    return 1;
  }
  using OpenFn = std::int32_t(std::int32_t);
  using CloseFn = std::int32_t(std::int32_t);
  auto* openSensor = reinterpret_cast<OpenFn*>(::dlsym(library, "openSensor"));
  auto* closeSensor = reinterpret_cast<CloseFn*>(::dlsym(library, "closeSensor"));
  if (openSensor == nullptr) return 1;
  const std::int32_t handle = openSensor(static_cast<std::int32_t>(std::atoi(argv[2])));
  std::printf("opened %d\n", handle);
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  if (handle >= 0 && closeSensor != nullptr) closeSensor(handle);
  std::printf("closed\n");
  std::fflush(stdout);
  ::dlclose(library);
  return 0;
}
