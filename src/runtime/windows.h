#pragma once
// The program's windows and tray icon by name, and bringing the windows up from any thread. Shared by the
// tasks (pairing, disconnect) and the shell's logic, so it sits below both.
#include <string>
#include <string_view>

#include "platform/app.h"

namespace nuvelo {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSettingsWindowLabel = "settings";
inline constexpr std::string_view kOnboardingWindowLabel = "onboarding";
inline constexpr std::string_view kTrayId = "tray";

// The address of an embedded page, as page windows load it: "nuvelo://localhost/<name>".
std::string page_url(std::string_view page_name);

// Shows and focuses the settings window, or creates it when there is none.
void show_settings_window(App& app);
// The same for the onboarding window.
void show_onboarding_window(App& app);
// Shows, un-minimises and focuses the main window; nothing when there is none.
void focus_main_window(App& app);

}  // namespace nuvelo
