#include "tools/snreg/reg_file.h"

#include <cctype>
#include <cstdio>

namespace sn::tools {
namespace {

using platform::RegType;

// Wrapped hex lists keep lines near the width the Windows editor writes.
constexpr std::size_t kHexLineWidth = 76;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits.
bool parseHex32(std::string_view text, std::uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  *value = v;
  return true;
}

void appendUtf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The file's text as UTF-8 without a byte-order mark.
std::string decodeText(std::string_view content) {
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
      static_cast<unsigned char>(content[1]) == 0xFE) {
    std::string out;
    for (std::size_t i = 2; i + 1 < content.size(); i += 2) {
      std::uint32_t unit = static_cast<unsigned char>(content[i]) | static_cast<unsigned char>(content[i + 1]) << 8;
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < content.size()) {
        const std::uint32_t low =
            static_cast<unsigned char>(content[i + 2]) | static_cast<unsigned char>(content[i + 3]) << 8;
        if (low >= 0xDC00 && low < 0xE000) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      appendUtf8(&out, unit);
    }
    return out;
  }
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  return std::string(content);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A quoted string at the front of `text` with \\ and \" escapes; `text` is
// left after the closing quote.
bool parseQuoted(std::string_view* text, std::string* out) {
  if (text->empty() || text->front() != '"') return false;
  out->clear();
  for (std::size_t i = 1; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c == '"') {
      text->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= text->size() || ((*text)[i + 1] != '\\' && (*text)[i + 1] != '"')) return false;
      out->push_back((*text)[++i]);
    } else {
      out->push_back(c);
    }
  }
  return false;
}

// "01,ff,00" (spaces and continuation breaks already removed); empty is none.
bool parseHexList(std::string_view text, Bytes* data) {
  data->clear();
  if (trim(text).empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    const std::string_view item = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    std::uint32_t byte = 0;
    if (item.size() > 2 || !parseHex32(item, &byte)) return false;
    data->push_back(static_cast<std::uint8_t>(byte));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool isPlainString(const Bytes& data) {
  if (data.empty() || data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::vector<RegFileEntry>* entries, std::string* error) : entries_(entries), error_(error) {}

  bool run(std::string_view content) {
    const std::string text = decodeText(content);
    const auto lines = splitLines(text);
    std::size_t i = 0;
    while (i < lines.size() && trim(lines[i]).empty()) ++i;
    if (i == lines.size() || (trim(lines[i]) != kRegFileHeader && trim(lines[i]) != kRegFileHeader4)) {
      return fail(i + 1, "not a registration file (no \"" + std::string(kRegFileHeader) + "\" or \"" +
                             std::string(kRegFileHeader4) + "\" header)");
    }
    for (++i; i < lines.size(); ++i) {
      const std::size_t lineNumber = i + 1;
      std::string_view line = trim(lines[i]);
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') {
        if (!keyLine(line, lineNumber)) return false;
        continue;
      }
      // A hex list may go on over lines that end with a backslash. Whether
      // the line is one is read once: the name is not parsed again for each
      // continuation.
      std::string joined(line);
      const bool hexList = isHexAssignment(line);
      while (hexList && !joined.empty() && joined.back() == '\\' && i + 1 < lines.size()) {
        joined.pop_back();
        joined += trim(lines[++i]);
      }
      if (!valueLine(joined, lineNumber)) return false;
    }
    return true;
  }

 private:
  bool fail(std::size_t line, const std::string& what) {
    *error_ = "line " + std::to_string(line) + ": " + what;
    return false;
  }

  static bool isHexAssignment(std::string_view line) {
    std::string name;
    std::string_view rest = line;
    if (!rest.empty() && rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!parseQuoted(&rest, &name)) {
      return false;
    }
    rest = trim(rest);
    if (rest.empty() || rest.front() != '=') return false;
    return startsWithNoCase(trim(rest.substr(1)), "hex");
  }

  bool keyLine(std::string_view line, std::size_t lineNumber) {
    if (line.back() != ']') return fail(lineNumber, "key line without closing ']'");
    std::string_view name = line.substr(1, line.size() - 2);
    RegFileEntry entry;
    entry.kind = RegFileEntry::Kind::Key;
    if (!name.empty() && name.front() == '-') {
      entry.kind = RegFileEntry::Kind::DeleteKey;
      name.remove_prefix(1);
    }
    if (!parseMachineKey(name, &entry.keyPath)) {
      return fail(lineNumber, "key \"" + std::string(name) + "\" is not below " + std::string(kMachineRootName));
    }
    if (entry.kind == RegFileEntry::Kind::DeleteKey && entry.keyPath.empty()) {
      return fail(lineNumber, "the root key cannot be deleted");
    }
    if (const std::string problem = platform::keyPathProblem(entry.keyPath); !problem.empty()) {
      return fail(lineNumber, problem);
    }
    currentKey_ = entry.keyPath;
    inKey_ = entry.kind == RegFileEntry::Kind::Key;
    entries_->push_back(std::move(entry));
    return true;
  }

  bool valueLine(std::string_view line, std::size_t lineNumber) {
    if (!inKey_) return fail(lineNumber, "value outside a key");
    RegFileEntry entry;
    entry.keyPath = currentKey_;
    if (line.front() == '@') {
      line.remove_prefix(1);
    } else if (!parseQuoted(&line, &entry.valueName)) {
      return fail(lineNumber, "bad value name");
    }
    if (const std::string problem = platform::valueNameProblem(entry.valueName); !problem.empty()) {
      return fail(lineNumber, problem);
    }
    line = trim(line);
    if (line.empty() || line.front() != '=') return fail(lineNumber, "'=' expected after the value name");
    line = trim(line.substr(1));
    if (line == "-") {
      entry.kind = RegFileEntry::Kind::DeleteValue;
    } else if (!valueData(line, &entry)) {
      return fail(lineNumber, "bad value data \"" + std::string(line) + "\"");
    }
    entries_->push_back(std::move(entry));
    return true;
  }

  static bool valueData(std::string_view text, RegFileEntry* entry) {
    entry->kind = RegFileEntry::Kind::Value;
    if (!text.empty() && text.front() == '"') {
      std::string value;
      if (!parseQuoted(&text, &value) || !trim(text).empty()) return false;
      entry->type = RegType::Sz;
      entry->data.assign(value.begin(), value.end());
      entry->data.push_back(0);
      return true;
    }
    if (startsWithNoCase(text, "dword:")) {
      std::uint32_t v = 0;
      if (!parseHex32(trim(text.substr(6)), &v)) return false;
      entry->type = RegType::Dword;
      entry->data = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      return true;
    }
    if (startsWithNoCase(text, "hex:")) {
      entry->type = RegType::Binary;
      return parseHexList(text.substr(4), &entry->data);
    }
    if (startsWithNoCase(text, "hex(")) {
      const std::size_t close = text.find("):");
      std::uint32_t type = 0;
      if (close == std::string_view::npos || !parseHex32(text.substr(4, close - 4), &type)) return false;
      entry->type = static_cast<RegType>(type);
      return parseHexList(text.substr(close + 2), &entry->data);
    }
    return false;
  }

  std::vector<RegFileEntry>* entries_;
  std::string* error_;
  std::string currentKey_;
  bool inKey_ = false;
};

}  // namespace

