// A device's calibration stored whole or not at all, as a database does
// with its journal. The new background file is written beside the old one
// ("<file>.pending"); one registry transaction commits the values, the
// background path and a record naming the pending file; then the file is
// renamed into place and the record removed. Whoever finds a record (the
// next reader, the next store) completes the rename first, so after a crash
// at any moment the store holds either the old calibration whole (nothing
// committed: the record is missing and the old file in place) or the new one.
#include <cstring>
#include <memory>
#include <string>

#include "common/hwsetting.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace sn {

namespace {

constexpr int kPathChars = 256;
constexpr const char* kPendingSuffix = ".pending";
// Readers retry when a store committed while they read the file; more than a
// few stores within one read means something else is wrong.
constexpr int kReadAttempts = 4;
// Far above a background file's 91078 bytes; readers look at no more.
constexpr std::size_t kBackgroundFileLimit = 16 * 1024 * 1024;

// The journal's value names of one device.
struct JournalNames {
  std::string pending;
  std::string serial;
};

bool deviceKey(int kind, int deviceIndex, char (&key)[kPathChars]) {
  return buildHwSettingKey(kind, deviceIndex, key, kPathChars) != 0;
}

JournalNames journalNames(const char* deviceKeyPath) {
  const char* device = std::strrchr(deviceKeyPath, '\\');
  const std::string name = device != nullptr ? device + 1 : deviceKeyPath;
  return {name + " Pending", name + " Serial"};
}

// Everything a reader compares between two looks at the store.
struct Snapshot {
  CalibrationRecord calibration;
  std::optional<std::string> pending;
  std::uint32_t serial = 0;
};

void readSnapshotValues(int kind, int deviceIndex, const JournalNames& names, Snapshot* s) {
  std::uint32_t value = 0;
  if (readOptimalDT(kind, deviceIndex, &value)) s->calibration.optimalDT = value;
  if (readOptimalDC(kind, deviceIndex, &value)) s->calibration.optimalDC = value;
  if (readOneToOneDT(kind, deviceIndex, &value)) s->calibration.oneToOneDT = value;
  if (readOneToOneDC(kind, deviceIndex, &value)) s->calibration.oneToOneDC = value;
  char text[kPathChars];
  if (readBackgroundImage(kind, deviceIndex, text, sizeof text)) s->calibration.backgroundImage = text;
  if (readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, names.pending.c_str(), text, sizeof text)) {
    s->pending = text;
  }
  readRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, names.serial.c_str(), &s->serial);
}

// Every value of the device and its journal as of one moment.
Snapshot readSnapshot(int kind, int deviceIndex, const JournalNames& names) {
  Snapshot s;
  platform::registry().snapshot([&] {
    readSnapshotValues(kind, deviceIndex, names, &s);
    return platform::RegStatus::Ok;
  });
  return s;
}

// The replaced file's name: the pending file's without its suffix.
std::string replacedFile(const std::string& pending) {
  const std::size_t suffix = std::strlen(kPendingSuffix);
  if (pending.size() > suffix && pending.compare(pending.size() - suffix, suffix, kPendingSuffix) == 0) {
    return pending.substr(0, pending.size() - suffix);
  }
  return {};
}

// Moves a committed store's pending file into place and removes its record,
// under the write lock so that two completers never both rename. True when
// no replacement is pending any more.
bool completeReplacement(const JournalNames& names) {
  std::string failedPending;
  const platform::RegStatus completed = platform::registry().transact([&] {
    char pending[kPathChars];
    if (!readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, names.pending.c_str(), pending,
                            sizeof pending)) {
      return platform::RegStatus::Ok;  // nothing pending
    }
    // A pending file that is gone was renamed already, by a completer that
    // did not get to remove the record.
    platform::FileSystem& files = platform::fileSystem();
    const std::string target = replacedFile(pending);
    if (target.empty() || (files.exists(pending) && !files.renameFile(pending, target))) {
      failedPending = pending;
      return platform::RegStatus::Failure;
    }
    return deleteRegistryValue(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, names.pending.c_str())
               ? platform::RegStatus::Ok
               : platform::RegStatus::Failure;
  });
  if (!failedPending.empty()) {
    platform::debugOutput().write("The background file could not replace its old one: " + failedPending);
  }
  return completed == platform::RegStatus::Ok;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::string& path) {
  std::unique_ptr<platform::File> file = platform::fileSystem().openFile(path, platform::FileMode::Read);
  if (file == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[16384];
  while (bytes.size() < kBackgroundFileLimit) {
    const std::int64_t got = file->read(chunk, sizeof chunk);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

int writeDeviceValue(const char* key, const char* name, const std::optional<std::uint32_t>& value) {
  return value ? writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, key, name, *value)
               : deleteRegistryValue(HKEY_LOCAL_MACHINE_ROOT, key, name);
}

// Commits the values, the background path and the record of the pending file.
CalibrationStoreResult commitCalibration(const char* key, const JournalNames& names, const CalibrationValues& values,
                                         const std::string& path, const std::string& pending) {
  const platform::RegStatus committed = platform::registry().transact([&] {
    std::uint32_t serial = 0;
    readRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, names.serial.c_str(), &serial);
    const bool written =
        writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, key, "OptimalDT", values.optimalDT) &&
        writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, key, "OptimalDC", values.optimalDC) &&
        writeDeviceValue(key, "OneToOneDT", values.oneToOneDT) &&
        writeDeviceValue(key, "OneToOneDC", values.oneToOneDC) &&
        writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, key, "BackgroundImage", path.c_str()) &&
        writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, names.pending.c_str(), pending.c_str()) &&
        writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, names.serial.c_str(), serial + 1);
    return written ? platform::RegStatus::Ok : platform::RegStatus::Failure;
  });
  switch (committed) {
    case platform::RegStatus::Ok: return CalibrationStoreResult::Stored;
    case platform::RegStatus::AccessDenied: return CalibrationStoreResult::StoreNotWritable;
    default: return CalibrationStoreResult::StoreFailed;
  }
}

