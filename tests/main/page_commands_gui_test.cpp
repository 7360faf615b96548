// The page commands through the real command channel, and the settings and onboarding pages driven in their
// real WebKitGTK windows on a virtual display, with the fake service on 127.0.0.1 and the fake browser of the
// GUI test support playing the user's browser.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "gui_app.h"
#include "main/page_commands.h"
#include "pairing/net_client.h"
#include "platform/autostart.h"
#include "runtime/daemon_state.h"
#include "runtime/windows.h"

namespace nuvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::read_text;
using testing::write_text;

// Writes the whole screen as <NUVELO_SCREENSHOTS>/<name>.png when that folder is given.
void save_screen(const std::string& name) {
  const char* dir = std::getenv("NUVELO_SCREENSHOTS");
  if (!dir || !*dir) return;
  fs::create_directories(dir);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return;
  gdk_pixbuf_save(shot, (fs::path(dir) / (name + ".png")).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

// The value of `name` in the query of `url`, or "".
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

// Everything but 127.0.0.1 goes to this proxy, which records what was asked of it and answers nothing: the
// onboarding page's web fonts cannot load (the offline case), and no request leaves the machine.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      setenv(name, url.c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const std::string request = testing::read_all(client, 2s);
        ::close(client);
        std::lock_guard lock(mutex_);
        asked_.push_back(request.substr(0, request.find("\r\n")));
      }
    });
  }
  ~RefusingProxy() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::jthread thread_;
};

class PagesGui : public ::testing::Test {
 protected:
  PagesGui() {
    auto [restart_tx, restart_rx] = make_channel<std::monostate>();
    restarts_ = std::move(restart_rx);
    auto [upload_tx, upload_rx] = make_channel<std::string>();
    uploads_ = std::move(upload_rx);
    app().manage(std::make_shared<DaemonState>(DaemonState{std::move(restart_tx), std::move(upload_tx)}));
    app().set_command_handler([this](CommandCall& call) {
      // Every answer is noted on its way to the page: a page whose window closes on answering cannot be asked.
      call.reply = CommandReply([this, command = call.command, page = call.reply](Result<std::string> r) {
        {
          std::lock_guard lock(answers_mutex_);
          answers_.emplace_back(command, r ? "OK:" + *r : "ERR:" + r.error());
        }
        if (r) page.ok(*r);
        else page.error(r.error());
      });
      return handle_command(app(), call);
    });
    write_text(config(), R"({"api_base": ")" + service_.base_url() + R"(/"})");
    service_.on("GET", "/",
                FakeAnswer{.status = 200,
                           .body = "<!doctype html><title>web app</title>",
                           .headers = {{"content-type", "text/html"}}});
  }

  LinuxApp& app() { return gui_.app(); }
  // A picture of the screen for a person to look at, once the pages have painted what they show.
  void screenshot(const std::string& name) {
    if (!std::getenv("NUVELO_SCREENSHOTS")) return;
    gui_.pump_for(700ms);
    save_screen(name);
  }
  fs::path config() const { return gui_.home().support() / "config.json"; }
  fs::path key_file() const { return gui_.home().support() / "api_key"; }
  fs::path log() const { return gui_.home().logs() / "uploads.log"; }
  int restarts() {
    int n = 0;
    while (restarts_.try_recv()) ++n;
    return n;
  }

