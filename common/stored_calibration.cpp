// A device's calibration stored whole or not at all, as a database does
// with its journal. The new background file is written beside the old one
// ("<file>.<serial>.pending") and put on disk with its folder entry; one
// registry transaction then commits the values, the background path, the
// values they replace and a record naming the pending file with its size and
// checksum; then the file is renamed into place and the record removed.
//
// The record is checkable: whoever meets it decides from the files
// themselves whether the new calibration is whole. The pending file (or,
// once renamed, the background file) with the recorded size and checksum
// means the new one; anything else (the folder entry lost in a power cut, a
// damaged file) means the old one, whose values the record keeps; a file
// that is there but cannot be read decides nothing. Readers
// only decide; the writer and the dialog's start-up finish the store (rename
// and remove the record) or roll it back (restore the old values, remove the
// pending file).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/calibration_history.h"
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

// The device's values, in the order a calibration writes them.
constexpr const char* kDwordValueNames[] = {"OptimalDT", "OptimalDC", "OneToOneDT", "OneToOneDC"};
constexpr const char* kBackgroundValueName = "BackgroundImage";

// The journal's value names of one device, named as the last component of
// its HWSetting key.
struct JournalNames {
  std::string device;
  std::string pending;   // the pending file's path
  std::string bytes;     // its size
  std::string checksum;  // its CRC-32
  std::string serial;    // stores committed so far
  std::string previous;  // prefix of the replaced values: "<device> Previous OptimalDT", ...
  std::string history;   // the number of the store's history record, when it wrote one

  std::string previousOf(const char* value) const { return previous + value; }
};

JournalNames journalNames(const std::string& device) {
  return {device,         device + " Pending", device + " Pending Bytes", device + " Pending Checksum",
          device + " Serial", device + " Previous ", device + " Pending History"};
}

std::string deviceName(const char* deviceKeyPath) {
  const char* device = std::strrchr(deviceKeyPath, '\\');
  return device != nullptr ? device + 1 : deviceKeyPath;
}

std::string deviceKeyOf(const std::string& device) { return std::string(kHwSettingKey) + "\\" + device; }

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::optional<std::uint32_t> readDword(const std::string& key, const std::string& name) {
  std::uint32_t value = 0;
  if (!readRegistryDword(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name.c_str(), &value)) return std::nullopt;
  return value;
}

