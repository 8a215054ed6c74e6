// A calibration killed between any two writes of its store: afterwards every
// reader (the store's own reader, and SNPORT.dll's getStoredBackgroundData)
// sees one calibration whole, the old one until the store's commit and the
// new one from then on, without writing anything; when the new background
// file's folder entry is lost after the commit (a power cut on a file system
// that loses it) the old calibration stands; and the next store, or the
// dialog's start-up, finishes the interrupted one and leaves no pending file.
// The device's calibration history records exactly the calibrations that
// stood: none cut off before its commit, none rolled back after it.
//
// The kills are tied to the writer's progress: it names each write before
// making it and waits for the word to go on, and the test kills it there.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/calibration_history.h"
#include "common/hwsetting.h"
#include "platform/registry.h"
#include "tests/common/fixtures/store_steps.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_dump.h"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace sn {
namespace {

using GetStoredBackgroundData = std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t*, std::int32_t*);

constexpr int kSuperIoKind = 7;
constexpr std::size_t kPixelOffset = 1078;
constexpr std::size_t kImageBytes = 90000;
constexpr const char* kFolder = "drive_c/WINDOWS/Talpenic";
// Only a writer that hangs takes this long to name its next step.
constexpr int kStepBoundMs = 60000;

// A writer process that names its steps on a pipe and waits on another.
class Writer {
 public:
  explicit Writer(const char* mode) {
    int report[2];
    int go[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    if (pipe2(go, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    const std::string program = testing::TempMachine::binDir() + "/sn-calibration-writer";
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, go[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(go[0]);
    ::close(report[1]);
    report_ = report[0];
    go_ = go[1];
  }
  ~Writer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testing::waitForChild(pid_);
    }
    if (report_ >= 0) ::close(report_);
    if (go_ >= 0) ::close(go_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool started() const { return pid_ > 0; }

  // The step the writer is about to make, or nothing once it has ended.
  std::optional<std::string> nextStep() {
    std::string line;
    for (;;) {
      pollfd ready{report_, POLLIN, 0};
      if (::poll(&ready, 1, kStepBoundMs) <= 0) {
        ADD_FAILURE() << "the writer named no step within the bound after " << line;
        return std::nullopt;
      }
      char c = 0;
      const ssize_t got = ::read(report_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }
  void goOn() {
    const char go = 1;
    while (::write(go_, &go, 1) < 0 && errno == EINTR) {
    }
  }
  // Ends it with SIGKILL while it waits before its current step.
  void kill() {
    ::kill(pid_, SIGKILL);
    exit_ = testing::waitForChild(pid_);
    pid_ = -1;
  }
  // Waits for it to end on its own.
  testing::ChildExit finish() {
    ::close(go_);
    go_ = -1;
    exit_ = testing::waitForChild(pid_);
    pid_ = -1;
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
  testing::ChildExit exit_;
};

// Runs the writer that stores the next calibration; true when it did.
bool storeNext() {
  Writer writer("once");
  return writer.started() && writer.finish().exitedWith(0);
}

// Runs the next store through its steps and kills it just before the first
// step `killHere` picks (given the steps made so far and the next one). Gives
// the steps it made, and whether it ended on its own before such a step came.
struct KilledStore {
  std::vector<std::string> steps;
  bool finished = false;
};
using KillPoint = std::function<bool(const std::vector<std::string>& made, const std::string& next)>;
KilledStore storeKilledAt(const KillPoint& killHere) {
  KilledStore store;
  Writer writer("steps");
  if (!writer.started()) {
    ADD_FAILURE() << "the writer did not start";
    return store;
  }
  while (std::optional<std::string> step = writer.nextStep()) {
    if (killHere(store.steps, *step)) {
      writer.kill();
      return store;
    }
    store.steps.push_back(*step);
    writer.goOn();
  }
  const testing::ChildExit exit = writer.finish();
  EXPECT_TRUE(exit.exitedWith(0)) << "the writer: " << exit.describe();
  store.finished = true;
  return store;
}

KilledStore storeKilledBeforeStep(std::size_t index) {
  return storeKilledAt([index](const std::vector<std::string>& made, const std::string&) { return made.size() == index; });
}

KilledStore storeKilledBefore(const std::string& name) {
  return storeKilledAt([name](const std::vector<std::string>&, const std::string& next) { return next == name; });
}

KilledStore storeWhole() {
  return storeKilledAt([](const std::vector<std::string>&, const std::string&) { return false; });
}

// Whether the store's commit had happened when it was killed: the body of
// the transaction that wrote the record had run and was let go on (its next
// step, "committed", comes only after the commit).
bool commitMade(const std::vector<std::string>& steps) {
  const auto record = std::find(steps.begin(), steps.end(), "set Device0 Pending");
  return record != steps.end() && std::find(record, steps.end(), "commit") != steps.end();
}

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The background folder, every file with its bytes.
std::map<std::string, std::string> folderContents(const testing::TempMachine& machine) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(machine.path(kFolder), error)) {
    files[entry.path().filename().string()] = readHostFile(entry.path().string());
  }
  return files;
}

std::vector<std::string> pendingFiles(const testing::TempMachine& machine) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : folderContents(machine)) {
    if (name != "Default.bmp") names.push_back(name);
  }
  return names;
}

GetStoredBackgroundData driverLibraryReader() {
  // Loaded once and kept: the library's platform services are never destroyed.
  static void* handle = dlopen((testing::TempMachine::binDir() + "/SNPORT.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? reinterpret_cast<GetStoredBackgroundData>(dlsym(handle, "getStoredBackgroundData"))
                           : nullptr;
}

// The calibration number n that every part of the stored calibration
// carries (see the writer), or -1 when nothing is stored, as both readers
// give it; fails the test when the parts or the readers disagree.
std::int64_t wholeCalibrationNumber() {
  const CalibrationRecord stored = readStoredCalibration(kSuperIoKind, 0, true);
  if (!stored.optimalDT) {
    EXPECT_FALSE(stored.optimalDC || stored.oneToOneDT || stored.oneToOneDC || stored.backgroundImage)
        << "some values stored without the others";
    return -1;
  }
  const std::uint32_t n = *stored.optimalDT - 100;
  EXPECT_EQ(stored.optimalDC, n);
  EXPECT_EQ(stored.oneToOneDT, 1000 + n);
  EXPECT_EQ(stored.oneToOneDC, 2000 + n);
  EXPECT_EQ(stored.backgroundImage, "C:\\WINDOWS\\Talpenic\\Default.bmp");
  EXPECT_TRUE(stored.backgroundFile.has_value());
  if (stored.backgroundFile) {
    const std::vector<std::uint8_t>& file = *stored.backgroundFile;
    EXPECT_EQ(file.size(), kPixelOffset + kImageBytes);
    EXPECT_EQ(std::count(file.begin() + 2, file.end(), static_cast<std::uint8_t>(n & 0xFF)),
              static_cast<std::ptrdiff_t>(file.size() - 2))
        << "the background file of calibration " << n << " is not its own";
  }

  const GetStoredBackgroundData read = driverLibraryReader();
  EXPECT_NE(read, nullptr);
  if (read != nullptr) {
    std::vector<std::uint8_t> image(kImageBytes, 0xA5);
    std::int32_t time = -1;
    std::int32_t current = -1;
    EXPECT_EQ(read(0, image.data(), &time, &current), 0);
    EXPECT_EQ(time, static_cast<std::int32_t>(100 + n));
    EXPECT_EQ(current, static_cast<std::int32_t>(n));
    EXPECT_EQ(std::count(image.begin(), image.end(), static_cast<std::uint8_t>(n & 0xFF)),
              static_cast<std::ptrdiff_t>(kImageBytes))
        << "the driver library handed out another image than calibration " << n << "'s";
  }
  return n;
}

// What both readers give, checked to leave the registry and the background
// folder exactly as they were.
std::int64_t readWithoutWriting(const testing::TempMachine& machine, const std::string& when) {
  const std::string registryBefore = testing::dumpStore(platform::registry());
  const std::map<std::string, std::string> folderBefore = folderContents(machine);
  const std::int64_t n = wholeCalibrationNumber();
  EXPECT_EQ(testing::dumpStore(platform::registry()), registryBefore) << "a reader wrote the registry " << when;
  EXPECT_TRUE(folderContents(machine) == folderBefore) << "a reader changed the background folder " << when;
  return n;
}

// Removes the pending file the kill left, as a power cut does on a file
// system that had not yet put its folder entry on disk. False when there
// was none.
bool loseFolderEntry(const testing::TempMachine& machine) {
  const std::vector<std::string> pending = pendingFiles(machine);
  for (const std::string& name : pending) std::filesystem::remove(machine.path(std::string(kFolder) + "/" + name));
  return !pending.empty();
}

std::string describe(const std::vector<std::string>& steps) {
  return steps.empty() ? "before its first write" : "after \"" + steps.back() + "\" (step " +
                                                        std::to_string(steps.size() - 1) + ")";
}

// The calibrations the device's history records, by number (OptimalDT - 100).
std::vector<std::int64_t> recordedCalibrations() {
  std::vector<std::int64_t> numbers;
  for (const CalibrationHistoryRecord& record : readCalibrationHistory("Device0")) {
    numbers.push_back(static_cast<std::int64_t>(record.optimalDT) - 100);
  }
  return numbers;
}

TEST(InterruptedCalibration, KilledAtEveryStepLeavesTheOldOrTheNewCalibrationWholeAndTheNextStoreWorks) {
  testing::TempMachine machine;
  ASSERT_TRUE(storeNext());
  // The calibration that stands; each round leaves the next one stored.
  std::int64_t stands = 0;
  // Every calibration that stood, in order: the history holds exactly these
  // (the last 100), none of a store cut off before its commit or rolled
  // back after it.
  std::vector<std::int64_t> stood{0};
  const auto expectHistoryOfWhatStood = [&](const std::string& when) {
    const std::size_t kept = std::min(stood.size(), kCalibrationHistoryLength);
    EXPECT_EQ(recordedCalibrations(), std::vector<std::int64_t>(stood.end() - kept, stood.end())) << when;
  };
  struct Outcome {
    bool finished = false;
    bool committed = false;
    bool pendingLeft = false;
  };
  // One store killed before step `kill`, its pending file lost first when
  // asked; then the readers and the next store.
  const auto killAndCheck = [&](std::size_t kill, bool lose) {
    Outcome outcome;
    const KilledStore killed = storeKilledBeforeStep(kill);
    outcome.finished = killed.finished;
    outcome.committed = commitMade(killed.steps);
    outcome.pendingLeft = !pendingFiles(machine).empty();
    if (killed.finished) {
      EXPECT_EQ(readWithoutWriting(machine, "after a whole store"), stands + 1);
      EXPECT_FALSE(outcome.pendingLeft);
      stood.push_back(stands + 1);
      expectHistoryOfWhatStood("after a whole store");
      return outcome;
    }
    const std::string when =
        "with the store killed " + describe(killed.steps) + (lose ? ", its pending file lost" : "");
    if (lose) {
      EXPECT_TRUE(loseFolderEntry(machine)) << when;
    }
    // Until the commit the old calibration stands; after it the new one,
    // unless its file never reached the disk.
    const std::int64_t expected = outcome.committed && !lose ? stands + 1 : stands;
    EXPECT_EQ(readWithoutWriting(machine, when), expected) << when;

    EXPECT_TRUE(storeNext()) << "the next calibration failed " << when;
    EXPECT_EQ(wholeCalibrationNumber(), expected + 1) << "the next calibration " << when;
    EXPECT_TRUE(pendingFiles(machine).empty()) << "a pending file was left " << when;
    if (expected != stands) stood.push_back(expected);
    stood.push_back(expected + 1);
    expectHistoryOfWhatStood(when);
    stands = expected + 1;
    return outcome;
  };

  bool sawCommit = false;
  bool sawLostEntry = false;
  for (std::size_t kill = 0;; ++kill) {
    const Outcome outcome = killAndCheck(kill, false);
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (outcome.finished) break;
    sawCommit = sawCommit || outcome.committed;
    if (outcome.committed && outcome.pendingLeft) {
      killAndCheck(kill, true);
      ASSERT_FALSE(::testing::Test::HasFailure());
      sawLostEntry = true;
    }
  }
  EXPECT_TRUE(sawCommit) << "no kill came after the commit";
  EXPECT_TRUE(sawLostEntry) << "no kill left a committed store's pending file";
}

// The order a power cut needs: the new file and its folder entry are on
// disk before the record that names them commits, and the file takes its
// name only after.
TEST(InterruptedCalibration, NewFileAndItsFolderEntryAreOnDiskBeforeTheCommit) {
  testing::TempMachine machine;
  ASSERT_TRUE(storeNext());
  const KilledStore store = storeWhole();
  ASSERT_TRUE(store.finished);
  const auto at = [&](const std::string& step) {
    return std::find(store.steps.begin(), store.steps.end(), step) - store.steps.begin();
  };
  const std::string pending = "Default.bmp.2.pending";
  const std::ptrdiff_t ordered[] = {at("open " + pending),           at("sync " + pending),
                                    at("close " + pending),          at("sync folder of " + pending),
                                    at("set Device0 Pending"),        at("rename " + pending + " to Default.bmp"),
                                    at("stored")};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    EXPECT_LT(ordered[i], static_cast<std::ptrdiff_t>(store.steps.size())) << "step " << i << " missing";
    if (i > 0) {
      EXPECT_LT(ordered[i - 1], ordered[i]) << "steps " << i - 1 << " and " << i << " out of order";
    }
  }
  const auto commit = std::find(store.steps.begin() + at("set Device0 Pending"), store.steps.end(), "committed");
  EXPECT_LT(commit - store.steps.begin(), at("rename " + pending + " to Default.bmp"));
}

// After a kill between the commit and the rename, the readers, counted
// through platform doubles, write nothing, whether the new file is there or
// its folder entry was lost.
TEST(InterruptedCalibration, ReadersWriteNothingOnAStoreCutOffAfterItsCommit) {
  testing::TempMachine machine;
  ASSERT_TRUE(storeNext());
  const KilledStore killed = storeKilledBefore("rename Default.bmp.2.pending to Default.bmp");
  ASSERT_FALSE(killed.finished);
  ASSERT_EQ(pendingFiles(machine).size(), 1u);
  for (const auto& [state, expected] : {std::pair{"with the new file", 1}, std::pair{"with its entry lost", 0}}) {
    if (expected == 0) {
      ASSERT_TRUE(loseFolderEntry(machine));
    }
    std::vector<std::string> writes;
    {
      const testing::StoreSteps counting([&](const std::string& step) { writes.push_back(step); });
      EXPECT_EQ(readStoredCalibration(kSuperIoKind, 0, true).optimalDC, static_cast<std::uint32_t>(expected)) << state;
      EXPECT_EQ(readStoredCalibration(kSuperIoKind, 0, false).optimalDC, static_cast<std::uint32_t>(expected)) << state;
    }
    EXPECT_TRUE(writes.empty()) << state << ": the reader wrote, first " << (writes.empty() ? "" : writes.front());
    EXPECT_EQ(readWithoutWriting(machine, state), expected) << state;
  }
}

// The dialog's start-up finishes what a kill left: the new calibration takes
// its place when its file is whole, the old one comes back when it is not.
// A file no record names stays (it may be another program's store in
// progress) until the device's next store, which removes it.
TEST(InterruptedCalibration, StartUpFinishesOrRollsBackAnInterruptedStore) {
  struct Case {
    const char* what;
    const char* killBefore;  // the step the writer is killed before
    bool lose;               // the pending file's folder entry lost
    std::int64_t expected;
    bool leftover;  // a pending file no record names stays after the start-up
  };
  const Case cases[] = {
      {"cut off while writing its file", "sync Default.bmp.2.pending", false, 0, true},
      {"cut off before its commit", "commit", false, 0, true},
      {"cut off after its commit", "rename Default.bmp.2.pending to Default.bmp", false, 1, false},
      {"cut off after its commit, file lost", "rename Default.bmp.2.pending to Default.bmp", true, 0, false},
  };
  for (const Case& c : cases) {
    testing::TempMachine machine;
    ASSERT_TRUE(storeNext());  // calibration 0 stands, 1 is interrupted
    const KilledStore killed = storeKilledAt([&c](const std::vector<std::string>& made, const std::string& next) {
      // "commit" is the store's own, after it wrote the record.
      return next == c.killBefore && (next != "commit" || std::find(made.begin(), made.end(),
                                                                       "set Device0 Pending") != made.end());
    });
    ASSERT_FALSE(killed.finished) << c.what;
    ASSERT_FALSE(pendingFiles(machine).empty()) << c.what;
    if (c.lose) {
      ASSERT_TRUE(loseFolderEntry(machine));
    }

    finishInterruptedCalibrations();
    EXPECT_EQ(wholeCalibrationNumber(), c.expected) << c.what;
    EXPECT_EQ(pendingFiles(machine).empty(), !c.leftover) << c.what;
    char pending[256];
    EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, "Device0 Pending", pending, 256))
        << c.what;
    EXPECT_TRUE(storeNext()) << c.what;
    EXPECT_EQ(wholeCalibrationNumber(), c.expected + 1) << c.what;
    EXPECT_TRUE(pendingFiles(machine).empty()) << c.what;
  }
}

// Another program starting while a store writes its file (before its
// commit) leaves that file alone, and the store ends stored.
TEST(InterruptedCalibration, StartUpOfAnotherProgramLeavesAStoreInProgressAlone) {
  for (const char* at : {"close Default.bmp.2.pending", "sync folder of Default.bmp.2.pending", "begin"}) {
    testing::TempMachine machine;
    ASSERT_TRUE(storeNext());
    bool started = false;
    const KilledStore store = storeKilledAt([&](const std::vector<std::string>& made, const std::string& next) {
      // "begin" of the commit's transaction, after the file is on disk.
      const bool written = std::find(made.begin(), made.end(), "close Default.bmp.2.pending") != made.end();
      if (next == at && (next != std::string("begin") || written) && !started) {
        started = true;
        finishInterruptedCalibrations();
      }
      return false;
    });
    EXPECT_TRUE(started) << at;
    EXPECT_TRUE(store.finished) << at;
    EXPECT_EQ(wholeCalibrationNumber(), 1) << "a start-up at \"" << at << "\" undid the store";
    EXPECT_TRUE(pendingFiles(machine).empty()) << at;
  }
}

// A finisher that cannot read the files of a committed store just now (no
// descriptor left, an I/O error) leaves the store as it is, and the next
// start-up finishes it: the new calibration is not rolled back.
TEST(InterruptedCalibration, StoreWhoseFilesCannotBeReadIsLeftForLater) {
  class Unreadable : public platform::FileSystemWrapper {
   public:
    using FileSystemWrapper::FileSystemWrapper;
    std::unique_ptr<platform::File> openFile(std::string_view p, platform::FileMode m) override {
      if (m == platform::FileMode::Read) return nullptr;
      return FileSystemWrapper::openFile(p, m);
    }
  };
  testing::TempMachine machine;
  ASSERT_TRUE(storeNext());
  ASSERT_FALSE(storeKilledBefore("rename Default.bmp.2.pending to Default.bmp").finished);
  const std::map<std::string, std::string> folderBefore = folderContents(machine);
  {
    Unreadable files(&platform::fileSystem());
    const testing::ScopedDouble<platform::FileSystem> install(platform::setFileSystem, &files);
    finishInterruptedCalibrations();
  }
  EXPECT_TRUE(folderContents(machine) == folderBefore) << "the store's files changed";
  finishInterruptedCalibrations();
  EXPECT_EQ(wholeCalibrationNumber(), 1);
  EXPECT_TRUE(pendingFiles(machine).empty());
}

}  // namespace
}  // namespace sn
