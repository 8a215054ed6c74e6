// The port channel: where the port driver is found (Drivers key, device path,
// flavour) and the exact bytes of the three requests in both flavours.
#include "sensorlib/port_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "platform/registry.h"
#include "sensorlib/sensor_state.h"
#include "sensorlib/snport.h"
#include "tests/sensorlib/support/sensor_fixture.h"

namespace sn::snport::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// attachModel builds a fresh model of the given flavour and has the simulated driver serve it
// under a device name; assigning model_ destroys any previous model.
class PortChannelTest : public SensorTest {
 protected:
  // A model of `flavour` served as `deviceName`, port base 0x300.
  void attachModel(sim::PortFlavour flavour, const char* deviceName) {
    sim::SensorConfig config;
    config.flavour = flavour;
    model_ = std::make_unique<sim::SensorModel>(config);
    driver_.attach(deviceName, model_.get());
  }
};

// One sioDrv setting and where it should lead: the device path openSensor must open and the driver
// flavour it must speak.
struct LocationCase {
  std::optional<std::string> sioDrv;  // nullopt: no value stored
  std::string devicePath;
  sim::PortFlavour flavour;
};

// A sioDrv whose last extension is .sys in any letter case selects NT and a device named by the
// file name without directory or extension; the other values here keep the whole value as the
// device name with VxD, and a missing value falls back to SNPORT.VXD.
TEST_F(PortChannelTest, DriverSettingsChooseDevicePathAndFlavour) {
  // 75 letters plus .sys make 79 characters, which with the terminator fill 80 bytes exactly; one
  // more letter cannot fit and counts as missing.
  const std::string longest(75, 'A');  // with ".sys" 79 bytes, 80 with the terminator
  const LocationCase cases[] = {
      {"System32\\drivers\\SNPORT.sys", "\\\\.\\SNPORT", sim::PortFlavour::Nt},
      {"SNPORT.SYS", "\\\\.\\SNPORT", sim::PortFlavour::Nt},
      {"SNPORT.VXD", "\\\\.\\SNPORT.VXD", sim::PortFlavour::Vxd},
      {"SNPORT", "\\\\.\\SNPORT", sim::PortFlavour::Vxd},
      {"SNPORT.sys.bak", "\\\\.\\SNPORT.sys.bak", sim::PortFlavour::Vxd},
      {"C:\\WINNT\\SNPORT.Sys", "\\\\.\\SNPORT", sim::PortFlavour::Nt},
      {std::nullopt, "\\\\.\\SNPORT.VXD", sim::PortFlavour::Vxd},
      {longest + ".sys", "\\\\.\\" + longest, sim::PortFlavour::Nt},
      // No room for the terminator: counts as missing.
      {longest + "B.sys", "\\\\.\\SNPORT.VXD", sim::PortFlavour::Vxd},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.sioDrv.value_or("(none)"));
    sn::testing::TempMachine machine;  // a fresh registry for each case
    if (c.sioDrv) setDriverString("sioDrv", *c.sioDrv);
    const std::string& path = c.devicePath;
    attachModel(c.flavour, path.substr(4).c_str());
    recorder_.clear();

    // 768 is 0x300, the model's port base; with these settings the handle equals the port base, as
    // 736 for 0x2E0 does in the next test.
    ASSERT_EQ(openSensor(0), 768);
    EXPECT_EQ(recorder_.openedPaths().back(), path);
    ASSERT_FALSE(recorder_.requests().empty());
    // The reset's first request is a register write of the chosen flavour.
    EXPECT_EQ(recorder_.requests().front().code,
              c.flavour == sim::PortFlavour::Nt ? kNtWriteRegister : kVxdWriteRegister);
    EXPECT_EQ(reg(4), 0x14) << "the reset reached the sensor";
    EXPECT_EQ(closeSensor(768), 0);
    // Each case attaches under its own name, so its device is detached before the next.
    driver_.detach(path.substr(4));
  }
}

