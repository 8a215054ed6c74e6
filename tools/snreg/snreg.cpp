// snreg: reads and edits the machine root's registry from a shell, with the
// command syntax of the Windows console registry tool, HKEY_LOCAL_MACHINE only.
// Exit status 0 on success, 1 on failure with one line on stderr.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "platform/registry.h"
#include "tools/command_line/command_line.h"
#include "tools/snreg/reg_file.h"
#include "tools/snreg/reg_import.h"

namespace {

using sn::platform::RegAccess;
using sn::platform::RegKey;
using sn::platform::Registry;
using sn::platform::RegStatus;
using sn::platform::RegType;
using sn::tools::Bytes;

constexpr const char* kUsage =
    "Usage:\n"
    "  snreg query  KEY [/v NAME | /ve] [/s]\n"
    "  snreg add    KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]\n"
    "  snreg delete KEY [/v NAME | /ve] /f\n"
    "  snreg export KEY FILE\n"
    "  snreg import FILE\n"
    "  snreg COMMAND /?     (or --help: the command's own usage and an example)\n"
    "  snreg --version\n"
    "KEY is HKLM\\path or HKEY_LOCAL_MACHINE\\path; quote it in a shell, as in\n"
    "'HKLM\\System', so that its backslashes stay. /ve names the default value.\n"
    "add overwrites an existing value and delete removes only with /f.\n"
    "The registry is the one of the machine root ($SN_MACHINE).\n";

constexpr const char* kSuccess = "The operation completed successfully.";

// Each command's own help: its usage line, what it does, an example.
struct CommandHelp {
  const char* name;
  const char* usage;
  const char* text;
  const char* example;
};
constexpr CommandHelp kCommandHelp[] = {
    {"query", "snreg query  KEY [/v NAME | /ve] [/s]",
     "Shows the value NAME (/ve: the default value), or every value and the\n"
     "subkeys of KEY; with /s the same for every key below it.",
     "snreg query 'HKLM\\System' /s"},
    {"add", "snreg add    KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]",
     "Creates KEY, and with /v or /ve sets that value (REG_SZ unless /t says\n"
     "otherwise). An existing value is overwritten only with /f. REG_DWORD data\n"
     "are decimal or 0x hexadecimal, REG_BINARY data hex digits.",
     "snreg add 'HKLM\\Software\\Test' /v Count /t REG_DWORD /d 5 /f"},
    {"delete", "snreg delete KEY [/v NAME | /ve] /f",
     "Deletes the value, or KEY with everything below it. snreg asks no\n"
     "confirmation: /f is required.",
     "snreg delete 'HKLM\\Software\\Test' /f"},
    {"export", "snreg export KEY FILE", "Writes KEY and everything below it to FILE in the .reg format.",
     "snreg export 'HKLM\\System' system.reg"},
    {"import", "snreg import FILE",
     "Reads a .reg file and writes all of it in one transaction, or nothing\n"
     "when any line is wrong.",
     "snreg import system.reg"},
};

const CommandHelp* commandHelp(std::string_view name) {
  for (const CommandHelp& help : kCommandHelp) {
    if (help.name == name) return &help;
  }
  return nullptr;
}

std::string commandUsage(const CommandHelp& help) {
  return std::string("Usage: ") + help.usage + "\n\n" + help.text +
         "\n\nKEY is HKLM\\path or HKEY_LOCAL_MACHINE\\path; quote it in a shell so\n"
         "that its backslashes stay.\n"
         "\nExample:\n  " + help.example + "\n";
}

std::string versionText() {
#ifdef SN_PROGRAM_VERSION
  return std::string("snreg ") + SN_PROGRAM_VERSION + "\n";
#else
  return "snreg\n";
#endif
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const CommandHelp& help : kCommandHelp) names.push_back(help.name);
  return names;
}

// Thrown for a failure that ends the command with its one-line message.
struct CommandError {
  std::string message;
  bool usage = false;
};

