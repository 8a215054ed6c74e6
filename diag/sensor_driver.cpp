#include "diag/sensor_driver.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "common/hwsetting.h"
#include "common/open_refusal.h"
#include "common/port_driver_settings.h"
#include "platform/debug_output.h"
#include "platform/termination.h"

namespace sn {
namespace {

// The sensor driver interface as this program calls it: every entry point's
// exported name and function type. Integers are signed 32-bit throughout.
namespace entry {
// clang-format off
struct OpenSensor          { static constexpr const char* name = "openSensor";          using Fn = std::int32_t(std::int32_t deviceIndex); };
struct CloseSensor         { static constexpr const char* name = "closeSensor";         using Fn = std::int32_t(std::int32_t handle); };
struct ResetDevice         { static constexpr const char* name = "resetDevice";         using Fn = std::int32_t(std::int32_t handle); };
struct SetDischargeTime    { static constexpr const char* name = "setDischargeTime";    using Fn = std::int32_t(std::int32_t handle, std::int32_t time); };
struct GetDischargeTime    { static constexpr const char* name = "getDischargeTime";    using Fn = std::int32_t(std::int32_t handle); };
struct SetDischargeCurrent { static constexpr const char* name = "setDischargeCurrent"; using Fn = std::int32_t(std::int32_t handle, std::int32_t current); };
struct GetDischargeCurrent { static constexpr const char* name = "getDischargeCurrent"; using Fn = std::int32_t(std::int32_t handle); };
struct GetWholeImage       { static constexpr const char* name = "getWholeImage";       using Fn = std::int32_t(std::int32_t handle, std::int32_t width, std::int32_t height, std::uint8_t* image); };
struct GetRow              { static constexpr const char* name = "getRow";              using Fn = std::int32_t(std::int32_t handle, std::int32_t row, std::int32_t length, std::uint8_t* buffer); };
struct GetClockRate        { static constexpr const char* name = "getClockRate";        using Fn = std::int32_t(std::int32_t handle); };
struct GetVersionID        { static constexpr const char* name = "getVersionID";        using Fn = std::int32_t(std::int32_t handle, char* text, std::int32_t size); };
struct GetStatusCodeText   { static constexpr const char* name = "getStatusCodeText";   using Fn = const char*(std::int32_t handle, std::int32_t status); };
struct GetOperatingMode    { static constexpr const char* name = "getOperatingMode";    using Fn = std::int32_t(std::int32_t handle); };
struct GetTimeoutParam     { static constexpr const char* name = "getTimeoutParam";     using Fn = std::int32_t(std::int32_t which); };
struct SetTimeoutParam     { static constexpr const char* name = "setTimeoutParam";     using Fn = void(std::int32_t which, std::int32_t value); };
// Beside the interface: why the last open was refused.
struct GetOpenRefusal      { static constexpr const char* name = kOpenRefusalEntryPoint; using Fn = std::int32_t(std::int32_t* holderPid); };
// clang-format on
}  // namespace entry

// Entry points without which some operation fails with 4, and those the
// binding has a fallback for (a clock rate, a mode of -1, no status text,
// the default timeout).
constexpr const char* kRequiredEntryPoints[] = {
    entry::OpenSensor::name,       entry::CloseSensor::name,         entry::ResetDevice::name,
    entry::SetDischargeTime::name, entry::GetDischargeTime::name,    entry::SetDischargeCurrent::name,
    entry::GetDischargeCurrent::name, entry::GetWholeImage::name,    entry::GetRow::name,
    entry::GetVersionID::name,
};
constexpr const char* kOptionalEntryPoints[] = {
    entry::GetClockRate::name,     entry::GetStatusCodeText::name, entry::GetOperatingMode::name,
    entry::GetTimeoutParam::name,  entry::SetTimeoutParam::name,
};

// The parallel-port library's timeout around an open: the value set for the
// open itself, and the value restored when the library cannot report its own.
constexpr std::int32_t kOpenTimeout = 300;
constexpr std::int32_t kDefaultTimeout = 1000;

// Clock rates assumed when a library cannot report one.
constexpr std::int32_t kDefaultClockParallelSuperIo = 20;
constexpr std::int32_t kDefaultClockOther = 12;

// DMA probe: channels tried for LPT1, and the DMA_Usage values it leaves.
constexpr std::uint32_t kDmaChannelCount = 4;
constexpr std::uint32_t kDmaUsageOn = 11;
constexpr std::uint32_t kDmaUsageOff = 10;
constexpr int kFirstParallelDevice = 0;

// The USB count stops here even if a library answers every index. The
// table lists only its first rows, but the count is shown whole.
constexpr std::uint32_t kMaxUsbDevices = 127;

constexpr const char* kTextNotInitialised = "Application Error: Device has not yet initialized";
constexpr const char* kTextLoadFailed = "Failed to load driver.\nPlease restart Windows and try again.";
constexpr const char* kTextWrongVersion =
    "Driver version is incorrect.\nPlease install the latest driver from Talpenic, Inc.";
constexpr const char* kTextNotOpen = "Application Error: Device has not yet opened";
constexpr const char* kTextInvalidParameters = "Application Error: Invalid parameters";
constexpr const char* kTextUnknown = "Unknown Error Type.";
constexpr const char* kTextUsbNotPresent = "Error: Sensor is not present or has no power.";

// An entry point's result, or 4 when the library lacks it.
std::int32_t resultOrMissing(std::optional<std::int32_t> result) {
  return result ? *result : kAppErrorEntryPointMissing;
}

// Getters whose non-negative result is the value asked for.
std::int32_t storeValue(std::optional<std::int32_t> result, std::int32_t& out) {
  if (!result) return kAppErrorEntryPointMissing;
  if (*result < 0) return *result;
  out = *result;
  return 0;
}

// Appends one "missing file" line; a composition longer than the buffer is cut.
void appendMissingLine(char* buffer, std::size_t size, const DriverFileInfo& file) {
  std::size_t used = std::strlen(buffer);
  if (used + 1 >= size) return;
  std::snprintf(buffer + used, size - used, "Driver file missing: %s\\%s\n", file.directory.c_str(),
                file.fileName.c_str());
}

// One block of the driver-files report in a 256-character working buffer;
// the length, or -1 when the block does not fit there.
int formatFileBlock(char (&block)[kTextBufferSize], const DriverFileInfo& file, const char* tail) {
  const std::uint32_t ms = file.fixedInfo.fileVersionMS;
  const std::uint32_t ls = file.fixedInfo.fileVersionLS;
  int length = std::snprintf(block, sizeof block, "%s\\%s\nVersion %1u.%1u.%1u.%1u%s", file.directory.c_str(),
                             file.fileName.c_str(), ms >> 16, ms & 0xFFFFu, ls >> 16, ls & 0xFFFFu, tail);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof block) return -1;
  return length;
}

// A file name without the folder part a configured name may carry.
std::string bareFileName(const std::string& name) {
  const std::size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

const char* availabilityName(SensorAvailability availability) {
  switch (availability) {
    case SensorAvailability::kOpened: return "opened";
    case SensorAvailability::kInUse: return "in use";
    case SensorAvailability::kAbsent: return "absent";
    case SensorAvailability::kLockUnusable: return "lock unusable";
    case SensorAvailability::kNotTried: break;
  }
  return "not tried";
}

template <class Entry>
typename Entry::Fn* SensorDriver::lookup() const {
  if (library_ == nullptr) return nullptr;
  return reinterpret_cast<typename Entry::Fn*>(platform::libraries().findExport(library_, Entry::name));
}

template <class Entry, class... Args>
auto SensorDriver::callEntry(Args... args) const {
  using Result = std::invoke_result_t<typename Entry::Fn*, Args...>;
  using Outcome = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  std::optional<Outcome> outcome;
  if (auto* function = lookup<Entry>()) {
    if constexpr (std::is_void_v<Result>) {
      function(args...);
      outcome = true;
    } else {
      outcome = function(args...);
    }
  }
  return outcome;
}

template <class Entry, class... Args>
std::int32_t SensorDriver::callOnSensor(Args... args) {
  if (std::int32_t code = cancellableChecks(); code != 0) return code;
  return resultOrMissing(callEntry<Entry>(sensorHandle_, args...));
}

SensorDriver::SensorDriver(SensorKind kind) : kind_(kind) { initialise(); }

SensorDriver::~SensorDriver() {
  if (library_ != nullptr) shutdown();
}

std::int32_t SensorDriver::initialise() {
  initError_ = kAppErrorNone;
  record_ = BindingRecord{};
  findKernelDriver(kind_, &kernelDriverFile_, &record_.kernelDriverSearch);
  findDriverLibrary(kind_, &libraryFile_, &record_.librarySearch);
  if (kernelDriverFile_.found == 0 || libraryFile_.found == 0) {
    initError_ = kAppErrorDriverFileMissing;
    return initError_;
  }
  initError_ = loadLibrary();
  if (initError_ != kAppErrorNone) return initError_;
  probeDma();
  deviceCount_ = countDevices();
  return initError_;
}

std::int32_t SensorDriver::loadLibrary() {
  if (library_ != nullptr) return 0;
  // The bare name, so that the platform's library search decides which file
  // is loaded, as it would for any other client of the driver package.
  library_ = platform::libraries().load(libraryFile_.fileName);
  record_.libraryLoadTried = true;
  if (library_ == nullptr) record_.loadError = platform::libraries().lastError();
  else record_.loadedPath = platform::libraries().loadedPath(library_);
  return library_ != nullptr ? 0 : kAppErrorLoadFailed;
}

void SensorDriver::unloadLibrary() {
  if (sensorHandle_ != -1) closeSensor();
  if (library_ != nullptr) platform::libraries().release(library_);
  library_ = nullptr;
}

void SensorDriver::shutdown() {
  closeSensor();
  unloadLibrary();
}

std::int32_t SensorDriver::checkOpen() const {
  if (sensorHandle_ != -1) return 0;
  if (lastOpenError_ != 0) return lastOpenError_;
  return kAppErrorNotOpen;
}

std::int32_t SensorDriver::uniformChecks() const {
  if (initError_ != kAppErrorNone) return initError_;
  return checkOpen();
}

std::int32_t SensorDriver::cancellableChecks() const {
  if (std::int32_t code = uniformChecks(); code != 0) return code;
  // Once a signal ended the program, no request but the close-down goes out.
  return platform::terminationSignal() != 0 ? kAppErrorCancelled : 0;
}

std::int32_t SensorDriver::openSensor(std::int32_t deviceIndex) {
  if (initError_ != kAppErrorNone) return initError_;
  if (sensorHandle_ != -1) return 0;
  if (platform::terminationSignal() != 0) return kAppErrorCancelled;
  lastOpenError_ = 0;

  std::int32_t savedTimeout = kDefaultTimeout;
  entry::SetTimeoutParam::Fn* timeoutSetter = nullptr;
  if (kind_ == kParallelKind) {
    auto* timeoutGetter = lookup<entry::GetTimeoutParam>();
    timeoutSetter = lookup<entry::SetTimeoutParam>();
    if (timeoutGetter != nullptr && timeoutSetter != nullptr) {
      savedTimeout = timeoutGetter(0);
      timeoutSetter(0, kOpenTimeout);
    }
  }

  const std::int32_t device = kind_ == kParallelKind ? static_cast<std::int32_t>(portIndex_) : deviceIndex;
  std::optional<std::int32_t> opened = callEntry<entry::OpenSensor>(device);
  if (!opened) return kAppErrorEntryPointMissing;
  if (timeoutSetter != nullptr) timeoutSetter(*opened, savedTimeout);
  noteOpenOutcome(device, *opened);
  if (*opened < 0) {
    lastOpenError_ = *opened;
    return *opened;
  }
  sensorHandle_ = *opened;
  return resetDevice();
}

std::int32_t SensorDriver::closeSensor() {
  if (std::int32_t code = uniformChecks(); code != 0) return code;
  std::optional<std::int32_t> closed = callEntry<entry::CloseSensor>(sensorHandle_);
  if (!closed) return kAppErrorEntryPointMissing;
  // Whatever the library answered, the handle is no longer ours to use.
  sensorHandle_ = -1;
  lastOpenError_ = 0;
  return *closed;
}

std::int32_t SensorDriver::resetDevice() { return callOnSensor<entry::ResetDevice>(); }

std::int32_t SensorDriver::setDischargeTime(std::int32_t value) {
  return callOnSensor<entry::SetDischargeTime>(value);
}

std::int32_t SensorDriver::setDischargeCurrent(std::int32_t value) {
  return callOnSensor<entry::SetDischargeCurrent>(value);
}

std::int32_t SensorDriver::getDischargeTime(std::int32_t& out) {
  if (std::int32_t code = cancellableChecks(); code != 0) return code;
  return storeValue(callEntry<entry::GetDischargeTime>(sensorHandle_), out);
}

std::int32_t SensorDriver::getDischargeCurrent(std::int32_t& out) {
  if (std::int32_t code = cancellableChecks(); code != 0) return code;
  return storeValue(callEntry<entry::GetDischargeCurrent>(sensorHandle_), out);
}

std::int32_t SensorDriver::getClockRate(std::int32_t& out) {
  if (std::int32_t code = cancellableChecks(); code != 0) return code;
  std::optional<std::int32_t> rate = callEntry<entry::GetClockRate>(sensorHandle_);
  if (!rate) {
    out = (kind_ == kParallelKind || kind_ == kSuperIoKind) ? kDefaultClockParallelSuperIo : kDefaultClockOther;
    return 0;
  }
  return storeValue(rate, out);
}

std::int32_t SensorDriver::getOperatingMode(std::int32_t& out) {
  if (std::int32_t code = cancellableChecks(); code != 0) return code;
  out = callEntry<entry::GetOperatingMode>(sensorHandle_).value_or(-1);
  return 0;
}

std::int32_t SensorDriver::getWholeImage(std::uint8_t* buffer, std::uint32_t size) {
  if (std::int32_t code = cancellableChecks(); code != 0) return code;
  if (buffer == nullptr || size < kImageBytes) return kAppErrorInvalidParameters;
  return resultOrMissing(callEntry<entry::GetWholeImage>(sensorHandle_, kImageWidth, kImageHeight, buffer));
}

std::int32_t SensorDriver::getRow(std::int32_t row, std::int32_t length, std::uint8_t* buffer) {
  return callOnSensor<entry::GetRow>(row, length, buffer);
}

std::int32_t SensorDriver::productId(char* buffer, std::int32_t size) {
  return callOnSensor<entry::GetVersionID>(buffer, size);
}

const char* SensorDriver::appErrorText(std::int32_t code) {
  switch (code) {
    case kAppErrorNotInitialised:
      return kTextNotInitialised;
    case kAppErrorDriverFileMissing:
      textBuffer_[0] = '\0';
      if (kernelDriverFile_.found == 0) appendMissingLine(textBuffer_, sizeof textBuffer_, kernelDriverFile_);
      if (libraryFile_.found == 0) appendMissingLine(textBuffer_, sizeof textBuffer_, libraryFile_);
      return textBuffer_;
    case kAppErrorLoadFailed:
      return kTextLoadFailed;
    case kAppErrorEntryPointMissing:
      return kTextWrongVersion;
    case kAppErrorNotOpen:
      return kTextNotOpen;
    case kAppErrorInvalidParameters:
      return kTextInvalidParameters;
    default:
      return code <= 0 ? nullptr : kTextUnknown;
  }
}

const char* SensorDriver::errorText(std::int32_t code) {
  if (code > 0) return appErrorText(code);
  if (auto text = callEntry<entry::GetStatusCodeText>(0, code)) return *text;
  return kind_ == kUsbKind ? kTextUsbNotPresent : nullptr;
}

std::int32_t SensorDriver::driverFilesText(char* dest, std::uint32_t destSize) {
  if (initError_ != kAppErrorNone) return initError_;
  if (dest == nullptr) return kAppErrorInvalidParameters;

  char block[kTextBufferSize];
  int first = formatFileBlock(block, kernelDriverFile_, "\n\n");
  if (first < 0 || static_cast<std::uint32_t>(first) >= destSize) return kAppErrorInvalidParameters;
  std::memcpy(dest, block, static_cast<std::size_t>(first) + 1);

  int second = formatFileBlock(block, libraryFile_, "");
  if (second < 0 || static_cast<std::uint32_t>(second) >= destSize - static_cast<std::uint32_t>(first)) {
    return kAppErrorInvalidParameters;
  }
  std::memcpy(dest + first, block, static_cast<std::size_t>(second) + 1);
  return 0;
}

std::vector<const char*> SensorDriver::missingEntryPoints(bool required) const {
  std::vector<const char*> missing;
  if (library_ == nullptr) return missing;
  const auto collect = [&](const auto& names) {
    for (const char* name : names) {
      if (platform::libraries().findExport(library_, name) == nullptr) missing.push_back(name);
    }
  };
  if (required) collect(kRequiredEntryPoints);
  else collect(kOptionalEntryPoints);
  return missing;
}

void SensorDriver::noteOpenOutcome(std::int32_t deviceIndex, std::int32_t r) {
  if (r >= 0) {
    lastOpenAccess_ = {SensorAvailability::kOpened, 0};
    return;
  }
  // The library says why, from the refusal itself.
  std::int32_t holderPid = 0;
  if (std::optional<std::int32_t> refusal = callEntry<entry::GetOpenRefusal>(&holderPid)) {
    switch (*refusal) {
      case kOpenRefusedInUse:
        lastOpenAccess_ = {SensorAvailability::kInUse, holderPid};
        return;
      case kOpenRefusedLockUnusable:
        lastOpenAccess_ = {SensorAvailability::kLockUnusable, 0};
        return;
      default:
        lastOpenAccess_ = {SensorAvailability::kAbsent, 0};
        return;
    }
  }
  // A library from before the export: the device's lock is the only witness
  // left, asked after the fact.
  const platform::LockHolder holder = deviceHolder(deviceIndex);
  if (holder.held && !holder.thisProcess) {
    lastOpenAccess_ = {SensorAvailability::kInUse, holder.pid};
  } else {
    lastOpenAccess_ = {SensorAvailability::kAbsent, 0};
  }
}

SensorAccess SensorDriver::countedAccess(std::int32_t deviceIndex) const {
  const std::int32_t device = kind_ == kParallelKind ? static_cast<std::int32_t>(portIndex_) : deviceIndex;
  SensorAccess access;
  for (const CountedOpen& open : record_.countedOpens) {
    if (open.device != device) continue;
    if (open.inUse) access = {SensorAvailability::kInUse, open.holderPid};
    else if (open.lockUnusable) access = {SensorAvailability::kLockUnusable, 0};
    else access = {open.result == 0 ? SensorAvailability::kOpened : SensorAvailability::kAbsent, 0};
  }
  return access;
}

std::vector<std::string> SensorDriver::deviceLockNames(std::int32_t deviceIndex) const {
  if (initError_ != kAppErrorNone) return {};
  const std::int32_t libraryIndex = kind_ == kParallelKind ? static_cast<std::int32_t>(portIndex_) : deviceIndex;
  std::vector<std::string> names;
  // The Super I/O sensor is its port driver's one device, whatever the index.
  if (kind_ == kSuperIoKind) names.push_back(deviceNameOf(configuredPortDriver().devicePath));
  names.push_back(bareFileName(libraryFile_.fileName) + "#" + std::to_string(libraryIndex));
  return names;
}

platform::LockHolder SensorDriver::deviceHolder(std::int32_t deviceIndex) const {
  for (const std::string& name : deviceLockNames(deviceIndex)) {
    const platform::LockHolder holder = platform::deviceLocks().holder(name);
    if (holder.held) return holder;
  }
  return {};
}

void SensorDriver::closeIfLeftOpen() {
  if (sensorHandle_ != -1) closeSensor();
}

bool SensorDriver::closeProbedSensor() {
  closeSensor();
  if (sensorHandle_ == -1) return true;
  sensorHandle_ = -1;
  lastOpenError_ = 0;
  return false;
}

namespace {

// The probe goes on after a registry write that failed (a store the user may
// not write), as it always has, and says so in the debug output.
void noteWrite(int written, const char* value, std::uint32_t data) {
  if (written) return;
  platform::debugOutput().write(std::string("The registry value ") + value + " could not be set to " +
                                std::to_string(data));
}

void setDmaUsage(std::uint32_t usage) {
  noteWrite(writeDmaUsage(kParallelKind, kFirstParallelDevice, usage), "DMA_Usage", usage);
}

void setLptDmaChannel(std::uint32_t channel) { noteWrite(writeLptDmaChannel(channel), "DMA", channel); }

}  // namespace

void SensorDriver::probeDma() {
  if (kind_ != kParallelKind) return;
  const OsFamily family = queryOsFamily();
  if (family != 3 && family != 4) return;

  std::uint32_t oldChannel = 3;
  std::uint32_t oldUsage = kDmaUsageOn;
  readLptDmaChannel(&oldChannel);
  readDmaUsage(kParallelKind, kFirstParallelDevice, &oldUsage);
  setDmaUsage(kDmaUsageOn);

  for (std::uint32_t channel = 0; channel < kDmaChannelCount; ++channel) {
    setLptDmaChannel(channel);
    platform::debugOutput().write("Enumerate DMA process");
    if (openSensor(0) != 0) {
      record_.dmaProbe = {DmaProbeOutcome::OpenFailed, channel};
      closeIfLeftOpen();
      setLptDmaChannel(oldChannel);
      setDmaUsage(oldUsage);
      return;
    }
    std::int32_t mode = -1;
    getOperatingMode(mode);
    closeProbedSensor();
    if (mode == kOperatingModeEcpDma) {
      record_.dmaProbe = {DmaProbeOutcome::Detected, channel};
      platform::debugOutput().write("DMA detected");
      return;
    }
  }
  record_.dmaProbe = {DmaProbeOutcome::NotFound, 0};
  platform::debugOutput().write("No DMA found");
  setLptDmaChannel(oldChannel);
  setDmaUsage(kDmaUsageOff);
}

void SensorDriver::noteCountedOpen(std::int32_t device, std::int32_t result) {
  const bool inUse = result != 0 && lastOpenAccess_.availability == SensorAvailability::kInUse;
  const bool lockUnusable = result != 0 && lastOpenAccess_.availability == SensorAvailability::kLockUnusable;
  record_.countedOpens.push_back({device, result, inUse, inUse ? lastOpenAccess_.holderPid : 0, lockUnusable});
}

std::uint32_t SensorDriver::countDevices() {
  // A device counts when it opens, or when its driver refused it (another
  // program holds it, or its lock is out of reach): a sensor in use is still
  // a sensor, and the default row stays the one it would be were it free.
  const auto heldElsewhere = [this] {
    return lastOpenAccess_.availability == SensorAvailability::kInUse ||
           lastOpenAccess_.availability == SensorAvailability::kLockUnusable;
  };
  // A count made while this program holds a device (a diagnosis made beside
  // the open dialog) must not open it again: the library's one state per
  // program would hand the holder's sensor to the count and close it after.
  const auto heldHere = [this](std::int32_t device) {
    const platform::LockHolder holder = deviceHolder(device);
    if (!holder.held || !holder.thisProcess) return false;
    CountedOpen counted;
    counted.device = kind_ == kParallelKind ? static_cast<std::int32_t>(portIndex_) : device;
    counted.heldHere = true;
    record_.countedOpens.push_back(counted);
    return true;
  };
  if (kind_ == kParallelKind) {
    for (portIndex_ = 0; portIndex_ < kParallelPortCount; ++portIndex_) {
      if (heldHere(0)) return 1;
      const std::int32_t opened = openSensor(0);
      noteCountedOpen(static_cast<std::int32_t>(portIndex_), opened);
      if (opened == 0) {
        closeProbedSensor();
        return 1;
      }
      closeIfLeftOpen();
      if (heldElsewhere()) return 1;
    }
    portIndex_ = 0;
    return 0;
  }
  if (kind_ == kSuperIoKind) {
    if (heldHere(0)) return 1;
    const std::int32_t result = openSensor(0);
    noteCountedOpen(0, result);
    if (result == 0) {
      closeProbedSensor();
      return 1;
    }
    closeIfLeftOpen();
    return heldElsewhere() ? 1 : 0;
  }
  std::uint32_t count = 0;
  while (count < kMaxUsbDevices) {
    if (heldHere(static_cast<std::int32_t>(count))) {
      ++count;
      continue;
    }
    const std::int32_t result = openSensor(static_cast<std::int32_t>(count));
    noteCountedOpen(static_cast<std::int32_t>(count), result);
    if (result != 0) {
      closeIfLeftOpen();
      if (!heldElsewhere()) break;
      ++count;
      continue;
    }
    ++count;
    // A library that cannot close would answer every later open with this
    // device's handle: the count ends at the devices really opened.
    if (!closeProbedSensor()) break;
  }
  return count;
}

std::int32_t SensorDriver::autoCalibrate(std::int32_t& dischargeTime, std::int32_t& dischargeCurrent) {
  if (std::int32_t code = cancellableChecks(); code != 0) return code;
  std::int32_t clockRate = 0;
  if (std::int32_t code = getClockRate(clockRate); code != 0) return code;
  std::int32_t result = findOptimalDischarge(*this, clockRate, dischargeTime, dischargeCurrent);
  return result < 0 ? result : 0;
}

}  // namespace sn
