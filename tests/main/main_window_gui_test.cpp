// The signed-in main window in a real WebKitGTK window: the window login against the service stand-in, and
// the navigation guard deciding what the window's page does (links, window.open, sub-frames, the sign-in
// page).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "activity/activity_log.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "gui_app.h"
#include "main/navigation_guard.h"
#include "pairing/window_login.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeService;
using testing::GuiApp;
using testing::RecordedRequest;

constexpr std::string_view kKey = "nvk_live_gui_key";
// As a service might issue it: characters that must reach the login page unencoded.
constexpr std::string_view kToken = "tok+gui/42=";
constexpr std::string_view kTitle = "Nuvelo main window under test";

FakeAnswer html(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("content-type", "text/html; charset=utf-8");
  return FakeAnswer{.status = 200, .body = std::move(body), .headers = std::move(headers)};
}

// The support's fake default browser took this address.
bool browser_saw(const std::string& url) {
  return std::ranges::count(testing::browser_opened_urls(), url) > 0;
}

// The identity providers behind the sign-in hosts: every address but 127.0.0.1's goes through this proxy, so a
// request the window sends to a provider arrives here with its headers and body, and none leaves the machine.
// Signed in already, the provider sends the window straight back to the service with a cookie of its own.
class Provider {
 public:
  explicit Provider(std::string service_base) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
      setenv(name, server_.base_url().c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    const FakeAnswer back{.status = 302,
                          .headers = {{"location", service_base + "/callback"},
                                      {"set-cookie", "provider_sid=p1; Path=/; Max-Age=3600"}}};
    for (const char* method : {"GET", "POST"})
      for (const char* page : {kGooglePage, kApplePage, kMicrosoftPage}) server_.on(method, page, back);
    for (const char* page : {"http://evilaccounts.google.com/", "http://appleid.apple.com.example/",
                             "http://login.microsoftonline.com@example.org/", "http://accountsxgoogle.com/",
                             "http://accounts.google.com/gsi/button"})
      server_.on("GET", page, html("<!doctype html><p>another site</p>"));
  }
  ~Provider() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

  static constexpr const char* kGooglePage = "http://accounts.google.com/o/oauth2/v2/auth";
  static constexpr const char* kApplePage = "http://appleid.apple.com/auth/authorize";
  static constexpr const char* kMicrosoftPage = "http://login.microsoftonline.com/common/oauth2/v2.0/authorize";

 private:
  FakeService server_;
};

