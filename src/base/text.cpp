/*
 * UTF-8 checking, lossy repair and trimming, with small ASCII, hex, percent and JSON text helpers.
 * The validity test and the repair share valid_sequence_length, which takes only shortest forms,
 * no surrogates and nothing above U+10FFFF. The repair then asks invalid_prefix_length how many
 * bytes one U+FFFD replaces. Trimming decodes each end character and tests it against the
 * White_Space list. The private helpers read the first byte unchecked, and every caller passes
 * them a non-empty view.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace nuvelo {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t valid_sequence_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // cont is bounds-checked, so a sequence cut short by the end of `s` gives 0 and never reads past
  // it.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 2) return 0;
    const unsigned char c1 = b(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 2) return 0;
    const unsigned char c1 = b(1);
    // F0 with a second byte below 90 is an overlong form; F4 with one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  // Lone continuation bytes (80 to BF), C0, C1 and F5 to FF lead nothing.
  return 0;
}

// Length of the maximal prefix of an invalid sequence that is replaced by one U+FFFD (WHATWG / Unicode practice).
size_t invalid_prefix_length(std::string_view s) {
  // Counts the lead byte and each following byte that could still continue a valid sequence,
  // stopping at the first that could not. The second byte's range is narrowed for E0, ED, F0 and
  // F4 as in valid_sequence_length. Example: E2 82 at the end gives 2, one U+FFFD, while E0 80
  // gives 1, so the 80 is then replaced on its own.
  const unsigned char c = static_cast<unsigned char>(s[0]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i <= need && i < s.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(s[i]);
    if (x < lo || x > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

// Called only with the length valid_sequence_length gave, so the masks strip just the known marker
// bits.
uint32_t decode(std::string_view s, size_t len) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The code points with the Unicode White_Space property, NEL, no-break space and the line and
// paragraph separators among them.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = valid_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const std::string_view rest = bytes.substr(i);
    if (const size_t n = valid_sequence_length(rest)) {
      out.append(rest.substr(0, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Always at least 1, so the loop moves on.
      i += invalid_prefix_length(rest);
    }
  }
  return out;
}

std::string trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = valid_sequence_length(text.substr(begin));
    // An invalid byte at the front stops the trim just as a non-space character does.
    if (n == 0 || !is_white_space(decode(text.substr(begin), n))) break;
    begin += n;
  }
  // The back end steps over at most three continuation bytes to find a lead; when the bytes found
  // are not exactly one valid character, trimming stops and an invalid tail is kept.
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const std::string_view last = text.substr(start, end - start);
    const size_t n = valid_sequence_length(last);
    if (n != last.size() || !is_white_space(decode(last, n))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string hex_text(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string percent_encode(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexDigitsUpper[c >> 4]);
      out.push_back(kHexDigitsUpper[c & 0xF]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Example: "%2F" gives 2 * 16 + 15 = 47, '/'. A decoded byte is never read again, so
        // "%2541" yields "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Through the general writer, so escaping and U+FFFD replacement match every other JSON string.
std::string json_string(std::string_view text) { return json_text(std::string(text)); }

std::string bidi_isolated(std::string_view text) { return "\u2068" + std::string(text) + "\u2069"; }

}  // namespace nuvelo
