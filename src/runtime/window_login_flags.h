#pragma once
// What the window login shares with the main window's navigation guard. One value per program, made at start
// and handed to both.
#include <atomic>

namespace nuvelo {

struct WindowLoginFlags {
  // Set while a window login runs; a start that finds it set is dropped, not queued.
  std::atomic<bool> running{false};
  // Set by a window login that saw the session cookie, never cleared by it; the navigation guard reads and
  // clears it in one step when the window reaches the sign-in page.
  std::atomic<bool> logged_in{false};
};

}  // namespace nuvelo
