// The sensor model at register level, its image and its faults, driven
// in-process through the Devices double.
#include "sim/sensor/sensor_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/sim/support/sensor_client.h"

namespace sn::sim {
namespace {

using sn::testing::meanOf;
using sn::testing::meanRowDeviation;
using sn::testing::pixelBlockRequest;
using sn::testing::readRegisterRequest;
using sn::testing::SensorClient;
using sn::testing::writeRegisterRequest;

// A model behind the in-process port driver, with a client speaking to it.
struct Bench {
  explicit Bench(SensorConfig config = {}) : model(config) {
    driver.attach("SNPORT", &model);
    handle = driver.open("\\\\.\\SNPORT");
  }
  SensorClient client(std::uint16_t portBase = 0x300) {
    return SensorClient(driver, handle, model.config().flavour, portBase);
  }
  SensorModel model;
  InProcessPortDriver driver;
  platform::DeviceHandle handle;
};

// The largest difference between a delivered row and the steady image of a
// sensor row, columns first..first+n.
int worstDeviation(const SensorModel& model, int sensorRow, std::span<const std::uint8_t> pixels, int firstColumn,
                   int columnStep) {
  int worst = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const int column = firstColumn + static_cast<int>(i) * columnStep;
    worst = std::max(worst, std::abs(pixels[i] - model.steadyPixel(sensorRow, column)));
  }
  return worst;
}

// Pixel noise never moves a pixel more than this from its steady value.
constexpr int kNoiseBound = 4;

class FlavourTest : public ::testing::TestWithParam<PortFlavour> {
 protected:
  SensorConfig config() const {
    SensorConfig c;
    c.flavour = GetParam();
    return c;
  }
};

TEST_P(FlavourTest, WrittenRegistersReadBackExceptTheSampleRegister) {
  Bench bench(config());
  auto client = bench.client();
  for (int index : {0, 1, 3, 4, 5, 6, 7}) {
    const auto value = static_cast<std::uint8_t>(0x5A + index);
    ASSERT_TRUE(client.write(index, value)) << index;
    EXPECT_EQ(client.read(index), value) << index;
    EXPECT_EQ(bench.model.registerValue(index), value) << index;
  }
  ASSERT_TRUE(client.write(2, 0x77));
  EXPECT_EQ(bench.model.registerValue(2), 0x77);
  EXPECT_NE(client.read(2), 0x77) << "register 2 reads the sample, not what was written";
}

TEST_P(FlavourTest, RefusesMalformedRequestsWithoutTouchingTheSensor) {
  Bench bench(config());
  const PortFlavour f = GetParam();
  const PortFlavour other = f == PortFlavour::Nt ? PortFlavour::Vxd : PortFlavour::Nt;
  struct Case {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint8_t> buffer;
  };
  auto shortWrite = writeRegisterRequest(f, 4, 9);
  shortWrite.pop_back();
  const std::vector<Case> cases = {
      {"register index 8", testing::readRegisterCode(f), readRegisterRequest(f, 8)},
      {"write of register 8", testing::writeRegisterCode(f), writeRegisterRequest(f, 8, 9)},
      {"other flavour's code", testing::writeRegisterCode(other), writeRegisterRequest(f, 4, 9)},
      {"other flavour's buffer", testing::writeRegisterCode(f), writeRegisterRequest(other, 4, 9)},
      {"short buffer", testing::writeRegisterCode(f), shortWrite},
      {"unknown code", 0x220210, writeRegisterRequest(f, 4, 9)},
  };
  for (const Case& c : cases) {
    Reply reply = bench.model.handle(c.code, c.buffer);
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.out, c.buffer) << c.what;
    EXPECT_TRUE(reply.payload.empty()) << c.what;
  }
  EXPECT_EQ(bench.model.registerValue(4), 0);
}