class MainWindowGui : public ::testing::Test {
 protected:
  void SetUp() override {
    base = service.base_url();
    AppConfig config = default_settings();
    config.api_base = base + "/";
    ASSERT_TRUE(save_app_config(app(), config));
    ASSERT_TRUE(write_api_key(app(), kKey));

    // The web application: its start page hands out a cookie that is not the session, the login page with the
    // right token sets the session cookie and sends the window on, like the real one.
    service.on("GET", "/",
               html(R"html(<!doctype html><body style="margin:0">
        <a id="google" href="https://accounts.google.com/signin/v2/identifier?flowName=x"
           style="display:block;height:200px">Continue with Google</a>
        <button id="apple" style="display:block;width:100%;height:400px"
                onclick="window.open('https://appleid.apple.com/auth/authorize?client_id=nuvelo')">Apple</button>
        </body>)html",
                    {{"set-cookie", "next-auth.csrf-token=csrf; Path=/"}}));
    service.on("GET", "/desktop/login", [this](const RecordedRequest& r) {
      if (r.target != "/desktop/login?token=" + std::string(kToken)) return FakeAnswer{.status = 401};
      return FakeAnswer{
          .status = 302,
          .headers = {{"location", "/documents"},
                      {"set-cookie",
                       "next-auth.session-token=sess; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"}}};
    });
    service.on("GET", "/documents", html("<!doctype html><p>documents</p>"));
    service.on("GET", "/login", html("<!doctype html><p>sign in</p>"));
    service.on("POST", "/api/v1/desktop/login-token",
               FakeAnswer::json(200, R"({"loginToken":")" + std::string(kToken) + R"("})"));
    service.on("POST", "/api/v1/desktop/disconnect", FakeAnswer::json(200, "{}"));
  }

  LinuxApp& app() { return gui.app(); }

  // The main window as the setup hook makes it, with the guard bound to the service's address; `first_address`
  // replaces that address as the first page the window loads, and `more_kept_out` adds hosts to the sign-in
  // hosts' rule.
  std::shared_ptr<Window> create_main_window(bool visible, std::string first_address = {},
                                             const std::vector<std::string>& more_kept_out = {}) {
    WindowSpec spec;
    spec.label = "main";
    spec.url = first_address.empty() ? base : std::move(first_address);
    spec.title = std::string(kTitle);
    spec.width = 1280;
    spec.height = 820;
    spec.min_size = std::pair{900, 600};
    spec.visible = visible;
    spec.on_navigation = [this, guard = make_navigation_guard(app(), login, base)](std::string_view url) {
      guard_asked.emplace_back(url);
      return guard(url);
    };
    spec.on_new_window = make_new_window_handler(app(), login);
    spec.kept_out_hosts = sign_in_hosts();
    spec.kept_out_hosts.insert(spec.kept_out_hosts.end(), more_kept_out.begin(), more_kept_out.end());
    auto window = app().create_window(spec);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? *window : nullptr;
  }

  std::string href() {
    auto r = gui.eval("main", "return location.href;");
    return r ? *r : "error: " + r.error();
  }
  // Runs `fn` off the main thread while the main loop turns, as the shell's callers do.
  template <class F>
  auto off_main_thread(F fn) {
    auto future = std::async(std::launch::async, std::move(fn));
    EXPECT_TRUE(gui.pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s));
    return future.get();
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& l : read_recent_activity(app(), 100)) out.push_back(l["event"]);
    return out;
  }

  std::shared_ptr<WindowLoginFlags> login = std::make_shared<WindowLoginFlags>();
  FakeService service;
  Provider provider{service.base_url()};
  std::string base;
  std::vector<std::string> guard_asked;  // every address the guard was asked about, on the main thread
  // Real time: each login attempt leaves the web view its full 3.5 s to load the login page, also on a busy
  // machine.
  GuiApp gui;
};

TEST_F(MainWindowGui, WindowLoginSignsTheRealWindowIn) {
  const auto window = create_main_window(false);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gui.wait_for_page("main", base + "/"));
  // The page's own cookie is there, but it is not the session.
  EXPECT_FALSE(off_main_thread([&] { return has_session_cookie(*window, base + "/", app().clock()); }));

  start_window_login(app(), login);
  ASSERT_TRUE(gui.pump_until([this] { return login->logged_in.load(); }, 60s));
  ASSERT_TRUE(gui.pump_until([this] { return !login->running.load(); }, 60s));

  const auto tokens = service.requests("POST", "/api/v1/desktop/login-token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].header("authorization"), "Bearer " + std::string(kKey));
  const auto logins = service.requests("GET", "/desktop/login");
  ASSERT_FALSE(logins.empty());
  for (const auto& r : logins) EXPECT_EQ(r.target, "/desktop/login?token=" + std::string(kToken));
  // The login page's redirect passed the guard like any navigation.
  EXPECT_TRUE(gui.wait_for_page("main", base + "/documents"));

  const auto lines = read_recent_activity(app(), 10);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["event"], "window_login_ok");
  EXPECT_EQ(lines[0]["file"], base);
  EXPECT_NE(lines[0]["attempt"], 1) << "the window had no session before it went to the login page";
  for (const auto& l : lines) EXPECT_EQ(l.dump().find(kToken), std::string::npos);

  EXPECT_TRUE(off_main_thread([&] { return has_session_cookie(*window, base + "/", app().clock()); }));
  // The cookies live in the support folder, so the window stays signed in across restarts.
  const auto jar = gui.home().support() / "webview" / "cookies.sqlite";
  ASSERT_TRUE(gui.pump_until([&] {
    std::ifstream in(jar, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str().find("next-auth.session-token") != std::string::npos;
  }));
}

