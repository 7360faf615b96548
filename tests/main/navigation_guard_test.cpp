#include "main/navigation_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "activity/activity_log.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "pairing/window_login.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

constexpr std::string_view kWindow = "https://app.nuvelo.io";

TEST(NavigationGuard, ClassifiesNavigationsOfTheMainWindow) {
  using enum NavigationKind;
  const struct {
    std::string url;
    NavigationKind kind;
  } cases[] = {
      // The three sign-in hosts and their subdomains, whatever the path.
      {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x", SignInHost},
      {"https://appleid.apple.com/auth/authorize", SignInHost},
      {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize", SignInHost},
      {"https://eu.accounts.google.com/", SignInHost},
      {"https://a.b.login.microsoftonline.com/login", SignInHost},
      {"https://ACCOUNTS.GOOGLE.COM/", SignInHost},
      {"http://appleid.apple.com:8443/", SignInHost},
      // A fully qualified name, its root's dot written out, is the same host: same pages, same cookies.
      {"http://accounts.google.com./o/oauth2", SignInHost},
      {"http://accounts.google.com.:80/o/oauth2", SignInHost},
      {"https://ACCOUNTS.GOOGLE.COM./", SignInHost},
      {"https://eu.accounts.google.com./", SignInHost},
      {"https://user@appleid.apple.com.:8443/auth", SignInHost},
      {"https://login.microsoftonline.com./common", SignInHost},
      // Look-alikes: the same letters without the dot, or the host inside another host's name.
      {"https://evilaccounts.google.com/", Other},
      {"https://xappleid.apple.com/", Other},
      {"https://accounts.google.com.evil.example/", Other},
      {"https://evil.example/accounts.google.com", Other},
      {"https://evil.example/?next=https://accounts.google.com/", Other},
      {"https://accounts.google.com@evil.example/", Other},
      {"https://evilaccounts.google.com./", Other},
      {"https://accounts.google.com.evil.example./", Other},
      {"https://accountsxgoogle.com/", Other},
      {"https://accounts.google.com../", Other},  // not a name any resolver takes
      {"about:blank", Other},
      {"data:text/html,accounts.google.com", Other},
      // The web application's own sign-in page.
      {"https://app.nuvelo.io/login", LoginPage},
      {"https://app.nuvelo.io/login?callbackUrl=%2Fdocuments", LoginPage},
      {"https://app.nuvelo.io/login#form", LoginPage},
      {"https://APP.nuvelo.io:443/login", LoginPage},
      {"https://app.nuvelo.io/documents/../login", LoginPage},
      {"https://app.nuvelo.io/login/", Other},
      {"https://app.nuvelo.io/login/extra", Other},
      {"https://app.nuvelo.io/desktop/login?token=abc", Other},
      {"https://app.nuvelo.io/Login", Other},
      {"https://app.nuvelo.io/logins", Other},
      {"https://app.nuvelo.io/", Other},
      // "/login" anywhere else says nothing about this window's session.
      {"https://evil.example/login", Other},
      {"http://app.nuvelo.io/login", Other},
      {"https://app.nuvelo.io:8443/login", Other},
      {"https://sub.app.nuvelo.io/login", Other},
      {"not a url", Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.url, kWindow), c.kind) << c.url;
}

TEST(NavigationGuard, OwnOriginComesFromTheWindowAddress) {
  using enum NavigationKind;
  // A service on a port of the loopback address, the way the test service and a local build run.
  EXPECT_EQ(classify_navigation("http://127.0.0.1:4100/login?x", "http://127.0.0.1:4100"), LoginPage);
  EXPECT_EQ(classify_navigation("http://127.0.0.1:4101/login", "http://127.0.0.1:4100"), Other);
  EXPECT_EQ(classify_navigation("http://localhost:4100/login", "http://127.0.0.1:4100"), Other);
  // A window address with a path still has its origin.
  EXPECT_EQ(classify_navigation("https://app.nuvelo.io/login", "https://app.nuvelo.io/app/"), LoginPage);
  // An address without a web origin has no sign-in page of its own; the sign-in hosts are still refused.
  EXPECT_EQ(classify_navigation("localhost:8080/login", "localhost:8080"), Other);
  EXPECT_EQ(classify_navigation("https://app.nuvelo.io/login", ""), Other);
  EXPECT_EQ(classify_navigation("https://accounts.google.com/", ""), SignInHost);
}

// The guard's actions, against the service stand-in: a started window login shows as a token request.
class GuardActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config = default_settings();
    config.api_base = base;
    ASSERT_TRUE(save_app_config(app, config));
    ASSERT_TRUE(write_api_key(app, "nvk_key"));
    service.on("POST", "/api/v1/desktop/login-token", FakeAnswer::json(200, R"({"loginToken":"t1"})"));
    service.on("POST", "/api/v1/desktop/disconnect", FakeAnswer::json(200, "{}"));
    WindowSpec spec;
    spec.label = "main";
    spec.url = base;
    ASSERT_TRUE(app.create_window(spec));
    // Signed in already, so each started window login ends at its first check.
    app.recording_window("main")->set_cookies(std::vector<Cookie>{{"next-auth.session-token", "s", "", "/"}});
  }

  size_t token_requests() const { return service.requests("POST", "/api/v1/desktop/login-token").size(); }
  // Waits (real time) until `count` window logins have asked for a token and the last one has ended.
  bool wait_for_window_logins(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (token_requests() < count || login->running) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& l : read_recent_activity(app, 100)) out.push_back(l["event"]);
    return out;
  }
  bool onboarding_shown() const {
    return std::ranges::any_of(app.created_windows(),
                               [](const WindowSpec& w) { return w.label == "onboarding"; });
  }

  std::shared_ptr<WindowLoginFlags> login = std::make_shared<WindowLoginFlags>();
  testing::TempHome home;
  testing::FakeService service;
  const std::string base = service.base_url();
  testing::RecordingApp app{1000};
};