TEST_F(PortChannelTest, PortBaseComesFromSioAddressEvenWithoutSioDrv) {
  struct Case {
    std::optional<std::uint32_t> dword;
    Bytes binary;  // stored instead when not empty
    std::int32_t handle;
  };
  const Case cases[] = {
      {std::nullopt, {}, 768},
      {0x2E0, {}, 736},
      {std::nullopt, {0xE0, 0x02, 0x00, 0x00}, 736},
      // Two bytes would replace only half of the port base: not taken.
      {std::nullopt, {0xE0, 0x02}, 768},
  };
  for (const Case& c : cases) {
    sn::testing::TempMachine machine;
    // A port base read by an earlier open stays in the sensor state, as the next test shows, so
    // each case starts from the default 0x300.
    sensorState() = SensorState{};
    if (c.dword) setDriverDword("sioAddress", *c.dword);
    // A binary value is written straight through the registry; four bytes are taken like the
    // DWORD, two are refused and leave 768.
    if (!c.binary.empty()) {
      platform::Registry& registry = platform::registry();
      platform::RegKey key = 0;
      ASSERT_EQ(registry.createKey(kDriversKey, &key), platform::RegStatus::Ok);
      registry.setValue(key, "sioAddress", platform::RegType::Binary, c.binary.data(),
                        static_cast<std::uint32_t>(c.binary.size()));
      registry.closeKey(key);
    }
    attachModel(sim::PortFlavour::Vxd, kVxdDeviceName);
    EXPECT_EQ(openSensor(0), c.handle);
    EXPECT_EQ(recorder_.openedPaths().back(), "\\\\.\\SNPORT.VXD");
    closeSensor(c.handle);
  }
}

TEST_F(PortChannelTest, PortBaseOnceReadStaysUntilAnotherIsRead) {
  setDriverDword("sioAddress", 0x2E0);
  attachModel(sim::PortFlavour::Vxd, kVxdDeviceName);
  ASSERT_EQ(openSensor(0), 736);
  ASSERT_EQ(closeSensor(736), 0);
  // A fresh registry without sioAddress, yet the base 0x2E0 read before is still used, so the
  // handle stays 736.
  sn::testing::TempMachine emptyRegistry;
  EXPECT_EQ(openSensor(0), 736);
}

// The expected request: the layout tables written out byte by byte, with the
// destination address filled in where a pixel block carries one.
struct RequestCase {
  // Name for the trace; flavour and portBase configure the model and go to each call; code and
  // bytes are what the driver must receive.
  const char* what;
  sim::PortFlavour flavour;
  std::uint32_t portBase;
  std::uint32_t code;
  Bytes bytes;
};

enum class Op { Read, Write, Block };