  void open_settings() {
    show_settings_window(app());
    ASSERT_TRUE(gui_.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  }
  void open_onboarding() {
    show_onboarding_window(app());
    ASSERT_TRUE(gui_.wait_for_page("onboarding", "nuvelo://localhost/onboarding.html"));
  }
  // The main window, hidden, on the service's web app.
  void make_main_window() {
    WindowSpec spec;
    spec.label = "main";
    spec.url = service_.base_url() + "/";
    spec.visible = false;
    ASSERT_TRUE(app().create_window(spec));
  }

  // Calls a page command from the page of window `label`: "OK:<answer as JSON>" or "ERR:<type>:<rejection>".
  std::string invoke(const std::string& label, const std::string& command, const std::string& args = "{}") {
    auto r = gui_.eval(label, "try { return 'OK:' + JSON.stringify(await __SHELL__.core.invoke(" +
                                  json(command).dump() + ", " + args +
                                  ")); } catch (e) { return 'ERR:' + typeof e + ':' + e; }");
    return r ? *r : "EVAL FAILED: " + r.error();
  }
  // Evaluates a script in the page of window `label` and answers its text.
  std::string js(const std::string& label, const std::string& body) {
    auto r = gui_.eval(label, body);
    return r ? *r : "EVAL FAILED: " + r.error();
  }
  bool wait_js(const std::string& label, const std::string& condition,
               std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (js(label, "return (" + condition + ") ? 'yes' : 'no';") == "yes") return true;
      gui_.pump_for(50ms);
    }
    return false;
  }
  std::string text(const std::string& label, const std::string& id) {
    return js(label, "return document.getElementById('" + id + "').textContent;");
  }
  void click(const std::string& label, const std::string& selector) {
    EXPECT_EQ(js(label, "document.querySelector(" + json(selector).dump() + ").click(); return 'done';"),
              "done");
  }