std::optional<std::string> readText(const std::string& key, const std::string& name) {
  char text[kPathChars];
  if (!readRegistryString(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name.c_str(), text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// A device value written, or removed when it has none.
bool putDword(const std::string& key, const std::string& name, const std::optional<std::uint32_t>& value) {
  return value ? writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name.c_str(), *value)
               : deleteRegistryValue(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name.c_str());
}

bool putText(const std::string& key, const std::string& name, const std::optional<std::string>& value) {
  return value ? writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name.c_str(), value->c_str())
               : deleteRegistryValue(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name.c_str());
}

// The four values and the background path of one calibration.
struct Values {
  std::optional<std::uint32_t> dword[4];
  std::optional<std::string> backgroundImage;
};

Values readValues(const std::string& key, const std::string& prefix) {
  Values v;
  for (int i = 0; i < 4; ++i) v.dword[i] = readDword(key, prefix + kDwordValueNames[i]);
  v.backgroundImage = readText(key, prefix + kBackgroundValueName);
  return v;
}

bool writeValues(const std::string& key, const std::string& prefix, const Values& v) {
  for (int i = 0; i < 4; ++i) {
    if (!putDword(key, prefix + kDwordValueNames[i], v.dword[i])) return false;
  }
  return putText(key, prefix + kBackgroundValueName, v.backgroundImage);
}

// A pending replacement as its record describes it.
struct PendingRecord {
  std::string pending;
  std::uint32_t bytes = 0;
  std::uint32_t checksum = 0;
  Values previous;
};

// Everything a reader or a finisher looks at, as of one moment.
struct Snapshot {
  Values current;
  std::optional<std::string> pendingValue;  // the record's file name as stored, checkable or not
  std::optional<PendingRecord> record;      // the record, when it can be checked
  std::uint32_t serial = 0;
};

std::string pendingFileOf(const std::string& background, std::uint32_t serial) {
  return background + "." + std::to_string(serial) + kPendingSuffix;
}

void readSnapshotValues(const std::string& key, const JournalNames& names, Snapshot* s) {
  s->current = readValues(key, "");
  s->serial = readDword(kCalibrationJournalKey, names.serial).value_or(0);
  s->pendingValue = readText(kCalibrationJournalKey, names.pending);
  const std::optional<std::uint32_t> bytes = readDword(kCalibrationJournalKey, names.bytes);
  const std::optional<std::uint32_t> checksum = readDword(kCalibrationJournalKey, names.checksum);
  // Checkable: the file this store wrote (named by the background path and
  // the store's serial), its size within a background file's, its checksum.
  if (!s->pendingValue || !bytes || !checksum || !s->current.backgroundImage || *bytes > kBackgroundFileLimit ||
      *s->pendingValue != pendingFileOf(*s->current.backgroundImage, s->serial)) {
    return;
  }
  s->record = PendingRecord{*s->pendingValue, *bytes, *checksum, readValues(kCalibrationJournalKey, names.previous)};
}

Snapshot readSnapshot(const std::string& key, const JournalNames& names) {
  Snapshot s;
  platform::registry().snapshot([&] {
    readSnapshotValues(key, names, &s);
    return platform::RegStatus::Ok;
  });
  return s;
}

// The first `limit` bytes of a file, and whether it holds more.
struct FileHead {
  std::vector<std::uint8_t> bytes;
  bool longer = false;
};

std::optional<FileHead> readFileHead(const std::string& path, std::size_t limit) {
  std::unique_ptr<platform::File> file = platform::fileSystem().openFile(path, platform::FileMode::Read);
  if (file == nullptr) return std::nullopt;
  FileHead head;
  head.bytes.resize(limit + 1);
  std::size_t have = 0;
  while (have < head.bytes.size()) {
    const std::int64_t got = file->read(head.bytes.data() + have, head.bytes.size() - have);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  head.longer = have > limit;
  head.bytes.resize(std::min(have, limit));
  return head;
}

// A file looked at against the record: the one it describes, another one
// (or none), or one that is there but could not be read (no descriptor
// left, no permission, an I/O error), which says nothing about the store.
struct RecordedFile {
  std::optional<std::vector<std::uint8_t>> bytes;  // when it is the one
  bool unreadable = false;
};

RecordedFile recordedFile(const std::string& path, const PendingRecord& record) {
  std::optional<FileHead> head = readFileHead(path, kBackgroundFileLimit);
  if (!head) return {std::nullopt, platform::fileSystem().exists(path)};
  if (head->longer || head->bytes.size() != record.bytes ||
      crc32(head->bytes.data(), head->bytes.size()) != record.checksum) {
    return {};
  }
  return {std::move(head->bytes), false};
}

// Which calibration a snapshot holds, decided from the files alone. When a
// file could not be read the answer is the old calibration for a reader
// (its values and its background file stay a pair), but not known enough
// for a finisher to roll the new one back.
struct Decision {
  bool isNew = true;
  bool renamed = false;  // the new file has its name already
  bool known = true;
  std::optional<std::vector<std::uint8_t>> newFile;
};

Decision decide(const PendingRecord& record, const std::string& background) {
  Decision d;
  RecordedFile pending = recordedFile(record.pending, record);
  d.newFile = std::move(pending.bytes);
  if (d.newFile) return d;
  RecordedFile renamed = recordedFile(background, record);
  d.newFile = std::move(renamed.bytes);
  d.renamed = d.newFile.has_value();
  d.isNew = d.renamed;
  d.known = d.renamed || !(pending.unreadable || renamed.unreadable);
  return d;
}

CalibrationRecord calibrationOf(const Values& v) {
  CalibrationRecord c;
  c.optimalDT = v.dword[0];
  c.optimalDC = v.dword[1];
  c.oneToOneDT = v.dword[2];
  c.oneToOneDC = v.dword[3];
  c.backgroundImage = v.backgroundImage;
  return c;
}

bool deleteRecord(const JournalNames& names) {
  const std::string key = kCalibrationJournalKey;
  for (const std::string& name : {names.pending, names.bytes, names.checksum, names.history}) {
    if (!deleteRegistryValue(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name.c_str())) return false;
  }
  return writeValues(key, names.previous, Values{});
}

// Finishes or rolls back the device's interrupted store. With `leftovers`,
// also removes a pending file that no record names (a store cut off before
// its commit): only the device's next store may, since such a file is also
// what another program's store writes before it commits. Under the write
// lock, so that two finishers never both act. True when no store of the
// device is pending any more.
bool finishStore(const std::string& device, bool leftovers) {
  const std::string key = deviceKeyOf(device);
  const JournalNames names = journalNames(device);
  platform::FileSystem& files = platform::fileSystem();
  // Most calls find nothing to do, and a look needs no write lock.
  const Snapshot look = readSnapshot(key, names);
  const std::optional<std::string> orphan =
      look.current.backgroundImage ? std::optional(pendingFileOf(*look.current.backgroundImage, look.serial + 1))
                                   : std::nullopt;
  if (!look.pendingValue && (!leftovers || !orphan || !files.exists(*orphan))) return true;

  std::string failedPending;
  std::string unreadable;
  const platform::RegStatus finished = platform::registry().transact([&] {
    Snapshot s;
    readSnapshotValues(key, names, &s);
    if (!s.pendingValue) {
      if (leftovers && s.current.backgroundImage) {
        const std::string leftover = pendingFileOf(*s.current.backgroundImage, s.serial + 1);
        if (files.exists(leftover)) files.removeFile(leftover);
      }
      return platform::RegStatus::Ok;
    }
    if (!s.record) {
      // A record nobody can check: it goes, the values stay as they are, and
      // of the files only one named as this store names its own is removed.
      if (s.current.backgroundImage && *s.pendingValue == pendingFileOf(*s.current.backgroundImage, s.serial) &&
          files.exists(*s.pendingValue)) {
        files.removeFile(*s.pendingValue);
      }
      return deleteRecord(names) ? platform::RegStatus::Ok : platform::RegStatus::Failure;
    }
    const PendingRecord& record = *s.record;
    const std::string& background = *s.current.backgroundImage;
    const Decision d = decide(record, background);
    if (!d.known) {
      unreadable = record.pending;
      return platform::RegStatus::Failure;
    }
    if (d.isNew && !d.renamed && !files.renameFile(record.pending, background)) {
      failedPending = record.pending;
      return platform::RegStatus::Failure;
    }
    if (!d.isNew) {
      // The new file is gone or damaged: the old calibration stands, and its
      // background file was never touched.
      if (files.exists(record.pending)) {
        files.removeFile(record.pending);
        files.syncFolderOf(record.pending);
      }
      if (!writeValues(key, "", record.previous)) return platform::RegStatus::Failure;
      // Its history record goes with it: the history lists calibrations that stood.
      if (const std::optional<std::uint32_t> number = readDword(kCalibrationJournalKey, names.history);
          number && !removeCalibrationHistoryRecord(device, *number)) {
        return platform::RegStatus::Failure;
      }
    }
    return deleteRecord(names) ? platform::RegStatus::Ok : platform::RegStatus::Failure;
  });
  if (!failedPending.empty()) {
    platform::debugOutput().write("The background file could not replace its old one: " + failedPending);
  }
  if (!unreadable.empty()) {
    platform::debugOutput().write("The interrupted calibration store is left as it is: its files could not be read: " +
                                  unreadable);
  }
  return finished == platform::RegStatus::Ok;
}

// The new file's size and checksum as they are on disk.
std::optional<std::pair<std::uint32_t, std::uint32_t>> measure(const std::string& path) {
  std::optional<FileHead> head = readFileHead(path, kBackgroundFileLimit);
  if (!head || head->longer) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(head->bytes.size()), crc32(head->bytes.data(), head->bytes.size())};
}

// The store's history record and, in the journal, its number, so that a
// roll-back can take it out again.
bool appendHistory(const JournalNames& names, const CalibrationHistoryRecord* history) {
  if (history == nullptr) return true;
  const std::optional<std::uint32_t> number = appendCalibrationHistory(names.device, *history);
  return number && putDword(kCalibrationJournalKey, names.history, *number);
}

// Commits the values, the background path, the values they replace, the
// checkable record of the pending file and the history record, as store
// number `serial`.
CalibrationStoreResult commitCalibration(const std::string& key, const JournalNames& names,
                                         const CalibrationValues& values, const std::string& path,
                                         const std::string& pending, std::uint32_t serial,
                                         std::pair<std::uint32_t, std::uint32_t> measured,
                                         const CalibrationHistoryRecord* history) {
  const std::string journal = kCalibrationJournalKey;
  const platform::RegStatus committed = platform::registry().transact([&] {
    // Another store of the device committed meanwhile, or a start-up took
    // the file for a leftover of a store that never committed.
    PendingRecord record{pending, measured.first, measured.second, {}};
    if (readDword(journal, names.serial).value_or(0) + 1 != serial || readText(journal, names.pending) ||
        !recordedFile(pending, record).bytes) {
      return platform::RegStatus::Failure;
    }
    Values next;
    next.dword[0] = values.optimalDT;
    next.dword[1] = values.optimalDC;
    next.dword[2] = values.oneToOneDT;
    next.dword[3] = values.oneToOneDC;
    next.backgroundImage = path;
    const bool written = writeValues(journal, names.previous, readValues(key, "")) && writeValues(key, "", next) &&
                         writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, journal.c_str(), names.pending.c_str(),
                                             pending.c_str()) &&
                         putDword(journal, names.bytes, measured.first) &&
                         putDword(journal, names.checksum, measured.second) &&
                         putDword(journal, names.serial, serial) && appendHistory(names, history);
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
  char keyBuffer[kPathChars];
  if (!buildHwSettingKey(kind, deviceIndex, keyBuffer, kPathChars)) return {};
  const std::string key = keyBuffer;
  const JournalNames names = journalNames(deviceName(keyBuffer));
  CalibrationRecord answer;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const Snapshot first = readSnapshot(key, names);
    std::optional<std::vector<std::uint8_t>> file;
    bool fileKnown = false;
    if (first.record) {
      Decision d = decide(*first.record, *first.current.backgroundImage);
      answer = calibrationOf(d.isNew ? first.current : first.record->previous);
      file = std::move(d.newFile);
      fileKnown = d.isNew;
    } else {
      answer = calibrationOf(first.current);
    }
    if (!withBackgroundFile) {
      if (!first.pendingValue) return answer;
    } else if (!fileKnown && answer.backgroundImage) {
      if (std::optional<FileHead> head = readFileHead(*answer.backgroundImage, kBackgroundFileLimit)) {
        file = std::move(head->bytes);
      }
    }
    answer.backgroundFile = withBackgroundFile ? std::move(file) : std::nullopt;
    // A store that committed, finished or rolled back meanwhile may have
    // changed the files looked at.
    const Snapshot second = readSnapshot(key, names);
    if (second.serial == first.serial && second.pendingValue == first.pendingValue) return answer;
  }
  return answer;
}

void finishInterruptedCalibrations() {
  platform::Registry& reg = platform::registry();
  platform::RegKey journal = 0;
  if (reg.openKey(kCalibrationJournalKey, platform::RegAccess::Read, &journal) != platform::RegStatus::Ok) return;
  std::vector<std::string> devices;
  std::string name;
  platform::RegType type{};
  std::vector<std::uint8_t> data;
  for (std::uint32_t i = 0; reg.enumValue(journal, i, &name, &type, &data) == platform::RegStatus::Ok; ++i) {
    for (const std::string_view suffix : {std::string_view(" Serial"), std::string_view(" Pending")}) {
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        devices.push_back(name.substr(0, name.size() - suffix.size()));
      }
    }
  }
  reg.closeKey(journal);
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  for (const std::string& device : devices) finishStore(device, false);
}

