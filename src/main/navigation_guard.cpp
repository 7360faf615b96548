/*
 * Decides what the main window may navigate to. classify_navigation sorts an address into a
 * sign-in host, the window's own /login page or anything else. guard_navigation acts on that kind
 * and returns whether the navigation proceeds, while the new-window handler hands every address to
 * the browser. Both share one WindowLoginFlags, whose logged_in bit ties a window login to a later
 * sign-out.
 */
#include "main/navigation_guard.h"

#include <atomic>

#include "base/url.h"
#include "pairing/disconnect.h"
#include "pairing/window_login.h"

namespace nuvelo {
namespace {

bool matches_host(std::string_view host, std::string_view sign_in_host) {
  // A match is the host itself or one of its subdomains: for the sign-in host "b.com", "a.b.com"
  // matches because the character before the suffix is '.', while "ab.com" does not.
  if (host == sign_in_host) return true;
  return host.size() > sign_in_host.size() && host.ends_with(sign_in_host) &&
         host[host.size() - sign_in_host.size() - 1] == '.';
}

}  // namespace

NavigationKind classify_navigation(std::string_view url, std::string_view window_address) {
  const auto parsed = parse_url(url);
  if (!parsed) return NavigationKind::Other;
  if (parsed->host) {
    // Every spelling that reaches the same host counts: the web view's content rule stops the same ones.
    const std::string host = site_host(*parsed->host);
    for (const auto sign_in_host : kSignInHosts)
      if (matches_host(host, sign_in_host)) return NavigationKind::SignInHost;
  }
  // The path must be exactly "/login", and its origin must equal the window address's origin. An
  // unparsable window address gives no origin, so the answer is then Other.
  if (parsed->path != "/login") return NavigationKind::Other;
  const auto window = parse_url(window_address);
  const auto own = window ? window->origin() : std::nullopt;
  const auto origin = parsed->origin();
  return own && origin == own ? NavigationKind::LoginPage : NavigationKind::Other;
}

bool guard_navigation(App& app, const std::shared_ptr<WindowLoginFlags>& login, std::string_view window_address,
                      std::string_view url) {
  switch (classify_navigation(url, window_address)) {
    case NavigationKind::SignInHost: {
      // Only web addresses go to the browser; the navigation is refused and the window signed in either way.
      const auto parsed = parse_url(url);
      if (parsed && (parsed->scheme == "https" || parsed->scheme == "http"))
        (void)app.open_url(std::string(url));
      start_window_login(app, login);
      return false;
    }
    case NavigationKind::LoginPage:
      // Taken in one step, so a sign-in seen between two navigations leads to exactly one disconnect.
      if (login->logged_in.exchange(false, std::memory_order_acq_rel)) {
        app.post_to_main_thread([&app] { disconnect_device(app); });
      } else {
        start_window_login(app, login);
      }
      return true;
    case NavigationKind::Other:
      return true;
  }
  // Reached only for a value outside the enumerators; the navigation is then allowed.
  return true;
}

std::vector<std::string> sign_in_hosts() { return {kSignInHosts.begin(), kSignInHosts.end()}; }

NavigationHandler make_navigation_guard(App& app, std::shared_ptr<WindowLoginFlags> login,
                                        std::string window_address) {
  return [&app, login = std::move(login), address = std::move(window_address)](std::string_view url) {
    return guard_navigation(app, login, address, url);
  };
}

void open_new_window_request(App& app, const std::shared_ptr<WindowLoginFlags>& login, std::string_view url) {
  (void)app.open_url(std::string(url));
  // The address goes to the browser whatever its kind, and only a sign-in host result starts a
  // window login.
  if (classify_navigation(url, {}) == NavigationKind::SignInHost) start_window_login(app, login);
}

NewWindowHandler make_new_window_handler(App& app, std::shared_ptr<WindowLoginFlags> login) {
  return [&app, login = std::move(login)](std::string_view url) { open_new_window_request(app, login, url); };
}

}  // namespace nuvelo
