#pragma once
// The main window's navigation guard. The main window shows the service's web application; the guard keeps
// the identity providers' sign-in pages out of it (they open in the user's browser while the window is signed
// in with a one-time token instead) and notices when the user signs out of the web application.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "runtime/window_login_flags.h"

namespace nuvelo {

// The account sign-in hosts of Google, Apple and Microsoft, in the order they are tested.
inline constexpr std::array<std::string_view, 3> kSignInHosts = {
    "accounts.google.com",
    "appleid.apple.com",
    "login.microsoftonline.com",
};

enum class NavigationKind {
  Other,       // let through, nothing else
  SignInHost,  // an identity provider's sign-in page: refused here, opened in the browser
  LoginPage,   // the web application's own "/login" page
};

// What a navigation to `url` means in the main window whose address is `window_address`. "/login" counts only
// on the window's own origin: on any other site the same path says nothing about the user's session, and
// treating it as a sign-out would let any page revoke the device's key.
NavigationKind classify_navigation(std::string_view url, std::string_view window_address);

// Decides one navigation of the main window: true lets it happen. Never waits: the browser is handed the
// address, a window login (sharing `login`) is started as a task and a disconnect is posted to the main thread.
bool guard_navigation(App& app, const std::shared_ptr<WindowLoginFlags>& login, std::string_view window_address,
                      std::string_view url);

// The sign-in hosts, for the main window's spec: the window never sends a request for their pages, so a way
// there (a link, a form, a redirect hop) ends at the guard before the provider hears of it.
std::vector<std::string> sign_in_hosts();

// guard_navigation bound to the application handle, the window login's flags and the window's address, for the
// main window's spec.
NavigationHandler make_navigation_guard(App& app, std::shared_ptr<WindowLoginFlags> login,
                                        std::string window_address);

// A request of the main window's page for a new window, which the window never opens: the address goes to the
// default browser. The window does not navigate, so the guard's rules do not apply: no sign-out is read into
// "/login"; a provider's sign-in page still starts a window login, since the user signs in with it there.
void open_new_window_request(App& app, const std::shared_ptr<WindowLoginFlags>& login, std::string_view url);
NewWindowHandler make_new_window_handler(App& app, std::shared_ptr<WindowLoginFlags> login);

}  // namespace nuvelo