bool parseMachineKey(std::string_view text, std::string* path) {
  const std::size_t slash = text.find('\\');
  const std::string_view root = text.substr(0, slash);
  if (!equalsNoCase(root, "HKLM") && !equalsNoCase(root, kMachineRootName)) return false;
  path->clear();
  if (slash == std::string_view::npos) return true;
  std::string_view rest = text.substr(slash + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find('\\');
    const std::string_view name = rest.substr(0, next);
    if (!name.empty()) {
      if (!path->empty()) path->push_back('\\');
      path->append(name);
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return true;
}

std::string machineKeyName(std::string_view path) {
  std::string name(kMachineRootName);
  if (!path.empty()) name.append("\\").append(path);
  return name;
}

bool parseRegFile(std::string_view content, std::vector<RegFileEntry>* entries, std::string* error) {
  entries->clear();
  return Parser(entries, error).run(content);
}

std::string formatRegValue(std::string_view name, RegType type, const Bytes& data) {
  std::string line = name.empty() ? "@" : quote(name);
  line += '=';
  if (type == RegType::Sz && isPlainString(data)) {
    return line + quote(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() - 1));
  }
  if (type == RegType::Dword && data.size() == 4) {
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x",
                  static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24));
    return line + text;
  }
  char prefix[24];
  if (type == RegType::Binary) {
    std::snprintf(prefix, sizeof prefix, "hex:");
  } else {
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(type));
  }
  line += prefix;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    line += byte;
    if (i + 1 < data.size()) {
      line += ',';
      if (line.size() - lineStart >= kHexLineWidth) {
        line += "\\\n  ";
        lineStart = line.size() - 2;
      }
    }
  }
  return line;
}

}  // namespace sn::tools
