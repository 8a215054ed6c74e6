// snport-sim end to end: started from the build, served over its real device
// socket in a temporary machine root, reached through the platform's devices.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/device_locks.h"
#include "platform/devices.h"
#include "sim/sensor/sensor_model.h"
#include "tests/sim/support/sensor_client.h"
#include "tests/sim/support/sim_process.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {
namespace {

using sim::PortFlavour;

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class SnportSimTest : public ::testing::Test {
 protected:
  platform::Devices& devices = platform::devices();
  TempMachine machine;
  std::string tracePath = machine.path("trace.txt");

  std::vector<std::string> withTrace(std::vector<std::string> args) {
    args.insert(args.end(), {"--trace", tracePath});
    return args;
  }
};

TEST_F(SnportSimTest, ServesRequestsAndTracesEachOne) {
  SimProcess sim(withTrace({}));
  ASSERT_TRUE(sim.started());
  EXPECT_EQ(sim.socketPath(), machine.path("dev/SNPORT"));

  const auto device = devices.open("\\\\.\\snport");
  ASSERT_NE(device, platform::kInvalidDevice);
  SensorClient client(devices, device, PortFlavour::Nt);
  EXPECT_TRUE(client.write(4, 100));
  EXPECT_EQ(client.read(4), 100);
  EXPECT_TRUE(client.write(2, 0));
  std::vector<std::uint8_t> pixels(299);
  EXPECT_EQ(client.pixelBlock(false, 299, pixels), 299u);
  auto wrongFlavour = readRegisterRequest(PortFlavour::Vxd, 4);
  EXPECT_FALSE(devices.ioControl(device, sim::kVxdReadRegister, wrongFlavour, {}).ok);
  devices.close(device);

  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_FALSE(exists(machine.path("dev/SNPORT"))) << "socket removed at exit";
  EXPECT_EQ(readLines(tracePath), (std::vector<std::string>{
                                      "#1 code=0x220204 buf=046400000000000000000000 ok=1 payload=0",
                                      "#2 code=0x220200 buf=040000000000000000000000 ok=1 payload=0",
                                      "#3 code=0x220204 buf=020000000000000000000000 ok=1 payload=0",
                                      "#4 code=0x220208 buf=00000000000000002b010000 ok=1 payload=299",
                                      "#5 code=0x1 buf=00030400000000000000000000000000 ok=0 payload=0",
                                  }));
}

TEST_F(SnportSimTest, DeliversTheSameImageAsTheModelInProcess) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    sim::SensorConfig config;
  };
  auto config = [](std::uint64_t seed, std::uint64_t fingerSeed, std::vector<std::pair<const char*, const char*>> defects) {
    sim::SensorConfig c;
    c.seed = seed;
    c.fingerSeed = fingerSeed;
    c.fingerPlaced = true;
    for (auto [name, value] : defects) EXPECT_TRUE(sim::setDefect(c.defects, name, value)) << name;
    return c;
  };
  const std::vector<Case> cases = {
      {"finger", {"--seed", "9", "--finger", "on"}, config(9, 1, {})},
      {"another finger with defects",
       {"--finger", "on", "--finger-seed", "3", "--dead-rows", "2", "--stuck-dark", "5", "--object", "20",
        "--noise", "4", "--defect-seed", "7"},
       config(1, 3, {{"dead-rows", "2"}, {"stuck-dark", "5"}, {"object", "20"}, {"noise", "4"}, {"defect-seed", "7"}})},
  };
  for (const Case& c : cases) {
    SimProcess sim(c.options);
    ASSERT_TRUE(sim.started()) << c.what;
    const auto device = devices.open("\\\\.\\SNPORT");
    ASSERT_NE(device, platform::kInvalidDevice) << c.what;
    SensorClient overSocket(devices, device, PortFlavour::Nt);
    overSocket.setDischargeCurrent(1);
    overSocket.setDischargeTime(100);
    const auto image = overSocket.readWholeImage();
    devices.close(device);

    sim::SensorModel model(c.config);
    sim::InProcessPortDriver driver;
    driver.attach("SNPORT", &model);
    SensorClient inProcess(driver, driver.open("\\\\.\\SNPORT"), PortFlavour::Nt);
    inProcess.setDischargeCurrent(1);
    inProcess.setDischargeTime(100);
    EXPECT_EQ(image, inProcess.readWholeImage()) << c.what;
  }
}