TEST_P(FlavourTest, RowAddressSelectsTheSensorRowWithBit8InRegisterOne) {
  SensorConfig c = config();
  c.fingerPlaced = true;  // makes every row distinct
  Bench bench(c);
  auto client = bench.client();
  client.setDischargeCurrent(1);
  client.setDischargeTime(100);
  for (int sensorRow : {0, 1, 255, 256, 257, 299}) {
    auto row = client.readSensorRow(sensorRow);
    EXPECT_LE(worstDeviation(bench.model, sensorRow, row, 0, 1), kNoiseBound) << sensorRow;
    EXPECT_GT(worstDeviation(bench.model, sensorRow ^ 0x100, row, 0, 1), 20) << sensorRow;
  }
}

TEST_P(FlavourTest, PixelSampleSettlesOnTheSecondRead) {
  Bench bench(config());
  auto client = bench.client();
  client.setDischargeCurrent(1);
  client.setDischargeTime(100);
  client.write(0, 17);
  client.write(2, 0);
  const std::uint8_t first = client.read(2);
  const std::uint8_t second = client.read(2);
  EXPECT_EQ(first, 0) << "the previous sample: none yet";
  EXPECT_LE(std::abs(second - bench.model.steadyPixel(17, 0)), kNoiseBound);
  EXPECT_EQ(client.read(2), second);
}

TEST_P(FlavourTest, PixelBlockDeliversTheRestOfTheRowInEitherResolution) {
  SensorConfig c = config();
  c.fingerPlaced = true;
  Bench bench(c);
  auto client = bench.client();
  client.setDischargeCurrent(1);
  client.setDischargeTime(100);
  struct Case {
    bool half;
    std::size_t expected;
    int columnStep;
  };
  for (Case k : {Case{false, 299, 1}, Case{true, 149, 2}}) {
    client.write(0, 40);
    client.write(2, 0);
    std::vector<std::uint8_t> pixels(400, 0);
    const std::size_t n = client.pixelBlock(k.half, 299, pixels);
    ASSERT_EQ(n, k.expected) << "half " << k.half;
    pixels.resize(n);
    EXPECT_LE(worstDeviation(bench.model, 40, pixels, k.columnStep, k.columnStep), kNoiseBound) << "half " << k.half;
    EXPECT_EQ(client.pixelBlock(k.half, 299, pixels), 0u) << "the row is used up";
  }
}

TEST_P(FlavourTest, PixelBlockContinuesWithinTheRowUntilTheStrobeEndsIt) {
  Bench bench(config());
  auto client = bench.client();
  client.write(2, 0);
  std::vector<std::uint8_t> pixels(300);
  EXPECT_EQ(client.pixelBlock(false, 100, pixels), 100u);
  EXPECT_EQ(client.pixelBlock(false, 500, pixels), 199u) << "never past the row's end";
  client.write(2, 0);
  EXPECT_EQ(client.pixelBlock(false, 10, pixels), 10u);
  client.write(5, 0x20);
  client.write(5, 0x00);
  EXPECT_EQ(client.pixelBlock(false, 299, pixels), 0u) << "strobe ended the row";
}

TEST_P(FlavourTest, TemperatureAndResistanceAreReadAtOnce) {
  Bench bench(config());
  auto client = bench.client();
  client.write(0, 0);
  client.write(3, kSourceTemperature);
  client.write(2, 0);
  const int temperature = client.read(2);
  EXPECT_GE(temperature, 90);
  EXPECT_LE(temperature, 120);

  client.write(3, kSourceResistance);
  std::vector<int> resistance;
  for (int value : {0, 15}) {
    client.write(6, static_cast<std::uint8_t>(value));
    client.write(2, 0);
    resistance.push_back(client.read(2));
  }
  EXPECT_LT(resistance[0] + 50, resistance[1]) << "follows the resistance register";
  std::vector<std::uint8_t> pixels(300);
  EXPECT_EQ(client.pixelBlock(false, 299, pixels), 0u) << "no row is read";
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, FlavourTest, ::testing::Values(PortFlavour::Nt, PortFlavour::Vxd),
                         [](const auto& info) { return info.param == PortFlavour::Nt ? "Nt" : "Vxd"; });

