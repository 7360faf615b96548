#pragma once
#include <string>
#include <string_view>

namespace nuvelo {

// 'A'-'Z' become 'a'-'z'; every other byte stays (no locale: GTK sets the user's).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// True when the two texts are equal apart from the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";
inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
// The value of one hex digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Each byte as two hex digits from `digits` (kHexDigitsUpper or kHexDigitsLower).
std::string hex_text(std::string_view bytes, const char* digits = kHexDigitsLower);

bool is_valid_utf8(std::string_view bytes);
// Each invalid sequence becomes U+FFFD, as the usual "lossy" decoders do.
std::string lossy_utf8(std::string_view bytes);
// Removes characters with the Unicode White_Space property from both ends (input is UTF-8).
std::string trim_unicode_whitespace(std::string_view text);
// Percent-encodes every byte outside the RFC 3986 unreserved set, with upper-case hex.
std::string percent_encode(std::string_view bytes);
// "%XX" becomes the byte; a '%' without two hex digits after it stays as it is, and so does '+'.
std::string percent_decode(std::string_view text);
// `text` as a JSON string, written as json_text writes strings (base/json_write.h).
std::string json_string(std::string_view text);
// The text as a Unicode isolate (FSI ... PDI): inside a right-to-left sentence it keeps its own direction and
// order, and is never drawn in pieces between the words around it.
std::string bidi_isolated(std::string_view text);

}  // namespace nuvelo
