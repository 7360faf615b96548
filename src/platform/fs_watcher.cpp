#include "platform/fs_watcher.h"

#include <cstdio>

#include "base/text.h"

namespace nuvelo {

namespace {

// A path in the debug form of error messages: double quotes, with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped, so the message stays one readable line.
std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  char buf[16];
  size_t i = 0;
  while (i < path.size()) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The length of a valid UTF-8 sequence starting here, or 0.
    size_t len = 0;
    for (size_t n = 2; n <= 4 && i + n <= path.size(); ++n) {
      if (is_valid_utf8(std::string_view(path).substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
    } else {
      out.append(path, i, len);
      i += len;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string missing_path_error(const std::string& path) {
  return "No path was found. about [" + quoted_path(path) + "]";
}

}  // namespace nuvelo
