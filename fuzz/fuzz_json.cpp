// The strict JSON reader and its conversion to nlohmann: any input either fails to read or converts without
// throwing into a value that nlohmann writes and reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"

namespace {

void check_numbers(const nuvelo::JsonValue& v) {
  if (v.is_number()) {
    long long i = 0;
    double d = 0;
    (void)v.as_int64(i);
    (void)v.as_double(d);
  }
  for (const auto& item : v.items) check_numbers(item);
  for (const auto& member : v.members) check_numbers(member.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nuvelo::parse_json_strict(text);
  if (!value) return 0;
  check_numbers(*value);
  const nlohmann::json converted = nuvelo::to_nlohmann(*value);  // throws: a crash the fuzzer reports
  const std::string written = converted.dump();
  if (nlohmann::json::parse(written) != converted) std::abort();
  // What the program writes, the strict reader takes.
  if (!nuvelo::parse_json_strict(written)) std::abort();
  return 0;
}
