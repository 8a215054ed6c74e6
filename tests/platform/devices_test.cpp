#include "platform/devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix_internal.h"
#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempMachine;

// Assembles four bytes low byte first, so {0x08, 0x02, 0x22, 0x00} gives 0x220208.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Appends low byte first, so 0x220208 becomes 08 02 22 00; the inverse of le32.
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Byte i of the peer's payload, truncated to eight bits: i = 37 gives 262, stored as 6. The
// shifting pattern makes a shifted or repeated copy show up as a mismatch.
std::uint8_t payloadByte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

// What the peer does with the next requests.
struct PeerBehaviour {
  // First reply word; the tests send 1 where the call should succeed and 0 where it should fail.
  std::uint32_t result = 1;
  // Second reply word, passed to the caller unchanged whatever the buffer's real size.
  std::uint32_t bytesReturned = 12;
  std::size_t payloadBytes = 0;      // sent after the out buffer
  // The request is still recorded before the connection is closed.
  bool dropConnection = false;       // close instead of answering
  // Applied after the whole reply is built, so it can cut into the header, the echoed buffer or
  // the payload.
  std::size_t replyLimit = SIZE_MAX; // cut the reply to this many bytes
};

// One recorded request: the code from the first four bytes and everything after the eight-byte
// header.
struct Request {
  std::uint32_t code;
  std::vector<std::uint8_t> buffer;
};

// A port driver for one test: listens on a SOCK_SEQPACKET socket in a dev
// folder, records each request and answers with every buffer byte plus one.
class TestPeer {
 public:
  // Throws unless the socket is bound and listening; the serving thread starts only after that, so
  // a failed peer leaves no thread behind.
  TestPeer(const std::string& devDir, const std::string& name) {
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Bound through the folder's descriptor so deep folders work too.
    int dirFd = ::open(devDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only this short /proc path has to fit in sun_path, not the full folder path.
    std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bool bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(dirFd);
    if (!bound || ::listen(listenFd_, 4) != 0) throw std::runtime_error("peer cannot listen at " + path);
    thread_ = std::thread([this] { serve(); });
  }

  // Shutting the listening socket makes accept4 fail so serve returns; shutting the live
  // connection makes its recv return 0 so the inner loop ends first. Only then is the join able to
  // finish.
  ~TestPeer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (connectionFd_ >= 0) ::shutdown(connectionFd_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listenFd_);
  }

  // Takes effect from the next request received, because serve copies the behaviour under the lock
  // for each request.
  void behave(const PeerBehaviour& behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
  }

  // Returns a copy, so the caller can inspect it while the serving thread keeps appending.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time. SEQPACKET keeps message boundaries, so each recv is exactly
  // one request, read into a 128 KiB buffer.
  void serve() {
    for (;;) {
      int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      {
        std::lock_guard lock(mutex_);
        connectionFd_ = connection;
      }
      std::vector<std::uint8_t> message(1 << 17);
      for (;;) {
        ssize_t n = ::recv(connection, message.data(), message.size(), 0);
        // Fewer than eight bytes, including 0 when the client closes and -1 on shutdown, ends this
        // connection.
        if (n < 8) break;
        Request request{le32(message.data()), {message.begin() + 8, message.begin() + n}};
        PeerBehaviour behaviour;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          behaviour = behaviour_;
        }
        if (behaviour.dropConnection) break;
        std::vector<std::uint8_t> reply;
        putLe32(reply, behaviour.result);
        putLe32(reply, behaviour.bytesReturned);
        for (auto b : request.buffer) reply.push_back(static_cast<std::uint8_t>(b + 1));
        for (std::size_t i = 0; i < behaviour.payloadBytes; ++i) reply.push_back(payloadByte(i));
        // With a 12-byte buffer the full reply is 20 bytes; a limit of 19 keeps the header and 11
        // buffer bytes.
        reply.resize(std::min(reply.size(), behaviour.replyLimit));
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      // Cleared under the lock before the close, so the destructor never shuts down a descriptor
      // number that is already closed.
      std::lock_guard lock(mutex_);
      connectionFd_ = -1;
      ::close(connection);
    }
  }

  int listenFd_ = -1;
  int connectionFd_ = -1;  // guarded by mutex_
  std::thread thread_;
  std::mutex mutex_;
  PeerBehaviour behaviour_;
  std::vector<Request> requests_;
};

