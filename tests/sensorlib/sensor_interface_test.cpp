// The exported interface as a whole: the handle rules of every operation,
// opening and closing, and the fixed answers.
#include "sensorlib/snport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/sensorlib/support/sensor_fixture.h"

namespace sn::snport::testing {
namespace {

constexpr char kVersionText[] = "Vendor: Orvo\n Product ID: Orvo512\n Chip Rev: 2.0";

struct HandleCase {
  const char* name;
  std::function<std::int32_t(std::int32_t)> call;
  std::int32_t wrongHandle;
};

// Every operation that tests a handle except closeSensor, with valid
// arguments, into buffers that stay untouched when the handle is refused.
class SensorInterfaceTest : public SensorTest {
 protected:
  std::vector<HandleCase> handleCases() {
    return {
        {"getSensorGeometry", [this](std::int32_t h) { return getSensorGeometry(h, &out_[0], &out_[1], &out_[2]); }, -2},
        {"getRow", [this](std::int32_t h) { return getRow(h, 0, 300, image_.data()); }, -6},
        {"getWholeImage", [this](std::int32_t h) { return getWholeImage(h, 300, 300, image_.data()); }, -7},
        {"setDischargeCurrent", [](std::int32_t h) { return setDischargeCurrent(h, 5); }, -10},
        {"getDischargeCurrent", [](std::int32_t h) { return getDischargeCurrent(h); }, -9},
        {"setDischargeTime", [](std::int32_t h) { return setDischargeTime(h, 5); }, -12},
        {"getDischargeTime", [](std::int32_t h) { return getDischargeTime(h); }, -11},
        {"getTemperature", [](std::int32_t h) { return getTemperature(h); }, -14},
        {"getResistance", [](std::int32_t h) { return getResistance(h); }, -15},
        {"setLED", [](std::int32_t h) { return setLED(h, 0, 1); }, -16},
        {"getLED", [](std::int32_t h) { return getLED(h, 0); }, -17},
        {"getVersionID", [this](std::int32_t h) { return getVersionID(h, text_, sizeof text_); }, -13},
        {"resetDevice", [](std::int32_t h) { return resetDevice(h); }, -8},
        {"setDeviceMode", [](std::int32_t h) { return setDeviceMode(h, 1); }, -5},
        {"getDeviceMode", [](std::int32_t h) { return getDeviceMode(h); }, -4},
        {"setResistanceReg", [](std::int32_t h) { return setResistanceReg(h, 3); }, -22},
        {"getResistanceReg", [](std::int32_t h) { return getResistanceReg(h); }, -23},
        {"setExtOscillator", [](std::int32_t h) { return setExtOscillator(h, 1); }, -24},
        {"getExtOscillator", [](std::int32_t h) { return getExtOscillator(h); }, -25},
    };
  }

  // Calls every operation with each handle and expects the refusal, with no
  // port request and no output written.
  void expectRefused(const std::vector<std::int32_t>& handles) {
    const std::size_t requests = recorder_.requestCount();
    for (const HandleCase& c : handleCases()) {
      for (std::int32_t handle : handles) {
        EXPECT_EQ(c.call(handle), handle == 0 ? -1 : c.wrongHandle) << c.name << " handle " << handle;
      }
    }
    EXPECT_EQ(recorder_.requestCount(), requests);
    EXPECT_EQ(image_, std::vector<std::uint8_t>(90000, 0xEE));
    EXPECT_EQ(out_[0] + out_[1] + out_[2], -3);
    EXPECT_EQ(text_[0], 'x');
  }