// Creates a key the store needs; Ok, or why it cannot be written.
CalibrationStoreResult createKeyFor(const char* key) {
  platform::Registry& reg = platform::registry();
  platform::RegKey handle = 0;
  const platform::RegStatus status = reg.createKey(key, &handle);
  if (status == platform::RegStatus::Ok) reg.closeKey(handle);
  if (status == platform::RegStatus::AccessDenied) return CalibrationStoreResult::StoreNotWritable;
  return status == platform::RegStatus::Ok ? CalibrationStoreResult::Stored : CalibrationStoreResult::StoreFailed;
}

}  // namespace

CalibrationRecord readStoredCalibration(int kind, int deviceIndex, bool withBackgroundFile) {
  char key[kPathChars];
  if (!deviceKey(kind, deviceIndex, key)) return {};
  const JournalNames names = journalNames(key);
  Snapshot first;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    first = readSnapshot(kind, deviceIndex, names);
    if (first.pending && completeReplacement(names)) continue;
    if (!withBackgroundFile) return first.calibration;
    // A replacement that cannot complete here still has its new file.
    std::string file;
    if (first.pending && platform::fileSystem().exists(*first.pending)) {
      file = *first.pending;
    } else if (first.calibration.backgroundImage) {
      file = *first.calibration.backgroundImage;
    }
    first.calibration.backgroundFile = file.empty() ? std::nullopt : readWholeFile(file);
    // A store that committed meanwhile may have replaced the file.
    const Snapshot second = readSnapshot(kind, deviceIndex, names);
    if (second.serial == first.serial && second.pending == first.pending) return first.calibration;
  }
  return first.calibration;
}

CalibrationStoreResult storeCalibration(int kind, int deviceIndex, const CalibrationValues& values,
                                        const std::function<bool(platform::File&)>& writeBackground,
                                        std::string* backgroundPath) {
  char key[kPathChars];
  char path[kPathChars];
  if (!deviceKey(kind, deviceIndex, key)) return CalibrationStoreResult::StoreFailed;
  if (!backgroundBitmapPath(kind, deviceIndex, path, kPathChars)) return CalibrationStoreResult::NoBackgroundPath;
  if (backgroundPath != nullptr) *backgroundPath = path;
  const JournalNames names = journalNames(key);

  // Writable before anything is written: a read-only store keeps the old file.
  for (const char* needed : {static_cast<const char*>(key), kCalibrationJournalKey}) {
    if (CalibrationStoreResult ready = createKeyFor(needed); ready != CalibrationStoreResult::Stored) return ready;
  }
  // The pending file's name is free only once an earlier store is complete.
  if (!completeReplacement(names)) return CalibrationStoreResult::StoreFailed;

  platform::FileSystem& files = platform::fileSystem();
  const std::string pending = std::string(path) + kPendingSuffix;
  std::unique_ptr<platform::File> file = files.openFile(pending, platform::FileMode::CreateWrite);
  if (file == nullptr) return CalibrationStoreResult::FileNotWritten;
  const bool written = writeBackground(*file) && file->sync();
  const bool closed = file->close();
  file.reset();
  if (!written || !closed) {
    files.removeFile(pending);
    return CalibrationStoreResult::FileNotWritten;
  }

  const CalibrationStoreResult committed = commitCalibration(key, names, values, path, pending);
  if (committed != CalibrationStoreResult::Stored) {
    files.removeFile(pending);
    return committed;
  }
  // Committed is stored: a rename that fails now is done by the next reader.
  completeReplacement(names);
  return CalibrationStoreResult::Stored;
}

}  // namespace sn