[[noreturn]] void fail(std::string message) { throw CommandError{std::move(message)}; }
[[noreturn]] void usageError(std::string message) { throw CommandError{std::move(message), true}; }

std::string statusMessage(RegStatus status) {
  switch (status) {
    case RegStatus::NotFound: return "The system was unable to find the specified registry key or value.";
    case RegStatus::AccessDenied: return "Access is denied.";
    case RegStatus::InvalidHandle: return "The handle is invalid.";
    case RegStatus::MoreData: return "More data is available.";
    case RegStatus::NoMoreItems: return "No more data is available.";
    case RegStatus::Locked: return "Nothing was written: the registry store is locked by another program.";
    case RegStatus::InvalidParameter: return "The parameter is incorrect.";
    default: return "The registry store of the machine root cannot be used.";
  }
}

void check(RegStatus status) {
  if (status != RegStatus::Ok) fail(statusMessage(status));
}

// A name the registry cannot hold stops the command before it touches the
// store.
void checkName(std::string problem) {
  if (problem.empty()) return;
  problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
  fail(problem + "; nothing was written.");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An open key, closed when the scope ends.
class Key {
 public:
  Key(Registry& reg, RegKey key) : reg_(reg), key_(key) {}
  ~Key() { reg_.closeKey(key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  RegKey get() const { return key_; }

 private:
  Registry& reg_;
  RegKey key_;
};

struct Options {
  std::string keyPath;
  std::optional<std::string> valueName;  // "" for /ve
  bool recurse = false;
  bool force = false;
  std::optional<std::string> type;
  std::optional<std::string> data;
};

// Why a KEY argument is not a key below HKLM. A root name run into the next
// name ("HKLMSystem") is what a shell leaves of an unquoted HKLM\System.
std::string notAKeyMessage(std::string_view text) {
  std::string message = "\"" + std::string(text) + "\" is not a key below HKLM";
  for (std::string_view root : {std::string_view("HKEY_LOCAL_MACHINE"), std::string_view("HKLM")}) {
    if (text.size() > root.size() && lower(text.substr(0, root.size())) == lower(root) &&
        text[root.size()] != '\\' && text.find('\\') == std::string_view::npos) {
      message += "; the shell removes backslashes that are not quoted: quote the key, as in '" +
                 std::string(root) + "\\" + std::string(text.substr(root.size())) + "'";
      break;
    }
  }
  return message;
}

// Parses KEY and the switches the command allows ("v", "ve", "s", "t", "d", "f").
Options parseOptions(const std::vector<std::string_view>& args, std::string_view allowed) {
  if (args.empty()) usageError("a key is required");
  Options options;
  if (!sn::tools::parseMachineKey(args[0], &options.keyPath)) usageError(notAKeyMessage(args[0]));
  checkName(sn::platform::keyPathProblem(options.keyPath));
  auto allows = [&](std::string_view name) {
    std::size_t pos = 0;
    while (pos < allowed.size()) {
      std::size_t end = allowed.find(' ', pos);
      if (end == std::string_view::npos) end = allowed.size();
      if (allowed.substr(pos, end - pos) == name) return true;
      pos = end + 1;
    }
    return false;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::string name = arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') ? lower(arg.substr(1)) : "";
    if (name.empty() || !allows(name)) {
      std::vector<std::string> switches;
      for (std::size_t pos = 0; pos < allowed.size();) {
        std::size_t end = allowed.find(' ', pos);
        if (end == std::string_view::npos) end = allowed.size();
        switches.emplace_back(allowed.substr(pos, end - pos));
        pos = end + 1;
      }
      const std::optional<std::string> near = name.empty() ? std::nullopt : sn::cmdline::closestMatch(name, switches);
      usageError("unexpected argument \"" + std::string(arg) + "\"" + (near ? "; did you mean /" + *near + "?" : ""));
    }
    auto operand = [&]() -> std::string {
      if (i + 1 >= args.size()) usageError("/" + name + " needs a value");
      return std::string(args[++i]);
    };
    auto once = [&](auto& slot, auto value) {
      if (slot) usageError("/" + name + " given twice");
      slot = value;
    };
    if (name == "v" || name == "ve") {
      if (options.valueName) usageError("give /v or /ve once");
      options.valueName = name == "v" ? operand() : std::string();
      checkName(sn::platform::valueNameProblem(*options.valueName));
    } else if (name == "s") {
      options.recurse = true;
    } else if (name == "f") {
      options.force = true;
    } else if (name == "t") {
      once(options.type, operand());
    } else if (name == "d") {
      once(options.data, operand());
    }
  }
  return options;
}

std::string typeName(RegType type) {
  switch (type) {
    case RegType::None: return "REG_NONE";
    case RegType::Sz: return "REG_SZ";
    case RegType::Binary: return "REG_BINARY";
    case RegType::Dword: return "REG_DWORD";
  }
  return "REG_TYPE_" + std::to_string(static_cast<std::uint32_t>(type));
}

std::string hexDigits(const Bytes& data) {
  std::string out;
  char byte[4];
  for (std::uint8_t b : data) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    out += byte;
  }
  return out;
}

// A value as query shows it: text up to the first NUL (or the end, for a
// string stored without terminator), a DWORD in hexadecimal, else hex digits.
std::string displayData(RegType type, const Bytes& data) {
  if (type == RegType::Sz) {
    std::string text(data.begin(), data.end());
    return text.substr(0, text.find('\0'));
  }
  if (type == RegType::Dword && data.size() == 4) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24));
    return text;
  }
  return hexDigits(data);
}

