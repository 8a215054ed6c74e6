/*
 * Reads the program's resource files (dialog templates, help topics and version info) from
 * line-based text into the structures declared in resources.h, and finds where the resources
 * directory and help file lie. Each parser splits the text into LF or CRLF lines, tokenizes or
 * splits each line, and stops at the first bad line with a "line N: why" message. The load
 * functions read the whole file first and put the file's path in front of any message. Every error
 * out-parameter may be null; the parse result is the same either way.
 */
#include "diag/resources.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <span>

#include "platform/files.h"

namespace sn {

namespace {

constexpr const char* kResourceFolderName = "resources";
// helpFilePathFor puts this in place of a program's extension: "sn.exe" becomes "sn.HLP".
constexpr std::string_view kHelpFileExtension = ".HLP";

struct NamedKind {
  std::string_view name;
  ControlKind kind;
};
// Template kind words map to ControlKind by exact, case-sensitive match; a quoted word never
// matches a kind.
constexpr NamedKind kControlKinds[] = {
    {"defpushbutton", ControlKind::DefaultPushButton},
    {"pushbutton", ControlKind::PushButton},
    {"text", ControlKind::StaticText},
    {"whiterect", ControlKind::WhiteRectangle},
    {"groupbox", ControlKind::GroupBox},
    {"combobox", ControlKind::ComboBox},
    {"autocheckbox", ControlKind::AutoCheckBox},
    {"edit", ControlKind::Edit},
};

struct NamedFlag {
  std::string_view name;
  std::uint32_t flag;
};
// Style words that may follow a control's size; parseFlags ORs them together, so naming a style
// twice does no harm.
constexpr NamedFlag kControlStyles[] = {
    {"tabstop", kTabStop},         {"border", kBorder},       {"dropdown", kDropDown},
    {"vscroll", kVScroll},         {"multiline", kMultiLine}, {"readonly", kReadOnly},
    {"autovscroll", kAutoVScroll},
};
// Style words allowed on a template's single "style" line.
constexpr NamedFlag kWindowStyles[] = {
    {"popup", kWindowPopup},           {"caption", kWindowCaption},
    {"sysmenu", kWindowSystemMenu},    {"contexthelp", kWindowContextHelp},
    {"modalframe", kWindowModalFrame},
};

// One line's words; a quoted word keeps its spaces and its escapes are
// resolved. `quoted` tells a quoted empty text from a missing word.
struct Token {
  std::string text;
  bool quoted = false;
};

bool tokenize(std::string_view line, std::vector<Token>* tokens, std::string* why) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    Token token;
    if (line[i] == '"') {
      token.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash that is the line's last character is kept as text, and the token then fails
        // as unterminated.
        if (c == '\\' && i < line.size()) {
          char escaped = line[i++];
          if (escaped == 'n') {
            token.text += '\n';
          } else if (escaped == '"' || escaped == '\\') {
            token.text += escaped;
          } else {
            *why = std::string("unknown escape \\") + escaped;
            return false;
          }
          continue;
        }
        token.text += c;
      }
      if (!closed) {
        *why = "unterminated quoted text";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') token.text += line[i++];
    }
    // An empty pair of quotes "" still gives a token: its text is empty and quoted is true, which
    // parsers can tell apart from a missing word.
    tokens->push_back(std::move(token));
  }
  return true;
}

// The whole bare token must be a decimal int. "12x" stops at x and fails, "+5" and "" fail, and a
// value that overflows int gives an error code and fails; a leading '-' is accepted.
bool parseInt(const Token& token, int* value) {
  if (token.quoted) return false;
  const char* begin = token.text.data();
  const char* end = begin + token.text.size();
  auto [ptr, ec] = std::from_chars(begin, end, *value);
  return ec == std::errc() && ptr == end;
}

// '#' starts a comment only as the first non-blank character; a later '#' is part of the line.
bool isCommentOrBlank(std::string_view line) {
  std::size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

// Splits text into lines without their line ends (LF or CRLF).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Text ending in a line end gives no trailing empty line, and "a\r\n\nb" gives "a", "" and "b";
  // empty lines stay in the list so line numbers in errors match the file.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string lineError(std::size_t lineNumber, const std::string& why) {
  return "line " + std::to_string(lineNumber) + ": " + why;
}

