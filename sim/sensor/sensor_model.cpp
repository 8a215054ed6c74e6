#include "sim/sensor/sensor_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "sim/sensor/finger_drift.h"
#include "sim/sensor/seeded_noise.h"

namespace sn::sim {
namespace {

std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t readU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint8_t clampPixel(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

static_assert(kSensorRows == kImageRows && kSensorColumns == kImageColumns);

constexpr std::uint8_t kStrobeBit = 0x20;
constexpr std::uint8_t kSourceMask = 0xC0;

}  // namespace

RequestKind requestKind(PortFlavour flavour, std::uint32_t code) {
  if (flavour == PortFlavour::Nt) {
    switch (code) {
      case kNtReadRegister: return RequestKind::ReadRegister;
      case kNtWriteRegister: return RequestKind::WriteRegister;
      case kNtReadPixelBlock: return RequestKind::PixelBlock;
      default: return RequestKind::Unknown;
    }
  }
  switch (code) {
    case kVxdReadRegister: return RequestKind::ReadRegister;
    case kVxdWriteRegister: return RequestKind::WriteRegister;
    case kVxdReadPixelBlock: return RequestKind::PixelBlock;
    default: return RequestKind::Unknown;
  }
}

std::string formatTraceLine(const TraceEntry& e) {
  std::string hex;
  hex.reserve(e.buffer.size() * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : e.buffer) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  char head[64];
  std::snprintf(head, sizeof head, "#%llu code=0x%x buf=", static_cast<unsigned long long>(e.number),
                static_cast<unsigned>(e.code));
  std::string line = head + hex + (e.ok ? " ok=1" : " ok=0") + " payload=" + std::to_string(e.payloadBytes);
  if (e.dropped) line += " dropped";
  return line;
}

struct SensorModel::Impl {
  std::array<std::uint8_t, kRegisterCount> regs{};

  // Sample register: the value reads return, and a pixel conversion that
  // settles on the next read.
  std::uint8_t sample = 0;
  std::uint8_t pendingSample = 0;
  bool conversionPending = false;
  std::uint64_t samplingStarts = 0;

  // The row being read: latched by a pixel sampling start, ended by the strobe.
  bool rowActive = false;
  int latchedRow = 0;
  int nextColumn = 0;

  std::uint64_t requests = 0;
  std::vector<TraceEntry> trace;
  std::function<void(const TraceEntry&)> sink;

  SensorPlate plate;
  std::shared_ptr<const VirtualFinger> finger;  // grown at its first placement
  std::uint64_t placements = 0;
  std::unique_ptr<DriftingFinger> drift;  // with fingerDrift, while the finger lies there
  std::uint64_t driftCaptures = 0;
  double temperatureBase = 0;