  // Waits for the folder picker and chooses `folder` in it, as a user clicking the folder and "Select" would.
  void choose_in_picker(const fs::path& folder) {
    GtkFileChooser* dialog = nullptr;
    ASSERT_TRUE(gui_.pump_until([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
          dialog = GTK_FILE_CHOOSER(w->data);
      g_list_free(windows);
      return dialog != nullptr;
    }));
    EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    screenshot("folder-picker");
    gtk_file_chooser_set_filename(dialog, folder.c_str());
    // The folder's parent loads in the background; the selection holds once it has.
    ASSERT_TRUE(gui_.pump_until([&] {
      char* selected = gtk_file_chooser_get_filename(dialog);
      const bool done = selected && folder == selected;
      g_free(selected);
      return done;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  }

  // Plays the user's browser for the next pairing: waits for the pairing page to be opened and, as the
  // service's page does once the user approved, sends the browser to the loopback listener with a code.
  void approve_in_browser(const std::string& code) {
    const size_t before = opened_before_;
    ASSERT_TRUE(gui_.pump_until([&] { return testing::browser_opened_urls().size() > before; }, 30s));
    const std::string url = testing::browser_opened_urls().back();
    opened_before_ = testing::browser_opened_urls().size();
    ASSERT_TRUE(url.starts_with(service_.base_url() + "/desktop/pair?port=")) << url;
    const auto port = static_cast<uint16_t>(std::stoi(query_value(url, "port")));
    std::string answer;
    std::thread browser([&] {
      const int fd = testing::connect_loopback(port);
      if (fd < 0) return;
      testing::send_text(
          fd, "GET /pair?code=" + code + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
      answer = testing::read_all(fd, 30s);
      ::close(fd);
    });
    gui_.pump_until([&] { return !answer.empty(); }, 30s);
    browser.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }

  // The first answer given to a call of `command`, as "OK:<JSON>" or "ERR:<text>"; none before it is given.
  std::optional<std::string> answer_to(const std::string& command) {
    std::lock_guard lock(answers_mutex_);
    for (const auto& [c, answer] : answers_)
      if (c == command) return answer;
    return std::nullopt;
  }

  std::mutex answers_mutex_;
  std::vector<std::pair<std::string, std::string>> answers_;
  RefusingProxy proxy_;  // before the app, whose web processes read the proxy settings when they start
  testing::GuiApp gui_;
  testing::FakeService service_;
  Receiver<std::monostate> restarts_;
  Receiver<std::string> uploads_;
  size_t opened_before_ = testing::browser_opened_urls().size();
};

TEST_F(PagesGui, CommandsAnswerThroughTheChannelAndErrorsArriveAsText) {
  open_settings();
  EXPECT_EQ(invoke("settings", "get_settings"),
            R"(OK:{"api_base":")" + service_.base_url() +
                R"(/","api_key_header":"authorization",)"
                R"("upload_field":"files","watch_folders":[],"autostart":true,"has_api_key":false})");
  EXPECT_EQ(invoke("settings", "save_api_key", "{key: ' \\u00a0 '}"), "ERR:string:המפתח ריק");
  EXPECT_EQ(invoke("settings", "save_api_key", "{key: 12}"),
            "ERR:string:invalid args `key` for command `save_api_key`: expected a string");
  EXPECT_EQ(invoke("settings", "Get_Settings"), "ERR:string:Command Get_Settings not found");
  EXPECT_EQ(restarts(), 0);

  EXPECT_EQ(invoke("settings", "save_api_key", "{key: '  nv_live_key\\n'}"), "OK:null");
  EXPECT_EQ(read_text(key_file()), "nv_live_key");
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(invoke("settings", "get_settings").find("nv_live_key"), std::string::npos);

  // pick_folder answers later, from the real picker; the page keeps being served meanwhile.
  const fs::path chosen = gui_.home().path() / "סריקות";
  fs::create_directories(chosen);
  auto picked = std::make_shared<std::optional<Result<std::string>>>();
  app().evaluate_script("settings", "return JSON.stringify(await __SHELL__.core.invoke('pick_folder', {}));",
                        [picked](Result<std::string> r) { *picked = std::move(r); });
  gui_.pump_for(200ms);
  EXPECT_EQ(invoke("settings", "get_recent_activity"), "OK:[]");
  EXPECT_FALSE(picked->has_value());
  choose_in_picker(chosen);
  ASSERT_TRUE(gui_.pump_until([&] { return picked->has_value(); }));
  EXPECT_EQ(**picked, json_string(chosen.string()));
}

TEST_F(PagesGui, OnlyTheTwoPageWindowsRunCommands) {
  write_text(key_file(), "old-key");
  WindowSpec spec;
  spec.label = "settings2";
  spec.url = page_url("settings.html");
  ASSERT_TRUE(app().create_window(spec));
  ASSERT_TRUE(gui_.wait_for_page("settings2", "nuvelo://localhost/settings.html"));
  const std::string refused = invoke("settings2", "save_api_key", "{key: 'evil'}");
  EXPECT_TRUE(refused.starts_with("ERR:string:")) << refused;
  EXPECT_EQ(invoke("settings2", "delete_api_key").substr(0, 11), "ERR:string:");

  make_main_window();
  ASSERT_TRUE(gui_.wait_for_page("main", service_.base_url()));
  EXPECT_EQ(js("main", "return typeof window.__SHELL__;"), "undefined");

  EXPECT_EQ(read_text(key_file()), "old-key");
  EXPECT_FALSE(fs::exists(gui_.home().path() / "Desktop"));
  EXPECT_EQ(restarts(), 0);

  open_onboarding();
  EXPECT_EQ(invoke("onboarding", "get_settings").substr(0, 3), "OK:");
}

TEST_F(PagesGui, SaveSettingsTurnsStartAtLoginOnAndOff) {
  open_settings();
  const auto entry = autostart_entry_path().value();
  EXPECT_EQ(
      invoke("settings", "save_settings",
             "{cfg: {api_base: 'https://s.test', api_key_header: 'authorization', upload_field: 'files',"
             " watch_folders: ['/srv/קבלות', '/a \"b\"'], autostart: true}}"),
      "OK:null");
  EXPECT_EQ(read_text(config()),
            "{\n  \"api_base\": \"https://s.test\",\n  \"api_key_header\": \"authorization\",\n"
            "  \"upload_field\": \"files\",\n  \"watch_folders\": [\n    \"/srv/קבלות\",\n    \"/a "
            "\\\"b\\\"\"\n  ],\n"
            "  \"autostart\": true\n}");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read_text(entry).find("Exec=\"" + own_program_path() + "\" --hidden\n"), std::string::npos);

  EXPECT_EQ(invoke("settings", "save_settings", "{cfg: {autostart: false}}"), "OK:null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(read_text(config()).find("\"autostart\": false"), std::string::npos);
  EXPECT_EQ(restarts(), 2);
}