TEST(VxdFlavour, RefusesAForeignPortBaseAndUsesItsFields) {
  SensorConfig c;
  c.flavour = PortFlavour::Vxd;
  c.portBase = 0x10280;  // only the low 16 bits travel
  SensorModel model(c);
  auto foreign = writeRegisterRequest(PortFlavour::Vxd, 4, 50, 0x300);
  EXPECT_FALSE(model.handle(kVxdWriteRegister, foreign).ok);
  EXPECT_EQ(model.registerValue(4), 0);

  auto own = writeRegisterRequest(PortFlavour::Vxd, 4, 50, 0x0280);
  EXPECT_TRUE(model.handle(kVxdWriteRegister, own).ok);
  EXPECT_EQ(model.registerValue(4), 50);
  Reply read = model.handle(kVxdReadRegister, readRegisterRequest(PortFlavour::Vxd, 4, 0x0280));
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.out[4], 50);
  EXPECT_EQ(read.bytesReturned, 16u);
  EXPECT_FALSE(model.handle(kVxdReadRegister, readRegisterRequest(PortFlavour::Vxd, 0x104, 0x0280)).ok)
      << "the index is 16 bits wide";
}

// --- faults -----------------------------------------------------------------

// Six requests: read 4, write 4, write 5, block, write 5, read 4.
std::vector<bool> runFaultSequence(const FaultPlan& plan, std::vector<bool>* dropped = nullptr) {
  SensorConfig c;
  c.faults = plan;
  SensorModel model(c);
  const auto nt = PortFlavour::Nt;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> requests = {
      {kNtReadRegister, readRegisterRequest(nt, 4)},      {kNtWriteRegister, writeRegisterRequest(nt, 4, 9)},
      {kNtWriteRegister, writeRegisterRequest(nt, 5, 1)}, {kNtReadPixelBlock, pixelBlockRequest(nt, false, 299)},
      {kNtWriteRegister, writeRegisterRequest(nt, 5, 2)}, {kNtReadRegister, readRegisterRequest(nt, 4)},
  };
  std::vector<bool> ok;
  for (auto& [code, buffer] : requests) {
    Reply r = model.handle(code, buffer);
    ok.push_back(r.ok);
    if (dropped) dropped->push_back(r.dropConnection);
  }
  return ok;
}