// Each case opens a channel straight on a model, makes one call and compares the request's code
// and input bytes; the NT layout has 12 bytes and the VxD layout 16, beginning with the port
// base's low 16 bits, so 0x10300 goes out as 0x0300.
TEST_F(PortChannelTest, RequestsCarryTheFieldsOfTheirFlavourLayout) {
  struct Case {
    RequestCase expected;
    Op op;
    std::uint32_t index;
    std::uint32_t value;  // written value, or the half flag of a block
  };
  const Case cases[] = {
      {{"NT read", sim::PortFlavour::Nt, 0x300, 0x220200, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       Op::Read, 5, 0},
      {{"NT read, index high bits ignored", sim::PortFlavour::Nt, 0x300, 0x220200,
        {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, Op::Read, 0x107, 0},
      {{"NT write, value masked", sim::PortFlavour::Nt, 0x300, 0x220204,
        {3, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, Op::Write, 3, 0x1A5},
      {{"NT block, half", sim::PortFlavour::Nt, 0x300, 0x220208,
        {0, 1, 0, 0, 0xD0, 0xD1, 0xD2, 0xD3, 0x2B, 0x01, 0, 0}}, Op::Block, 0, 1},
      {{"VxD read, port base low 16 bits", sim::PortFlavour::Vxd, 0x10300, 1,
        {0x00, 0x03, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, Op::Read, 6, 0},
      {{"VxD write, value masked", sim::PortFlavour::Vxd, 0x2E0, 2,
        {0xE0, 0x02, 4, 0, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, Op::Write, 4, 0x1A5},
      {{"VxD block, full", sim::PortFlavour::Vxd, 0x10300, 3,
        {0x00, 0x03, 0, 0, 0, 0, 0, 0, 0xD0, 0xD1, 0xD2, 0xD3, 0x2B, 0x01, 0, 0}}, Op::Block, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.what);
    sim::SensorConfig config;
    config.flavour = c.expected.flavour;
    config.portBase = c.expected.portBase;
    model_ = std::make_unique<sim::SensorModel>(config);
    driver_.attach("PORT", model_.get());
    PortChannel channel;
    ASSERT_EQ(channel.open({"\\\\.\\PORT",
                            c.expected.flavour == sim::PortFlavour::Nt ? PortDriverFlavour::Nt
                                                                       : PortDriverFlavour::Vxd}),
              0);
    // Cleared after open, so what remains is the request of the call alone, which must be exactly
    // one.
    recorder_.clear();
    Bytes row(300, 0);
    switch (c.op) {
      case Op::Read: EXPECT_GE(channel.readRegister(c.expected.portBase, c.index), 0); break;
      case Op::Write: EXPECT_EQ(channel.writeRegister(c.expected.portBase, c.index, c.value), 0); break;
      case Op::Block:
        // The block goes into the row from its second byte, 299 pixels, so the expected
        // destination is row.data() + 1.
        EXPECT_EQ(channel.readPixelBlock(c.expected.portBase, c.value != 0, std::span(row).subspan(1), 299), 0);
        break;
    }
    channel.close();
    ASSERT_EQ(recorder_.requests().size(), 1u);
    Bytes expected = c.expected.bytes;
    if (c.op == Op::Block) {
      // The destination travels as a 32-bit address, low byte first, at offset 4 in the NT layout
      // and 8 in the VxD layout, replacing the placeholder bytes of the table.
      const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(row.data() + 1));
      const std::size_t at = c.expected.flavour == sim::PortFlavour::Nt ? 4 : 8;
      for (int i = 0; i < 4; ++i) expected[at + i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    EXPECT_EQ(recorder_.requests()[0].code, c.expected.code);
    EXPECT_EQ(recorder_.requests()[0].in, expected) << describe(recorder_.requests()[0]);
    if (c.op == Op::Write) {
      // Only the value's low byte reaches the register, 0x1A5 giving 0xA5.
      EXPECT_EQ(reg(c.index), c.value & 0xFF);
    }
  }
}

TEST_F(PortChannelTest, RegisterIndexOfEightOrMoreMakesNoRequest) {
  attachModel(sim::PortFlavour::Nt, "PORT");
  PortChannel channel;
  ASSERT_EQ(channel.open({"\\\\.\\PORT", PortDriverFlavour::Nt}), 0);
  // 8 and 200 are refused with -1 before any request, while the read of 0x107 above is expected to
  // go out as 7.
  EXPECT_EQ(channel.readRegister(0x300, 8), -1);
  EXPECT_EQ(channel.readRegister(0x300, 200), -1);
  EXPECT_EQ(recorder_.requestCount(), 0u);
  channel.close();
}

TEST_F(PortChannelTest, FailedRequestsReportFailureAndLeaveTheRowAlone) {
  attachModel(sim::PortFlavour::Nt, "PORT");
  PortChannel channel;
  ASSERT_EQ(channel.open({"\\\\.\\PORT", PortDriverFlavour::Nt}), 0);
  ASSERT_EQ(channel.writeRegister(0x300, 2, 0), 0);  // starts a row
  sim::FaultPlan faults;
  faults.failKind = sim::RequestKind::PixelBlock;
  model_->setFaults(faults);
  Bytes row(300, 0xEE);
  // With every pixel block set to fail, the read returns -1 and not one byte of the row changes.
  EXPECT_EQ(channel.readPixelBlock(0x300, false, std::span(row).subspan(1), 299), -1);
  EXPECT_EQ(row, Bytes(300, 0xEE));

  faults = {};
  // failRequest is an absolute request number, so the count plus one fails the very next request;
  // it is set again before the write because the failed read advanced the count.
  faults.failRequest = model_->requestCount() + 1;
  model_->setFaults(faults);
  EXPECT_EQ(channel.readRegister(0x300, 4), -1);
  faults.failRequest = model_->requestCount() + 1;
  model_->setFaults(faults);
  EXPECT_EQ(channel.writeRegister(0x300, 4, 1), -1);
  EXPECT_EQ(reg(4), 0);
  channel.close();
  EXPECT_EQ(driver_.openHandles(), 0);
}

TEST_F(PortChannelTest, MissingDeviceCannotBeOpened) {
  PortChannel channel;
  // No device is attached under SNPORT, so open fails and the channel stays closed; later calls
  // return -1 without sending a request.
  EXPECT_EQ(channel.open({"\\\\.\\SNPORT", PortDriverFlavour::Nt}), -1);
  EXPECT_FALSE(channel.isOpen());
  EXPECT_EQ(channel.readRegister(0x300, 1), -1);
  EXPECT_EQ(recorder_.requestCount(), 0u);
}

}  // namespace
}  // namespace sn::snport::testing
