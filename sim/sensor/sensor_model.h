// The virtual Super I/O sensor: the kernel port driver and the sensor behind
// it, modelled at register level, in either flavour of the port driver.
//
// SensorModel serves one device I/O control request at a time
// (handle(code, buffer)) exactly as the port driver would: eight byte-wide
// registers, row addressing through registers 0 and 1, the sample register,
// the source select of register 3, the strobe of register 5 and the pixel
// block. It records every request it serves and injects the faults of its
// FaultPlan. snport-sim puts it behind a device socket; InProcessPortDriver
// puts it behind the platform's Devices interface for unit tests.
//
// Register behaviour:
//   0      row address, low 8 bits          (stored)
//   1      bit 0: row address bit 8          (stored, other bits kept as written)
//   2      a write of 0 starts a sampling sequence: the source selected by
//          register 3 bits 6-7 is measured. For pixels the sensor latches the
//          row addressed by registers 0/1 and converts its first pixel; that
//          conversion settles on the second read, so the first read after a
//          start returns the previous sample and every later read the new one.
//          Temperature and resistance settle at once (first read).
//   3      bits 6-7 source select: 0 pixels, 0x40 temperature, 0x80 resistance
//   4      bits 0-6 discharge time, bit 7 mode bit
//   5      bits 0-4 discharge current, bit 5 strobe, bits 6-7 oscillator
//          select. Clearing the strobe after it was set ends the row being
//          read: the next pixel block needs a new sampling start.
//   6, 7   stored
// Every write stores its value in the register; every read returns it
// (register 2 returns the sample).
//
// Pixel block: the rest of the latched row after the pixels already
// delivered: `count` pixels at most, never past the row's end (299 after the
// sampled first pixel). With the half flag set it delivers a half-resolution
// row: every other pixel after the first (columns 2, 4, ..., 298), at most 149.
// Without a row in progress it succeeds and delivers nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices.h"
#include "sim/sensor/defects.h"

namespace sn::sim {

enum class PortFlavour { Nt, Vxd };

// Request codes of the two flavours.
constexpr std::uint32_t kNtReadRegister = 0x220200;
constexpr std::uint32_t kNtWriteRegister = 0x220204;
constexpr std::uint32_t kNtReadPixelBlock = 0x220208;
constexpr std::uint32_t kVxdReadRegister = 1;
constexpr std::uint32_t kVxdWriteRegister = 2;
constexpr std::uint32_t kVxdReadPixelBlock = 3;

// Size of the in/out buffer of every request.
constexpr std::size_t kNtBufferSize = 12;
constexpr std::size_t kVxdBufferSize = 16;

constexpr int kSensorRows = 300;
constexpr int kSensorColumns = 300;
constexpr int kRegisterCount = 8;
// Pixels a half-resolution pixel block delivers at most.
constexpr int kHalfRowBlockPixels = 149;

// Register 3 source select values.
constexpr std::uint8_t kSourcePixels = 0x00;
constexpr std::uint8_t kSourceTemperature = 0x40;
constexpr std::uint8_t kSourceResistance = 0x80;

enum class RequestKind { ReadRegister, WriteRegister, PixelBlock, Unknown };

// The request kind a code stands for in a flavour; Unknown for a code of the
// other flavour or none at all.
RequestKind requestKind(PortFlavour flavour, std::uint32_t code);

// Faults, each one named option; request numbers are 1-based and count every
// request the model has served since it was made (across connections).
struct FaultPlan {
  // Fails the request with this number, once. 0: none.
  std::uint64_t failRequest = 0;
  // Fails every request of one kind whose number is failKindFrom or more.
  // For WriteRegister, failKindRegister selects the register (-1: any).
  std::optional<RequestKind> failKind;
  int failKindRegister = -1;
  std::uint64_t failKindFrom = 1;
  // Drops the connection at the request with this number, once: the request
  // gets no reply and the connection that carried it ends. 0: none.
  std::uint64_t dropAt = 0;
};

struct SensorConfig {
  PortFlavour flavour = PortFlavour::Nt;
  // The VxD flavour refuses a request whose port base field differs from
  // the low 16 bits of this; the NT flavour never sees a port base.
  std::uint32_t portBase = 0x300;
  // Fixes the background's row pattern and the pixel noise.
  std::uint64_t seed = 1;
  // The finger laid on the sensor (see patternClassOf for the ready ones).
  std::uint64_t fingerSeed = 1;
  bool fingerPlaced = false;
  // The placed finger drifts and presses a little from capture to capture
  // (sim/sensor/finger_drift.h); a capture begins where a sampling start
  // latches sensor row 0, the first row of a whole image.
  bool fingerDrift = false;
  DefectPlan defects;
  FaultPlan faults;
  // Keeps every served request in trace(); a long-running driver turns this
  // off and uses a trace sink instead.
  bool keepTrace = true;
};

// One served request.
struct TraceEntry {
  std::uint64_t number = 0;            // 1-based
  std::uint32_t code = 0;
  std::vector<std::uint8_t> buffer;    // the in buffer as received
  bool ok = false;                     // the result replied
  std::size_t payloadBytes = 0;        // pixel bytes delivered
  bool dropped = false;                // the connection was dropped instead of replying
};

// "#12 code=0x220204 buf=0500000000... ok=1 payload=0", plus " dropped" when
// the connection was dropped.
std::string formatTraceLine(const TraceEntry& entry);

// What the port driver answers to one request.
struct Reply {
  bool ok = false;
  std::uint32_t bytesReturned = 0;
  std::vector<std::uint8_t> out;       // the out buffer, as long as the in buffer
  std::vector<std::uint8_t> payload;   // pixel bytes of a pixel block
  bool dropConnection = false;         // no reply: the connection ends here
};

class SensorModel {
 public:
  explicit SensorModel(SensorConfig config = {});
  ~SensorModel();
  SensorModel(const SensorModel&) = delete;
  SensorModel& operator=(const SensorModel&) = delete;