// Binary mode hands CRLF through unchanged to splitLines. Only bad(), a read error, fails;
// reaching the end of the file is expected.
bool readWholeFile(const std::string& path, std::string* content, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    setError(error, path + ": cannot be opened");
    return false;
  }
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    setError(error, path + ": cannot be read");
    return false;
  }
  return true;
}

// Prefixes a parser's message with the file it came from.
template <typename T>
std::optional<T> withPath(std::optional<T> result, const std::string& path, std::string* error) {
  if (!result && error != nullptr) *error = path + ": " + *error;
  return result;
}

// Every token from `first` on must be an unquoted known style name. Flags are ORed into *flags
// without clearing it first, and an empty range succeeds.
bool parseFlags(const std::vector<Token>& tokens, std::size_t first,
                std::span<const NamedFlag> names, std::uint32_t* flags, std::string* why) {
  for (std::size_t i = first; i < tokens.size(); ++i) {
    bool known = false;
    for (const NamedFlag& named : names) {
      if (!tokens[i].quoted && tokens[i].text == named.name) {
        *flags |= named.flag;
        known = true;
        break;
      }
    }
    if (!known) {
      *why = "unknown style \"" + tokens[i].text + "\"";
      return false;
    }
  }
  return true;
}

bool parseControl(const std::vector<Token>& tokens, DialogControl* control, std::string* why) {
  // control <id> <kind> "<text>" <x> <y> <width> <height> [styles...]
  if (tokens.size() < 8) {
    *why = "a control needs id, kind, text, x, y, width and height";
    return false;
  }
  // Negative ids are rejected except kNoControlId, which marks a control without an id. Several
  // controls may carry it, because the duplicate check skips it.
  if (!parseInt(tokens[1], &control->id) || (control->id < 0 && control->id != kNoControlId)) {
    *why = "bad control id \"" + tokens[1].text + "\"";
    return false;
  }
  bool knownKind = false;
  // The loop does not break, but the names are distinct, so at most one entry matches.
  for (const NamedKind& named : kControlKinds) {
    if (!tokens[2].quoted && tokens[2].text == named.name) {
      control->kind = named.kind;
      knownKind = true;
    }
  }
  if (!knownKind) {
    *why = "unknown control kind \"" + tokens[2].text + "\"";
    return false;
  }
  // The text must be quoted even when it is empty (""), so a missing text is never mistaken for a
  // bare word.
  if (!tokens[3].quoted) {
    *why = "the control text must be quoted";
    return false;
  }
  control->text = tokens[3].text;
  // x and y may be zero or negative; width and height must be positive.
  if (!parseInt(tokens[4], &control->x) || !parseInt(tokens[5], &control->y) ||
      !parseInt(tokens[6], &control->width) || !parseInt(tokens[7], &control->height) ||
      control->width <= 0 || control->height <= 0) {
    *why = "bad position or size";
    return false;
  }
  return parseFlags(tokens, 8, kControlStyles, &control->styles, why);
}

}  // namespace

// Linear scan that returns the first match; kNoControlId gives nullptr even though controls carry
// it.
const DialogControl* DialogTemplate::findControl(int controlId) const {
  if (controlId == kNoControlId) return nullptr;
  for (const DialogControl& control : controls) {
    if (control.id == controlId) return &control;
  }
  return nullptr;
}

namespace {

// Where an installed system keeps its data, relative to the parent of the
// program's directory (bin/): the install rules in cmake/SnPackage.cmake.
constexpr const char* kInstalledDataFolder = "share\\snservice";
// The main dialog's template tells a resources directory that is in use.
constexpr const char* kResourceMarkerFile = "dialog101.dlg";

// The host path of a name beside the program, or else in the installed data
// folder when only that one holds `marker` (a file in it, or the name
// itself); empty when the platform cannot tell where the program lies.
std::string besideProgramOrInstalled(std::string_view name, std::string_view marker) {
  // Example: with the program in C:\app\bin, the resources folder is looked for at
  // C:\app\bin\resources and at C:\app\share\snservice\resources.
  platform::FileSystem& files = platform::fileSystem();
  std::string directory;
  if (!files.programDirectory(&directory)) return {};
  std::string beside = directory + "\\" + std::string(name);
  const std::size_t parentEnd = directory.find_last_of('\\');
  // A directory with no backslash has no parent, so only the path beside the program is used.
  if (parentEnd != std::string::npos) {
    std::string installed =
        directory.substr(0, parentEnd) + "\\" + kInstalledDataFolder + "\\" + std::string(name);
    auto holds = [&](const std::string& candidate) {
      // An empty marker checks the candidate path itself (the help file); otherwise it checks for
      // the marker file inside the candidate folder.
      return files.exists(marker.empty() ? candidate : candidate + "\\" + std::string(marker));
    };
    // The installed folder wins only when the path beside the program lacks the marker and the
    // installed folder has it; in every other case the beside path is kept.
    if (!holds(beside) && holds(installed)) beside = installed;
  }
  // A missing file is named beside the program, where a build puts it.
  std::optional<std::string> host = files.hostPath(beside);
  // A path the platform cannot map gives an empty string, the same result as an unknown program
  // directory.
  return host ? *host : std::string();
}

}  // namespace

