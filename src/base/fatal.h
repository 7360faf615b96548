#pragma once
// The errors the program cannot go on after ("no app config dir" and its kin, which cannot happen while the
// user has a home folder): the message goes to standard error and the program ends with status 101.
#include <string_view>

namespace nuvelo {

[[noreturn]] void fatal_error(std::string_view message);

}  // namespace nuvelo
