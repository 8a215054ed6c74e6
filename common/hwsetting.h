// The registry and file routines that SNDIAG and SNPORT both compile in: the
// Drivers-key string reader, the existence test and the HWSetting store of
// per-device calibration. Search and store routines return 1 for success and
// 0 for failure; outputs are written only on success unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace sn {

struct CalibrationHistoryRecord;

// The only registry root the system uses.
enum class RegistryRoot { LocalMachine };
constexpr RegistryRoot HKEY_LOCAL_MACHINE_ROOT = RegistryRoot::LocalMachine;

constexpr const char* kDriversKey = "System\\CurrentControlSet\\Services\\Talpenic\\Drivers";
constexpr const char* kHwSettingKey = "System\\CurrentControlSet\\Services\\Talpenic\\HWSetting";
// Bookkeeping of calibrations being stored, per device (named as the last
// component of its HWSetting key): "<device> Serial" counts the stores
// committed; while a store is pending, "<device> Pending" names its new
// background file ("<BackgroundImage>.<serial>.pending"), "<device> Pending
// Bytes" and "<device> Pending Checksum" (CRC-32) describe it,
// "<device> Previous <value>" keeps each value the store replaced (missing
// when it was missing) and "<device> Pending History" numbers the store's
// history record, which a roll-back removes.
constexpr const char* kCalibrationJournalKey = "System\\CurrentControlSet\\Services\\Talpenic\\CalibrationJournal";
constexpr const char* kLptParametersKey = "System\\CurrentControlSet\\Services\\SNLPT\\Parameters\\LPT1";

// Reads a string value (opened with all access, queried into 256 bytes). The
// text ends after the returned data length or at an earlier zero byte; it is
// refused (0, dest untouched) unless its length is below `limit`.
int readRegistryString(RegistryRoot root, const char* subKey, const char* valueName,
                       char* dest, int limit);

// Existence test; a bare name is resolved along the platform's search path.
int fileExists(const char* name);

// Opens the key with all access, so a store the user may not write reads as
// missing. A value of more than 4 bytes is refused; a shorter one reads with
// its missing high bytes zero.
int readRegistryDword(RegistryRoot root, const char* keyPath, const char* valueName,
                      std::uint32_t* out);
// Writes create the key and its missing parents.
int writeRegistryDword(RegistryRoot root, const char* keyPath, const char* valueName,
                       std::uint32_t value);
// Stored as REG_SZ without the terminating zero.
int writeRegistryString(RegistryRoot root, const char* keyPath, const char* valueName,
                        const char* text);

// kHwSettingKey followed by \USB<i> (kinds 0, 5, 6), \Parallel<i> (1) or
// \Device<i> (any other). Refused when size is below the base path plus
// 16, or when the key does not fit size (an index wider than 16 bits).
int buildHwSettingKey(int kind, int deviceIndex, char* buffer, int size);
// <Windows directory>\Talpenic\ and USB<i>.bmp, PP<i>.bmp or Default.bmp by
// kind; creates the Talpenic directory on the way. Refused when the path does
// not fit 256 characters or size.
int backgroundBitmapPath(int kind, int deviceIndex, char* buffer, int size);

int readOptimalDT(int kind, int deviceIndex, std::uint32_t* out);
int writeOptimalDT(int kind, int deviceIndex, std::uint32_t value);
int readOptimalDC(int kind, int deviceIndex, std::uint32_t* out);
int writeOptimalDC(int kind, int deviceIndex, std::uint32_t value);
int readOneToOneDT(int kind, int deviceIndex, std::uint32_t* out);
int writeOneToOneDT(int kind, int deviceIndex, std::uint32_t value);
int readOneToOneDC(int kind, int deviceIndex, std::uint32_t* out);
int writeOneToOneDC(int kind, int deviceIndex, std::uint32_t value);
int writeBackgroundImage(int kind, int deviceIndex, const char* path);
// Removes a value; a value that is not there counts as removed.
int deleteRegistryValue(RegistryRoot root, const char* keyPath, const char* valueName);