TEST_F(GuardActionsTest, SignInPagesOpenInTheBrowserWhileTheWindowSignsIn) {
  const std::string google = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&redirect_uri=y";
  EXPECT_FALSE(guard_navigation(app, login, base, google));
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{google});
  ASSERT_TRUE(wait_for_window_logins(1));
  EXPECT_TRUE(login->logged_in);

  // A browser that cannot be opened changes nothing else.
  app.set_url_opener([](const std::string&) -> Status { return fail("no browser"); });
  EXPECT_FALSE(guard_navigation(app, login, base, "https://appleid.apple.com/auth/authorize"));
  ASSERT_TRUE(wait_for_window_logins(2));

  // Only web addresses are handed to the browser; the navigation is refused all the same.
  EXPECT_FALSE(guard_navigation(app, login, base, "ftp://login.microsoftonline.com/x"));
  EXPECT_EQ(app.opened_urls().size(), 2u);
  ASSERT_TRUE(wait_for_window_logins(3));
}

TEST_F(GuardActionsTest, SignOutDisconnectsOnceThenSignsInAgain) {
  login->logged_in = true;
  const auto handler = make_navigation_guard(app, login, base);

  EXPECT_TRUE(handler(base + "/login?callbackUrl=%2Fdocuments"));
  EXPECT_FALSE(login->logged_in);
  EXPECT_FALSE(read_api_key(app));
  EXPECT_TRUE(onboarding_shown());
  EXPECT_EQ(app.recording_window("main")->calls(), std::vector<std::string>{"hide"});
  EXPECT_EQ(std::ranges::count(events(), "device_disconnected"), 1);
  EXPECT_EQ(token_requests(), 0u);

  // The user pairs again; the next sign-in page finds the flag clear and signs the window in instead.
  ASSERT_TRUE(write_api_key(app, "nvk_key2"));
  EXPECT_TRUE(handler(base + "/login"));
  ASSERT_TRUE(wait_for_window_logins(1));
  EXPECT_EQ(std::ranges::count(events(), "device_disconnected"), 1);
  EXPECT_TRUE(read_api_key(app));
  EXPECT_EQ(service.requests("POST", "/api/v1/desktop/login-token")[0].header("authorization"),
            "Bearer nvk_key2");
}

TEST_F(GuardActionsTest, SignInPageWhileSignedOutStartsAWindowLogin) {
  EXPECT_TRUE(guard_navigation(app, login, base, base + "/login"));
  ASSERT_TRUE(wait_for_window_logins(1));
  EXPECT_TRUE(read_api_key(app));
  EXPECT_FALSE(onboarding_shown());
  EXPECT_TRUE(app.opened_urls().empty());
}

TEST_F(GuardActionsTest, EverythingElsePassesUntouched) {
  login->logged_in = true;
  for (const std::string& url : std::vector<std::string>{
           "https://evil.example/login", base + "/login/", base + "/desktop/login?token=t1",
           base + "/documents", "https://evilaccounts.google.com/", "about:blank"}) {
    EXPECT_TRUE(guard_navigation(app, login, base, url)) << url;
  }
  // The guard starts its work before it answers: no task means no window login, and a disconnect would have
  // run on the spot (this app's main thread is the caller's).
  EXPECT_EQ(app.spawned_tasks(), 0u);
  EXPECT_TRUE(login->logged_in);
  EXPECT_TRUE(read_api_key(app));
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(app.opened_urls().empty());
  EXPECT_TRUE(app.recording_window("main")->calls().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(GuardActionsTest, NewWindowRequestsOpenInTheBrowserAndNeverSignOut) {
  // The service's own sign-in page asked for in a new window: the window does not navigate, so nothing about
  // the session follows from it.
  login->logged_in = true;
  open_new_window_request(app, login, base + "/login?callbackUrl=%2F");
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{base + "/login?callbackUrl=%2F"});
  EXPECT_TRUE(login->logged_in);
  EXPECT_TRUE(read_api_key(app));
  EXPECT_FALSE(onboarding_shown());
  EXPECT_EQ(token_requests(), 0u);

  // A provider's sign-in page opens the same way, and the window signs in with its token meanwhile.
  login->logged_in = false;
  open_new_window_request(app, login, "https://appleid.apple.com/auth/authorize");
  EXPECT_EQ(app.opened_urls().back(), "https://appleid.apple.com/auth/authorize");
  ASSERT_TRUE(wait_for_window_logins(1));
  EXPECT_TRUE(service.requests("POST", "/api/v1/desktop/disconnect").empty());
}

}  // namespace
}  // namespace nuvelo
