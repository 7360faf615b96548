#include "watcher/document_filter.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "base/text.h"

namespace nuvelo {

namespace {

constexpr std::array<std::string_view, 9> kExtensions = {"pdf",  "png",  "jpg",  "tif", "bmp",
                                                         "jpeg", "tiff", "webp", "heic"};

bool has_document_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() < 3 || ext.size() > 4) return false;
  // The extensions are ASCII, and no non-ASCII character lower-cases to the letters they use, so ASCII
  // lower-casing decides the same as full Unicode lower-casing.
  const std::string lower = ascii_lower(ext);
  for (const auto e : kExtensions)
    if (lower == e) return true;
  return false;
}

}  // namespace

std::string_view plain_file_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return {};
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) return {};  // "." alone names no file
      path = path.substr(0, slash);
      continue;
    }
    if (last == "..") return {};
    return last;
  }
}

bool has_document_name(std::string_view name) {
  if (name.empty()) return false;
  if (!is_valid_utf8(name)) return false;
  if (name.front() == '.' || name.front() == '~') return false;
  if (name.ends_with(".tmp")) return false;
  return has_document_extension(name);
}

bool is_supported_document(std::string_view path) {
  if (!has_document_name(plain_file_name(path))) return false;
  if (path.find('\0') != std::string_view::npos) return false;  // would name another file to the system
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace nuvelo
