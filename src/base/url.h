#pragma once
// Absolute URLs read the way browsers read them (the WHATWG URL rules, without a base URL): enough to compare
// hosts, paths and origins of what the web view is about to load, and to tell whether a text is a URL at all.
// International domain names are kept as given (the web view hands us their ASCII form already).
#include <optional>
#include <string>
#include <string_view>

namespace nuvelo {

struct Url {
  std::string scheme;                   // lower case, without the ':'
  std::string userinfo;                 // "user" or "user:password", as written; empty when none
  std::optional<std::string> host;      // none for URLs without an authority (mailto:, about:blank, ...)
  std::optional<int> port;              // none when absent or the scheme's default
  std::string path;                     // "/..." for special schemes; an opaque path otherwise
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // http, https, ws, wss, ftp and file: the schemes with hosts in lower case and hierarchical paths.
  bool special() const;
  // "scheme://host[:port]" for special schemes other than file; none where browsers give an opaque origin.
  std::optional<std::string> origin() const;
  // The URL written back in canonical form.
  std::string href() const;
};

// The host as the one name it stands for, to compare sites by: lower case, with a fully qualified name's final
// dot dropped ("accounts.google.com." is accounts.google.com, with the same pages and the same cookies).
std::string site_host(std::string_view host);

// None when `text` is not an absolute URL (no scheme, a special URL without a host, a bad port or host, ...).
std::optional<Url> parse_url(std::string_view text);

}  // namespace nuvelo
