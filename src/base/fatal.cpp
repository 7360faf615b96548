#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace nuvelo {

void fatal_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Other threads may be running: no static destructors under their feet.
  std::_Exit(101);
}

}  // namespace nuvelo