TEST_F(MainWindowGui, GuardKeepsSignInPagesOutOfTheWindow) {
  // The window logins started here end at their token request, so the page stays where it is.
  service.on("POST", "/api/v1/desktop/login-token", FakeAnswer::json(401, "{}"));
  const auto window = create_main_window(true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gui.wait_for_page("main", base + "/"));

  const size_t opened_before = testing::browser_opened_urls().size();
  // A link to Google's sign-in host: refused here, opened in the browser, and the window login starts.
  const std::string google = "https://accounts.google.com/signin/v2/identifier?flowName=x";
  ASSERT_TRUE(gui.eval("main", "document.getElementById('google').click(); return 'ok';"));
  ASSERT_TRUE(gui.pump_until([&] { return browser_saw(google); }));
  ASSERT_TRUE(
      gui.pump_until([&] { return service.requests("POST", "/api/v1/desktop/login-token").size() == 1; }));
  ASSERT_TRUE(gui.pump_until([this] { return !login->running.load(); }));
  EXPECT_EQ(href(), base + "/");
  EXPECT_EQ(events(), std::vector<std::string>{"window_login_failed"});

  // window.open skips the navigation policy; the guard still sees it. A real click, since pages may open
  // windows only on a user's gesture.
  auto clicked = std::async(std::launch::async, [] {
    const std::string command = "xdotool search --sync --onlyvisible --name '" + std::string(kTitle) +
                                "' mousemove --window %1 300 500 click 1";
    return std::system(command.c_str());
  });
  ASSERT_TRUE(gui.pump_until([&] { return clicked.wait_for(0s) == std::future_status::ready; }, 30s));
  ASSERT_EQ(clicked.get(), 0);
  ASSERT_TRUE(gui.pump_until(
      [&] { return browser_saw("https://appleid.apple.com/auth/authorize?client_id=nuvelo"); }));
  EXPECT_EQ(href(), base + "/");
  ASSERT_TRUE(
      gui.pump_until([&] { return service.requests("POST", "/api/v1/desktop/login-token").size() == 2; }));
  ASSERT_TRUE(gui.pump_until([this] { return !login->running.load(); }));
  EXPECT_EQ(testing::browser_opened_urls().size(), opened_before + 2);
}