CalibrationStoreResult storeCalibration(int kind, int deviceIndex, const CalibrationValues& values,
                                        const std::function<bool(platform::File&)>& writeBackground,
                                        std::string* backgroundPath, const CalibrationHistoryRecord* history) {
  char keyBuffer[kPathChars];
  char path[kPathChars];
  if (!buildHwSettingKey(kind, deviceIndex, keyBuffer, kPathChars)) return CalibrationStoreResult::StoreFailed;
  if (!backgroundBitmapPath(kind, deviceIndex, path, kPathChars)) return CalibrationStoreResult::NoBackgroundPath;
  if (backgroundPath != nullptr) *backgroundPath = path;
  const std::string key = keyBuffer;
  const JournalNames names = journalNames(deviceName(keyBuffer));

  // Writable before anything is written: a read-only store keeps the old file.
  for (const char* needed : {static_cast<const char*>(keyBuffer), kCalibrationJournalKey}) {
    if (CalibrationStoreResult ready = createKeyFor(needed); ready != CalibrationStoreResult::Stored) return ready;
  }
  // The background file's name is free only once an earlier store is done.
  if (!finishStore(names.device, true)) return CalibrationStoreResult::StoreFailed;

  platform::FileSystem& files = platform::fileSystem();
  const std::uint32_t serial = readDword(kCalibrationJournalKey, names.serial).value_or(0) + 1;
  const std::string pending = pendingFileOf(path, serial);
  std::unique_ptr<platform::File> file = files.openFile(pending, platform::FileMode::CreateWrite);
  if (file == nullptr) return CalibrationStoreResult::FileNotWritten;
  const bool written = writeBackground(*file) && file->sync();
  const bool closed = file->close();
  file.reset();
  // The record may name the file only once the file and its folder entry
  // are on disk: a record that outlives its file in a power cut would leave
  // the new values without their background.
  const std::optional<std::pair<std::uint32_t, std::uint32_t>> measured =
      written && closed ? measure(pending) : std::nullopt;
  if (!measured || !files.syncFolderOf(pending)) {
    files.removeFile(pending);
    return CalibrationStoreResult::FileNotWritten;
  }

  const CalibrationStoreResult committed = commitCalibration(key, names, values, path, pending, serial, *measured, history);
  if (committed != CalibrationStoreResult::Stored) {
    files.removeFile(pending);
    return committed;
  }
  // Committed is stored: a rename that fails now leaves a record that every
  // reader resolves to this calibration, and the next store finishes it.
  finishStore(names.device, false);
  return CalibrationStoreResult::Stored;
}

}  // namespace sn
