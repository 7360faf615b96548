#include "runtime/windows.h"

namespace nuvelo {
namespace {

struct PageWindow {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width, height;
  bool resizable;
};

constexpr PageWindow kSettings{kSettingsWindowLabel, "settings.html", "Nuvelo — הגדרות", 560, 720, true};
constexpr PageWindow kOnboarding{kOnboardingWindowLabel, "onboarding.html", "Nuvelo", 520, 560, false};

// Looking the window up and creating it happen together on the main thread, so two quick requests still make
// one window.
void show_page_window(App& app, const PageWindow& page) {
  app.run_on_main_thread([&app, page] {
    if (auto window = app.window(page.label)) {
      window->show();
      window->set_focus();
      return;
    }
    WindowSpec spec;
    spec.label = std::string(page.label);
    spec.url = page_url(page.page);
    spec.title = std::string(page.title);
    spec.width = page.width;
    spec.height = page.height;
    spec.resizable = page.resizable;
    (void)app.create_window(std::move(spec));  // a window that cannot be made is let go without a word
  });
}

}  // namespace

std::string page_url(std::string_view page_name) { return "nuvelo://localhost/" + std::string(page_name); }

void show_settings_window(App& app) { show_page_window(app, kSettings); }

void show_onboarding_window(App& app) { show_page_window(app, kOnboarding); }

void focus_main_window(App& app) {
  if (auto window = app.window(kMainWindowLabel)) {
    window->show();
    window->unminimize();
    window->set_focus();
  }
}

}  // namespace nuvelo