TEST_F(PagesGui, RecentActivityFromRealLogs) {
  open_settings();
  auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += R"({"event":"uploaded","n":)" + std::to_string(i) + "}\n";
    return text;
  };
  auto down = [](int high, int low) {
    std::vector<int> v;
    for (int i = high; i >= low; --i) v.push_back(i);
    return v;
  };
  const struct {
    std::string log;
    std::vector<int> numbers;  // the `n` of the items, in answer order
  } cases[] = {
      {lines(0, 60), down(59, 10)},
      // Ten newest lines that are not JSON still count toward the fifty.
      {lines(0, 60) + "not json\n\n{\"half\":\n]\n\"\n1 2\nx\ny\nz\n\n", down(59, 20)},
      {"{\"n\":1}\n{\"n\":2,\"f\":\"\xFF\"}\n", {}},
      // The newest line is still being written, cut inside a character.
      {"{\"n\":1}\n{\"n\":2}\n{\"n\":3,\"file\":\"/x/\xD7", {2, 1}},
  };
  for (const auto& c : cases) {
    write_text(log(), c.log);
    const std::string answer = invoke("settings", "get_recent_activity");
    ASSERT_TRUE(answer.starts_with("OK:")) << answer;
    std::vector<int> numbers;
    for (const auto& item : json::parse(answer.substr(3))) numbers.push_back(item.value("n", -1));
    EXPECT_EQ(numbers, c.numbers) << c.log.substr(0, 40);
  }
}

TEST_F(PagesGui, SettingsPageInItsWindow) {
  write_text(config(), R"({"api_base":")" + service_.base_url() +
                           R"(","watch_folders":["/srv/old"],"autostart":true})");
  write_text(key_file(), "nv_key");
  const std::string before = read_text(config());
  write_text(
      log(),
      R"({"event":"uploaded","file":"/home/dana/חשבונית-2.pdf","ts":"2025-03-01T10:20:30.5+00:00"})"
      "\n"
      R"({"event":"upload_failed","file":"/x/<img src=x onerror=\"window.__pwned=1\">.pdf","ts":"2025-03-01T10:21:00+00:00"})"
      "\n");
  open_settings();
  ASSERT_TRUE(wait_js("settings", "document.getElementById('keyStatus').textContent !== ''"));
  EXPECT_EQ(text("settings", "keyStatus"), "✓ המחשב מחובר לחשבון");
  ASSERT_TRUE(wait_js("settings", "document.querySelectorAll('#activity .line').length === 2"));
  EXPECT_EQ(js("settings",
               "return [...document.querySelectorAll('#activity .line')].map(e => e.textContent).join('|');"),
            "2025-03-01T10:21:00  נכשל  <img src=x onerror=\"window.__pwned=1\">.pdf|2025-03-01T10:20:30  "
            "הועלה  חשבונית-2.pdf");
  EXPECT_EQ(js("settings", "return document.querySelectorAll('img').length + ':' + typeof window.__pwned;"),
            "0:undefined");
  // Time, Hebrew label and Hebrew file name are drawn left to right in that order, each in its own direction.
  EXPECT_EQ(js("settings", "const left = [...document.querySelectorAll('#activity .line')[1].children]"
                           ".map(e => e.getBoundingClientRect().left);"
                           " return String(left.length === 3 && left[0] < left[1] && left[1] < left[2]);"),
            "true");
  js("settings", "document.getElementById('apiKey').closest('details').open = true; return '';");
  screenshot("settings-connected");
  js("settings", "document.getElementById('activity').scrollIntoView(); return '';");
  screenshot("settings-activity");

  // The box refreshes on its own timer while the window is open.
  const std::string line = R"({"event":"watcher_started","file":"/srv/old","ts":"2025-03-01T10:22:00+00:00"})"
                           "\n";
  write_text(log(), read_text(log()) + line);
  EXPECT_TRUE(wait_js("settings", "document.querySelectorAll('#activity .line').length === 3", 20s));
  EXPECT_EQ(js("settings", "return document.querySelector('#activity .line').textContent;"),
            "2025-03-01T10:22:00  מעקב הופעל  old");

  // "הסר" and a picked folder change only the page's copy until saved.
  click("settings", "#folders li button");
  EXPECT_EQ(text("settings", "folders"), "לא נבחרה תיקייה עדיין");
  const fs::path inbox = gui_.home().path() / "Inbox";
  fs::create_directories(inbox);
  click("settings", "#addFolder");
  choose_in_picker(inbox);
  ASSERT_TRUE(wait_js("settings", "document.querySelectorAll('#folders li button').length === 1"));
  EXPECT_EQ(text("settings", "folders"), inbox.string() + "הסר");
  EXPECT_EQ(read_text(config()), before);

  js("settings", "document.getElementById('apiBase').value = '  " + service_.base_url() + "  '; return '';");
  click("settings", "#autostart");
  click("settings", "#save");
  ASSERT_TRUE(wait_js("settings", "document.getElementById('saveStatus').textContent === '✓ נשמר'"));
  AppConfig saved = load_app_config(app());
  EXPECT_EQ(saved.api_base, service_.base_url());
  EXPECT_EQ(saved.watch_folders, std::vector<std::string>{inbox.string()});
  EXPECT_FALSE(saved.autostart);
  EXPECT_FALSE(fs::exists(autostart_entry_path().value()));
  EXPECT_EQ(restarts(), 1);
  screenshot("settings-saved");
}

