#pragma once
#include <string>
#include <string_view>

namespace nuvelo {

bool is_valid_utf8(std::string_view bytes);
// Each invalid sequence becomes U+FFFD, as the usual "lossy" decoders do.
std::string lossy_utf8(std::string_view bytes);
// Removes characters with the Unicode White_Space property from both ends (input is UTF-8).
std::string trim_unicode_whitespace(std::string_view text);
// Percent-encodes every byte outside the RFC 3986 unreserved set, with upper-case hex.
std::string percent_encode(std::string_view bytes);
// "%XX" becomes the byte; a '%' without two hex digits after it stays as it is, and so does '+'.
std::string percent_decode(std::string_view text);
// Writes `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r, other control characters as
// \u00xx (lower-case hex), everything else (including '/', U+007F and non-ASCII) unchanged.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace nuvelo