TEST_F(SnportSimTest, SignalsPlaceAndLiftTheFinger) {
  SimProcess sim({});
  ASSERT_TRUE(sim.started());
  const auto device = devices.open("\\\\.\\SNPORT");
  SensorClient client(devices, device, PortFlavour::Nt);
  client.setDischargeCurrent(1);
  client.setDischargeTime(100);
  auto rowDeviation = [&] {
    auto row = client.readSensorRow(150);
    return meanRowDeviation(row, 0, 1);
  };
  EXPECT_LT(rowDeviation(), 6);
  sim.signal(SIGUSR1);
  EXPECT_EQ(sim.nextLine(), "finger placed");
  EXPECT_GT(rowDeviation(), 30);
  const auto firstPlacement = client.readSensorRow(150);
  sim.signal(SIGUSR2);
  EXPECT_EQ(sim.nextLine(), "finger lifted");
  EXPECT_LT(rowDeviation(), 6);
  sim.signal(SIGUSR1);
  EXPECT_EQ(sim.nextLine(), "finger placed");
  const auto secondPlacement = client.readSensorRow(150);
  EXPECT_GT(meanRowDeviation(secondPlacement, 0, 1), 30);
  int moved = 0;
  for (std::size_t i = 0; i < firstPlacement.size(); ++i) moved += std::abs(firstPlacement[i] - secondPlacement[i]) > 40;
  EXPECT_GT(moved, 30) << "each placement lies differently";
  // Placing the finger while it lies there lays it down anew.
  sim.signal(SIGUSR1);
  EXPECT_EQ(sim.nextLine(), "finger placed");
  const auto thirdPlacement = client.readSensorRow(150);
  moved = 0;
  for (std::size_t i = 0; i < thirdPlacement.size(); ++i) moved += std::abs(secondPlacement[i] - thirdPlacement[i]) > 40;
  EXPECT_GT(moved, 30) << "a finger placed again lies differently";
  devices.close(device);
}

TEST_F(SnportSimTest, DroppedConnectionBreaksThatHandleOnlyAndNumberingRunsOn) {
  SimProcess sim(withTrace({"--drop-at", "2"}));
  ASSERT_TRUE(sim.started());
  const auto first = devices.open("\\\\.\\SNPORT");
  SensorClient client(devices, first, PortFlavour::Nt);
  EXPECT_TRUE(client.write(6, 1));
  EXPECT_FALSE(client.write(6, 2));
  EXPECT_FALSE(client.write(6, 3));
  devices.close(first);

  const auto second = devices.open("\\\\.\\SNPORT");
  ASSERT_NE(second, platform::kInvalidDevice) << "the driver serves the next client";
  SensorClient again(devices, second, PortFlavour::Nt);
  EXPECT_EQ(again.read(6), 1) << "registers survive connections";
  devices.close(second);
  sim.signal(SIGTERM);
  ASSERT_EQ(sim.wait(), 0);
  EXPECT_EQ(readLines(tracePath), (std::vector<std::string>{
                                      "#1 code=0x220204 buf=060100000000000000000000 ok=1 payload=0",
                                      "#2 code=0x220204 buf=060200000000000000000000 ok=0 payload=0 dropped",
                                      "#3 code=0x220200 buf=060000000000000000000000 ok=1 payload=0",
                                  }));
}

TEST_F(SnportSimTest, FaultOptionsFailTheirRequests) {
  struct Case {
    std::vector<std::string> options;
    std::vector<bool> ok;  // write 5, read 5, write 4, write 5, block
  };
  const std::vector<Case> cases = {
      {{"--fail-request", "2"}, {1, 0, 1, 1, 1}},
      {{"--fail-kind", "write:5", "--from", "2"}, {1, 1, 1, 0, 1}},
      {{"--fail-kind", "read"}, {1, 0, 1, 1, 1}},
      {{"--fail-kind", "block"}, {1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SimProcess sim(c.options);
    ASSERT_TRUE(sim.started());
    const auto device = devices.open("\\\\.\\SNPORT");
    std::vector<bool> ok;
    auto send = [&](std::uint32_t code, std::vector<std::uint8_t> buffer) {
      std::vector<std::uint8_t> payload(299);
      ok.push_back(devices.ioControl(device, code, buffer, payload).ok);
    };
    send(sim::kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 5, 1));
    send(sim::kNtReadRegister, readRegisterRequest(PortFlavour::Nt, 5));
    send(sim::kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 4, 1));
    send(sim::kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 5, 2));
    send(sim::kNtReadPixelBlock, pixelBlockRequest(PortFlavour::Nt, false, 299));
    devices.close(device);
    EXPECT_EQ(ok, c.ok) << c.options[0] << " " << c.options[1];
  }
}

TEST_F(SnportSimTest, VxdFlavourChecksThePortBase) {
  SimProcess sim({"--flavour", "vxd", "--device", "SNPORT.VXD", "--port-base", "0x280"});
  ASSERT_TRUE(sim.started());
  const auto device = devices.open("\\\\.\\SNPORT.VXD");
  ASSERT_NE(device, platform::kInvalidDevice);
  SensorClient own(devices, device, PortFlavour::Vxd, 0x280);
  SensorClient foreign(devices, device, PortFlavour::Vxd, 0x300);
  EXPECT_TRUE(own.write(4, 33));
  EXPECT_FALSE(foreign.write(4, 44));
  EXPECT_EQ(own.read(4), 33);
  devices.close(device);
}

