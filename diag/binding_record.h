// What driver-file discovery and the driver binding looked for and found,
// kept beside the records the dialog uses so that a diagnosis reports the
// very searches, load and count that built the sensor table instead of
// guessing again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sn {

// One place a search tried: a path made of a directory and the name, or a
// bare name that the platform's search path resolved (or did not).
struct SearchTry {
  std::string tested;     // exactly what the existence test was given
  bool bareName = false;  // resolved along the platform's search path
  bool found = false;
};

// The trail of one driver-file search.
struct DriverFileSearch {
  bool searched = false;        // false: no search for this kind on this family
  std::string valueName;        // the Drivers-key value that names the file
  std::string configuredName;   // its text when it was read, else empty
  std::string defaultName;      // the name used when the value gives none
  std::vector<SearchTry> tries;
  // A directory query that failed and ended the search ("Windows
  // directory", "current directory", "system directory"); empty otherwise.
  std::string failedQuery;
};

// How the DMA probe of the parallel kind ended.
enum class DmaProbeOutcome {
  NotRun,      // not the parallel kind, not the NT family, or no library
  Detected,    // mode 3 on `channel`; the channel is kept
  NotFound,    // no channel gave mode 3; DMA_Usage is now 10
  OpenFailed,  // the sensor did not open on `channel`; both values restored
};

struct DmaProbeRecord {
  DmaProbeOutcome outcome = DmaProbeOutcome::NotRun;
  std::uint32_t channel = 0;
};

// One open tried while the devices were counted.
struct CountedOpen {
  std::int32_t device = 0;  // device index, or the port index of the parallel kind
  std::int32_t result = 0;  // the open's result code
  bool inUse = false;       // it failed because another program holds the device
  std::int64_t holderPid = 0;  // that program, 0 when not known
  bool lockUnusable = false;   // it failed because the device's lock could not be taken
  // This program holds the device already (the dialog has it open): it
  // counts without an open, which would take it from its holder here.
  bool heldHere = false;
};

struct BindingRecord {
  DriverFileSearch kernelDriverSearch;
  DriverFileSearch librarySearch;
  bool libraryLoadTried = false;
  std::string loadError;  // the loader's own words when the load failed
  std::string loadedPath;  // host path of the file the loader mapped, when loaded
  DmaProbeRecord dmaProbe;
  std::vector<CountedOpen> countedOpens;
};

}  // namespace sn