std::string defaultResourceDirectory() {
  return besideProgramOrInstalled(kResourceFolderName, kResourceMarkerFile);
}

std::string helpFilePathFor(std::string_view programPath) {
  // For a path with no separator, npos + 1 wraps to 0. "C:\bin\sn.exe" gives "C:\bin\sn.HLP". In
  // "dir.v2\sn" the dot comes before the name, so the result is "dir.v2\sn.HLP". ".profile" has
  // its dot at the name's start and becomes ".profile.HLP".
  const std::size_t nameStart = programPath.find_last_of("/\\") + 1;  // 0 without a separator
  const std::size_t dot = programPath.find_last_of('.');
  const bool hasExtension = dot != std::string_view::npos && dot > nameStart;
  return std::string(programPath.substr(0, hasExtension ? dot : programPath.size())) + std::string(kHelpFileExtension);
}

std::string defaultHelpFilePath() {
  std::string program;
  if (!platform::fileSystem().programFile(&program)) return {};
  // Only the file name is passed, so the help file is looked for beside the program or in the
  // installed data folder like the resources.
  const std::string helpFileName = helpFilePathFor(program.substr(program.find_last_of('\\') + 1));
  return besideProgramOrInstalled(helpFileName, {});
}

std::string dialogTemplatePath(const std::string& resourceDirectory, int templateId) {
  // With templateId 101 this names "dialog101.dlg", the marker file that defaultResourceDirectory
  // looks for.
  return resourceDirectory + "/dialog" + std::to_string(templateId) + ".dlg";
}

std::string logoBitmapPath(const std::string& resourceDirectory) {
  return resourceDirectory + "/logo110.bmp";
}

std::string iconPath(const std::string& resourceDirectory) {
  return resourceDirectory + "/icon112.bmp";
}

std::string versionInfoPath(const std::string& resourceDirectory) {
  return resourceDirectory + "/version.txt";
}

// Lines may come in any order. Each of the five header keywords must appear exactly once, and
// controls keep their file order. Duplicate control ids are rejected, apart from kNoControlId.
std::optional<DialogTemplate> parseDialogTemplate(std::string_view text, std::string* error) {
  DialogTemplate dialog;
  std::set<std::string> seen;
  std::set<int> controlIds;
  std::size_t lineNumber = 0;
  for (std::string_view line : splitLines(text)) {
    ++lineNumber;
    if (isCommentOrBlank(line)) continue;
    std::vector<Token> tokens;
    std::string why;
    if (!tokenize(line, &tokens, &why)) {
      setError(error, lineError(lineNumber, why));
      return std::nullopt;
    }
    // A line that is not blank or a comment has at least one token, so tokens[0] exists. A quoted
    // first word gives an empty keyword and is reported as unknown.
    const std::string keyword = tokens[0].quoted ? std::string() : tokens[0].text;
    bool ok = true;
    if (keyword == "control") {
      DialogControl control;
      ok = parseControl(tokens, &control, &why);
      if (ok && control.id != kNoControlId && !controlIds.insert(control.id).second) {
        ok = false;
        why = "control id " + std::to_string(control.id) + " appears twice";
      }
      if (ok) dialog.controls.push_back(std::move(control));
    } else if (keyword == "dialog" || keyword == "caption" || keyword == "size" ||
               keyword == "font" || keyword == "style") {
      // The keyword is marked as seen before its line is checked, so any second line with that
      // keyword reports "appears twice", whatever its form.
      if (!seen.insert(keyword).second) {
        ok = false;
        why = "\"" + keyword + "\" appears twice";
      } else if (keyword == "dialog") {
        ok = tokens.size() == 2 && parseInt(tokens[1], &dialog.id) && dialog.id > 0;
        if (!ok) why = "expected: dialog <template id>";
      } else if (keyword == "caption") {
        ok = tokens.size() == 2 && tokens[1].quoted;
        if (ok) dialog.caption = tokens[1].text;
        if (!ok) why = "expected: caption \"<text>\"";
      } else if (keyword == "size") {
        ok = tokens.size() == 3 && parseInt(tokens[1], &dialog.width) &&
             parseInt(tokens[2], &dialog.height) && dialog.width > 0 && dialog.height > 0;
        if (!ok) why = "expected: size <width> <height>";
      } else if (keyword == "font") {
        ok = tokens.size() == 3 && tokens[1].quoted && !tokens[1].text.empty() &&
             parseInt(tokens[2], &dialog.fontPointSize) && dialog.fontPointSize > 0;
        if (ok) dialog.fontFace = tokens[1].text;
        if (!ok) why = "expected: font \"<face>\" <points>";
      } else {
        // A style line with no styles is accepted and leaves windowStyles as it was initialized.
        ok = parseFlags(tokens, 1, kWindowStyles, &dialog.windowStyles, &why);
      }
    } else {
      ok = false;
      why = "unknown keyword \"" + tokens[0].text + "\"";
    }
    if (!ok) {
      setError(error, lineError(lineNumber, why));
      return std::nullopt;
    }
  }
  // Checked only after the last line, so these messages carry no line number. A template with no
  // controls is accepted.
  for (const char* required : {"dialog", "caption", "size", "font", "style"}) {
    if (seen.count(required) == 0) {
      setError(error, "missing \"" + std::string(required) + "\" line");
      return std::nullopt;
    }
  }
  return dialog;
}

