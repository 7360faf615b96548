#pragma once
#include <stdexcept>

namespace nuvelo {

// An error that cannot happen while the user has a home folder ("no app config dir" and its kin). It ends the
// task that meets it; start-up turns it into an exit with the message.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace nuvelo
