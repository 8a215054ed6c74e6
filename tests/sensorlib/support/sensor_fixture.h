// The one fixture of the library's in-process tests: a throw-away machine
// root whose Drivers key names the port driver, the virtual sensor served
// in-process under that name, and a recorder between the library and it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "sim/sensor/sensor_model.h"
#include "tests/support/temp_machine.h"

namespace sn::snport::testing {

// One request as the library sent it.
struct RecordedRequest {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> in;  // the request buffer as sent
  std::size_t payloadRoom = 0;   // room the library gave the reply's pixels
};

std::string describe(const RecordedRequest& request);

// Forwards to the in-process port driver and records what passes.
class RecordingPortDriver : public platform::Devices {
 public:
  explicit RecordingPortDriver(platform::Devices* target) : target_(target) {}
  platform::DeviceHandle open(std::string_view path) override;
  platform::IoControlResult ioControl(platform::DeviceHandle device, std::uint32_t code,
                                      std::span<std::uint8_t> buffer,
                                      std::span<std::uint8_t> payload) override;
  void close(platform::DeviceHandle device) override;

  // Recording costs an allocation per request; the fault sweep turns it off.
  void setRecording(bool on) { recording_ = on; }
  const std::vector<RecordedRequest>& requests() const { return requests_; }
  std::size_t requestCount() const { return count_; }
  const std::vector<std::string>& openedPaths() const { return openedPaths_; }
  void clear() { requests_.clear(); }

 private:
  platform::Devices* target_;
  bool recording_ = true;
  std::size_t count_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> openedPaths_;
};

// One expected request in the register protocol's terms.
enum class StepKind { Read, Write, Block };
struct Step {
  StepKind kind = StepKind::Read;
  std::uint8_t reg = 0;            // Read, Write
  std::uint8_t value = 0;          // Write: the value; Block: the half flag
  std::uint32_t destination = 0;   // Block: low 32 bits of the address
  std::size_t room = 0;            // Block: room given to the reply's pixels
};
inline Step readStep(std::uint8_t reg) { return {StepKind::Read, reg, 0, 0, 0}; }
inline Step writeStep(std::uint8_t reg, std::uint8_t value) { return {StepKind::Write, reg, value, 0, 0}; }
Step blockStep(bool half, const std::uint8_t* destination);

// The request code and bytes of a step in a flavour, from the layout tables.
std::uint32_t requestCode(StepKind kind, sim::PortFlavour flavour);
std::vector<std::uint8_t> requestBytes(const Step& step, sim::PortFlavour flavour, std::uint32_t portBase);

// Compares recorded requests from index `first` on with `expected`, exactly
// (code, bytes, room) and in number; a mismatch names the request's number
// (1-based from `first`) and both contents.
::testing::AssertionResult requestsMatch(const std::vector<RecordedRequest>& recorded, std::size_t first,
                                         const std::vector<Step>& expected, sim::PortFlavour flavour,
                                         std::uint32_t portBase);

struct SensorSetup {
  sim::PortFlavour flavour = sim::PortFlavour::Nt;
  std::uint32_t portBase = 0x300;
  bool fingerPlaced = false;
  // Long runs keep no trace in the model.
  bool keepTrace = true;
};

class SensorTest : public ::testing::Test {
 protected:
  SensorTest();
  ~SensorTest() override;

  // Stores sioDrv and sioAddress for the setup's flavour and port base and
  // attaches a fresh model as that device. Does not open the sensor.
  void installSensor(const SensorSetup& setup = {});
  // installSensor, then openSensor(0); the open is expected to succeed.
  std::int32_t openInstalledSensor(const SensorSetup& setup = {});

  // Registry values of the Drivers key.
  void setDriverString(const char* name, std::string_view text);
  void setDriverDword(const char* name, std::uint32_t value);

  // Writes a register behind the library's back.
  void poke(int index, std::uint8_t value);
  std::uint8_t reg(int index) const { return model_->registerValue(index); }

  sim::SensorModel& model() { return *model_; }
  RecordingPortDriver& recorder() { return recorder_; }
  sim::InProcessPortDriver& driver() { return driver_; }

  sn::testing::TempMachine machine_;
  std::unique_ptr<sim::SensorModel> model_;
  sim::InProcessPortDriver driver_;
  RecordingPortDriver recorder_{&driver_};
};

// Device names the registry text of each flavour leads to.
constexpr const char* kNtDeviceName = "SNPORT";
constexpr const char* kVxdDeviceName = "SNPORT.VXD";

}  // namespace sn::snport::testing