std::optional<DialogTemplate> loadDialogTemplate(int templateId,
                                                 const std::string& resourceDirectory,
                                                 std::string* error) {
  std::string path = dialogTemplatePath(resourceDirectory, templateId);
  std::string content;
  if (!readWholeFile(path, &content, error)) return std::nullopt;
  std::optional<DialogTemplate> dialog = withPath(parseDialogTemplate(content, error), path, error);
  // The id inside the file must match the file name: a dialog102.dlg that holds "dialog 101"
  // fails.
  if (dialog && dialog->id != templateId) {
    setError(error, path + ": holds template " + std::to_string(dialog->id));
    return std::nullopt;
  }
  return dialog;
}

// A "topic <id> "<title>"" line starts each topic. The text lines that follow join with single
// spaces, and one or more blank lines between them become one '\n'. For example, lines a, b,
// blank, c give "a b\nc".
std::optional<std::vector<HelpTopic>> parseHelpTopics(std::string_view text, std::string* error) {
  std::vector<HelpTopic> topics;
  std::set<int> contextIds;
  // Lines of a paragraph flow together; a blank line ends the paragraph.
  bool paragraphOpen = false;
  bool blankPending = false;
  // Called before each new topic and once at the end, so every topic, the last one included, must
  // have some text.
  auto finishTopic = [&](std::size_t lineNumber) {
    if (!topics.empty() && topics.back().text.empty()) {
      setError(error, lineError(lineNumber, "topic " + std::to_string(topics.back().contextId) +
                                                " has no text"));
      return false;
    }
    return true;
  };
  std::size_t lineNumber = 0;
  for (std::string_view line : splitLines(text)) {
    ++lineNumber;
    std::size_t first = line.find_first_not_of(" \t");
    // Comment lines are skipped anywhere, even within a paragraph, and do not end it.
    if (first != std::string_view::npos && line[first] == '#') continue;
    // Only "topic " at the very first column starts a topic; an indented one is body text.
    if (line.substr(0, 6) == "topic ") {
      if (!finishTopic(lineNumber)) return std::nullopt;
      std::vector<Token> tokens;
      std::string why;
      HelpTopic topic;
      if (!tokenize(line, &tokens, &why) || tokens.size() != 3 ||
          !parseInt(tokens[1], &topic.contextId) || !tokens[2].quoted) {
        // why stays empty when tokenizing succeeded, so the message then shows the expected form.
        setError(error,
                 lineError(lineNumber, why.empty() ? "expected: topic <id> \"<title>\"" : why));
        return std::nullopt;
      }
      if (!contextIds.insert(topic.contextId).second) {
        setError(error, lineError(lineNumber,
                                  "topic " + std::to_string(topic.contextId) + " appears twice"));
        return std::nullopt;
      }
      topic.title = tokens[2].text;
      topics.push_back(std::move(topic));
      paragraphOpen = false;
      blankPending = false;
      continue;
    }
    if (first == std::string_view::npos) {
      // Blank lines count only after some text, so blank lines after a topic line add nothing.
      // Blank lines after a topic's last text set a flag that nothing uses, so they leave no
      // trailing '\n'.
      blankPending = paragraphOpen;
      continue;
    }
    if (topics.empty()) {
      setError(error, lineError(lineNumber, "text before the first topic"));
      return std::nullopt;
    }
    std::string& body = topics.back().text;
    std::string_view words = line.substr(first);
    while (!words.empty() && (words.back() == ' ' || words.back() == '\t')) words.remove_suffix(1);
    if (blankPending) {
      body += '\n';
    } else if (paragraphOpen) {
      body += ' ';
    }
    body += words;
    paragraphOpen = true;
    blankPending = false;
  }
  if (!finishTopic(lineNumber)) return std::nullopt;
  return topics;
}