// An in/out buffer of a register request.
std::array<std::uint8_t, 12> ntRequest() { return {7, 0x5A, 0, 0, 0, 0, 0, 0, 0x2B, 1, 0, 0}; }

// Each test gets its own temporary machine; devs is whatever devices() returns when the fixture is
// built.
class DevicesTest : public ::testing::Test {
 protected:
  TempMachine machine;
  Devices& devs = devices();
};

TEST_F(DevicesTest, ARequestAndItsReplyTravelWhole) {
  TestPeer peer(machine.path("dev"), "SNPORT");
  DeviceHandle device = devs.open("\\\\.\\SNPORT");
  ASSERT_NE(device, kInvalidDevice);
  peer.behave({.result = 1, .bytesReturned = 12, .payloadBytes = 299});

  auto buffer = ntRequest();
  std::array<std::uint8_t, 299> pixels{};
  // The 12 buffer bytes return each plus one, and the 299 payload bytes land in pixels.
  IoControlResult result = devs.ioControl(device, 0x220208, buffer, pixels);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.bytesReturned, 12u);
  EXPECT_EQ(result.payloadBytes, 299u);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].code, 0x220208u);
  auto sent = ntRequest();
  EXPECT_EQ(peer.requests()[0].buffer, std::vector<std::uint8_t>(sent.begin(), sent.end()));
  for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], sent[i] + 1) << i;
  for (std::size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], payloadByte(i)) << i;
  devs.close(device);
}

TEST_F(DevicesTest, PayloadNeverExceedsTheCallersRoom) {
  TestPeer peer(machine.path("dev"), "SNPORT");
  DeviceHandle device = devs.open("\\\\.\\SNPORT");
  ASSERT_NE(device, kInvalidDevice);
  struct Case {
    std::size_t sent;
    std::size_t room;
    std::size_t copied;
  };
  // Payload copied is the smaller of sent and room: 299 sent into 149 copies 149, and 70000 into
  // 300 copies 300.
  for (const Case& tc : {Case{299, 149, 149}, Case{100, 149, 100}, Case{0, 149, 0}, Case{70000, 300, 300},
                         Case{50, 0, 0}}) {
    peer.behave({.payloadBytes = tc.sent});
    // Sixteen guard bytes of 0xEE follow the room passed in; any write past the room changes them.
    std::vector<std::uint8_t> area(tc.room + 16, 0xEE);
    auto buffer = ntRequest();
    IoControlResult result = devs.ioControl(device, 0x220208, buffer, std::span(area).first(tc.room));
    EXPECT_TRUE(result.ok) << tc.sent << " into " << tc.room;
    EXPECT_EQ(result.payloadBytes, tc.copied) << tc.sent << " into " << tc.room;
    for (std::size_t i = 0; i < tc.copied; ++i) ASSERT_EQ(area[i], payloadByte(i));
    for (std::size_t i = tc.copied; i < area.size(); ++i) ASSERT_EQ(area[i], 0xEE) << "byte " << i << " touched";
  }
  devs.close(device);
}

TEST_F(DevicesTest, TheDriversVerdictAndBufferSizesPassThrough) {
  TestPeer peer(machine.path("dev"), "SNPORT.VXD");
  DeviceHandle device = devs.open("\\\\.\\SNPORT.VXD");
  ASSERT_NE(device, kInvalidDevice);
  peer.behave({.result = 0, .bytesReturned = 0});
  std::array<std::uint8_t, 16> vxd{};
  // A result word of 0 makes ok false even though the peer answered in full.
  EXPECT_FALSE(devs.ioControl(device, 1, vxd, {}).ok);

  peer.behave({.result = 1, .bytesReturned = 1000});
  std::vector<std::uint8_t> large(1000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i);
  // A 1000-byte buffer makes the whole round trip, and bytesReturned reports 1000.
  IoControlResult result = devs.ioControl(device, 2, large, {});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.bytesReturned, 1000u);
  for (std::size_t i = 0; i < large.size(); ++i) ASSERT_EQ(large[i], static_cast<std::uint8_t>(i + 1)) << i;
  devs.close(device);
}