  std::vector<std::uint8_t> image_ = std::vector<std::uint8_t>(90000, 0xEE);
  std::int32_t out_[3] = {-1, -1, -1};
  char text_[64] = "x";
};

TEST_F(SensorInterfaceTest, NoHandleIsValidWhileNoSensorIsOpen) {
  expectRefused({0, 768, -1});
  EXPECT_EQ(closeSensor(768), -1);
  EXPECT_EQ(closeSensor(-1), -1);
  EXPECT_EQ(closeSensor(0), -1);
}

TEST_F(SensorInterfaceTest, OnlyTheOpenSensorsHandleIsValid) {
  const std::int32_t handle = openInstalledSensor();
  expectRefused({0, handle + 1, -1});
  EXPECT_EQ(closeSensor(0), -1);
  EXPECT_EQ(closeSensor(handle + 1), -1);
  EXPECT_EQ(getDeviceMode(handle), 0) << "the refused close changed nothing";
}

TEST_F(SensorInterfaceTest, ClosedHandleIsRefusedAndClosesOnce) {
  const std::int32_t handle = openInstalledSensor();
  ASSERT_EQ(closeSensor(handle), 0);
  EXPECT_EQ(driver_.openHandles(), 0);
  expectRefused({handle, -1, 0});
  EXPECT_EQ(closeSensor(handle), -1);
}

TEST_F(SensorInterfaceTest, PortBaseZeroIsAHandleOnlyCloseAccepts) {
  const std::int32_t handle = openInstalledSensor({.flavour = sim::PortFlavour::Nt, .portBase = 0});
  ASSERT_EQ(handle, 0);
  EXPECT_EQ(reg(4), 0x14) << "the sensor was reset";
  expectRefused({0});
  EXPECT_EQ(closeSensor(0), 0);
  EXPECT_EQ(reg(4), 0x80) << "the close-down sequence ran";
  EXPECT_EQ(driver_.openHandles(), 0);
  EXPECT_EQ(closeSensor(0), -1);
}

TEST_F(SensorInterfaceTest, DeviceIndexIsAcceptedOnlyWithItsLowFourBitsClear) {
  installSensor();
  const struct {
    std::int32_t index;
    std::int32_t result;
  } cases[] = {{0, 768}, {16, 768}, {32, 768}, {-16, 768}, {1, -1}, {15, -1}, {17, -1}, {-1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(openSensor(c.index), c.result) << "index " << c.index;
    if (c.result < 0) {
      EXPECT_EQ(driver_.openHandles(), 0) << "no port channel left open";
      EXPECT_EQ(getDeviceMode(768), -4) << "no sensor open";
    } else {
      EXPECT_EQ(closeSensor(768), 0);
    }
  }
}

TEST_F(SensorInterfaceTest, OpenFailsWithoutThePortDriver) {
  setDriverString("sioDrv", "SNPORT.SYS");
  for (std::int32_t index : {0, 1}) EXPECT_EQ(openSensor(index), -1);
  EXPECT_EQ(recorder_.openedPaths().size(), 2u);
  EXPECT_EQ(getDeviceMode(768), -4);
}

TEST_F(SensorInterfaceTest, PortBaseBeyondTheHandleRangeIsRefused) {
  installSensor({.flavour = sim::PortFlavour::Nt, .portBase = 0x80000300});
  EXPECT_EQ(openSensor(0), -1);
  EXPECT_EQ(driver_.openHandles(), 0);
  EXPECT_EQ(recorder_.requestCount(), 0u);
}

// The open hands out the sensor even when the reset inside it fails, at its
// first request or at every write; the sensor then counts as open and its
// close runs once.
TEST_F(SensorInterfaceTest, OpenSucceedsWhenTheResetInsideItFails) {
  installSensor();
  for (const bool failForGood : {false, true}) {
    SCOPED_TRACE(failForGood ? "every register write fails" : "the reset's first request fails");
    sim::FaultPlan faults;
    if (failForGood) faults.failKind = sim::RequestKind::WriteRegister;
    else faults.failRequest = model().requestCount() + 1;
    model().setFaults(faults);
    EXPECT_EQ(openSensor(0), 768);
    model().setFaults({});
    EXPECT_GE(getDeviceMode(768), 0) << "the handle is the open sensor's";
    EXPECT_EQ(closeSensor(768), 0);
    EXPECT_EQ(closeSensor(768), -1);
    EXPECT_EQ(driver_.openHandles(), 0);
  }
}

TEST_F(SensorInterfaceTest, OpeningAgainReleasesTheEarlierChannel) {
  const std::int32_t handle = openInstalledSensor();
  EXPECT_EQ(openSensor(0), handle);
  EXPECT_EQ(driver_.opensMade(), 2);
  EXPECT_EQ(driver_.openHandles(), 1);
  EXPECT_EQ(closeSensor(handle), 0);
  EXPECT_EQ(driver_.openHandles(), 0);
}

TEST_F(SensorInterfaceTest, VersionTextIsABoundedCopyEndingInZero) {
  const std::int32_t handle = openInstalledSensor();
  ASSERT_EQ(std::strlen(kVersionText), 48u);
  const struct {
    std::int32_t length;
    std::string expected;  // the first max(length, 0) bytes of the buffer
  } cases[] = {
      {8, std::string("Vendor:\0", 8)},
      {256, std::string(kVersionText) + std::string(256 - 48, '\0')},
      {49, std::string(kVersionText) + '\0'},
      {48, std::string(kVersionText, 47) + '\0'},
      {1, std::string(1, '\0')},
      {0, ""},
      {-5, ""},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer(300, '#');
    EXPECT_EQ(getVersionID(handle, buffer.data(), c.length), 0) << "length " << c.length;
    const std::size_t written = c.expected.size();
    EXPECT_EQ(std::string(buffer.data(), written), c.expected) << "length " << c.length;
    EXPECT_EQ(std::string(buffer.data() + written, 300 - written), std::string(300 - written, '#'))
        << "nothing past length " << c.length;
  }
  EXPECT_EQ(getVersionID(handle, nullptr, 8), -13);
}

TEST_F(SensorInterfaceTest, GeometryIsTheSameInEveryDeviceMode) {
  const std::int32_t handle = openInstalledSensor();
  for (std::int32_t mode = 0; mode <= 3; ++mode) {
    ASSERT_EQ(setDeviceMode(handle, mode), 0);
    std::int32_t width = 0, height = 0, levels = 0;
    EXPECT_EQ(getSensorGeometry(handle, &width, &height, &levels), 0);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 300);
    EXPECT_EQ(levels, 256);
  }
  std::int32_t width = -1, height = -1;
  EXPECT_EQ(getSensorGeometry(handle, &width, &height, nullptr), -2);
  EXPECT_EQ(width + height, -2) << "nothing written";
}

TEST_F(SensorInterfaceTest, FixedAnswersIgnoreTheirArguments) {
  const std::int32_t handle = openInstalledSensor();
  const char* text = getStatusCodeText(handle, -8);
  EXPECT_STREQ(text, "Error text not supported by this driver");
  EXPECT_EQ(getStatusCodeText(0, -124), text);
  EXPECT_EQ(getStatusCodeText(-1, 12345), text);
  EXPECT_EQ(getClockRate(handle), 15);
  EXPECT_EQ(getClockRate(-1), 15);

  const std::size_t requests = recorder_.requestCount();
  for (auto* vl : {&setVLP, &setVLN, &getVLP, &getVLN}) {
    for (std::int32_t h : {handle, 0, -1, 999}) EXPECT_EQ(vl(h, 5), 0);
  }
  EXPECT_EQ(recorder_.requestCount(), requests);
  EXPECT_EQ(getDischargeTime(handle), 20);
  EXPECT_EQ(getDischargeCurrent(handle), 7);
}

}  // namespace
}  // namespace sn::snport::testing
