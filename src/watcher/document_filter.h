#pragma once
// Which files are documents: the one filter of every intake route.
#include <string_view>

namespace nuvelo {

// True for a non-empty regular file (symbolic links followed) whose name is valid UTF-8, does not begin with
// '.' or '~', does not end in ".tmp", and has one of the nine document extensions in any case. The name tests
// come first, so only a plausible name costs a metadata query.
bool is_supported_document(std::string_view path);

// The name tests alone, for a plain file name (no separators): valid UTF-8, no leading '.' or '~', no ".tmp"
// at the end, and one of the nine extensions in any case.
bool has_document_name(std::string_view name);

// The last component of a path when it is a plain name: none for a root, "." or "..", or an empty path.
// Trailing separators and "." components do not count, so "a/b.pdf/" and "a/b.pdf/." end in "b.pdf".
std::string_view plain_file_name(std::string_view path);

}  // namespace nuvelo
