// Register control: the set operations' read-modify-writes and ranges, the
// readings, and the reset and close-down sequences, against the virtual
// sensor's registers.
#include "sensorlib/snport.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sensorlib/sensor_state.h"
#include "tests/sensorlib/support/sensor_fixture.h"

namespace sn::snport::testing {
namespace {

using Call = std::function<std::int32_t(std::int32_t handle)>;

class RegisterControlTest : public SensorTest {
 protected:
  void SetUp() override { handle_ = openInstalledSensor(); }

  // Fails the request `ahead` positions from now, once.
  void failRequestAhead(std::uint64_t ahead) {
    sim::FaultPlan faults;
    faults.failRequest = model().requestCount() + ahead;
    model().setFaults(faults);
  }

  std::int32_t handle_ = 0;
};

// The reset as the sensor sees it from the state after open, with the
// kept bits of registers 1 and 6 set beforehand.
const std::vector<Step> kResetSequence = {
    writeStep(4, 0x80), writeStep(4, 0x00), writeStep(5, 0x20), writeStep(5, 0x00), writeStep(3, 0x00),
    readStep(6), writeStep(6, 0xA0),  // resistance register 0
    readStep(5), writeStep(5, 0x07),  // discharge current 7
    readStep(4), writeStep(4, 0x14),  // discharge time 20
    readStep(5), writeStep(5, 0x07),  // oscillator select 0
    readStep(4), writeStep(4, 0x14),  // mode 0
    readStep(1), writeStep(1, 0xBE),  // LED 0 off
    readStep(1), writeStep(1, 0xFE),  // LED 1 off
};

TEST_F(RegisterControlTest, ResetProgramsItsStepsInOrderAndLeavesKeptBits) {
  poke(1, 0x3E);
  poke(6, 0xA5);
  recorder().clear();
  EXPECT_EQ(resetDevice(handle_), 0);
  EXPECT_TRUE(requestsMatch(recorder().requests(), 0, kResetSequence, sim::PortFlavour::Nt, 0x300));
  EXPECT_EQ(reg(1), 0xFE);
  EXPECT_EQ(reg(3), 0x00);
  EXPECT_EQ(reg(4), 0x14);
  EXPECT_EQ(reg(5), 0x07);
  EXPECT_EQ(reg(6), 0xA0);
}

TEST_F(RegisterControlTest, AfterOpenTheCachesHoldTheResetValues) {
  EXPECT_EQ(getDischargeCurrent(handle_), 7);
  EXPECT_EQ(getDischargeTime(handle_), 20);
  EXPECT_EQ(getDeviceMode(handle_), 0);
  EXPECT_EQ(getExtOscillator(handle_), 0);
  EXPECT_EQ(getResistanceReg(handle_), 0);
  EXPECT_EQ(getLED(handle_, 0), 0);
  EXPECT_EQ(getLED(handle_, 1), 0);
}

TEST_F(RegisterControlTest, ResetStopsAtTheFirstFailedStep) {
  for (std::size_t position = 1; position <= kResetSequence.size(); ++position) {
    poke(1, 0x3E);
    poke(6, 0xA5);
    recorder().clear();
    failRequestAhead(position);
    EXPECT_EQ(resetDevice(handle_), -8) << "failing request " << position;
    EXPECT_EQ(recorder().requests().size(), position) << "nothing after the failure";
  }
}

TEST_F(RegisterControlTest, SetOperationsChangeOnlyTheirField) {
  struct Case {
    const char* name;
    Call set;
    std::uint8_t reg;
    std::uint8_t before;
    std::uint8_t after;
    Call get;
    std::int32_t cached;
  };
  const Case cases[] = {
      {"time 127 keeps mode bit", [](std::int32_t h) { return setDischargeTime(h, 127); }, 4, 0x94, 0xFF,
       [](std::int32_t h) { return getDischargeTime(h); }, 127},
      {"time 0", [](std::int32_t h) { return setDischargeTime(h, 0); }, 4, 0x14, 0x00,
       [](std::int32_t h) { return getDischargeTime(h); }, 0},
      {"current 31", [](std::int32_t h) { return setDischargeCurrent(h, 31); }, 5, 0xC7, 0xDF,
       [](std::int32_t h) { return getDischargeCurrent(h); }, 31},
      {"oscillator 3 keeps bits 0-5", [](std::int32_t h) { return setExtOscillator(h, 3); }, 5, 0x27, 0xE7,
       [](std::int32_t h) { return getExtOscillator(h); }, 3},
      {"oscillator 1", [](std::int32_t h) { return setExtOscillator(h, 1); }, 5, 0xC7, 0x47,
       [](std::int32_t h) { return getExtOscillator(h); }, 1},
      {"resistance 15 keeps high bits", [](std::int32_t h) { return setResistanceReg(h, 15); }, 6, 0xA0, 0xAF,
       [](std::int32_t h) { return getResistanceReg(h); }, 15},
      {"LED 0 on", [](std::int32_t h) { return setLED(h, 0, 1); }, 1, 0xC1, 0x41,
       [](std::int32_t h) { return getLED(h, 0); }, 1},
      {"LED 1 on", [](std::int32_t h) { return setLED(h, 1, 1); }, 1, 0xC1, 0x81,
       [](std::int32_t h) { return getLED(h, 1); }, 1},
      {"LED 0 off", [](std::int32_t h) { return setLED(h, 0, 0); }, 1, 0x01, 0x81,
       [](std::int32_t h) { return getLED(h, 0); }, 0},
      {"mode 2 sets mode bit", [](std::int32_t h) { return setDeviceMode(h, 2); }, 4, 0x14, 0x94,
       [](std::int32_t h) { return getDeviceMode(h); }, 2},
      {"mode 1 clears it", [](std::int32_t h) { return setDeviceMode(h, 1); }, 4, 0x94, 0x14,
       [](std::int32_t h) { return getDeviceMode(h); }, 1},
      {"mode 0 clears it", [](std::int32_t h) { return setDeviceMode(h, 0); }, 4, 0x9F, 0x1F,
       [](std::int32_t h) { return getDeviceMode(h); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poke(c.reg, c.before);
    recorder().clear();
    EXPECT_EQ(c.set(handle_), 0);
    EXPECT_EQ(reg(c.reg), c.after);
    EXPECT_TRUE(requestsMatch(recorder().requests(), 0, {readStep(c.reg), writeStep(c.reg, c.after)},
                              sim::PortFlavour::Nt, 0x300));
    EXPECT_EQ(c.get(handle_), c.cached);
  }
}

TEST_F(RegisterControlTest, ModeThreeTouchesNoRegister) {
  recorder().clear();
  EXPECT_EQ(setDeviceMode(handle_, 3), 0);
  EXPECT_TRUE(recorder().requests().empty());
  EXPECT_EQ(getDeviceMode(handle_), 3);
}

TEST_F(RegisterControlTest, OutOfRangeValuesAreRefusedBeforeAnyWrite) {
  struct Case {
    Call call;
    std::int32_t code;
    std::size_t reads;  // setLED reads register 1 before it looks at its arguments
  };
  const Case cases[] = {
      {[](std::int32_t h) { return setDischargeCurrent(h, 32); }, -10, 0},
      {[](std::int32_t h) { return setDischargeCurrent(h, -1); }, -10, 0},
      {[](std::int32_t h) { return setDischargeTime(h, 128); }, -12, 0},
      {[](std::int32_t h) { return setDischargeTime(h, -1); }, -12, 0},
      {[](std::int32_t h) { return setExtOscillator(h, 4); }, -24, 0},
      {[](std::int32_t h) { return setExtOscillator(h, -1); }, -24, 0},
      {[](std::int32_t h) { return setResistanceReg(h, 16); }, -22, 0},
      {[](std::int32_t h) { return setResistanceReg(h, -1); }, -22, 0},
      {[](std::int32_t h) { return setDeviceMode(h, 4); }, -5, 0},
      {[](std::int32_t h) { return setDeviceMode(h, -1); }, -5, 0},
      {[](std::int32_t h) { return setLED(h, 2, 0); }, -16, 1},
      {[](std::int32_t h) { return setLED(h, 0, 2); }, -16, 1},
      {[](std::int32_t h) { return setLED(h, -1, 1); }, -16, 1},
      {[](std::int32_t h) { return getLED(h, 2); }, -17, 0},
      {[](std::int32_t h) { return getLED(h, -1); }, -17, 0},
  };
  const SensorState before = sensorState();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    recorder().clear();
    EXPECT_EQ(cases[i].call(handle_), cases[i].code) << "case " << i;
    std::vector<Step> reads(cases[i].reads, readStep(1));
    EXPECT_TRUE(requestsMatch(recorder().requests(), 0, reads, sim::PortFlavour::Nt, 0x300)) << "case " << i;
  }
  const SensorState& after = sensorState();
  EXPECT_EQ(after.dischargeTime, before.dischargeTime);
  EXPECT_EQ(after.dischargeCurrent, before.dischargeCurrent);
  EXPECT_EQ(after.oscillatorSelect, before.oscillatorSelect);
  EXPECT_EQ(after.resistanceReg, before.resistanceReg);
  EXPECT_EQ(after.deviceMode, before.deviceMode);
  EXPECT_EQ(after.ledState[0], before.ledState[0]);
}

// A failed read must not turn into a write of 255 into the other fields, and
// a failed request never updates the cache.
TEST_F(RegisterControlTest, FailedReadOrWriteReportsIoFailureAndKeepsTheCache) {
  struct Case {
    const char* name;
    Call set;
    std::uint8_t reg;
    Call get;
  };
  const Case cases[] = {
      {"time", [](std::int32_t h) { return setDischargeTime(h, 99); }, 4,
       [](std::int32_t h) { return getDischargeTime(h); }},
      {"current", [](std::int32_t h) { return setDischargeCurrent(h, 30); }, 5,
       [](std::int32_t h) { return getDischargeCurrent(h); }},
      {"oscillator", [](std::int32_t h) { return setExtOscillator(h, 2); }, 5,
       [](std::int32_t h) { return getExtOscillator(h); }},
      {"resistance", [](std::int32_t h) { return setResistanceReg(h, 9); }, 6,
       [](std::int32_t h) { return getResistanceReg(h); }},
      {"LED", [](std::int32_t h) { return setLED(h, 1, 1); }, 1, [](std::int32_t h) { return getLED(h, 1); }},
      {"mode", [](std::int32_t h) { return setDeviceMode(h, 2); }, 4,
       [](std::int32_t h) { return getDeviceMode(h); }},
  };
  for (const Case& c : cases) {
    for (std::uint64_t failing : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + (failing == 1 ? ": read fails" : ": write fails"));
      const std::int32_t cached = c.get(handle_);
      const std::uint8_t value = reg(c.reg);
      recorder().clear();
      failRequestAhead(failing);
      EXPECT_EQ(c.set(handle_), -8);
      EXPECT_EQ(recorder().requests().size(), failing) << "no write after a failed read";
      EXPECT_EQ(reg(c.reg), value);
      EXPECT_EQ(c.get(handle_), cached);
    }
  }
}

TEST_F(RegisterControlTest, ReadingsSampleTheirSourceAndRestoreRegisterThree) {
  struct Case {
    const char* name;
    Call read;
    std::uint8_t source;
  };
  const Case cases[] = {{"temperature", [](std::int32_t h) { return getTemperature(h); }, 0x40},
                        {"resistance", [](std::int32_t h) { return getResistance(h); }, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poke(0, 0x2B);
    poke(3, 0xBF);
    recorder().clear();
    const std::int32_t reading = c.read(handle_);
    EXPECT_GE(reading, 0);
    EXPECT_LE(reading, 255);
    EXPECT_TRUE(requestsMatch(recorder().requests(), 0,
                              {writeStep(0, 0), readStep(3), writeStep(3, 0x3F | c.source), writeStep(2, 0),
                               readStep(2), writeStep(3, 0xBF)},
                              sim::PortFlavour::Nt, 0x300));
    EXPECT_EQ(reg(0), 0);
    EXPECT_EQ(reg(3), 0xBF);
  }
}

TEST_F(RegisterControlTest, FailedReadingReportsIoFailureAndStillRestoresTheSource) {
  for (std::uint64_t failing = 1; failing <= 6; ++failing) {
    for (Call read : {Call(getTemperature), Call(getResistance)}) {
      poke(3, 0x3E);
      recorder().clear();
      failRequestAhead(failing);
      EXPECT_EQ(read(handle_), -8) << "failing request " << failing;
      // Once register 3 has been read, it ends as it was unless its own
      // restoring write is the one that failed.
      if (failing >= 2 && failing <= 5) {
        EXPECT_EQ(reg(3), 0x3E) << "failing request " << failing;
      }
    }
  }
}

TEST_F(RegisterControlTest, CloseDownLeavesTheRestingStateAndClosesTheChannel) {
  ASSERT_EQ(setExtOscillator(handle_, 2), 0);
  ASSERT_EQ(setLED(handle_, 0, 1), 0);
  poke(1, 0x3E);
  poke(6, 0xA5);
  recorder().clear();
  ASSERT_EQ(closeSensor(handle_), 0);
  EXPECT_TRUE(requestsMatch(recorder().requests(), 0,
                            {readStep(1), writeStep(1, 0xBE), readStep(1), writeStep(1, 0xFE),  // LEDs off
                             readStep(4), writeStep(4, 0x00),                                    // time 0
                             readStep(4), writeStep(4, 0x80),                                    // mode 2
                             readStep(5), writeStep(5, 0x80),                                    // current 0
                             readStep(6), writeStep(6, 0xA0),                                    // resistance 0
                             writeStep(5, 0x20)},
                            sim::PortFlavour::Nt, 0x300));
  EXPECT_EQ(reg(1), 0xFE);
  EXPECT_EQ(reg(4), 0x80);
  EXPECT_EQ(reg(5), 0x20);
  EXPECT_EQ(reg(6), 0xA0);
  EXPECT_EQ(driver().openHandles(), 0);
  const SensorState& s = sensorState();
  EXPECT_EQ(s.ledState[0], 0);
  EXPECT_EQ(s.ledState[1], 0);
  EXPECT_EQ(s.dischargeTime, 0);
  EXPECT_EQ(s.deviceMode, 2);
  EXPECT_EQ(s.dischargeCurrent, 0);
  EXPECT_EQ(s.resistanceReg, 0);
  EXPECT_EQ(s.oscillatorSelect, 2) << "the last strobe write is no oscillator setting";
}

}  // namespace
}  // namespace sn::snport::testing