TEST_F(DevicesTest, ManyRequestsOnOneConnectionStayInStep) {
  TestPeer peer(machine.path("dev"), "SNPORT");
  DeviceHandle device = devs.open("\\\\.\\SNPORT");
  ASSERT_NE(device, kInvalidDevice);
  for (std::uint32_t i = 0; i < 2000; ++i) {
    // Only byte 0 carries i (truncated to eight bits), so a reply paired with the wrong request
    // shows up at once.
    std::array<std::uint8_t, 12> buffer{static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(devs.ioControl(device, 0x220200 + i, buffer, {}).ok) << i;
    ASSERT_EQ(buffer[0], static_cast<std::uint8_t>(i + 1)) << i;
  }
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2000u);
  EXPECT_EQ(requests[1999].code, 0x220200u + 1999);
  devs.close(device);
}

TEST_F(DevicesTest, NamesAreMatchedIgnoringCase) {
  // The socket is named SNPort on disk; all three spellings must reach it.
  TestPeer peer(machine.path("dev"), "SNPort");
  for (std::string_view path : {"\\\\.\\SNPort", "\\\\.\\snport", "\\\\.\\SNPORT"}) {
    DeviceHandle device = devs.open(path);
    EXPECT_NE(device, kInvalidDevice) << path;
    devs.close(device);
  }
}

