#pragma once
// Puts the C library's numeric locale of this process on a language that writes a decimal comma (de_DE), as
// gtk_init does for such a user, and back to what it was when the scope ends. The locale is generated with
// localedef into a temporary folder when the system has not installed it.
#include <filesystem>
#include <string>

namespace nuvelo::testing {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // Whether the numeric locale now writes a decimal comma; `problem()` says why not.
  bool active() const { return active_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string previous_;
  std::filesystem::path generated_;
  bool active_ = false;
  std::string problem_;
};

}  // namespace nuvelo::testing
