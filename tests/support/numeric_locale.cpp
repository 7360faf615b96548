/*
 * Switches LC_NUMERIC to the decimal-comma locale and restores the previous setting in the
 * destructor. If the system lacks the locale, it builds one with localedef in a fresh temporary
 * folder and loads it through LOCPATH. It then sets active_ only if localeconv really reports a
 * comma. Otherwise problem_ holds the reason. The destructor removes the generated folder.
 */
#include "numeric_locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>

#include "child_process.h"

namespace nuvelo::testing {

namespace {
constexpr const char* kLocale = "de_DE.UTF-8";
}

DecimalCommaLocale::DecimalCommaLocale() {
  // Copied into a std::string because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  previous_ = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, kLocale)) {
    generated_ = std::filesystem::temp_directory_path() /
                 ("nuvelo-locale-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(generated_);
    // localedef answers 1 for mere warnings about the locale's sources; whether setlocale takes it decides.
    const auto made = run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", (generated_ / kLocale).string()},
                                  std::chrono::seconds(60));
    ::setenv("LOCPATH", generated_.c_str(), 1);
    // LOCPATH only has to be set while setlocale loads the locale, so it is dropped again straight
    // after.
    const bool set = std::setlocale(LC_NUMERIC, kLocale) != nullptr;
    ::unsetenv("LOCPATH");
    if (!set) {
      problem_ = "no " + std::string(kLocale) + " locale, and localedef could not make one: " + made.err;
      return;
    }
  }
  // Checked rather than assumed, because an installed locale by this name might still define a
  // different decimal point.
  active_ = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
  if (!active_) problem_ = std::string(kLocale) + " does not write a decimal comma";
}

DecimalCommaLocale::~DecimalCommaLocale() {
  std::setlocale(LC_NUMERIC, previous_.c_str());
  if (!generated_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(generated_, ec);
  }
}

}  // namespace nuvelo::testing