TEST(Faults, EachPlanFailsExactlyItsRequests) {
  auto plan = [](auto edit) {
    FaultPlan p;
    edit(p);
    return p;
  };
  struct Case {
    const char* what;
    FaultPlan plan;
    std::vector<bool> ok;
  };
  const std::vector<Case> cases = {
      {"none", {}, {1, 1, 1, 1, 1, 1}},
      {"request 3 once", plan([](FaultPlan& p) { p.failRequest = 3; }), {1, 1, 0, 1, 1, 1}},
      {"every read", plan([](FaultPlan& p) { p.failKind = RequestKind::ReadRegister; }), {0, 1, 1, 1, 1, 0}},
      {"reads from 2", plan([](FaultPlan& p) { p.failKind = RequestKind::ReadRegister; p.failKindFrom = 2; }),
       {1, 1, 1, 1, 1, 0}},
      {"writes of register 5 from 4",
       plan([](FaultPlan& p) { p.failKind = RequestKind::WriteRegister; p.failKindRegister = 5; p.failKindFrom = 4; }),
       {1, 1, 1, 1, 0, 1}},
      {"every write", plan([](FaultPlan& p) { p.failKind = RequestKind::WriteRegister; }), {1, 0, 0, 1, 0, 1}},
      {"blocks", plan([](FaultPlan& p) { p.failKind = RequestKind::PixelBlock; }), {1, 1, 1, 0, 1, 1}},
      {"drop at 2", plan([](FaultPlan& p) { p.dropAt = 2; }), {1, 0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(runFaultSequence(c.plan), c.ok) << c.what;

  std::vector<bool> dropped;
  runFaultSequence(plan([](FaultPlan& p) { p.dropAt = 2; }), &dropped);
  EXPECT_EQ(dropped, (std::vector<bool>{0, 1, 0, 0, 0, 0}));
}

TEST(Faults, AFailedRequestChangesNothingAndDeliversNothing) {
  SensorConfig c;
  c.faults.failKind = RequestKind::WriteRegister;
  c.faults.failKindRegister = 4;
  SensorModel model(c);
  EXPECT_FALSE(model.handle(kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 4, 99)).ok);
  EXPECT_EQ(model.registerValue(4), 0);

  FaultPlan third;
  third.failRequest = 3;
  model.setFaults(third);
  ASSERT_TRUE(model.handle(kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 2, 0)).ok);
  Reply block = model.handle(kNtReadPixelBlock, pixelBlockRequest(PortFlavour::Nt, false, 299));
  EXPECT_FALSE(block.ok);
  EXPECT_TRUE(block.payload.empty());
  EXPECT_EQ(model.handle(kNtReadPixelBlock, pixelBlockRequest(PortFlavour::Nt, false, 299)).payload.size(), 299u)
      << "the failed block did not use up the row";
}

TEST(Trace, RecordsEveryRequestWithItsNumberBufferAndResult) {
  SensorConfig c;
  c.faults.failRequest = 2;
  SensorModel model(c);
  std::vector<std::string> lines;
  model.setTraceSink([&](const TraceEntry& e) { lines.push_back(formatTraceLine(e)); });
  model.handle(kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 2, 0));
  model.handle(kNtReadRegister, readRegisterRequest(PortFlavour::Nt, 4));
  model.handle(kNtReadPixelBlock, pixelBlockRequest(PortFlavour::Nt, false, 299));
  ASSERT_EQ(model.trace().size(), 3u);
  EXPECT_EQ(model.trace()[2].payloadBytes, 299u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "#1 code=0x220204 buf=020000000000000000000000 ok=1 payload=0",
                       "#2 code=0x220200 buf=040000000000000000000000 ok=0 payload=0",
                       "#3 code=0x220208 buf=00000000000000002b010000 ok=1 payload=299",
                   }));
  EXPECT_EQ(model.requestCount(), 3u);
}

// --- image ------------------------------------------------------------------

std::vector<std::uint8_t> imageOf(SensorConfig config, int time, int current) {
  Bench bench(config);
  auto client = bench.client();
  client.setDischargeCurrent(current);
  client.setDischargeTime(time);
  return client.readWholeImage();
}

TEST(Image, IsDeterministicForASeed) {
  SensorConfig c;
  c.seed = 42;
  c.fingerPlaced = true;
  const auto first = imageOf(c, 100, 1);
  EXPECT_EQ(imageOf(c, 100, 1), first);
  c.seed = 43;
  EXPECT_NE(imageOf(c, 100, 1), first);
}

TEST(Image, BackgroundBrightensWithDischargeTimeFromDarkToNearWhite) {
  for (int current : {0, 1, 7, 31}) {
    double previous = -1;
    for (int time = 0; time <= 127; ++time) {
      const double level = SensorModel::backgroundLevel(time, current);
      EXPECT_GE(level, previous) << "time " << time << " current " << current;
      previous = level;
    }
  }
  Bench bench;
  auto client = bench.client();
  client.setDischargeCurrent(1);
  double previous = -1;
  for (int time = 0; time <= 127; time += 8) {
    client.setDischargeTime(time);
    const double mean = meanOf(client.readSensorRow(150));
    EXPECT_GT(mean, previous - 1) << "time " << time;
    previous = mean;
  }
  client.setDischargeTime(127);
  EXPECT_GT(meanOf(client.readSensorRow(150)), 250);
  client.setDischargeTime(20);
  EXPECT_LT(meanOf(client.readSensorRow(150)), 50);
}