std::string valueLine(std::string_view name, RegType type, const Bytes& data) {
  return "    " + (name.empty() ? std::string("(Default)") : std::string(name)) + "    " + typeName(type) + "    " +
         displayData(type, data);
}

std::string joinPath(const std::string& parent, const std::string& child) {
  return parent.empty() ? child : parent + "\\" + child;
}

struct Value {
  std::string name;
  RegType type;
  Bytes data;
};

std::vector<Value> valuesOf(Registry& reg, RegKey key) {
  std::vector<Value> values;
  for (std::uint32_t i = 0;; ++i) {
    Value v;
    const RegStatus status = reg.enumValue(key, i, &v.name, &v.type, &v.data);
    if (status == RegStatus::NoMoreItems) return values;
    check(status);
    values.push_back(std::move(v));
  }
}

std::vector<std::string> subKeysOf(Registry& reg, RegKey key) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    const RegStatus status = reg.enumSubKey(key, i, &name);
    if (status == RegStatus::NoMoreItems) return names;
    check(status);
    names.push_back(std::move(name));
  }
}

RegKey openForRead(Registry& reg, const std::string& path) {
  RegKey key = 0;
  check(reg.openKey(path, RegAccess::Read, &key));
  return key;
}

// Walks the key and, below it, every subkey in name order.
template <typename Visit>
void walk(Registry& reg, const std::string& path, Visit&& visit) {
  Key key(reg, openForRead(reg, path));
  visit(path, key.get());
  for (const std::string& child : subKeysOf(reg, key.get())) walk(reg, joinPath(path, child), visit);
}

// Blocks of a key line and its value lines, one blank line between blocks.
class BlockPrinter {
 public:
  void block(const std::string& path, const std::vector<std::string>& lines) {
    if (printed_) std::cout << '\n';
    printed_ = true;
    std::cout << sn::tools::machineKeyName(path) << '\n';
    for (const std::string& line : lines) std::cout << line << '\n';
  }
  bool printed() const { return printed_; }

 private:
  bool printed_ = false;
};

