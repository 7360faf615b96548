#pragma once
// A strict JSON reader (RFC 8259): no byte-order mark, no comments, no trailing commas, only space, tab, line
// feed and carriage return as white space, nothing after the value. Unlike nlohmann it keeps every member of an
// object in order, repeated keys included, so each reader decides what a repeated key means.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nuvelo {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the string's value, or a number's literal as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // a vector of pairs would name JsonValue while it is still incomplete

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  // The last member named `key`, or null when there is none.
  const JsonValue* find(std::string_view key) const;
  // How often `key` occurs among the members.
  size_t count(std::string_view key) const;
  // A number literal that is an integer within range.
  bool as_int64(long long& out) const;
  // The nearest double; false for a number beyond a double's range (one too small for it reads as zero).
  bool as_double(double& out) const;
};

// One member of an object: its key and value, in the order written.
struct JsonMember {
  std::string first;
  JsonValue second;
};

// A number literal of the reader as the nearest double, whatever the C library's locale: an infinity of its
// sign when it is too large for a double, a zero when too small.
double number_as_double(std::string_view literal);

// The deepest nesting the reader takes: the outermost value stands at depth 0, its members and items one deeper,
// and a value deeper than this is refused.
inline constexpr int kJsonMaxDepth = 256;

// Strings must be valid UTF-8 and escapes valid; a value deeper than kJsonMaxDepth is refused.
Result<JsonValue> parse_json_strict(std::string_view text);

// Whether `value`, standing at `depth` inside a text, keeps within the depth that the reader takes: what a writer
// asks before it embeds a value in a text that this program reads back.
bool json_fits_depth(const nlohmann::json& value, int depth);

// The same value as nlohmann JSON (the last of repeated keys wins, as nlohmann itself would do). Never throws for
// a value of the reader: a number beyond a double's range becomes the largest finite double of its sign.
nlohmann::json to_nlohmann(const JsonValue& value);

}  // namespace nuvelo