TEST(Image, AStrongerCurrentBrightensTheSameTime) {
  EXPECT_LT(SensorModel::backgroundLevel(60, 1), SensorModel::backgroundLevel(60, 7));
  EXPECT_LT(SensorModel::backgroundLevel(60, 7), SensorModel::backgroundLevel(60, 31));
}

TEST(Image, AFingerShowsRidgesOnAFlatBackground) {
  SensorConfig c;
  const auto empty = imageOf(c, 100, 1);
  c.fingerPlaced = true;
  const auto finger = imageOf(c, 100, 1);
  EXPECT_LT(meanRowDeviation(empty, 50, 200), 6);
  EXPECT_GT(meanRowDeviation(finger, 50, 200), 30);
  EXPECT_LT(meanOf(finger), meanOf(empty) - 40) << "ridges are darker than the background";

  // Ridge spacing, endings, forks, cores and deltas: finger_model_test.
}

TEST(Image, FingerCanBePlacedAndLiftedOnARunningSensor) {
  Bench bench;
  auto client = bench.client();
  client.setDischargeCurrent(1);
  client.setDischargeTime(100);
  bench.model.setFingerPlaced(true);
  const auto placed = client.readWholeImage();
  EXPECT_EQ(bench.model.placements(), 1u);
  // Placing a finger that lies on the sensor already lays it down anew.
  bench.model.setFingerPlaced(true);
  const auto placedAgain = client.readWholeImage();
  EXPECT_EQ(bench.model.placements(), 2u);
  EXPECT_NE(placedAgain, placed) << "a new placement lies differently";
  bench.model.setFingerPlaced(false);
  const auto lifted = client.readWholeImage();
  EXPECT_GT(meanRowDeviation(placed, 100, 100), 30);
  EXPECT_GT(meanRowDeviation(placedAgain, 100, 100), 30);
  EXPECT_LT(meanRowDeviation(lifted, 100, 100), 6);
  bench.model.setFingerPlaced(false);
  EXPECT_EQ(bench.model.placements(), 2u) << "lifting twice makes no placement";
}

// The calibration search of the diagnostics program, run against the model:
// walks the clock-normalised discharge time down from its start until the
// background of two sample rows leaves near-white, then accepts it when it
// is not too dark. Returns the accepted mean, or -1.
struct SearchResult {
  int result = -1;
  int time = 0;
  int finalMean = 0;
};

SearchResult calibrationSearch(SensorClient& client, int clock) {
  auto averageRow = [&](int row) {
    const auto pixels = client.readSensorRow(299 - row);
    int sum = 0;
    for (std::uint8_t p : pixels) sum += p;
    return sum / 300;
  };
  int first = 80, second = 200, moves = 0;
  client.setDischargeCurrent(1);
  const int start = clock >= 20 ? 120 : 155;
  int t = start;
  const int step = 5 * clock / 20;
  int a = 0, b = 0;
  for (;;) {
    if (moves == 5) break;
    const int g = t * clock / 20;
    bool done = false;
    if (g <= 120) {
      client.setDischargeTime(g);
      a = averageRow(first);
      b = averageRow(second);
      if (a < 50) {
        first += 5;
        ++moves;
      } else if (b < 50) {
        second -= 5;
        ++moves;
      } else if ((a + b) / 2 < 238) {
        if (t != start || clock >= 20) done = true;
        else t = 2400 / clock;
      }
    }
    if (done) break;
    t -= step;
    if (t < 80) break;
  }
  const int mean = (a + b) / 2;
  return mean >= 79 ? SearchResult{0, t, mean} : SearchResult{-1, 100 * clock / 20, mean};
}

TEST(Image, CalibrationSearchSettlesJustBelowWhiteAtEveryClock) {
  for (std::uint64_t seed : {1u, 2u, 3u, 77u}) {
    for (int clock : {12, 15, 20}) {
      SensorConfig c;
      c.seed = seed;
      Bench bench(c);
      auto client = bench.client();
      const SearchResult r = calibrationSearch(client, clock);
      EXPECT_EQ(r.result, 0) << "seed " << seed << " clock " << clock;
      EXPECT_GE(r.time, 80) << "ended in the band, not at the floor; seed " << seed << " clock " << clock;
      EXPECT_LT(r.finalMean, 238) << "seed " << seed << " clock " << clock;
      EXPECT_GE(r.finalMean, 200) << "seed " << seed << " clock " << clock;
    }
  }
}