TEST_F(PagesGui, SettingsPagePairingSuccessAndFailure) {
  service_.on(
      "POST", "/api/v1/desktop/pair",
      std::vector<FakeAnswer>{FakeAnswer::json(401, R"({"error":"expired"})"),
                              FakeAnswer::json(200, R"({"apiKey":"nv_paired","keyName":"Dana's laptop"})")});
  open_settings();
  ASSERT_TRUE(wait_js("settings", "document.getElementById('keyStatus').textContent !== ''"));
  EXPECT_EQ(text("settings", "keyStatus"), "✗ לא מחובר — ההעלאות מושבתות");
  screenshot("settings-not-connected");

  click("settings", "#pairBtn");
  ASSERT_TRUE(wait_js("settings", "document.getElementById('pairBtn').disabled"));
  EXPECT_EQ(text("settings", "keyStatus"), "נפתח דפדפן — התחבר ואשר את המחשב (עד 5 דקות)");
  screenshot("settings-pairing");
  approve_in_browser("code-1");
  ASSERT_TRUE(wait_js("settings", "!document.getElementById('pairBtn').disabled"));
  EXPECT_EQ(text("settings", "keyStatus"), "שגיאה: החלפת הקוד נכשלה (401): expired");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(restarts(), 0);
  screenshot("settings-error");

  click("settings", "#pairBtn");
  approve_in_browser("code-2");
  ASSERT_TRUE(
      wait_js("settings", "document.getElementById('keyStatus').textContent === '✓ המחשב מחובר לחשבון'"));
  EXPECT_EQ(read_text(key_file()), "nv_paired");
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(js("settings", "return getComputedStyle(document.getElementById('deleteKey')).display;"),
            "block");
  screenshot("settings-connected-after-pairing");

  // "נתק": the key is revoked at the service and forgotten here, at once.
  service_.on("POST", "/api/v1/desktop/disconnect", FakeAnswer::json(200, "{}"));
  click("settings", "#deleteKey");
  ASSERT_TRUE(wait_js("settings",
                      "document.getElementById('keyStatus').textContent === '✗ לא מחובר — ההעלאות מושבתות'"));
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(restarts(), 1);
  ASSERT_TRUE(service_.wait_for_requests(3, 30s));
  const auto revoked = service_.requests("POST", "/api/v1/desktop/disconnect");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].header("authorization"), "Bearer nv_paired");
}

// A page may be gone before its answer comes: the picker answered after its window closed breaks nothing.
TEST_F(PagesGui, AnAnswerForAClosedWindowIsHarmless) {
  open_settings();
  app().evaluate_script("settings", "await __SHELL__.core.invoke('pick_folder', {}); return '';",
                        [](Result<std::string>) {});
  gui_.pump_for(300ms);
  app().window("settings")->close();
  ASSERT_TRUE(gui_.pump_until([&] { return app().window("settings") == nullptr; }));
  choose_in_picker(gui_.home().path());
  gui_.pump_for(500ms);
  open_settings();
  EXPECT_EQ(invoke("settings", "get_recent_activity"), "OK:[]");
}

TEST_F(PagesGui, OnboardingPairsAndFinishes) {
  service_.on("POST", "/api/v1/desktop/pair",
              std::vector<FakeAnswer>{FakeAnswer::json(500, "oops"),
                                      FakeAnswer::json(200, R"({"apiKey":"nv_onboarded"})")});
  make_main_window();
  open_onboarding();
  // Its web fonts were asked for, never reached; the page shows in its fall-back fonts.
  ASSERT_TRUE(gui_.pump_until([&] {
    for (const auto& line : proxy_.asked())
      if (line.find("fonts.googleapis.com") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(js("onboarding", "return String(document.querySelector('.card').getBoundingClientRect().width);"),
            "430");
  screenshot("onboarding-welcome");

  click("onboarding", "#go");
  ASSERT_TRUE(wait_js("onboarding", "document.getElementById('go').disabled"));
  screenshot("onboarding-pairing");
  approve_in_browser("code-1");
  ASSERT_TRUE(wait_js("onboarding", "document.getElementById('go').textContent === 'נסה שוב'"));
  EXPECT_EQ(text("onboarding", "status"), "שגיאה: החלפת הקוד נכשלה (500): ?");
  screenshot("onboarding-error");

  click("onboarding", "#go");
  approve_in_browser("code-2");
  ASSERT_TRUE(wait_js("onboarding", "document.getElementById('go').textContent === 'פתח את Nuvelo'"));
  const fs::path inbox = gui_.home().path() / "Desktop" / "Nuvelo-Inbox";
  EXPECT_EQ(text("onboarding", "folder"), inbox.string());
  EXPECT_EQ(text("onboarding", "title"), "המחשב מחובר");
  EXPECT_TRUE(fs::is_directory(inbox));
  EXPECT_EQ(load_app_config(app()).watch_folders, std::vector<std::string>{inbox.string()});
  EXPECT_EQ(read_text(key_file()), "nv_onboarded");
  EXPECT_EQ(restarts(), 2);  // one for the key, one for the inbox
  screenshot("onboarding-connected");

  // The page gets its answer, then the window goes and the main window comes forward. The window may be gone
  // before a script could hand the answer back, so it is read where the shell gives it to the page.
  app().evaluate_script("onboarding", "await __SHELL__.core.invoke('finish_onboarding', {}); return '';",
                        [](Result<std::string>) {});
  ASSERT_TRUE(gui_.pump_until([&] { return answer_to("finish_onboarding").has_value(); }));
  EXPECT_EQ(answer_to("finish_onboarding"), "OK:null");
  ASSERT_TRUE(gui_.pump_until([&] { return app().window("onboarding") == nullptr; }));
  ASSERT_TRUE(gui_.pump_until([&] { return js("main", "return document.visibilityState;") == "visible"; }));
}

TEST_F(PagesGui, OnboardingInboxGoesToTheXdgDesktopFolder) {
  // A Hebrew desktop: the user's desktop folder, as user-dirs.dirs names it, is not ~/Desktop.
  const fs::path user_dirs = testing::private_xdg_root() / "config" / "user-dirs.dirs";
  write_text(user_dirs, "XDG_DESKTOP_DIR=\"$HOME/שולחן העבודה\"\n");
  g_reload_user_special_dirs_cache();
  open_onboarding();
  const fs::path inbox = gui_.home().path() / "שולחן העבודה" / "Nuvelo-Inbox";
  EXPECT_EQ(invoke("onboarding", "complete_onboarding"), "OK:" + json(inbox.string()).dump());
  EXPECT_TRUE(fs::is_directory(inbox));
  EXPECT_FALSE(fs::exists(gui_.home().path() / "Desktop"));
  EXPECT_EQ(load_app_config(app()).watch_folders, std::vector<std::string>{inbox.string()});
  // Back to the usual folder for the tests after this one.
  write_text(user_dirs, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
}

TEST_F(PagesGui, OnboardingAdvancedOpensSettings) {
  open_onboarding();
  click("onboarding", "#advanced");
  ASSERT_TRUE(gui_.wait_for_page("settings", "nuvelo://localhost/settings.html"));
  EXPECT_EQ(js("onboarding", "return location.href;"), "nuvelo://localhost/onboarding.html");
}

}  // namespace
}  // namespace nuvelo