  // Serves one request. A request of the other flavour, of the wrong buffer
  // size, with a register index of 8 or more, with a foreign port base (VxD)
  // or hit by a fault fails: ok false, nothing changes in the sensor, the out
  // buffer equals the in buffer.
  Reply handle(std::uint32_t code, std::span<const std::uint8_t> in);

  const SensorConfig& config() const { return config_; }
  std::uint8_t registerValue(int index) const;  // REQUIRES: 0 <= index < 8
  // Placing the finger makes its next placement (its own shift, rotation,
  // pressure and moisture), also when it lies on the sensor already: it is
  // laid down anew. The first placement also grows the finger's print. Both
  // happen here, never while a request is served.
  void setFingerPlaced(bool placed);
  bool fingerPlaced() const;
  // Placements made so far.
  std::uint64_t placements() const;
  const SensorPlate& plate() const;
  void setFaults(const FaultPlan& faults);

  // Requests served so far (the number of the last one).
  std::uint64_t requestCount() const;
  const std::vector<TraceEntry>& trace() const;
  void clearTrace();
  // Called with every served request, in order (for a trace file).
  void setTraceSink(std::function<void(const TraceEntry&)> sink);

  // The image model. Mean background level (0..255, unclamped above) of the
  // empty sensor at a discharge time (0..127) and current (0..31): rises with
  // the time, and faster with a higher current.
  static double backgroundLevel(int dischargeTime, int dischargeCurrent);
  // The value pixel (sensor row, column) reads now, with the present
  // registers, finger and defects, without noise.
  std::uint8_t steadyPixel(int sensorRow, int column) const;

 private:
  struct Impl;
  SensorConfig config_;
  std::unique_ptr<Impl> impl_;
};

// The platform's Devices served in-process by attached models:
// "\\.\NAME" (NAME case-insensitive) opens the model attached as NAME.
// A dropped connection makes that request and every later one on the same
// handle fail, as a broken socket would.
class InProcessPortDriver : public sn::platform::Devices {
 public:
  InProcessPortDriver();
  ~InProcessPortDriver() override;
  // REQUIRES: model outlives this object.
  void attach(std::string_view name, SensorModel* model);
  void detach(std::string_view name);

  sn::platform::DeviceHandle open(std::string_view path) override;
  sn::platform::IoControlResult ioControl(sn::platform::DeviceHandle device, std::uint32_t code,
                                          std::span<std::uint8_t> buffer,
                                          std::span<std::uint8_t> payload) override;
  void close(sn::platform::DeviceHandle device) override;

  // Handles open now, and opens made so far (for leak checks in tests).
  int openHandles() const;
  int opensMade() const { return opensMade_; }

 private:
  struct Connection {
    SensorModel* model = nullptr;
    bool dropped = false;
  };
  std::map<std::string, SensorModel*> models_;  // key: upper-case name
  std::map<sn::platform::DeviceHandle, Connection> connections_;
  sn::platform::DeviceHandle nextHandle_ = 1;
  int opensMade_ = 0;
};

}  // namespace sn::sim