int query(Registry& reg, const std::vector<std::string_view>& args) {
  const Options options = parseOptions(args, "v ve s");
  BlockPrinter out;
  if (options.valueName) {
    const std::string& name = *options.valueName;
    auto visit = [&](const std::string& path, RegKey key) {
      std::uint32_t size = 0;
      RegType type{};
      RegStatus status = reg.queryValue(key, name, &type, nullptr, &size);
      if (status == RegStatus::NotFound) return;
      check(status);
      Bytes data(size);
      status = reg.queryValue(key, name, &type, data.data(), &size);
      check(status);
      data.resize(size);
      out.block(path, {valueLine(name, type, data)});
    };
    if (options.recurse) {
      walk(reg, options.keyPath, visit);
    } else {
      Key key(reg, openForRead(reg, options.keyPath));
      visit(options.keyPath, key.get());
    }
    if (!out.printed()) fail(statusMessage(RegStatus::NotFound));
    return 0;
  }
  auto visit = [&](const std::string& path, RegKey key) {
    std::vector<std::string> lines;
    for (const Value& v : valuesOf(reg, key)) lines.push_back(valueLine(v.name, v.type, v.data));
    out.block(path, lines);
  };
  if (options.recurse) {
    walk(reg, options.keyPath, visit);
    return 0;
  }
  Key key(reg, openForRead(reg, options.keyPath));
  visit(options.keyPath, key.get());
  const auto children = subKeysOf(reg, key.get());
  if (!children.empty()) std::cout << '\n';
  for (const std::string& child : children) std::cout << sn::tools::machineKeyName(joinPath(options.keyPath, child)) << '\n';
  return 0;
}

// /d for a DWORD: decimal or 0x-prefixed hexadecimal, 32 bits.
Bytes dwordData(const std::string& text) {
  std::uint64_t value = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 10) fail("invalid REG_DWORD data \"" + text + "\"");
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : hex && std::isxdigit(static_cast<unsigned char>(c))
                      ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                      : -1;
    if (d < 0) fail("invalid REG_DWORD data \"" + text + "\"");
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
  }
  if (value > 0xFFFFFFFFu) fail("REG_DWORD data \"" + text + "\" exceed 32 bits");
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes binaryData(const std::string& text) {
  if (text.size() % 2 != 0) fail("REG_BINARY data need an even number of hex digits");
  Bytes data;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned byte = 0;
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        std::sscanf(text.c_str() + i, "%2x", &byte) != 1) {
      fail("invalid REG_BINARY data \"" + text + "\"");
    }
    data.push_back(static_cast<std::uint8_t>(byte));
  }
  return data;
}

int add(Registry& reg, const std::vector<std::string_view>& args) {
  const Options options = parseOptions(args, "v ve t d f");
  if (!options.valueName && (options.type || options.data)) usageError("/t and /d need /v or /ve");
  RegType type = RegType::Sz;
  Bytes data;
  if (options.valueName) {
    const std::string typeText = options.type ? lower(*options.type) : "reg_sz";
    const std::string text = options.data.value_or("");
    if (typeText == "reg_sz") {
      data.assign(text.begin(), text.end());
      data.push_back(0);  // stored with its terminator, as the editors of the platform do
    } else if (typeText == "reg_dword") {
      type = RegType::Dword;
      data = dwordData(options.data.value_or("0"));
    } else if (typeText == "reg_binary") {
      type = RegType::Binary;
      data = binaryData(text);
    } else {
      usageError("unsupported type \"" + *options.type + "\"");
    }
  }
  RegKey created = 0;
  check(reg.createKey(options.keyPath, &created));
  Key key(reg, created);
  if (options.valueName) {
    std::uint32_t size = 0;
    const RegStatus existing = reg.queryValue(key.get(), *options.valueName, nullptr, nullptr, &size);
    if (existing == RegStatus::Ok && !options.force) fail("The value exists already; add /f to overwrite it.");
    if (existing != RegStatus::NotFound) check(existing);
    check(reg.setValue(key.get(), *options.valueName, type, data.data(), static_cast<std::uint32_t>(data.size())));
  }
  std::cout << kSuccess << '\n';
  return 0;
}