  Impl(std::uint64_t seed, const DefectPlan& defects) : plate(seed, defects) {}
};

SensorModel::SensorModel(SensorConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(config_.seed, config_.defects)) {
  impl_->temperatureBase = 100 + 10 * unitHash(config_.seed, 7);
  setFingerPlaced(config_.fingerPlaced);
}

SensorModel::~SensorModel() = default;

double SensorModel::backgroundLevel(int dischargeTime, int dischargeCurrent) {
  // The plate charges towards white along a logistic curve of the effective
  // time; a stronger current shortens the time it needs.
  const double effectiveTime = dischargeTime * (1.0 + 0.08 * (dischargeCurrent - 1));
  return 262.0 / (1.0 + std::exp(-(effectiveTime - 70.0) / 15.0));
}

std::uint8_t SensorModel::steadyPixel(int sensorRow, int column) const {
  const Impl& m = *impl_;
  if (sensorRow < 0 || sensorRow >= kSensorRows || column < 0 || column >= kSensorColumns) return 0xFF;
  return m.plate.read(kSensorRows - 1 - sensorRow, column, backgroundLevel(m.regs[4] & 0x7F, m.regs[5] & 0x1F), 0);
}

std::uint8_t SensorModel::registerValue(int index) const { return impl_->regs.at(index); }
void SensorModel::setFingerPlaced(bool placed) {
  Impl& m = *impl_;
  if (!placed) {
    m.plate.lift();
    m.drift.reset();
    return;
  }
  if (!m.finger) m.finger = sharedFinger(config_.fingerSeed);
  const Placement placement = placementOf(config_.fingerSeed, ++m.placements);
  if (!config_.fingerDrift) {
    m.plate.press(m.finger->impression(placement));
    return;
  }
  m.drift = std::make_unique<DriftingFinger>(m.finger, placement);
  m.driftCaptures = 0;
  m.plate.press(m.drift->impressionAt(0));
}

bool SensorModel::fingerPlaced() const { return impl_->plate.fingerPlaced(); }
std::uint64_t SensorModel::placements() const { return impl_->placements; }
const SensorPlate& SensorModel::plate() const { return impl_->plate; }
void SensorModel::setFaults(const FaultPlan& faults) { config_.faults = faults; }
std::uint64_t SensorModel::requestCount() const { return impl_->requests; }
const std::vector<TraceEntry>& SensorModel::trace() const { return impl_->trace; }
void SensorModel::clearTrace() { impl_->trace.clear(); }
void SensorModel::setTraceSink(std::function<void(const TraceEntry&)> sink) { impl_->sink = std::move(sink); }

Reply SensorModel::handle(std::uint32_t code, std::span<const std::uint8_t> in) {
  Impl& m = *impl_;
  TraceEntry entry;
  entry.number = ++m.requests;
  entry.code = code;
  entry.buffer.assign(in.begin(), in.end());

  Reply reply;
  reply.out.assign(in.begin(), in.end());

  const bool nt = config_.flavour == PortFlavour::Nt;
  const RequestKind kind = requestKind(config_.flavour, code);
  const std::size_t size = nt ? kNtBufferSize : kVxdBufferSize;
  const std::size_t valueAt = nt ? 1 : 4;
  const bool wellFormed = kind != RequestKind::Unknown && in.size() == size;
  int index = -1;
  if (wellFormed && kind != RequestKind::PixelBlock) index = nt ? in[0] : readU16(in, 2);

  const FaultPlan& f = config_.faults;
  const bool kindFault = f.failKind && *f.failKind == kind && entry.number >= f.failKindFrom &&
                         (f.failKindRegister < 0 || kind == RequestKind::PixelBlock || f.failKindRegister == index);
  bool ok = wellFormed && entry.number != f.failRequest && !kindFault;
  if (ok && !nt) ok = readU16(in, 0) == (config_.portBase & 0xFFFF);
  if (ok && kind != RequestKind::PixelBlock) ok = index < kRegisterCount;

  if (entry.number == f.dropAt) {
    reply.dropConnection = true;
    entry.dropped = true;
    ok = false;
  }

  if (ok) {
    switch (kind) {
      case RequestKind::ReadRegister: {
        std::uint8_t value = m.regs[index];
        if (index == 2) {
          value = m.sample;
          if (m.conversionPending) {
            m.sample = m.pendingSample;
            m.conversionPending = false;
          }
        }
        reply.out[valueAt] = value;
        break;
      }
      case RequestKind::WriteRegister: {
        const std::uint8_t value = in[valueAt];
        const std::uint8_t old = m.regs[index];
        m.regs[index] = value;
        if (index == 2 && value == 0) {
          ++m.samplingStarts;
          const std::uint8_t source = m.regs[3] & kSourceMask;
          if (source == kSourcePixels) {
            m.latchedRow = m.regs[0] | (m.regs[1] & 1) << 8;
            if (m.latchedRow == 0 && m.drift) m.plate.press(m.drift->impressionAt(++m.driftCaptures));
            m.rowActive = true;
            m.nextColumn = 1;
            const double noise = unitHash(config_.seed, 8, m.samplingStarts) + unitHash(config_.seed, 9, m.samplingStarts) - 1;
            m.pendingSample = m.plate.read(kSensorRows - 1 - m.latchedRow, 0, backgroundLevel(m.regs[4] & 0x7F, m.regs[5] & 0x1F), noise);
            m.conversionPending = true;
          } else {
            double reading = 0;
            const double jitter = unitHash(config_.seed, 10, m.samplingStarts) - 0.5;
            if (source == kSourceTemperature) reading = m.temperatureBase + 2 * jitter;
            else if (source == kSourceResistance) reading = 60 + 10 * (m.regs[6] & 0x0F) + 2 * jitter;
            m.sample = clampPixel(reading);
            m.conversionPending = false;
          }
        }
        if (index == 5 && (old & kStrobeBit) && !(value & kStrobeBit)) m.rowActive = false;
        break;
      }
      case RequestKind::PixelBlock: {
        if (!m.rowActive) break;
        const bool half = in[valueAt] != 0;
        const std::uint32_t count = readU32(in, nt ? 8 : 12);
        const int step = half ? 2 : 1;
        int column = m.nextColumn;
        if (half && column % 2 != 0) ++column;
        std::uint32_t limit = half ? kHalfRowBlockPixels : kSensorColumns - 1;
        limit = std::min(limit, count);
        const std::uint64_t frame = m.samplingStarts;
        const double level = backgroundLevel(m.regs[4] & 0x7F, m.regs[5] & 0x1F);
        const int imageRow = kSensorRows - 1 - m.latchedRow;
        while (column < kSensorColumns && reply.payload.size() < limit) {
          const double noise = unitHash(config_.seed, frame, m.latchedRow, column) +
                               unitHash(config_.seed, ~frame, m.latchedRow, column) - 1;
          reply.payload.push_back(m.plate.read(imageRow, column, level, noise));
          column += step;
        }
        m.nextColumn = column;
        break;
      }
      case RequestKind::Unknown:
        break;
    }
  }

  reply.ok = ok;
  reply.bytesReturned = ok ? static_cast<std::uint32_t>(in.size()) : 0;
  if (!ok) reply.payload.clear();
  entry.ok = ok;
  entry.payloadBytes = reply.payload.size();
  if (m.sink) m.sink(entry);
  if (config_.keepTrace) m.trace.push_back(std::move(entry));
  return reply;
}

// ---------------------------------------------------------------------------

namespace {

std::string upperCase(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

}  // namespace

InProcessPortDriver::InProcessPortDriver() = default;
InProcessPortDriver::~InProcessPortDriver() = default;

void InProcessPortDriver::attach(std::string_view name, SensorModel* model) { models_[upperCase(name)] = model; }

void InProcessPortDriver::detach(std::string_view name) {
  const std::string key = upperCase(name);
  SensorModel* model = models_.count(key) ? models_[key] : nullptr;
  models_.erase(key);
  // Open handles of a removed device break, like a socket whose driver ended.
  for (auto& [handle, connection] : connections_) {
    if (connection.model == model) connection.dropped = true;
  }
}

sn::platform::DeviceHandle InProcessPortDriver::open(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\.\\";
  if (path.substr(0, kPrefix.size()) != kPrefix) return sn::platform::kInvalidDevice;
  const std::string_view name = path.substr(kPrefix.size());
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return sn::platform::kInvalidDevice;
  }
  auto it = models_.find(upperCase(name));
  if (it == models_.end()) return sn::platform::kInvalidDevice;
  const sn::platform::DeviceHandle handle = nextHandle_++;
  connections_[handle] = Connection{it->second, false};
  ++opensMade_;
  return handle;
}

sn::platform::IoControlResult InProcessPortDriver::ioControl(sn::platform::DeviceHandle device, std::uint32_t code,
                                                             std::span<std::uint8_t> buffer,
                                                             std::span<std::uint8_t> payload) {
  sn::platform::IoControlResult result;
  auto it = connections_.find(device);
  if (it == connections_.end() || it->second.dropped) return result;
  Reply reply = it->second.model->handle(code, buffer);
  if (reply.dropConnection) {
    it->second.dropped = true;
    return result;
  }
  std::copy_n(reply.out.begin(), std::min(reply.out.size(), buffer.size()), buffer.begin());
  const std::size_t n = std::min(reply.payload.size(), payload.size());
  std::copy_n(reply.payload.begin(), n, payload.begin());
  result.ok = reply.ok;
  result.bytesReturned = reply.bytesReturned;
  result.payloadBytes = n;
  return result;
}

void InProcessPortDriver::close(sn::platform::DeviceHandle device) { connections_.erase(device); }

int InProcessPortDriver::openHandles() const { return static_cast<int>(connections_.size()); }

}  // namespace sn::sim