TEST_F(MainWindowGui, ProviderPagesAreNeverRequestedByTheWindow) {
  // The way to a provider: a link, a hop through the service that redirects there, a form that posts there, also
  // to the host written with its root's dot. The window sends none of them, so the provider sees no Referer,
  // sets no cookie and receives no form; the address goes to the browser and the window signs in with its token
  // meanwhile.
  service.on("POST", "/api/v1/desktop/login-token", FakeAnswer::json(401, "{}"));
  const std::string google = std::string(Provider::kGooglePage) + "?client_id=nuvelo&redirect_uri=x";
  const std::string microsoft = std::string(Provider::kMicrosoftPage) + "?client_id=nuvelo";
  const std::string apple = Provider::kApplePage;
  const std::string dotted = "http://accounts.google.com./o/oauth2/v2/auth?client_id=nuvelo";
  service.on("GET", "/signin",
             html("<!doctype html><body><a id='direct' href='" + google + "'>Google</a>"
                  "<a id='dotted' href='" + dotted + "&way=link'>Google</a>"
                  "<form id='form' method='post' action='" + apple + "'>"
                  "<input name='email' value='user@example.com'></form></body>"));
  service.on("GET", "/hop", FakeAnswer{.status = 302, .headers = {{"location", microsoft}}});
  service.on("GET", "/hop-dotted", FakeAnswer{.status = 302, .headers = {{"location", dotted + "&way=hop"}}});
  service.on("GET", "/callback", html("<!doctype html><p>signed in with the provider</p>"));
  const auto window = create_main_window(true);
  ASSERT_TRUE(window);

  const struct {
    const char* way;
    std::string script;
    std::string provider_url;  // as the window hands it to the browser
  } cases[] = {
      {"link", "document.getElementById('direct').click();", google},
      {"redirect hop", "location.href = '/hop';", microsoft},
      {"form post", "document.getElementById('form').submit();", apple},
      {"link to the dotted host", "document.getElementById('dotted').click();", dotted + "&way=link"},
      {"dotted host with its port", "location.href = 'http://accounts.google.com.:80/o/oauth2/v2/auth?way=port';",
       "http://accounts.google.com./o/oauth2/v2/auth?way=port"},
      {"redirect hop to the dotted host", "location.href = '/hop-dotted';", dotted + "&way=hop"},
  };
  size_t logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    window->navigate(base + "/signin");
    ASSERT_TRUE(gui.wait_for_page("main", base + "/signin"));
    ASSERT_TRUE(gui.eval("main", c.script + " return 'ok';"));
    ASSERT_TRUE(gui.pump_until([&] { return browser_saw(c.provider_url) || !provider.requests().empty(); }));
    for (const auto& r : provider.requests())
      ADD_FAILURE() << "the provider was asked " << r.method << " " << r.target << " from "
                    << r.header("referer").value_or("no page") << " with " << r.body.size() << " body bytes";
    if (!browser_saw(c.provider_url)) {
      ADD_FAILURE() << "the browser was not handed " << c.provider_url;
      provider.clear_requests();
      continue;
    }
    ++logins;
    ASSERT_TRUE(gui.pump_until(
        [&] { return service.requests("POST", "/api/v1/desktop/login-token").size() == logins; }));
    ASSERT_TRUE(gui.pump_until([this] { return !login->running.load(); }));
    EXPECT_EQ(href(), base + "/signin");
    EXPECT_TRUE(service.requests("GET", "/callback").empty());
    EXPECT_TRUE(provider.requests().empty());
  }
  for (const std::string host : {"http://accounts.google.com/", "http://accounts.google.com./",
                                 "http://appleid.apple.com/", "http://login.microsoftonline.com/"}) {
    const auto cookies = off_main_thread([&] {
      std::promise<std::optional<std::vector<Cookie>>> found;
      window->cookies_for(host, [&](std::optional<std::vector<Cookie>> c) { found.set_value(std::move(c)); });
      return found.get_future().get();
    });
    ASSERT_TRUE(cookies) << host;
    EXPECT_TRUE(cookies->empty()) << host << " set a cookie in the window";
  }

  // Addresses that only look like a sign-in host's are requested like any site's: a dot in the host's name is
  // a dot, not any letter.
  for (const std::string address : {"http://evilaccounts.google.com/", "http://appleid.apple.com.example/",
                                     "http://login.microsoftonline.com@example.org/",
                                     "http://accountsxgoogle.com/"}) {
    window->navigate(address);
    EXPECT_TRUE(gui.pump_until([&] {
      return std::ranges::any_of(provider.requests(), [&](const RecordedRequest& r) { return r.target == address; });
    })) << address;
  }
  EXPECT_EQ(events(), std::vector<std::string>(logins, "window_login_failed"));
  EXPECT_EQ(logins, std::size(cases));
}

// What stands where the sign-in rule is compiled, in the user's cache folder. Anything but a folder there sends
// the rule to a private folder of the user's runtime folder.
enum class CachedRules { Folder, RegularFile, DanglingLink };

