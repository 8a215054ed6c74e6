// A small JSON writer for the console's --json output: objects, arrays,
// strings with proper escaping, integers, booleans and null, written in
// order into one string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sn::cli {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // REQUIRES: inside an object, before each member's value.
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(std::int64_t number);
  // At most four decimals, trailing zeros dropped; null when not finite.
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  JsonWriter& null();
  // A member whose value may be missing: null when it is.
  JsonWriter& member(std::string_view name, const std::optional<std::uint32_t>& number);
  JsonWriter& member(std::string_view name, const std::optional<std::string>& text);

  const std::string& text() const { return out_; }

 private:
  // Writes the comma that separates this element from the previous one.
  void separate();

  std::string out_;
  // One entry per open object or array: whether an element was written.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// The whole document of a command that ended in an error:
// {"command": COMMAND or null, "error": {"code": CODE, "message": MESSAGE}, "exitCode": N}.
std::string errorDocument(std::string_view command, std::string_view code, std::string_view message, int exitCode);

// `text` as a JSON string literal, quotes included. Bytes that are not
// valid UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace sn::cli