// --- the in-process port driver ---------------------------------------------

TEST(InProcessPortDriver, OpensAttachedDevicesByNameInAnyCase) {
  SensorModel a, b;
  InProcessPortDriver driver;
  driver.attach("SNPORT", &a);
  driver.attach("snport.vxd", &b);
  for (const char* path : {"\\\\.\\SNPORT", "\\\\.\\snport", "\\\\.\\SNPORT.VXD"}) {
    const auto h = driver.open(path);
    EXPECT_NE(h, platform::kInvalidDevice) << path;
    driver.close(h);
  }
  for (const char* path : {"SNPORT", "\\\\.\\OTHER", "\\\\.\\", "\\\\.\\..\\SNPORT", "\\\\.\\dev/SNPORT"}) {
    EXPECT_EQ(driver.open(path), platform::kInvalidDevice) << path;
  }
  EXPECT_EQ(driver.openHandles(), 0);

  const auto h = driver.open("\\\\.\\Snport.Vxd");
  auto request = writeRegisterRequest(PortFlavour::Nt, 6, 3);
  EXPECT_TRUE(driver.ioControl(h, kNtWriteRegister, request, {}).ok);
  EXPECT_EQ(b.registerValue(6), 3);
  EXPECT_EQ(a.registerValue(6), 0);
  driver.close(h);
  EXPECT_FALSE(driver.ioControl(h, kNtWriteRegister, request, {}).ok) << "closed handle";
}

TEST(InProcessPortDriver, CopiesTheOutBufferAndCapsThePayload) {
  Bench bench;
  auto request = writeRegisterRequest(PortFlavour::Nt, 5, 0x1F);
  bench.driver.ioControl(bench.handle, kNtWriteRegister, request, {});
  auto read = readRegisterRequest(PortFlavour::Nt, 5);
  auto r = bench.driver.ioControl(bench.handle, kNtReadRegister, read, {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytesReturned, 12u);
  EXPECT_EQ(read[1], 0x1F);

  bench.client().write(2, 0);
  std::vector<std::uint8_t> small(10, 0xEE);
  auto block = pixelBlockRequest(PortFlavour::Nt, false, 299);
  r = bench.driver.ioControl(bench.handle, kNtReadPixelBlock, block, std::span(small).first(7));
  EXPECT_EQ(r.payloadBytes, 7u);
  EXPECT_EQ(small[7], 0xEE);
  EXPECT_NE(small[0], 0xEE);
}

TEST(InProcessPortDriver, ADroppedConnectionFailsEveryLaterRequestOnThatHandle) {
  SensorConfig c;
  c.faults.dropAt = 2;
  Bench bench(c);
  auto client = bench.client();
  EXPECT_TRUE(client.write(4, 1));
  EXPECT_FALSE(client.write(4, 2));
  EXPECT_FALSE(client.write(4, 3));
  EXPECT_EQ(bench.model.requestCount(), 2u) << "later requests never reach the driver";
  EXPECT_EQ(bench.model.registerValue(4), 1);

  const auto again = bench.driver.open("\\\\.\\SNPORT");
  SensorClient fresh(bench.driver, again, PortFlavour::Nt);
  EXPECT_TRUE(fresh.write(4, 4)) << "a new connection is served";
  EXPECT_EQ(bench.model.trace().back().number, 3u) << "numbering runs on";
}

TEST(InProcessPortDriver, ServesAWholeImageInTheLibrarysRequestCount) {
  Bench bench;
  auto image = bench.client().readWholeImage();
  EXPECT_EQ(bench.model.requestCount(), 3309u);
  EXPECT_EQ(image.size(), 90000u);
}

}  // namespace
}  // namespace sn::sim
