// The run-time binding to one sensor kind's driver library.
//
// SNDIAG never links against a driver library. A SensorDriver finds its
// kind's two driver files, loads the library by its bare file name, and looks
// every entry point up by its exported name at the moment of each call, so a
// library that lacks one entry point fails only the operations that need it.
//
// Result codes of every sensor operation (a signed 32-bit integer):
//   0         success;
//   positive  an AppError of this program (below);
//   negative  a status of the driver library, passed through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diag/binding_record.h"
#include "diag/discovery.h"
#include "platform/device_locks.h"
#include "platform/libraries.h"

namespace sn {

// Failures of this program, as opposed to the library's negative statuses.
enum AppError : std::int32_t {
  kAppErrorNone = 0,
  kAppErrorNotInitialised = 1,    // initialise has not run yet
  kAppErrorDriverFileMissing = 2, // kernel driver or driver library not found
  kAppErrorLoadFailed = 3,        // the driver library did not load
  kAppErrorEntryPointMissing = 4, // the library lacks an entry point the operation needs
  kAppErrorNotOpen = 5,           // no sensor open and no failed open to report
  kAppErrorInvalidParameters = 6, // a caller's buffer is missing or too small
  // The program was ended by a signal: no more requests go to the sensor
  // except its close-down. Its text is the unknown one; the dialog shows no
  // box while it ends.
  kAppErrorCancelled = 100,
};

// Geometry of every sensor kind's image as the interface delivers it.
constexpr std::int32_t kImageWidth = 300;
constexpr std::int32_t kImageHeight = 300;
constexpr std::uint32_t kImageBytes = 90000;
// Working and composed text buffers, in characters including the terminator.
constexpr std::uint32_t kTextBufferSize = 256;
// Parallel ports tried by the device count (indexes 0 to 3).
constexpr std::uint32_t kParallelPortCount = 4;
// The operating mode shown as "(ECP with DMA)", which the DMA probe looks for.
constexpr std::int32_t kOperatingModeEcpDma = 3;

// What the last open of a device found, as the binding tells it. A sensor
// belongs to one program at a time: its driver (the Super I/O sensor's port
// driver, or the driver library) refuses it to every other program while one
// has it open. The library tells a refusal, and the holder its driver named,
// through its extra export getOpenRefusal (common/open_refusal.h), right
// after the failed open. For a library without that export the binding asks
// the platform's device locks who holds the device (see
// SensorDriver::deviceLockNames).
enum class SensorAvailability : std::int32_t {
  kNotTried = 0,      // no open reached the library yet, or the driver is unusable
  kOpened = 1,        // the library opened the device (it may be closed again since)
  kInUse = 2,         // the open was refused: another program holds the device
  kAbsent = 3,        // the open failed and was not refused
  kLockUnusable = 4,  // the open was refused: the device's lock could not be taken
                      // (the machine root's locks folder or lock file is unusable)
};

struct SensorAccess {
  SensorAvailability availability = SensorAvailability::kNotTried;
  std::int64_t holderPid = 0;  // kInUse: the holding process; 0 when not known
};

// The text of an availability for reports: "not tried", "opened", "in use",
// "absent", "lock unusable".
const char* availabilityName(SensorAvailability availability);

class SensorDriver {
 public:
  // Sets every field to its initial value (initError 1) and runs initialise.
  explicit SensorDriver(SensorKind kind);
  // Releases whatever the owner left: closes an open sensor, releases the
  // library. The owner is expected to have called shutdown already.
  ~SensorDriver();
  SensorDriver(const SensorDriver&) = delete;
  SensorDriver& operator=(const SensorDriver&) = delete;

  // Discovery of both driver files, library load, DMA probe (parallel kind
  // on the NT family only) and device count. Returns initError: 0, 2 or 3.
  std::int32_t initialise();
  // Loads the library by libraryFile's bare fileName along the platform's
  // library search. 0 when loaded (or already loaded), else 3.
  std::int32_t loadLibrary();
  // Closes an open sensor, releases the library.
  void unloadLibrary();
  // closeSensor, then unloadLibrary.
  void shutdown();