TEST_F(SnportSimTest, ServesAMachineRootDeeperThanASocketPathHolds) {
  const std::string deep = machine.path(std::string(120, 'd'));
  std::filesystem::create_directories(deep + "/dev");
  ::setenv("SN_MACHINE", deep.c_str(), 1);  // TempMachine restores it
  SimProcess sim({});
  ASSERT_TRUE(sim.started());
  EXPECT_EQ(sim.socketPath(), deep + "/dev/SNPORT");
  const auto device = devices.open("\\\\.\\SNPORT");
  ASSERT_NE(device, platform::kInvalidDevice);
  SensorClient client(devices, device, PortFlavour::Nt);
  EXPECT_TRUE(client.write(7, 5));
  EXPECT_EQ(client.read(7), 5);
  devices.close(device);
  sim.signal(SIGINT);
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_FALSE(exists(deep + "/dev/SNPORT"));
}

TEST_F(SnportSimTest, ReplacesAStaleSocketButNotALiveDriver) {
  {
    SimProcess first({});
    ASSERT_TRUE(first.started());
    SimProcess second({}, /*waitForListening=*/false);
    EXPECT_EQ(second.wait(), 1) << "the device is already served";
    first.signal(SIGKILL);  // dies without removing its socket
    first.wait();
  }
  ASSERT_TRUE(exists(machine.path("dev/SNPORT")));
  SimProcess replacement({});
  EXPECT_TRUE(replacement.started());
}

TEST_F(SnportSimTest, ServesOneConnectionAtATimeAndRefusesTheOthers) {
  SimProcess sim(withTrace({}));
  ASSERT_TRUE(sim.started());
  const auto first = devices.open("\\\\.\\SNPORT");
  const auto second = devices.open("\\\\.\\SNPORT");
  ASSERT_NE(first, platform::kInvalidDevice);
  ASSERT_NE(second, platform::kInvalidDevice) << "refused at its first request, not at the connection";
  SensorClient holder(devices, first, PortFlavour::Nt);
  EXPECT_TRUE(holder.write(4, 100));
  const platform::LockHolder lock = platform::deviceLocks().holder("SNPORT");
  EXPECT_TRUE(lock.held);
  EXPECT_EQ(lock.pid, ::getpid()) << "the process at the other end of the connection";

  auto request = writeRegisterRequest(PortFlavour::Nt, 4, 55);
  const auto refused = devices.ioControl(second, sim::kNtWriteRegister, request, {});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.bytesReturned, static_cast<std::uint32_t>(::getpid())) << "the holder's process id";
  const auto after = devices.ioControl(second, sim::kNtWriteRegister, request, {});
  EXPECT_FALSE(after.ok || after.refused) << "the refused connection is closed";
  devices.close(second);
  EXPECT_EQ(holder.read(4), 100) << "the holder's sensor untouched";
  devices.close(first);

  // The next program gets the sensor once the holder let it go.
  const auto next = devices.open("\\\\.\\SNPORT");
  SensorClient nextClient(devices, next, PortFlavour::Nt);
  EXPECT_TRUE(nextClient.write(4, 7));
  devices.close(next);
  sim.signal(SIGTERM);
  ASSERT_EQ(sim.wait(), 0);
  EXPECT_FALSE(platform::deviceLocks().holder("SNPORT").held);
  EXPECT_EQ(readLines(tracePath), (std::vector<std::string>{
                                      "#1 code=0x220204 buf=046400000000000000000000 ok=1 payload=0",
                                      "#2 code=0x220200 buf=040000000000000000000000 ok=1 payload=0",
                                      "#3 code=0x220204 buf=040700000000000000000000 ok=1 payload=0",
                                  }))
      << "refused requests reach no sensor";
}

TEST_F(SnportSimTest, CommandLineHelpAndMistakes) {
  SimProcess help({"--help"}, false);
  const std::string text = help.remainingOutput();
  EXPECT_EQ(help.wait(), 0);
  for (const char* mention : {"--device", "--flavour", "--fail-kind", "--drop-at", "SIGUSR1", "SIGUSR2", "--finger-seed",
                              "--stuck-dark", "--stuck-bright", "--dead-rows", "--dead-columns", "--noise", "--gradient",
                              "--patch", "--latent-print", "--dirt", "--object", "--defect-seed"}) {
    EXPECT_NE(text.find(mention), std::string::npos) << mention;
  }
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--flavour", "win"}, {"--fail-kind", "strobe"}, {"--drop-at", "0"}, {"--seed"}, {"--device", "../x"},
           {"--finger-seed", "0"}, {"--object", "61"}, {"--noise", "x"}, {"--dead-rows"}, {"--sed", "1"},
           {"--seed=x"}, {"--finger=", "on"}, {"-x"}, {"--", "extra"}, {"stray"}}) {
    SimProcess sim(bad, false);
    EXPECT_EQ(sim.wait(), 2) << bad[0];
  }

  SimProcess version({"--version"}, false);
  const std::string versionText = version.remainingOutput();
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(versionText.rfind("snport-sim 1.", 0), 0u) << versionText;

  // Both spellings of an option's value.
  SimProcess joined({"--seed=7", "--finger=on", "--stuck-dark=3"});
  EXPECT_TRUE(joined.started());
}

}  // namespace
}  // namespace sn::testing