TEST_F(DevicesTest, UnsafeOrMalformedPathsAreRefused) {
  // Peers also listen in dev/sub and the machine root, so a refused path is refused for its form,
  // not because nothing listens there.
  TestPeer peer(machine.path("dev"), "SNPORT");
  machine.makeDirs("dev/sub");
  TestPeer below(machine.path("dev/sub"), "SNPORT");
  TestPeer outside(machine.root(), "OUTSIDE");
  for (std::string_view path : {
           std::string_view("\\\\.\\"),
           std::string_view("\\\\.\\sub/SNPORT"),
           std::string_view("\\\\.\\sub\\SNPORT"),
           std::string_view("\\\\.\\..\\OUTSIDE"),
           std::string_view("\\\\.\\../OUTSIDE"),
           std::string_view("\\\\.\\.."),
           std::string_view("\\\\.\\."),
           std::string_view("\\\\.\\SNPORT\0x", 12),
           std::string_view("\\\\.\\MISSING"),
           std::string_view("SNPORT"),
           std::string_view("\\\\?\\SNPORT"),
           std::string_view("//./SNPORT"),
           std::string_view("C:\\SNPORT"),
           std::string_view(""),
       }) {
    EXPECT_EQ(devs.open(path), kInvalidDevice) << std::string(path);
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(DevicesTest, APeerThatDiesMidRequestFailsTheCallAndEveryLaterOne) {
  auto peer = std::make_unique<TestPeer>(machine.path("dev"), "SNPORT");
  DeviceHandle device = devs.open("\\\\.\\SNPORT");
  ASSERT_NE(device, kInvalidDevice);
  auto buffer = ntRequest();
  ASSERT_TRUE(devs.ioControl(device, 0x220200, buffer, {}).ok);

  peer->behave({.dropConnection = true});
  buffer = ntRequest();
  EXPECT_FALSE(devs.ioControl(device, 0x220200, buffer, {}).ok);
  EXPECT_EQ(buffer, ntRequest()) << "a failed call leaves the buffer alone";
  // Destroying the peer stops the listener, so the reopen at the end finds no one accepting.
  peer.reset();
  EXPECT_FALSE(devs.ioControl(device, 0x220204, buffer, {}).ok);
  devs.close(device);
  EXPECT_EQ(devs.open("\\\\.\\SNPORT"), kInvalidDevice) << "nobody listens any more";
}

TEST_F(DevicesTest, AShortReplyIsAFailureThatLeavesTheBufferAlone) {
  TestPeer peer(machine.path("dev"), "SNPORT");
  DeviceHandle device = devs.open("\\\\.\\SNPORT");
  ASSERT_NE(device, kInvalidDevice);
  // Every limit is shorter than the 20-byte full reply, so each reply is missing part of its
  // header or buffer.
  for (std::size_t limit : {0u, 4u, 8u, 19u}) {
    peer.behave({.replyLimit = limit});
    auto buffer = ntRequest();
    EXPECT_FALSE(devs.ioControl(device, 0x220200, buffer, {}).ok) << limit;
    EXPECT_EQ(buffer, ntRequest()) << limit;
  }
  devs.close(device);
}

TEST_F(DevicesTest, HandlesThatWereNotOpenedHereAreRefused) {
  std::string file = machine.path("plain.bin");
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto buffer = ntRequest();
  EXPECT_FALSE(devs.ioControl(fd, 0x220200, buffer, {}).ok);
  EXPECT_FALSE(devs.ioControl(kInvalidDevice, 0x220200, buffer, {}).ok);
  // Neither a descriptor opened outside Devices nor an out-of-range number may be used for a
  // request.
  EXPECT_FALSE(devs.ioControl(std::int64_t{1} << 40, 0x220200, buffer, {}).ok);
  devs.close(fd);
  // The write succeeding and the file holding one byte show that close left the foreign descriptor
  // open.
  EXPECT_EQ(::write(fd, "x", 1), 1) << "close left a foreign descriptor open";
  ::close(fd);
  EXPECT_EQ(fs::file_size(file), 1u);

  TestPeer peer(machine.path("dev"), "SNPORT");
  DeviceHandle device = devs.open("\\\\.\\SNPORT");
  ASSERT_NE(device, kInvalidDevice);
  devs.close(device);
  // A second close of the same handle must do no harm, and the handle stays unusable afterwards.
  devs.close(device);
  EXPECT_FALSE(devs.ioControl(device, 0x220200, buffer, {}).ok);
}

TEST_F(DevicesTest, AMachineRootDeeperThanASocketPathStillConnects) {
  std::string deep = machine.root();
  while (deep.size() < 200) deep += "/a-rather-long-folder-name";
  fs::create_directories(deep + "/dev");
  // Devices finds the machine root through SN_MACHINE, so the deep folder must be named there.
  setenv("SN_MACHINE", deep.c_str(), 1);  // TempMachine restores it
  // The full socket path is longer than sun_path, so a plain connect by full path could not reach
  // it.
  ASSERT_GT((deep + "/dev/SNPORT").size(), sizeof(sockaddr_un{}.sun_path));
  TestPeer peer(deep + "/dev", "SNPORT");
  DeviceHandle device = devs.open("\\\\.\\snport");
  ASSERT_NE(device, kInvalidDevice);
  auto buffer = ntRequest();
  EXPECT_TRUE(devs.ioControl(device, 0x220200, buffer, {}).ok);
  EXPECT_EQ(peer.requests().size(), 1u);
  devs.close(device);
}

TEST_F(DevicesTest, ASocketPathThatCannotBeExpressedFailsClearly) {
  std::string deep = machine.root();
  while (deep.size() < 200) deep += "/a-rather-long-folder-name";
  fs::create_directories(deep + "/dev");
  std::string name(100, 'N');
  // Bound from inside the folder: the only way to give it so long a name.
  fs::path previous = fs::current_path();
  // Changes the process's working folder until the line after bind, so the 100-character name
  // alone goes into sun_path.
  fs::current_path(deep + "/dev");
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  fs::current_path(previous);
  ASSERT_EQ(bound, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  setenv("SN_MACHINE", deep.c_str(), 1);  // TempMachine restores it
  EXPECT_EQ(devs.open("\\\\.\\" + name), kInvalidDevice);
  // The failure must be reported as ENAMETOOLONG through lastError, not as a missing device.
  EXPECT_EQ(internal::lastError().errnum, ENAMETOOLONG) << internal::describe(internal::lastError());
  ::close(listener);
}

class CountingDevices : public Devices {
 public:
  // Returns 1, 2, 3 and so on, counting the opens it receives.
  DeviceHandle open(std::string_view) override { return ++opens; }
  IoControlResult ioControl(DeviceHandle, std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t>) override {
    return {};
  }
  void close(DeviceHandle) override {}
  int opens = 0;
};

TEST_F(DevicesTest, AReplacementServesTheProcessUntilTheDefaultIsRestored) {
  CountingDevices counting;
  // While set, devices() returns the replacement, so the first open answers 1.
  setDevices(&counting);
  EXPECT_EQ(devices().open("\\\\.\\SNPORT"), 1);
  setDevices(nullptr);
  // After setDevices(nullptr) the default is back, and no peer listens, so the open is refused and
  // the count stays at 1.
  EXPECT_EQ(devices().open("\\\\.\\SNPORT"), kInvalidDevice);
  EXPECT_EQ(counting.opens, 1);
}

}  // namespace
}  // namespace sn::platform
