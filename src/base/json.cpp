/*
 * Reads JSON strictly into JsonValue trees, keeping each number as its literal text, and converts
 * those literals to integers, doubles or nlohmann::json on request. Parser walks the input once
 * with a single byte position, by recursive descent, and the first error it records is the one
 * reported. Numbers are checked against the JSON grammar while parsing but converted only later,
 * by as_int64, as_double or to_nlohmann. number_as_double turns out-of-range literals into a
 * signed zero or infinity, with overflows deciding which. json_fits_depth applies the same depth
 * limit, kJsonMaxDepth, to values already held by nlohmann.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace nuvelo {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses exactly one value with optional surrounding whitespace. For example, "1 2" parses 1 and
  // then fails with "trailing characters at byte 2".
  Result<JsonValue> run() {
    JsonValue v;
    skip_ws();
    if (!value(v, 0)) return fail(error_);
    skip_ws();
    if (pos_ != s_.size()) return fail(at("trailing characters"));
    return v;
  }

 private:
  std::string at(const char* what) { return std::string(what) + " at byte " + std::to_string(pos_); }
  // Keeps only the first message. Each failure returns false all the way up, so the innermost
  // cause is what run reports, and any later err calls on the way out change nothing.
  bool err(const char* what) {
    if (error_.empty()) error_ = at(what);
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // The first letter has already chosen the kind, so the whole word must follow. A short tail such
  // as "tru" at the end fails because substr comes back shorter than the word.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return err("invalid literal");
    pos_ += word.size();
    return true;
  }

  // The top-level value is depth 0, and each object member or array item is one deeper; the check
  // runs before descending. Any unexpected first character falls to number, which reports "invalid
  // value".
  bool value(JsonValue& v, int depth) {
    if (depth > kJsonMaxDepth) return err("nesting too deep");
    if (pos_ >= s_.size()) return err("unexpected end");
    switch (s_[pos_]) {
      case '{': return object(v, depth);
      case '[': return array(v, depth);
      case '"': v.kind = JsonValue::Kind::String; return string(v.text);
      case 't': v.kind = JsonValue::Kind::Bool; v.boolean = true; return literal("true");
      case 'f': v.kind = JsonValue::Kind::Bool; v.boolean = false; return literal("false");
      case 'n': v.kind = JsonValue::Kind::Null; return literal("null");
      default: return number(v);
    }
  }

  // Members keep their input order and duplicates are all kept; find returns the last one and
  // count counts them. Because "{}" is handled before the loop, a trailing comma as in {"a":1,}
  // fails with "expected a key".
  bool object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return err("expected a key");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return err("expected ':'");
      ++pos_;
      skip_ws();
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      v.members.push_back(JsonMember{std::move(key), std::move(member)});
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return err("expected ',' or '}'");
    }
  }

  // A trailing comma as in [1,] sends ']' to value, which passes it to number and fails with
  // "invalid value".
  bool array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return err("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits, most significant first, so "00e9" gives 0xE9. Case follows
  // hex_digit_value.
  bool hex4(unsigned& out) {
    if (pos_ + 4 > s_.size()) return err("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      const int digit = hex_digit_value(c);
      if (digit < 0) return err("invalid \\u escape");
      out = (out << 4) | static_cast<unsigned>(digit);
    }
    return true;
  }

  // cp is at most 0x10FFFF, since surrogate pairs are combined first. For example, 0xE9 becomes
  // the two bytes 0xC3 0xA9.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Appends to out without clearing it. Unescaped bytes are copied as they are, and raw control
  // bytes below 0x20 are refused.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    const size_t start = pos_;
    for (;;) {
      if (pos_ >= s_.size()) return err("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return err("control character in string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return err("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (s_.substr(pos_, 2) != "\\u") return err("lone surrogate");
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return err("lone surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default: return err("invalid escape");
      }
    }
    // Checks the raw span between the quotes, escapes included. Invalid raw bytes therefore fail
    // even though decoded escapes only ever produce valid UTF-8.
    if (!is_valid_utf8(s_.substr(start, pos_ - start))) return err("invalid UTF-8 in string");
    return true;
  }

  // Follows the JSON grammar: an optional minus, then either a lone 0 or digits without a leading
  // zero, an optional fraction and an optional exponent. "01" stops after the 0, leaving "1" to
  // fail as trailing text or a missing ','. "-" fails as "invalid value" and "1." as "invalid
  // number".
  bool number(JsonValue& v) {
    const size_t start = pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) return err("invalid value");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return err("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return err("invalid number");
      while (digit()) ++pos_;
    }
    v.kind = JsonValue::Kind::Number;
    v.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// Whether a literal that from_chars found out of range is too large (rather than too small) for a double: the
// power of ten of its first significant digit decides. The literal is one the reader accepted.
bool overflows(std::string_view literal) {
  const size_t e = literal.find_first_of("eE");
  // The mantissa is the literal without its sign and exponent. When there is no exponent, e is
  // npos and substr runs to the end.
  const std::string_view mantissa = literal.substr(literal[0] == '-' ? 1 : 0, e - (literal[0] == '-' ? 1 : 0));
  long long power = 0;
  if (e != std::string_view::npos) {
    std::string_view exponent = literal.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    if (exponent.starts_with('+') || negative) exponent.remove_prefix(1);
    for (const char c : exponent) {
      power = std::min<long long>(power * 10 + (c - '0'), 1'000'000'000'000);  // saturates; only the sign matters
    }
    if (negative) power = -power;
  }
  // The power ends up as the decimal exponent of the first significant digit. For "12.5e307",
  // first is 0 and point is 2, so the power is 307 + 1 = 308, which is too large. For
  // "0.001e-400", first is 4 and point is 1, so the power is -400 - 3 = -403, which is too small.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero: never out of range
  power += first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  return power > 0;
}

}  // namespace

// Out-of-range literals become zero or infinity, keeping the literal's sign. Any other from_chars
// failure gives 0; the parser never produces a leading '+'.
double number_as_double(std::string_view literal) {
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = literal.starts_with('-');
    if (!overflows(literal)) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return 0;
  return value;
}

// Scans every member, so with duplicate keys the last one wins.
const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

size_t JsonValue::count(std::string_view key) const {
  size_t n = 0;
  for (const auto& m : members) n += m.first == key;
  return n;
}

// Accepts integer literals only: "1e2" and "1.0" are refused even though their values are whole. A
// value beyond the range of long long fails through from_chars, and out is left untouched on any
// failure.
bool JsonValue::as_int64(long long& out) const {
  if (!is_number() || text.find_first_of(".eE") != std::string::npos) return false;
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

// Fails only for literals too large for a double. A literal that underflows succeeds with a value
// of zero.
bool JsonValue::as_double(double& out) const {
  if (!is_number()) return false;
  const auto value = number_as_double(text);
  if (std::isinf(value)) return false;
  out = value;
  return true;
}

Result<JsonValue> parse_json_strict(std::string_view text) { return Parser(text).run(); }

// The caller passes the starting depth, 0 at the top, matching Parser's counting. Scalars fit at
// any depth the check allows, and all_of stops at the first child that is too deep.
bool json_fits_depth(const nlohmann::json& value, int depth) {
  if (depth > kJsonMaxDepth) return false;
  if (!value.is_structured()) return true;
  // Recursion stops at kJsonMaxDepth, however deep the value.
  return std::ranges::all_of(value, [&](const nlohmann::json& inner) { return json_fits_depth(inner, depth + 1); });
}

namespace {

// Integers as nlohmann's own reader keeps them (signed when negative, else unsigned), when they fit 64 bits;
// everything else as a double, a value beyond a double's range as the largest finite one of its sign.
nlohmann::json number_to_nlohmann(std::string_view literal) {
  // For example, "-5" becomes int64 and "18446744073709551615" becomes uint64.
  // "18446744073709551616" falls through to a double, and "1e400" becomes the largest finite
  // double. "-0" becomes integer 0, dropping its sign.
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal.starts_with('-')) {
      std::int64_t value = 0;
      if (const auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) return value;
    } else {
      std::uint64_t value = 0;
      if (const auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) return value;
    }
  }
  const double value = number_as_double(literal);
  if (std::isinf(value)) return std::copysign(std::numeric_limits<double>::max(), value);
  return value;
}

}  // namespace

// Objects are filled through operator[], so a duplicate key keeps its last value, the same one
// find returns. Key order is whatever nlohmann's object type gives.
nlohmann::json to_nlohmann(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return nullptr;
    case JsonValue::Kind::Bool: return v.boolean;
    case JsonValue::Kind::String: return v.text;
    case JsonValue::Kind::Number: return number_to_nlohmann(v.text);
    case JsonValue::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case JsonValue::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& [k, m] : v.members) out[k] = to_nlohmann(m);
      return out;
    }
  }
  // Reached only for a kind outside the enum.
  return nullptr;
}

}  // namespace nuvelo
