/* A client that loads a driver library, opens sensor 0 and ends without
 * closing it: the library's unload code must close the sensor down at the
 * process's end. Exit 0 when the open gave the expected handle. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef int32_t (*OpenSensorFn)(int32_t);

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY EXPECTED-HANDLE\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  OpenSensorFn open = (OpenSensorFn)dlsym(library, "openSensor");
  if (open == NULL) return 4;
  const int32_t handle = open(0);
  if (handle != (int32_t)strtol(argv[2], NULL, 0)) {
    fprintf(stderr, "openSensor(0) gave %d\n", (int)handle);
    return 5;
  }
  exit(0);
}
