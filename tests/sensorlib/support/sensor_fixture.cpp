#include "tests/sensorlib/support/sensor_fixture.h"

#include <algorithm>
#include <cstdio>

#include "common/hwsetting.h"
#include "platform/registry.h"
#include "sensorlib/sensor_state.h"
#include "sensorlib/snport.h"

namespace sn::snport::testing {

std::string describe(const RecordedRequest& request) {
  std::string text;
  char part[16];
  std::snprintf(part, sizeof part, "code=0x%x in=", static_cast<unsigned>(request.code));
  text += part;
  for (std::uint8_t b : request.in) {
    std::snprintf(part, sizeof part, "%02x", b);
    text += part;
  }
  text += " room=" + std::to_string(request.payloadRoom);
  return text;
}

Step blockStep(bool half, const std::uint8_t* destination) {
  return {StepKind::Block, 0, static_cast<std::uint8_t>(half ? 1 : 0),
          static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination)), half ? 149u : 299u};
}

std::uint32_t requestCode(StepKind kind, sim::PortFlavour flavour) {
  const bool nt = flavour == sim::PortFlavour::Nt;
  switch (kind) {
    case StepKind::Read: return nt ? 0x220200 : 1;
    case StepKind::Write: return nt ? 0x220204 : 2;
    case StepKind::Block: return nt ? 0x220208 : 3;
  }
  return 0;
}

std::vector<std::uint8_t> requestBytes(const Step& step, sim::PortFlavour flavour, std::uint32_t portBase) {
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  constexpr std::uint32_t kCount = 299;
  if (flavour == sim::PortFlavour::Nt) {
    std::vector<std::uint8_t> b(12, 0);
    if (step.kind == StepKind::Block) {
      b[1] = step.value;
      put32(b, 4, step.destination);
      put32(b, 8, kCount);
    } else {
      b[0] = step.reg;
      b[1] = step.value;
    }
    return b;
  }
  std::vector<std::uint8_t> b(16, 0);
  b[0] = static_cast<std::uint8_t>(portBase);
  b[1] = static_cast<std::uint8_t>(portBase >> 8);
  if (step.kind == StepKind::Block) {
    b[4] = step.value;
    put32(b, 8, step.destination);
    put32(b, 12, kCount);
  } else {
    b[2] = step.reg;
    b[4] = step.value;
  }
  return b;
}

::testing::AssertionResult requestsMatch(const std::vector<RecordedRequest>& recorded, std::size_t first,
                                         const std::vector<Step>& expected, sim::PortFlavour flavour,
                                         std::uint32_t portBase) {
  const std::size_t made = recorded.size() > first ? recorded.size() - first : 0;
  for (std::size_t i = 0; i < std::min(made, expected.size()); ++i) {
    const Step& step = expected[i];
    const RecordedRequest want{requestCode(step.kind, flavour), requestBytes(step, flavour, portBase),
                               step.kind == StepKind::Block ? step.room : 0};
    const RecordedRequest& got = recorded[first + i];
    if (got.code != want.code || got.in != want.in || got.payloadRoom != want.payloadRoom) {
      return ::testing::AssertionFailure() << "request #" << i + 1 << ": expected " << describe(want)
                                           << ", got " << describe(got);
    }
  }
  if (made != expected.size()) {
    return ::testing::AssertionFailure() << made << " requests made, " << expected.size() << " expected";
  }
  return ::testing::AssertionSuccess();
}

platform::DeviceHandle RecordingPortDriver::open(std::string_view path) {
  openedPaths_.emplace_back(path);
  return target_->open(path);
}

platform::IoControlResult RecordingPortDriver::ioControl(platform::DeviceHandle device, std::uint32_t code,
                                                         std::span<std::uint8_t> buffer,
                                                         std::span<std::uint8_t> payload) {
  ++count_;
  if (recording_) requests_.push_back({code, {buffer.begin(), buffer.end()}, payload.size()});
  return target_->ioControl(device, code, buffer, payload);
}

void RecordingPortDriver::close(platform::DeviceHandle device) { target_->close(device); }

SensorTest::SensorTest() { platform::setDevices(&recorder_); }

SensorTest::~SensorTest() {
  // Leave the process as a fresh load of the library finds it.
  SensorState& state = sensorState();
  if (state.sensorHandle != kNoSensor) closeSensor(state.sensorHandle);
  state = SensorState{};
  platform::setDevices(nullptr);
}

void SensorTest::setDriverString(const char* name, std::string_view text) {
  platform::Registry& registry = platform::registry();
  platform::RegKey key = 0;
  ASSERT_EQ(registry.createKey(kDriversKey, &key), platform::RegStatus::Ok);
  ASSERT_EQ(registry.setValue(key, name, platform::RegType::Sz,
                              reinterpret_cast<const std::uint8_t*>(text.data()),
                              static_cast<std::uint32_t>(text.size())),
            platform::RegStatus::Ok);
  registry.closeKey(key);
}

void SensorTest::setDriverDword(const char* name, std::uint32_t value) {
  platform::Registry& registry = platform::registry();
  platform::RegKey key = 0;
  ASSERT_EQ(registry.createKey(kDriversKey, &key), platform::RegStatus::Ok);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 24)};
  ASSERT_EQ(registry.setValue(key, name, platform::RegType::Dword, bytes, 4), platform::RegStatus::Ok);
  registry.closeKey(key);
}

void SensorTest::installSensor(const SensorSetup& setup) {
  const bool nt = setup.flavour == sim::PortFlavour::Nt;
  setDriverString("sioDrv", nt ? "System32\\drivers\\SNPORT.sys" : "SNPORT.VXD");
  setDriverDword("sioAddress", setup.portBase);
  sim::SensorConfig config;
  config.flavour = setup.flavour;
  config.portBase = setup.portBase;
  config.fingerPlaced = setup.fingerPlaced;
  config.keepTrace = setup.keepTrace;
  model_ = std::make_unique<sim::SensorModel>(config);
  driver_.attach(nt ? kNtDeviceName : kVxdDeviceName, model_.get());
}

std::int32_t SensorTest::openInstalledSensor(const SensorSetup& setup) {
  installSensor(setup);
  const std::int32_t handle = openSensor(0);
  EXPECT_EQ(handle, static_cast<std::int32_t>(setup.portBase));
  return handle;
}

void SensorTest::poke(int index, std::uint8_t value) {
  const bool nt = model_->config().flavour == sim::PortFlavour::Nt;
  std::vector<std::uint8_t> in(nt ? sim::kNtBufferSize : sim::kVxdBufferSize, 0);
  if (nt) {
    in[0] = static_cast<std::uint8_t>(index);
    in[1] = value;
  } else {
    in[0] = static_cast<std::uint8_t>(model_->config().portBase);
    in[1] = static_cast<std::uint8_t>(model_->config().portBase >> 8);
    in[2] = static_cast<std::uint8_t>(index);
    in[4] = value;
  }
  ASSERT_TRUE(model_->handle(nt ? sim::kNtWriteRegister : sim::kVxdWriteRegister, in).ok);
}

}  // namespace sn::snport::testing