std::optional<std::vector<HelpTopic>> loadHelpTopics(const std::string& helpFilePath,
                                                     std::string* error) {
  std::string content;
  if (!readWholeFile(helpFilePath, &content, error)) return std::nullopt;
  return withPath(parseHelpTopics(content, error), helpFilePath, error);
}

// Linear search; the parser guarantees context ids are unique, so at most one topic matches.
const HelpTopic* findHelpTopic(const std::vector<HelpTopic>& topics, int contextId) {
  for (const HelpTopic& topic : topics) {
    if (topic.contextId == contextId) return &topic;
  }
  return nullptr;
}

namespace {

// Accepts exactly four dot-separated unsigned decimal parts, each at most 0xFFFF. "1.2.3" fails
// because no third dot is found, "1.2.3.4.5" fails because the last part stops at a '.', and
// "1..3.4" fails on its empty part.
bool parseFourPartVersion(std::string_view text, std::uint16_t (&parts)[4]) {
  for (int i = 0; i < 4; ++i) {
    std::size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
    if (ec != std::errc() || ptr != text.data() + end || end == 0 || value > 0xFFFF) return false;
    parts[i] = static_cast<std::uint16_t>(value);
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  // A text of only blanks gives an empty view.
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Each line is key = value, split at the first '=', so a value may contain '='. A repeated key is
// not rejected: the last value wins. Only FileVersion is required; other fields keep their
// VersionInfo defaults, and text values may be empty.
std::optional<VersionInfo> parseVersionInfo(std::string_view text, std::string* error) {
  VersionInfo info;
  std::set<std::string> seen;
  std::size_t lineNumber = 0;
  for (std::string_view line : splitLines(text)) {
    ++lineNumber;
    if (isCommentOrBlank(line)) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      setError(error, lineError(lineNumber, "expected: key = value"));
      return std::nullopt;
    }
    std::string key(trimmed(line.substr(0, equals)));
    std::string_view value = trimmed(line.substr(equals + 1));
    bool ok = true;
    if (key == "FileVersion") {
      ok = parseFourPartVersion(value, info.fileVersion);
    } else if (key == "ProductVersion") {
      ok = parseFourPartVersion(value, info.productVersion);
    } else if (key == "ProductName") {
      info.productName = value;
    } else if (key == "FileDescription") {
      info.fileDescription = value;
    } else if (key == "InternalName") {
      info.internalName = value;
    } else if (key == "OriginalFilename") {
      info.originalFilename = value;
    } else {
      setError(error, lineError(lineNumber, "unknown key \"" + key + "\""));
      return std::nullopt;
    }
    if (!ok) {
      setError(error, lineError(lineNumber, "expected a version a.b.c.d"));
      return std::nullopt;
    }
    // Used only for the required-key check below.
    seen.insert(key);
  }
  if (seen.count("FileVersion") == 0) {
    setError(error, "missing FileVersion");
    return std::nullopt;
  }
  return info;
}

std::optional<VersionInfo> loadVersionInfo(const std::string& resourceDirectory,
                                           std::string* error) {
  std::string path = versionInfoPath(resourceDirectory);
  std::string content;
  if (!readWholeFile(path, &content, error)) return std::nullopt;
  return withPath(parseVersionInfo(content, error), path, error);
}

}  // namespace sn