// Reads the background path into buffer (at most size - 1 characters); the
// value is stored without a terminator and the reader ends it.
int readBackgroundImage(int kind, int deviceIndex, char* buffer, int size);
// Sets *out to 11 before anything else.
int readDmaUsage(int kind, int deviceIndex, std::uint32_t* out);
int writeDmaUsage(int kind, int deviceIndex, std::uint32_t value);
// Sets *out to 3 before anything else.
int readLptDmaChannel(std::uint32_t* out);
int writeLptDmaChannel(std::uint32_t value);

// A background file's size: the headers and palette (1,078 bytes) and the
// 300 x 300 pixels. Readers of stored calibration read no more of a file.
constexpr std::size_t kBackgroundFileLimit = 1078 + 90000;

// A device's stored calibration: the four values, BackgroundImage and the
// background file it names. It is stored and read as one whole, so a reader
// never sees values of one calibration beside the image of another, even
// after a store was cut off at any moment (a crash, a power cut).
struct CalibrationRecord {
  std::optional<std::uint32_t> optimalDT, optimalDC, oneToOneDT, oneToOneDC;
  std::optional<std::string> backgroundImage;
  // Asked for: the background file's first kBackgroundFileLimit bytes; empty
  // when BackgroundImage is missing or its file cannot be read.
  std::optional<std::vector<std::uint8_t>> backgroundFile;
};

// Reads one consistent calibration of the device: every reader of stored
// calibration goes through here. It only reads. A store that was cut off
// after its commit reads as the new calibration when its new background file
// is on disk whole (the recorded size and checksum), else as the old one, so
// the values and the file always belong together. As the single-value
// readers, it opens keys with all access: on a store the process may not
// write every value reads as missing.
CalibrationRecord readStoredCalibration(int kind, int deviceIndex, bool withBackgroundFile);

// Finishes every store that was cut off (the new file takes its name, or the
// old values come back when the new file is not whole) and drops records
// that cannot be checked. A store whose files cannot be read now is left for
// later, and a pending file no record names is left to the device's next
// store, since another program may be writing it. The dialog's start-up runs
// it; storeCalibration does the same for its device.
void finishInterruptedCalibrations();

enum class CalibrationStoreResult {
  Stored,
  NoBackgroundPath,  // backgroundBitmapPath failed
  StoreNotWritable,  // the settings store is read-only for this process
  FileNotWritten,    // the new background file could not be written
  StoreFailed,       // the values could not be committed
};

// The values of one calibration. A one-to-one value the driver could not
// report is removed rather than left from an earlier calibration.
struct CalibrationValues {
  std::uint32_t optimalDT = 0;
  std::uint32_t optimalDC = 0;
  std::optional<std::uint32_t> oneToOneDT;
  std::optional<std::uint32_t> oneToOneDC;
};

// Stores a calibration whole or not at all: finds out the store is writable,
// writes the new background file beside the old one (writeBackground fills
// it) and puts it and its folder entry on disk, commits OptimalDT, OptimalDC,
// OneToOneDT, OneToOneDC, BackgroundImage and the checkable record of the
// pending replacement in one registry transaction, then renames the file
// into place. A background file longer than kBackgroundFileLimit is not
// written. Anything but Stored leaves the old calibration as it was.
// `backgroundPath` receives the file's path once there is one. Stores of one
// device are not run at once (the sensor is one program's at a time); one
// that meets another's commit fails with StoreFailed. With `history`, its
// record joins the device's calibration history in the commit's transaction
// (common/calibration_history.h), so it is there exactly when the
// calibration is.
CalibrationStoreResult storeCalibration(int kind, int deviceIndex, const CalibrationValues& values,
                                        const std::function<bool(platform::File&)>& writeBackground,
                                        std::string* backgroundPath,
                                        const CalibrationHistoryRecord* history = nullptr);

}  // namespace sn
