// snport-sim: the port driver of the Super I/O sensor, served on the device
// socket <machine root>/dev/NAME with the virtual sensor behind it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_locks.h"
#include "platform/machine.h"
#include "sim/sensor/sensor_model.h"
#include "tools/command_line/command_line.h"

namespace {

using sn::sim::FaultPlan;
using sn::sim::PortFlavour;
using sn::sim::RequestKind;
using sn::sim::SensorConfig;
using sn::sim::SensorModel;

// The help text printed by --help; parseOptions swaps the @DEFECTS@ marker for the lines built by
// defectHelp, so the defect list always matches the sensor model's own table.
constexpr const char* kUsage =
    "Usage: snport-sim [options]\n"
    "Serves the Super I/O sensor's port driver on the device socket\n"
    "<machine root>/dev/NAME (the device \\\\.\\NAME) with a virtual sensor behind it.\n"
    "\n"
    "Options:\n"
    "  --device NAME         device name (default SNPORT; the library opens\n"
    "                        SNPORT.VXD when no driver is configured)\n"
    "  --flavour nt|vxd      request codes and buffer layout (default nt)\n"
    "  --port-base N         port base the vxd flavour expects in every\n"
    "                        request (default 0x300)\n"
    "  --seed N              fixes the sensor's pattern and noise (default 1)\n"
    "  --finger on|off       a finger on the sensor at start (default off)\n"
    "  --finger-seed N       the finger laid on the sensor (default 1); the ready\n"
    "                        fingers take the classes in turn: 1 right loop,\n"
    "                        2 whorl, 3 arch, 4 left loop, 5 right loop, ...\n"
    "                        Each placement lies a little differently.\n"
    "  --finger-drift on|off the placed finger drifts a few pixels, turns a few\n"
    "                        degrees and presses harder and lighter from capture\n"
    "                        to capture, slowly, for a live view (default off)\n"
    "  --trace FILE          writes one line per request served:\n"
    "                        #n code=0x220204 buf=<hex> ok=1 payload=0\n"
    "  --fail-request N      fails request number N (1-based), once\n"
    "  --fail-kind KIND      fails every request of KIND from request --from on:\n"
    "                        read, read:R, write, write:R (register R), block\n"
    "  --from N              first request number --fail-kind hits (default 1)\n"
    "  --drop-at N           closes the connection at request N instead of\n"
    "                        replying, once\n"
    "  --delay-us N          waits N microseconds before each reply (a slow\n"
    "                        sensor; default 0)\n"
    "  --stop-at N           stops itself (SIGSTOP) after tracing request N and\n"
    "                        before replying, once; SIGCONT goes on (for tests\n"
    "                        that act while a request is pending)\n"
    "  --help                shows this text\n"
    "  --version             shows the program's name and version\n"
    "Each option takes its value as --seed 7 or as --seed=7.\n"
    "\n"
    "Sensor defects (none by default):\n"
    "@DEFECTS@"
    "\n"
    "Request numbers run on across connections. The sensor belongs to one\n"
    "program at a time: the first connection that sends a request has it until\n"
    "that connection ends (however its program ends). A request on any other\n"
    "connection meanwhile is refused, unserved and untraced: result 2 with the\n"
    "holder's process id as bytes returned, and that connection is closed.\n"
    "While a program has the sensor, the device lock NAME in <machine root>/locks\n"
    "names its process.\n"
    "\n"
    "While running: SIGUSR1 places the finger (anew when it lies there already),\n"
    "SIGUSR2 lifts it (each prints \"finger placed\" or \"finger lifted\").\n"
    "SIGTERM or SIGINT ends the program, which removes its socket. Prints\n"
    "\"listening on <socket path>\" when ready.\n";

// "  --stuck-dark N        pixels stuck dark\n" and so on.
std::string defectHelp() {
  std::string help;
  for (const sn::sim::DefectOption& option : sn::sim::defectOptions()) {
    std::string head = "  --" + std::string(option.name) + " " + std::string(option.value);
    // Pads the option and its value to column 24, or adds a single space when they are longer. For
    // example, "  --stuck-dark N" (16 characters) gets 8 spaces, and a 30-character head gets 1.
    head.resize(std::max<std::size_t>(head.size() + 1, 24), ' ');
    help += head + std::string(option.help) + "\n";
  }
  return help;
}

// Compares the bare name, without "--", against every defect option in turn.
bool isDefectOption(std::string_view name) {
  const auto& options = sn::sim::defectOptions();
  return std::any_of(options.begin(), options.end(), [&](const sn::sim::DefectOption& o) { return o.name == name; });
}

// Exit code 2 marks a usage error; main returns it unchanged.
int usageError(const std::string& message) {
  std::fprintf(stderr, "snport-sim: %s\n(see snport-sim --help)\n", message.c_str());
  return 2;
}

// Accepts decimal or 0x-prefixed hex, and the whole text must be consumed. For example, "0x1F"
// gives 31, while "12a", "-1", "" and values beyond 64 bits fail. A bare "0x" is not stripped, so
// it parses as "0" with "x" left over and fails.
bool parseNumber(std::string_view text, std::uint64_t* value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The parsed command line: sensor gathers everything the SensorModel is built from, and main
// copies the reply delay and stop point into the globals that serveRequest reads.
struct Options {
  std::string device = "SNPORT";
  SensorConfig sensor;
  std::string traceFile;
  std::uint64_t replyDelayUs = 0;
  std::uint64_t stopAt = 0;
};

// Set once by the options: the pause before every reply, and the request
// before whose reply the process stops.
std::uint64_t g_replyDelayUs = 0;
// Zero means the process never stops itself.
std::uint64_t g_stopAt = 0;

// Every option takes a value; these besides the defects.
const std::vector<std::string> kValueOptions{"device",     "flavour",   "port-base",    "seed",
                                             "finger",     "finger-seed", "finger-drift", "trace",      "fail-request",
                                             "fail-kind",  "from",      "drop-at",      "delay-us",
                                             "stop-at"};

// The list that decides which "--name" is known, and the candidates closestMatch suggests from.
// help and version never reach the value check, because the first pass of parseOptions returns on
// them.
std::vector<std::string> optionNames() {
  std::vector<std::string> names = kValueOptions;
  for (const sn::sim::DefectOption& option : sn::sim::defectOptions()) names.emplace_back(option.name);
  names.emplace_back("help");
  names.emplace_back("version");
  return names;
}

// The arguments with --name=VALUE split in two, up to a "--" (which ends
// the options: anything after it is an argument the program does not take).
std::vector<std::string> splitArguments(int argc, char** argv, std::optional<std::string>* afterOptions) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      // Only the first word after "--" is kept, and parseOptions reports it as an unexpected
      // argument.
      if (i + 1 < argc) *afterOptions = argv[i + 1];
      break;
    }
    const std::size_t equals = arg.find('=');
    // Only "--" options are split, and at the first '=': "--trace=a=b" becomes "--trace" and
    // "a=b", while "-x=1" stays whole.
    if (arg.starts_with("--") && equals != std::string::npos) {
      args.push_back(arg.substr(0, equals));
      args.push_back(arg.substr(equals + 1));
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

// Returns -1 when the program should go on, else its exit code.
int parseOptions(int argc, char** argv, Options* options) {
  std::optional<std::string> afterOptions;
  const std::vector<std::string> args = splitArguments(argc, argv, &afterOptions);
  // --help and --version are looked for first, in every position, so they win over any bad option
  // elsewhere on the line.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::string usage = kUsage;
      // 9 is the length of "@DEFECTS@".
      usage.replace(usage.find("@DEFECTS@"), 9, defectHelp());
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
#ifdef SN_PROGRAM_VERSION
      // Without SN_PROGRAM_VERSION defined, --version prints nothing and still exits 0.
      std::printf("snport-sim %s\n", SN_PROGRAM_VERSION);
#endif
      return 0;
    }
  }
  if (afterOptions) return usageError("unexpected argument '" + *afterOptions + "'");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::vector<std::string> names = optionNames();
    // Known options need the "--" form; a single-dash word falls through to the suggestion below
    // with its one dash removed.
    const bool known = arg.starts_with("--") && std::find(names.begin(), names.end(), arg.substr(2)) != names.end();
    if (!known) {
      // Values are consumed through ++i below, so a bare word reaching here followed no option.
      if (!arg.starts_with("-")) return usageError("unexpected argument '" + std::string(arg) + "'");
      const std::optional<std::string> near =
          sn::cmdline::closestMatch(arg.substr(arg.starts_with("--") ? 2 : 1), names);
      return usageError("unknown option '" + std::string(arg) + "'" + (near ? "; did you mean '--" + *near + "'?" : ""));
    }
    // Every known option takes a value, so a trailing option is an error.
    if (i + 1 >= args.size()) return usageError("option '" + std::string(arg) + "' needs a value");
    const std::string_view value = args[++i];
    std::uint64_t number = 0;
    // Minimum 1 is used for the 1-based request numbers, so 0 is refused there.
    auto needNumber = [&](std::uint64_t minimum) {
      return parseNumber(value, &number) && number >= minimum;
    };
    if (arg == "--device") {
      // No slash, backslash or "..", so the socket path stays inside the dev folder.
      if (value.empty() || value.find_first_of("/\\") != std::string_view::npos || value.find("..") != std::string_view::npos) {
        return usageError("bad device name: " + std::string(value));
      }
      options->device = value;
    } else if (arg == "--flavour") {
      if (value == "nt") options->sensor.flavour = PortFlavour::Nt;
      else if (value == "vxd") options->sensor.flavour = PortFlavour::Vxd;
      else return usageError("--flavour takes nt or vxd");
    } else if (arg == "--port-base") {
      // The port base must fit in 32 bits.
      if (!needNumber(0) || number > 0xFFFFFFFFu) return usageError("bad --port-base");
      options->sensor.portBase = static_cast<std::uint32_t>(number);
    } else if (arg == "--seed") {
      if (!needNumber(0)) return usageError("bad --seed");
      options->sensor.seed = number;
    } else if (arg == "--finger") {
      if (value == "on") options->sensor.fingerPlaced = true;
      else if (value == "off") options->sensor.fingerPlaced = false;
      else return usageError("--finger takes on or off");
    } else if (arg == "--finger-drift") {
      if (value == "on") options->sensor.fingerDrift = true;
      else if (value == "off") options->sensor.fingerDrift = false;
      else return usageError("--finger-drift takes on or off");
    } else if (arg == "--finger-seed") {
      if (!needNumber(1)) return usageError("bad --finger-seed");
      options->sensor.fingerSeed = number;
    } else if (arg.substr(0, 2) == "--" && isDefectOption(arg.substr(2))) {
      if (!sn::sim::setDefect(options->sensor.defects, arg.substr(2), value)) {
        return usageError("bad " + std::string(arg) + ": " + std::string(value));
      }
    } else if (arg == "--trace") {
      options->traceFile = value;
    } else if (arg == "--fail-request") {
      if (!needNumber(1)) return usageError("bad --fail-request");
      options->sensor.faults.failRequest = number;
    } else if (arg == "--fail-kind") {
      FaultPlan& f = options->sensor.faults;
      std::string_view kind = value;
      std::string_view reg;
      // Splits at the first colon: "write:3" gives the kind "write" and the register "3".
      if (auto colon = kind.find(':'); colon != std::string_view::npos) {
        reg = kind.substr(colon + 1);
        kind = kind.substr(0, colon);
      }
      if (kind == "read") f.failKind = RequestKind::ReadRegister;
      else if (kind == "write") f.failKind = RequestKind::WriteRegister;
      else if (kind == "block" && reg.empty()) f.failKind = RequestKind::PixelBlock;
      else return usageError("--fail-kind takes read, read:R, write, write:R or block");
      if (!reg.empty()) {
        std::uint64_t r = 0;
        // The register may be written in hex too; "0x7" passes, "8" does not.
        if (!parseNumber(reg, &r) || r > 7) return usageError("register in --fail-kind must be 0 to 7");
        f.failKindRegister = static_cast<int>(r);
      }
    } else if (arg == "--from") {
      if (!needNumber(1)) return usageError("bad --from");
      options->sensor.faults.failKindFrom = number;
    } else if (arg == "--drop-at") {
      if (!needNumber(1)) return usageError("bad --drop-at");
      options->sensor.faults.dropAt = number;
    } else if (arg == "--delay-us") {
      // Capped at one second per reply.
      if (!needNumber(0) || number > 1000000) return usageError("bad --delay-us (0 to 1000000)");
      options->replyDelayUs = number;
    } else if (arg == "--stop-at") {
      if (!needNumber(1)) return usageError("bad --stop-at");
      options->stopAt = number;
    } else {
      return usageError("unknown option: " + std::string(arg));
    }
  }
  // -1 tells main to go on and run the driver.
  return -1;
}

