#pragma once
// Signs the main window's web view in to the service with a one-time login token, so the user never signs in
// inside the window by hand.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "runtime/window_login_flags.h"

namespace nuvelo {

// Any cookie whose name contains this text is the web application's session cookie (the secure and host
// prefixes put text in front of it, chunked sessions put text after it).
inline constexpr std::string_view kSessionCookieName = "next-auth.session-token";

// True when the window's web view holds a session cookie for `url`; false when it does not, when the cookies
// cannot be read, when the request is dropped unanswered, and when no answer comes within 10 s of `clock` (a
// lost answer must not hold the caller for ever). Blocks until the main thread answers: never call it there.
bool has_session_cookie(Window& window, const std::string& url, const Clock& clock,
                        std::stop_token stop = {});

// The task body; `flags.running` is held while it runs and `flags.logged_in` set when the window is signed in.
// Asks the service for a login token with the stored key, then checks the main window for the
// session cookie and, while it is missing, sends the window to the login page with the token: a first wait of
// 2 s, five attempts 3.5 s apart and a final check. Reports only through activity lines. A stop request (the
// program is ending) ends it at the next wait without a line.
void run_window_login(App& app, WindowLoginFlags& flags, std::stop_token stop = {});

// Starts run_window_login as a task that nobody waits for.
void start_window_login(App& app, std::shared_ptr<WindowLoginFlags> flags);

}  // namespace nuvelo