  SensorKind kind() const { return kind_; }
  std::uint32_t deviceCount() const { return deviceCount_; }
  std::uint32_t portIndex() const { return portIndex_; }
  std::int32_t initError() const { return initError_; }
  std::int32_t sensorHandle() const { return sensorHandle_; }
  std::int32_t lastOpenError() const { return lastOpenError_; }
  const DriverFileInfo& kernelDriverFile() const { return kernelDriverFile_; }
  const DriverFileInfo& libraryFile() const { return libraryFile_; }
  // What discovery, the load, the DMA probe and the count looked for and
  // found during initialise.
  const BindingRecord& record() const { return record_; }
  // Entry points of the interface table that the loaded library does not
  // export: those some operation cannot do without (each such operation
  // fails with 4), or those it has a fallback for. Empty with no library.
  std::vector<const char*> missingEntryPoints(bool required) const;

  // 0 if a sensor is open, else lastOpenError if non-zero, else 5.
  std::int32_t checkOpen() const;

  // What the last open attempt that reached the library found (openSensor,
  // and the opens inside countDevices and probeDma). A failed open whose
  // device another program holds is kInUse with that program's process id.
  SensorAccess lastOpenAccess() const { return lastOpenAccess_; }
  // What the device count found for the device that openSensor(deviceIndex)
  // opens (the parallel kind: the one at portIndex): kInUse or kLockUnusable
  // when its open was refused, kOpened or kAbsent otherwise, kNotTried when
  // the count did not reach it.
  SensorAccess countedAccess(std::int32_t deviceIndex) const;
  // The device locks that tell who holds the device that
  // openSensor(deviceIndex) opens (the parallel kind: the one at portIndex):
  // the driver library's file name, "#" and the index given to the library
  // ("SNUSB.dll#1"), which a driver library takes; for the Super I/O kind
  // first its port driver's device name ("SNPORT"), which the port driver
  // takes for the program it serves. Empty while the driver is unusable.
  std::vector<std::string> deviceLockNames(std::int32_t deviceIndex) const;
  // Who holds that device now (the first of its locks that is held), asked
  // of the platform's device locks. This program's own open sensor shows as
  // held with thisProcess set.
  platform::LockHolder deviceHolder(std::int32_t deviceIndex) const;

  // Every operation but closeSensor fails with kAppErrorCancelled, without a
  // library call, once the program was ended by a signal.
  //
  // Opens (parallel kind: at portIndex, with the timeout pair around the
  // open) and resets the sensor. 0 without a library call when one is open
  // already. A failed reset leaves the sensor open and is the result.
  std::int32_t openSensor(std::int32_t deviceIndex);
  // After the library call, whatever it returned, no sensor is open.
  std::int32_t closeSensor();
  std::int32_t resetDevice();
  std::int32_t setDischargeTime(std::int32_t value);
  std::int32_t setDischargeCurrent(std::int32_t value);
  // The value is written to `out` only when the result is 0.
  std::int32_t getDischargeTime(std::int32_t& out);
  std::int32_t getDischargeCurrent(std::int32_t& out);
  // Without the entry point: 20 for the parallel and Super I/O kinds, 12
  // for the others, result 0.
  std::int32_t getClockRate(std::int32_t& out);
  // Writes the library's mode code, or -1 without the entry point; result 0
  // once the checks passed.
  std::int32_t getOperatingMode(std::int32_t& out);
  // REQUIRES: buffer holds `size` bytes. A null buffer or a size below 90000
  // gives 6 without a library call; otherwise the whole 300 x 300 image is read.
  std::int32_t getWholeImage(std::uint8_t* buffer, std::uint32_t size);
  std::int32_t getRow(std::int32_t row, std::int32_t length, std::uint8_t* buffer);
  // The library's product identification text (getVersionID).
  std::int32_t productId(char* buffer, std::int32_t size);

  // Code 0 or below: null. 1, 3 to 6: fixed texts; 7 and above "Unknown
  // Error Type."; 2: the missing files' lines composed into textBuffer.
  const char* appErrorText(std::int32_t code);
  // Positive codes as appErrorText; otherwise the library's own text, or
  // without getStatusCodeText the USB kind's fixed text and null for others.
  // The returned text belongs to this object or to the library.
  const char* errorText(std::int32_t code);
  // The five-line report of both driver files with their versions.
  // initError when not 0 (dest untouched); 6 when dest is null or a block
  // does not fit (dest untouched, or holding the first block alone).
  std::int32_t driverFilesText(char* dest, std::uint32_t destSize);

