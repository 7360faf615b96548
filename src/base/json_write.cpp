#include "base/json_write.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace nuvelo {

std::string json_text(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_text_sorted(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Whether the eight bytes of `x` are all ASCII that a JSON string holds as it is: none below 0x20, none a
// quote or a backslash, none above 0x7F. Each test sets a byte's high bit where it holds, so any set high bit
// says no.
constexpr bool plain_octet(std::uint64_t x) {
  const std::uint64_t control = (x - kOnes * 0x20) & ~x;
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t b = x ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((control | quote | backslash | x) & kHighBits) == 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += '"';
  size_t plain = 0;      // start of the run of bytes that go out as they are
  bool checked = false;  // whether the text from the first non-ASCII byte on is known to be UTF-8
  for (size_t i = 0; i < text.size(); ++i) {
    // Eight plain bytes at a time: paths and stamps are mostly such runs.
    while (i + 8 <= text.size()) {
      std::uint64_t octet;
      std::memcpy(&octet, text.data() + i, 8);
      if (!plain_octet(octet)) break;
      i += 8;
    }
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (!checked && !is_valid_utf8(text.substr(i))) {
        // Invalid sequences are replaced as the general writer replaces them.
        out.resize(start);
        out += json_text(nlohmann::ordered_json(std::string(text)));
        return;
      }
      checked = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHexDigitsLower[c >> 4], kHexDigitsLower[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace nuvelo
