/*
 * Parses absolute URLs by browser rules into a normalised Url and writes them back with href.
 * parse_url trims the input, reads the scheme, cuts off the fragment and then the query, and only
 * then looks for an authority. The rules for the authority, host and path depend on whether the
 * scheme is special (http, https, ws, wss, ftp, file). Special hosts are percent-decoded,
 * lower-cased and, when they end in a number, rewritten as dotted IPv4; other hosts keep their
 * text with controls percent-encoded. Text without a scheme is refused.
 */
#include "base/url.h"

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace nuvelo {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }

// The schemes with a default port; with "file" they make up the special schemes, and only these
// have an origin.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

enum class Part { Path, Query, SpecialQuery, Fragment, Userinfo, Opaque };

// Writes `text` with the bytes that a browser percent-encodes in that part of a URL encoded.
void append_encoded(std::string& out, std::string_view text, Part part) {
  // Bytes from 0x7F up are encoded one by one, so a UTF-8 character becomes one %XX per byte; an
  // opaque part encodes only these and the controls.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bool encode = c < 0x20 || c >= 0x7F;
    if (part != Part::Opaque) {
      encode = encode || c == ' ' || c == '"' || c == '<' || c == '>';
      if (part == Part::Path) encode = encode || c == '?' || c == '`' || c == '{' || c == '}' || c == '#';
      if (part == Part::Query || part == Part::SpecialQuery) encode = encode || c == '#';
      if (part == Part::SpecialQuery) encode = encode || c == '\'';
      if (part == Part::Fragment) encode = encode || c == '`';
      if (part == Part::Userinfo)
        encode = encode || std::string_view("#?`{}/:;=@[\\]^|").find(ch) != std::string_view::npos;
    }
    if (encode) {
      out += '%';
      out += kHexDigitsUpper[c >> 4];
      out += kHexDigitsUpper[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, Part part) {
  std::string out;
  append_encoded(out, text, part);
  return out;
}

bool forbidden_host_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c == 0x7F) return true;
  switch (ch) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// One part of a dotted IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // Example: "0x" alone is 0, "010" is octal 8, and "08" is refused since 8 is not an octal digit.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && ascii_lower(s[1]) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (const char c : s) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_digit_value(c);
    if (radix != 16 && is_digit(c)) digit = c - '0';
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull)
      value = 0x100000000ull;  // too large either way; keeps the sum from overflowing
  }
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A host that ends in a number is an IPv4 address, written in any of the forms that browsers accept.
bool ends_in_number(std::string_view host) {
  // A trailing empty label from a final dot is ignored, so "1.2.3.4." ends in "4"; "." leaves only
  // an empty label and does not.
  auto labels = split(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  // A last label of "0x" with hex digits, or "0x" alone, counts too: "example.0x1f" is taken for
  // IPv4 and then refused by parse_ipv4.
  if (last.size() < 2 || last[0] != '0' || ascii_lower(last[1]) != 'x') return false;
  for (const char c : last.substr(2))
    if (!is_hex(c)) return false;
  return true;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto labels = split(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  if (labels.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const auto label : labels) {
    const auto n = ipv4_number(label);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last is one byte; the last fills the bytes left, so with n parts it stays
  // below 256^(5 - n): 2^32 for one part, 256 for four.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const size_t n = numbers.size();
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> parse_ipv6(std::string_view host) {
  // "[...]": checked for its alphabet and written in lower case; the web view hands these over canonical.
  if (host.size() < 3 || host.back() != ']') return std::nullopt;
  std::string out = "[";
  bool colon = false;
  for (const char c : host.substr(1, host.size() - 2)) {
    if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    colon = colon || c == ':';
    out += ascii_lower(c);
  }
  // Only the alphabet and the presence of a ':' are checked, so "[]" and "[1.2]" are refused.
  if (!colon) return std::nullopt;
  return out + "]";
}

std::optional<std::string> parse_special_host(std::string_view text) {
  if (text.starts_with('[')) return parse_ipv6(text);
  std::string host;
  for (size_t i = 0; i < text.size(); ++i) {
    // Escapes are decoded before any check, so "%41" reads as "a" after lower-casing, and a
    // decoded space or '%' is refused below.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      host += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      host += text[i];
    }
  }
  for (auto& c : host) c = ascii_lower(c);
  if (host.empty()) return std::nullopt;
  for (const char c : host)
    if (forbidden_host_char(c) || c == '%') return std::nullopt;
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

std::optional<std::string> parse_opaque_host(std::string_view text) {
  if (text.starts_with('[')) return parse_ipv6(text);
  for (const char c : text)
    // Forbidden host code points (NUL and space among them) refuse the URL; the other controls and DEL are
    // percent-encoded.
    if (forbidden_host_char(c) && (c == '\0' || c == ' ' || (static_cast<unsigned char>(c) > 0x20 && c != 0x7F)))
      return std::nullopt;
  // '%' is not a forbidden host byte, so escapes in an opaque host stay as written and are not
  // decoded.
  return encoded(text, Part::Opaque);
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4)
    return (s[0] == '.' || single_dot(s.substr(0, 3))) && (s[3] == '.' || single_dot(s.substr(1)));
  if (s.size() == 6) return single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
  return false;
}

// A hierarchical path: "." and ".." segments resolved as browsers do, a trailing one leaving a trailing '/'.
std::string parse_path(std::string_view text, bool special) {
  // Every caller passes a path that is empty or starts with a separator, which is why the first
  // byte is dropped unread.
  if (text.empty()) return special ? "/" : "";
  std::string normalised(text.substr(1));
  if (special)
    for (auto& c : normalised)
      if (c == '\\') c = '/';
  const auto segments = split(normalised, '/');
  std::vector<std::string> out;
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    // ".." at the root pops nothing, so "/../x" gives "/x"; empty segments are kept, so "/a//b"
    // stays as it is.
    if (double_dot(segments[i])) {
      if (!out.empty()) out.pop_back();
      // A trailing ".." or "." leaves an empty segment and so a final '/': "/a/b/.." and "/a/."
      // both give "/a/".
      if (last) out.emplace_back();
    } else if (single_dot(segments[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(encoded(segments[i], Part::Path));
    }
  }
  std::string path;
  for (const auto& s : out) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string site_host(std::string_view host) {
  // Only one trailing dot goes: "Example.com." and "example.com" give the same site.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool Url::special() const { return special_scheme(scheme); }

std::optional<std::string> Url::origin() const {
  if (!default_port(scheme) || !host) return std::nullopt;
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without a host, "//" would start an authority when read back: browsers write "/." before such a path.
    out += "/.";
  }
  // Example: "web+x:/.//p" parses to the path "//p" with no host and is written back as
  // "web+x:/.//p".
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  // Browsers drop leading and trailing controls and spaces, and every tab and line break inside.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // The scheme is a letter and then letters, digits, '+', '-' or '.', up to the first ':'; without
  // that ':' the text is refused.
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return std::nullopt;

  Url url;
  for (size_t i = 0; i < colon; ++i) url.scheme += ascii_lower(input[i]);
  const bool special = url.special();
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment is cut at the first '#' before the query is sought, so a '?' inside the fragment
  // stays part of it.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encoded(rest.substr(hash + 1), Part::Fragment);
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = encoded(rest.substr(q + 1), special ? Part::SpecialQuery : Part::Query);
    rest = rest.substr(0, q);
  }

  const auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  const bool file = url.scheme == "file";
  std::optional<std::string_view> authority;
  if (special && !file) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    authority = rest;
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    authority = rest;
  }

  if (authority) {
    size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest = rest.substr(end);

    // The last '@' ends the userinfo and its first ':' ends the name: "a:p:w@h" gives the name "a"
    // and the password "p%3Aw".
    if (const size_t at = auth.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = auth.substr(0, at);
      const size_t split_at = userinfo.find(':');
      url.userinfo = encoded(userinfo.substr(0, split_at), Part::Userinfo);
      if (split_at != std::string_view::npos)
        url.userinfo += ":" + encoded(userinfo.substr(split_at + 1), Part::Userinfo);
      auth = auth.substr(at + 1);
    }
    std::string_view host_text = auth, port_text;
    bool has_port = false;
    size_t port_colon = auth.find(':');
    if (auth.starts_with('[')) {
      const size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // In a bracketed host only a ':' right after ']' may start a port; "[::1]x" is refused.
      port_colon = close + 1 < auth.size() ? close + 1 : std::string_view::npos;
      if (port_colon != std::string_view::npos && auth[port_colon] != ':') return std::nullopt;
    }
    if (port_colon != std::string_view::npos) {
      host_text = auth.substr(0, port_colon);
      port_text = auth.substr(port_colon + 1);
      has_port = true;
    }
    // An empty port, as in "host:", counts as none. The value is checked against 65535 after each
    // digit, so it never overflows.
    if (has_port && !port_text.empty()) {
      long value = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (file) return std::nullopt;
      if (default_port(url.scheme) != static_cast<int>(value)) url.port = static_cast<int>(value);
    }

    if (file) {
      if (!url.userinfo.empty()) return std::nullopt;
      if (host_text.empty()) {
        url.host = "";
      } else {
        url.host = parse_special_host(host_text);
        if (!url.host) return std::nullopt;
        if (*url.host == "localhost") url.host = "";
      }
    } else if (special) {
      if (host_text.empty()) return std::nullopt;
      url.host = parse_special_host(host_text);
      if (!url.host) return std::nullopt;
    } else {
      url.host = parse_opaque_host(host_text);
      if (!url.host) return std::nullopt;
      if (url.host->empty() && (!url.userinfo.empty() || url.port)) return std::nullopt;
    }
    url.path = parse_path(rest, special);
  } else if (file) {
    url.host = "";
    url.path =
        parse_path(rest.empty() || is_sep(rest[0]) ? std::string(rest) : "/" + std::string(rest), true);
  } else if (rest.starts_with('/')) {
    url.path = parse_path(rest, false);
  } else {
    url.path = encoded(rest, Part::Opaque);
  }
  return url;
}

}  // namespace nuvelo