int remove(Registry& reg, const std::vector<std::string_view>& args) {
  const Options options = parseOptions(args, "v ve f");
  if (!options.force) fail("Nothing deleted: snreg asks no confirmation, add /f to delete.");
  if (options.valueName) {
    RegKey opened = 0;
    check(reg.openKey(options.keyPath, RegAccess::All, &opened));
    Key key(reg, opened);
    check(reg.deleteValue(key.get(), *options.valueName));
  } else {
    check(reg.deleteKey(options.keyPath));
  }
  std::cout << kSuccess << '\n';
  return 0;
}

int exportKey(Registry& reg, const std::vector<std::string_view>& args) {
  if (args.size() != 2) usageError("export needs KEY and FILE");
  std::string path;
  if (!sn::tools::parseMachineKey(args[0], &path)) usageError(notAKeyMessage(args[0]));
  std::ostringstream text;
  text << sn::tools::kRegFileHeader << "\n";
  walk(reg, path, [&](const std::string& keyPath, RegKey key) {
    text << "\n[" << sn::tools::machineKeyName(keyPath) << "]\n";
    for (const Value& v : valuesOf(reg, key)) text << sn::tools::formatRegValue(v.name, v.type, v.data) << "\n";
  });
  const std::string file(args[1]);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  if (!out) fail("cannot write \"" + file + "\"");
  std::cout << kSuccess << '\n';
  return 0;
}

int importFile(Registry& reg, const std::vector<std::string_view>& args) {
  if (args.size() != 1) usageError("import needs FILE");
  const std::string file(args[0]);
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read \"" + file + "\"");
  std::ostringstream content;
  content << in.rdbuf();
  std::vector<sn::tools::RegFileEntry> entries;
  std::string error;
  // The whole file is checked before anything is written, and then written
  // as one transaction: all of it or none.
  if (!sn::tools::parseRegFile(content.str(), &entries, &error)) fail(file + ": " + error + "; nothing was imported.");
  const RegStatus status = sn::tools::importEntries(reg, entries);
  if (status == RegStatus::Locked) fail("Nothing was imported: the registry store is locked by another program.");
  if (status != RegStatus::Ok) fail("Nothing was imported: " + statusMessage(status));
  std::cout << kSuccess << '\n';
  return 0;
}

}  // namespace

bool isHelp(std::string_view arg) { return arg == "/?" || arg == "-?" || arg == "--help" || arg == "-h"; }

int main(int argc, char** argv) {
  const std::vector<std::string_view> all(argv + 1, argv + argc);
  if (all.size() == 1 && isHelp(all[0])) {
    std::cout << kUsage;
    return 0;
  }
  if (all.size() == 1 && all[0] == "--version") {
    std::cout << versionText();
    return 0;
  }
  const CommandHelp* help = all.empty() ? nullptr : commandHelp(lower(all[0]));
  // COMMAND /? or COMMAND --help, anywhere after the command.
  if (help != nullptr && std::any_of(all.begin() + 1, all.end(), isHelp)) {
    std::cout << commandUsage(*help);
    return 0;
  }
  try {
    if (all.empty()) usageError("a command is required");
    const std::string command = lower(all[0]);
    if (help == nullptr) {
      const std::optional<std::string> near = sn::cmdline::closestMatch(command, commandNames());
      usageError("unknown command \"" + std::string(all[0]) + "\"" + (near ? "; did you mean " + *near + "?" : ""));
    }
    const std::vector<std::string_view> args(all.begin() + 1, all.end());
    Registry& reg = sn::platform::registry();
    if (command == "query") return query(reg, args);
    if (command == "add") return add(reg, args);
    if (command == "delete") return remove(reg, args);
    if (command == "export") return exportKey(reg, args);
    if (command == "import") return importFile(reg, args);
    usageError("unknown command \"" + std::string(all[0]) + "\"");
  } catch (const CommandError& e) {
    std::cout.flush();
    std::cerr << "ERROR: " << e.message << '\n';
    if (e.usage) std::cerr << (help != nullptr ? commandUsage(*help) : kUsage);
    return 1;
  }
}