class MainWindowFirstPage : public MainWindowGui, public ::testing::WithParamInterface<CachedRules> {
 protected:
  void SetUp() override {
    MainWindowGui::SetUp();
    fs::remove_all(cached_rules);
    if (GetParam() == CachedRules::RegularFile) testing::write_text(cached_rules, "not a folder");
    if (GetParam() == CachedRules::DanglingLink) fs::create_symlink(gui.home().path() / "gone", cached_rules);
    fs::create_directory(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_run_dir = old;
    setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  }
  void TearDown() override {
    if (old_run_dir) {
      setenv("XDG_RUNTIME_DIR", old_run_dir->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(cached_rules);
  }

  const fs::path cached_rules = testing::private_xdg_root() / "cache" / "io.nuvelo.desktop" / "content-rules";
  const fs::path run_dir = gui.home().path() / "run";
  std::optional<std::string> old_run_dir;
};

TEST_P(MainWindowFirstPage, ProviderPageAsTheFirstAddressIsNeverRequested) {
  // The window's very first load waits for the rule, however long it takes to compile: here with two thousand
  // more hosts in it, while the web engine's processes are up already (another window shows the service), so a
  // load that did not wait would go out at once. The provider hears nothing, the browser gets the address.
  service.on("POST", "/api/v1/desktop/login-token", FakeAnswer::json(401, "{}"));
  ASSERT_TRUE(app().create_window(WindowSpec{.label = "service", .url = base, .visible = true}));
  ASSERT_TRUE(gui.wait_for_page("service", base + "/"));
  // One address per case: the browser's log is the whole run's.
  const std::string google = std::string(Provider::kGooglePage) +
                             "?client_id=nuvelo&first=" + std::to_string(static_cast<int>(GetParam()));
  std::vector<std::string> more;
  for (int i = 0; i < 2000; ++i) more.push_back("site" + std::to_string(i) + ".example");
  const auto window = create_main_window(true, google, more);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gui.pump_until([&] { return browser_saw(google) || !provider.requests().empty(); }));
  for (const auto& r : provider.requests())
    ADD_FAILURE() << "the provider was asked " << r.method << " " << r.target;
  ASSERT_TRUE(browser_saw(google));
  ASSERT_TRUE(gui.pump_until([&] { return service.requests("POST", "/api/v1/desktop/login-token").size() == 1; }));
  ASSERT_TRUE(gui.pump_until([this] { return !login->running.load(); }));

  const fs::path private_rules = run_dir / "io.nuvelo.desktop" / "content-rules";
  if (GetParam() == CachedRules::Folder) {
    EXPECT_FALSE(fs::is_empty(cached_rules));
    EXPECT_FALSE(fs::exists(private_rules));
  } else {
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(private_rules)));
    EXPECT_FALSE(fs::is_empty(private_rules));
    EXPECT_EQ(fs::status(private_rules).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

INSTANTIATE_TEST_SUITE_P(CacheFolder, MainWindowFirstPage,
                         ::testing::Values(CachedRules::RegularFile, CachedRules::DanglingLink, CachedRules::Folder),
                         [](const auto& info) {
                           switch (info.param) {
                             case CachedRules::Folder: return "Folder";
                             case CachedRules::RegularFile: return "RegularFile";
                             case CachedRules::DanglingLink: return "DanglingLink";
                           }
                           return "";
                         });

TEST_F(MainWindowGui, SignOutInTheWebApplicationDisconnects) {
  const auto window = create_main_window(true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gui.wait_for_page("main", base + "/"));

  // A sign-in page of another site, in a sub-frame, means nothing for this window's session.
  FakeService other;
  other.on("GET", "/login", html("<!doctype html><p>another site's sign-in</p>"));
  service.on("GET", "/frames", html("<!doctype html><iframe src='" + other.base_url() + "/login'></iframe>"));
  login->logged_in = true;
  window->navigate(base + "/frames");
  // The page finishes loading after its frames: any judgement of the frame was made by then.
  ASSERT_TRUE(gui.wait_for_page("main", base + "/frames"));
  ASSERT_FALSE(other.requests("GET", "/login").empty());
  EXPECT_TRUE(login->logged_in);
  EXPECT_TRUE(read_api_key(app()));
  EXPECT_FALSE(app().window("onboarding"));

  // The web application's own sign-in page while signed in: the user signed out there.
  ASSERT_TRUE(gui.eval("main", "location.href = '/login?callbackUrl=%2Fdocuments'; return 'ok';"));
  ASSERT_TRUE(gui.pump_until([&] { return app().window("onboarding") != nullptr; }));
  EXPECT_FALSE(login->logged_in);
  EXPECT_FALSE(read_api_key(app()));
  EXPECT_TRUE(gui.wait_for_page("main", base + "/login?callbackUrl=%2Fdocuments"));
  EXPECT_TRUE(gui.wait_for_page("onboarding", "nuvelo://localhost/onboarding.html"));
  ASSERT_TRUE(
      gui.pump_until([&] { return !service.requests("POST", "/api/v1/desktop/disconnect").empty(); }));
  EXPECT_EQ(service.requests("POST", "/api/v1/desktop/disconnect")[0].header("authorization"),
            "Bearer " + std::string(kKey));
  ASSERT_TRUE(gui.pump_until([&] { return std::ranges::count(events(), "remote_key_revoked") == 1; }));
  EXPECT_EQ(std::ranges::count(events(), "device_disconnected"), 1);
}

// Clicks the main window's page at (x, y) with a real pointer, as a user's gesture.
bool click_main_window(GuiApp& gui, int x, int y) {
  auto clicked = std::async(std::launch::async, [x, y] {
    const std::string command = "xdotool search --sync --onlyvisible --name '" + std::string(kTitle) +
                                "' mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y) +
                                " click 1";
    return std::system(command.c_str());
  });
  return gui.pump_until([&] { return clicked.wait_for(0s) == std::future_status::ready; }, 30s) &&
         clicked.get() == 0;
}

TEST_F(MainWindowGui, GuardJudgesOnlyTheWindowsOwnNavigations) {
  // The service's page embeds a provider's sign-in button and its own sign-in page in frames, and offers its
  // sign-in page in a new window, by link and by script.
  const std::string google_button = "http://accounts.google.com/gsi/button?client_id=nuvelo";
  service.on("GET", "/embedded",
             html("<!doctype html><body style='margin:0'>"
                  "<iframe src='" + google_button + "' style='display:block;height:60px'></iframe>"
                  "<iframe src='" + base + "/login?frame=1' style='display:block;height:60px'></iframe>"
                  "<iframe src='" + base + "/after' style='display:block;height:60px'></iframe>"
                  "<a id='tab' href='" + base + "/login?tab=1' target='_blank' "
                  "style='display:block;height:200px'>sign in</a>"
                  "<button style='display:block;width:100%;height:200px' "
                  "onclick=\"window.open('" + base + "/login?popup=1')\">sign in</button></body>"));
  service.on("GET", "/after", html("<!doctype html><p>after</p>"));
  const auto window = create_main_window(true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gui.wait_for_page("main", base + "/"));
  login->logged_in = true;
  window->navigate(base + "/embedded");

  // Every frame asked to load before the last one reached the service: none of them was judged as the
  // window's own navigation.
  ASSERT_TRUE(gui.pump_until([&] {
    return !service.requests("GET", "/after").empty() && !service.requests("GET", "/login").empty();
  }));
  ASSERT_TRUE(gui.wait_for_page("main", base + "/embedded"));
  const auto judged = [&] {
    return std::ranges::count_if(guard_asked, [&](const std::string& url) {
      return url == google_button || url.starts_with(base + "/login") || url.starts_with(base + "/after");
    });
  };
  EXPECT_EQ(judged(), 0);
  // The provider's button loads in its frame: only the window's own page is kept from the sign-in hosts.
  EXPECT_TRUE(gui.pump_until([&] {
    return std::ranges::any_of(provider.requests(), [&](const RecordedRequest& r) { return r.target == google_button; });
  }));
  EXPECT_TRUE(login->logged_in) << "a sub-frame on the sign-in page signed the device out";
  EXPECT_FALSE(browser_saw(google_button)) << "an embedded sign-in button opened the browser with no click";

  // New windows go to the browser; the window itself stays where it is and stays connected.
  for (const auto& [y, url] : {std::pair{250, base + "/login?tab=1"}, std::pair{450, base + "/login?popup=1"}}) {
    ASSERT_TRUE(click_main_window(gui, 300, y));
    ASSERT_TRUE(gui.pump_until([&] { return browser_saw(url); })) << url;
    EXPECT_EQ(href(), base + "/embedded");
    EXPECT_TRUE(login->logged_in) << url;
  }
  EXPECT_EQ(judged(), 0);
  EXPECT_TRUE(service.requests("POST", "/api/v1/desktop/disconnect").empty());
  EXPECT_TRUE(read_api_key(app()));
  EXPECT_FALSE(app().window("onboarding"));
  EXPECT_EQ(events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvelo
