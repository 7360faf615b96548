#pragma once
// Writing JSON. Every JSON text the program writes is made here from an nlohmann value; objects built as
// ordered_json keep their members in the order they were added, which fixes the bytes of the files and
// answers.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace nuvelo {

// Compact when `indent` is negative, else pretty with `indent` spaces a level and no final line end. Strings
// are written as UTF-8 with '"', '\' and the control characters escaped (\b \t \n \f \r, the others as \u00xx
// in lower-case hex); '/' and U+007F stay. A byte sequence that is not UTF-8 is written as U+FFFD.
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);
// The same, compact, for a plain nlohmann value: its objects come out with their keys in byte order (the
// activity log's lines, the crash report's event).
std::string json_text_sorted(const nlohmann::json& value);
// Appends `text` as a JSON string, byte for byte as json_text writes it, in one pass: for writers of large
// records whose shape is fixed, which need no general value built first.
void append_json_string(std::string& out, std::string_view text);

}  // namespace nuvelo