  // Looks for the LPT1 DMA channel at which the parallel sensor reports
  // mode 3; acts only for the parallel kind on the NT family.
  void probeDma();
  // Opens and closes devices to count them; parallel kind: leaves portIndex
  // at the port that answered. A device whose open was refused (another
  // program holds it, or its lock cannot be taken) counts as one that
  // answered, so the count and the default row do not depend on who else
  // runs; one that this program holds (its device lock names this process)
  // counts without an open. When the library cannot close a device (no
  // closeSensor), the count stops at the devices really opened and the
  // handle is dropped, so nothing stays bound to it.
  std::uint32_t countDevices();

  // Reads the clock rate and runs findOptimalDischarge. 0, or a code of the
  // code space above (-1 when the search failed).
  std::int32_t autoCalibrate(std::int32_t& dischargeTime, std::int32_t& dischargeCurrent);

 private:
  // Each Entry is a row of the entry-point table in sensor_driver.cpp: its
  // exported name and function type.
  // The typed lookup by name; null when no library is loaded or it lacks
  // the export.
  template <class Entry>
  typename Entry::Fn* lookup() const;
  // Lookup and call in one: an empty optional when the entry point is missing.
  template <class Entry, class... Args>
  auto callEntry(Args... args) const;
  // The checks every sensor operation makes first: initError, then
  // checkOpen; 0 when both pass.
  std::int32_t uniformChecks() const;
  // The uniform checks, then kAppErrorCancelled once a signal ended the
  // program: every entry call but the close-down makes them, once.
  std::int32_t cancellableChecks() const;
  // The uniform checks, then callEntry with sensorHandle first; 4 when the
  // entry point is missing, else the entry point's result.
  template <class Entry, class... Args>
  std::int32_t callOnSensor(Args... args);
  // Closes a sensor that an open left behind when its reset failed.
  void closeIfLeftOpen();
  // Keeps an open the count made, and whether another program held the
  // device, in the record the diagnosis reports.
  void noteCountedOpen(std::int32_t device, std::int32_t result);
  // Closes a device opened to probe or count it. False when the library
  // could not close it (it lacks closeSensor): its handle is dropped then, so
  // no later open is answered with it.
  bool closeProbedSensor();
  // Records in lastOpenAccess what an open of the device found: r is the
  // library's openSensor result.
  void noteOpenOutcome(std::int32_t deviceIndex, std::int32_t r);

  DriverFileInfo kernelDriverFile_;
  DriverFileInfo libraryFile_;
  platform::LibraryHandle library_ = nullptr;
  SensorKind kind_;
  std::uint32_t deviceCount_ = 0;
  std::uint32_t portIndex_ = 0;
  std::int32_t sensorHandle_ = -1;
  std::int32_t lastOpenError_ = 0;
  std::int32_t initError_ = kAppErrorNotInitialised;
  SensorAccess lastOpenAccess_;
  char textBuffer_[kTextBufferSize] = {};
  BindingRecord record_;
};

// The calibration search: walks the clock-normalised discharge time down
// from its start until the empty sensor's background is no longer near white
// and accepts it if it is not too dark. REQUIRES: the driver's sensor is
// open. Returns 0 with the normalised time and current 1, or -1: the final
// test failed or the clock rate lies outside 4 to 28, which sets nothing
// (time 100 x clockRate / 20, held to 32 bits, current 1), or setting a
// discharge time failed twice (out-parameters untouched). The jump of a slow
// clock happens at most once, so every search ends.
std::int32_t findOptimalDischarge(SensorDriver& driver, std::int32_t clockRate,
                                  std::int32_t& dischargeTime, std::int32_t& dischargeCurrent);

// Integer mean (0 to 255) of one sensor row of `length` pixels read through
// SensorDriver::getRow, or -1 when the read failed. REQUIRES: length 1..400.
std::int32_t averageRow(SensorDriver& driver, std::int32_t row, std::int32_t length);

}  // namespace sn