// Always little-endian, whatever the host: 0x220204 is stored as 04 02 22 00.
void storeLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The path and its terminating NUL must fit sun_path. The struct is zeroed first so no stale bytes
// follow the path.
bool fillAddress(sockaddr_un* address, const std::string& path) {
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The socket's address: its full path, or through the open dev folder when
// the full path does not fit sun_path.
bool socketAddress(int devFd, const std::string& full, const std::string& name, sockaddr_un* address) {
  // Falls back to reaching the socket through the open dev folder's /proc/self/fd link, a path
  // whose length does not grow with the machine root.
  return fillAddress(address, full) ||
         fillAddress(address, "/proc/self/fd/" + std::to_string(devFd) + "/" + name);
}

// The reply layout is the result (4 bytes LE), the bytes returned (4 bytes LE), the out buffer,
// then the payload. For example, a refusal echoing a 16-byte buffer is 24 bytes long.
void storeAnswer(std::vector<std::uint8_t>& answer, std::uint32_t result, std::uint32_t bytesReturned,
                 std::span<const std::uint8_t> out, std::span<const std::uint8_t> payload) {
  answer.resize(8 + out.size() + payload.size());
  storeLe32(answer.data(), result);
  storeLe32(answer.data() + 4, bytesReturned);
  std::copy(out.begin(), out.end(), answer.begin() + 8);
  std::copy(payload.begin(), payload.end(), answer.begin() + 8 + static_cast<std::ptrdiff_t>(out.size()));
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. A send cut short by a
// signal is retried, and anything short of the whole answer counts as failure.
bool sendAnswer(int fd, const std::vector<std::uint8_t>& answer) {
  ssize_t sent;
  do {
    sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(answer.size());
}

// Reply result of a request on a connection that does not have the sensor.
constexpr std::uint32_t kResultRefused = 2;

// Who has the sensor: one connection at a time, with the device lock that
// tells every program of the machine which process that is.
struct Ownership {
  std::string lockName;
  // The file descriptor of the connection holding the sensor; -1 while nobody does.
  int owner = -1;
  // The holder's process id as the socket reported it, 0 if unknown; it is what refused
  // connections are told.
  std::uint32_t ownerPid = 0;
  sn::platform::LockHandle lock = sn::platform::kNoLock;

  // The connection's program may use the sensor: it has it already, or
  // nobody has and it takes it now. *holderPid gets the holder otherwise.
  bool admit(int fd, std::uint32_t* holderPid) {
    // The holder's own later requests pass without touching the lock again.
    if (owner == fd) return true;
    if (owner >= 0) {
      *holderPid = ownerPid;
      return false;
    }
    // SO_PEERCRED gives the process that connected, which is the id written into the device lock;
    // it becomes 0 when unavailable.
    ucred peer{};
    socklen_t size = sizeof peer;
    const std::uint32_t pid =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 ? static_cast<std::uint32_t>(peer.pid) : 0;
    sn::platform::LockHolder other;
    lock = sn::platform::deviceLocks().acquire(lockName, pid, &other);
    // When the lock cannot be taken and names no holder, the connection is still admitted, with no
    // lock recorded.
    if (lock == sn::platform::kNoLock && other.held) {
      // Somebody else serves the same device name; their holder wins.
      *holderPid = static_cast<std::uint32_t>(other.pid);
      return false;
    }
    owner = fd;
    ownerPid = pid;
    return true;
  }

  // Called for every connection that closes; only the holder's closing releases the lock and frees
  // the sensor.
  void connectionEnded(int fd) {
    if (fd != owner) return;
    sn::platform::deviceLocks().release(lock);
    lock = sn::platform::kNoLock;
    owner = -1;
    ownerPid = 0;
  }
};

// Serves one request message; false when the connection is to end.
bool serveRequest(int fd, SensorModel& model, Ownership& ownership, std::vector<std::uint8_t>& message,
                  std::vector<std::uint8_t>& answer) {
  // With MSG_TRUNC a seqpacket recv returns the message's real length even when it exceeded the
  // buffer, hence the clamp below. For example, a 70000-byte message gives got = 70000 and length
  // = 65536.
  ssize_t got;
  do {
    got = ::recv(fd, message.data(), message.size(), MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  // 0 is an orderly close by the peer; both 0 and errors end the connection.
  if (got <= 0) return false;
  std::size_t length = std::min(static_cast<std::size_t>(got), message.size());
  // A message too short for its header still reaches the model, which
  // fails it: every request gets an answer and a trace line.
  const std::uint32_t code = length >= 4 ? loadLe32(message.data()) : 0;
  std::span<const std::uint8_t> buffer;
  // The buffer starts after the 8-byte header; bytes 4 to 7 are not read here. For example, a
  // 20-byte message gives the code from bytes 0 to 3 and a 12-byte buffer.
  if (length > 8) buffer = std::span<const std::uint8_t>(message.data() + 8, length - 8);

  std::uint32_t holderPid = 0;
  // Refusal comes before model.handle, so a refused request is neither counted as a request nor
  // traced.
  if (!ownership.admit(fd, &holderPid)) {
    // The out buffer goes back as it came, so the reply has its full size.
    storeAnswer(answer, kResultRefused, holderPid, buffer, {});
    // The send result does not matter: the connection is closed either way.
    sendAnswer(fd, answer);
    return false;
  }

  sn::sim::Reply reply = model.handle(code, buffer);
  // Ends the connection without any answer; the caller releases the sensor if this connection held
  // it.
  if (reply.dropConnection) return false;
  if (g_replyDelayUs != 0) ::usleep(static_cast<useconds_t>(g_replyDelayUs));
  // requestCount already includes this request and only grows, so the stop happens once, after
  // tracing and before the reply; SIGSTOP cannot be blocked or caught.
  if (g_stopAt != 0 && model.requestCount() == g_stopAt) ::raise(SIGSTOP);
  // Result 1 is success and 0 is failure.
  storeAnswer(answer, reply.ok ? 1 : 0, reply.bytesReturned, reply.out, reply.payload);
  return sendAnswer(fd, answer);
}

int run(const Options& options) {
  const std::string devDir = sn::platform::machineRoot() + "/dev";
  ::mkdir(devDir.c_str(), 0755);
  // The O_PATH handle serves fstatat, unlinkat and the /proc fallback address; mkdir's error is
  // ignored because an existing folder is fine and this open reports any real trouble.
  const int devFd = ::open(devDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (devFd < 0) {
    std::fprintf(stderr, "snport-sim: cannot open %s: %s\n", devDir.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string& name = options.device;
  const std::string full = devDir + "/" + name;
  sockaddr_un address;
  if (!socketAddress(devFd, full, name, &address)) {
    std::fprintf(stderr, "snport-sim: socket path too long: %s\n", full.c_str());
    return 1;
  }

  // A socket left by a driver that died is replaced; a live one is not.
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a symlink under the device name count as "not a socket" instead of
  // being followed.
  if (::fstatat(devFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "snport-sim: %s exists and is not a socket\n", full.c_str());
      return 1;
    }
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A successful connect means another process listens there; a refused one marks a leftover
    // socket, which is unlinked.
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      std::fprintf(stderr, "snport-sim: %s is already served by another driver\n", full.c_str());
      return 1;
    }
    ::unlinkat(devFd, name.c_str(), 0);
  }

  // SOCK_SEQPACKET keeps message boundaries, so each recv in serveRequest reads exactly one
  // request.
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "snport-sim: cannot listen on %s: %s\n", full.c_str(), std::strerror(errno));
    return 1;
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  // The signals are blocked first so they queue for the signalfd instead of running their default
  // actions. Otherwise SIGTERM would end the process without removing the socket.
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  SensorConfig config = options.sensor;
  config.keepTrace = false;
  SensorModel model(config);
  std::FILE* trace = nullptr;
  if (!options.traceFile.empty()) {
    // "w" empties any earlier trace file.
    trace = std::fopen(options.traceFile.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "snport-sim: cannot write %s: %s\n", options.traceFile.c_str(), std::strerror(errno));
      ::close(listener);
      ::unlinkat(devFd, name.c_str(), 0);
      // The socket is already bound, so it is removed before giving up.
      return 1;
    }
    // Whoever reads the trace may do so while the driver runs on.
    model.setTraceSink([trace](const sn::sim::TraceEntry& e) {
      // One line per entry, flushed each time so the file is current while the driver keeps
      // running.
      std::fputs((sn::sim::formatTraceLine(e) + "\n").c_str(), trace);
      std::fflush(trace);
    });
  }

  // Printed only once the socket listens and the trace is open, so a caller waiting for this line
  // can connect at once.
  std::printf("listening on %s\n", full.c_str());
  std::fflush(stdout);

  Ownership ownership;
  ownership.lockName = name;
  std::vector<int> clients;
  // Requests longer than 64 KiB are cut to this size.
  std::vector<std::uint8_t> message(64 * 1024);
  std::vector<std::uint8_t> answer;
  std::vector<pollfd> fds;
  // Without a signalfd the loop never runs: the socket is removed and 0 is returned.
  bool running = signals >= 0;
  // The poll set is rebuilt on each pass: index 0 is the signalfd, index 1 the listener, and from
  // index 2 the clients in the order they were accepted.
  while (running) {
    fds.clear();
    fds.push_back({signals, POLLIN, 0});
    fds.push_back({listener, POLLIN, 0});
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    // Waits without a timeout; any error other than EINTR leaves the loop through the normal
    // cleanup.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Signals first, so a finger placed before a request is sent is seen by it.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2) {
          model.setFingerPlaced(info.ssi_signo == SIGUSR1);
          std::printf("finger %s\n", info.ssi_signo == SIGUSR1 ? "placed" : "lifted");
          std::fflush(stdout);
        } else {
          // SIGTERM or SIGINT, the only other signals in the set.
          running = false;
        }
      }
      // Only one signal is handled per pass; poll reports ready clients again on the next pass, so
      // their requests are not lost.
      continue;
    }
    // Connections in the order they came, so that a program that let the
    // sensor go is seen gone before a later one asks for it.
    std::vector<int> remaining;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      bool keep = true;
      // A readable socket whose peer hung up gives recv 0, so it ends here as well.
      if (fds[i].revents & POLLIN) keep = serveRequest(fds[i].fd, model, ownership, message, answer);
      else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) keep = false;
      if (keep) {
        remaining.push_back(fds[i].fd);
      } else {
        ownership.connectionEnded(fds[i].fd);
        ::close(fds[i].fd);
      }
    }
    // New connections are accepted after the existing ones are served and join the end of the
    // list, keeping arrival order.
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) remaining.push_back(client);
    }
    clients = std::move(remaining);
  }

  // A holder still connected at shutdown has its device lock released too.
  for (int c : clients) {
    ownership.connectionEnded(c);
    ::close(c);
  }
  ::close(listener);
  ::unlinkat(devFd, name.c_str(), 0);
  ::close(devFd);
  if (signals >= 0) ::close(signals);
  if (trace != nullptr) std::fclose(trace);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int code = parseOptions(argc, argv, &options);
  // A code of 0 or more comes from --help, --version or a usage error; -1 means run.
  if (code >= 0) return code;
  // The globals are set before run, because serveRequest reads them rather than the options.
  g_replyDelayUs = options.replyDelayUs;
  g_stopAt = options.stopAt;
  return run(options);
}
