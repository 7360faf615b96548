/*
 * Exercises handle_command, which takes a CommandCall (window label, command name, JSON argument
 * text and a reply callback), runs the named page command against an App and answers through
 * CommandReply. The fixture gives each test a temporary home, a recording App and a managed
 * DaemonState holding the sending ends of a restart channel and an upload channel. The test keeps
 * the receiving ends and counts restart messages to see whether a command woke the watcher.
 * Answers come either before handle_command returns or later, from a folder picker or a background
 * task. Each test checks the JSON text answered, the files left under the home and what the
 * recording App saw.
 */
#include "main/page_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "pairing/net_client.h"
#include "platform/autostart.h"
#include "recording_app.h"
#include "runtime/daemon_state.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;
using PageAnswer = Result<std::string>;
using testing::FakeAnswer;
using namespace std::chrono_literals;

// A temporary HOME (with the XDG config folder inside it), a recording App and a registered DaemonState whose
// restart messages the test counts.
class PageCommands : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is saved and unset so the code falls back to the temporary HOME, which
  // autostart() below assumes by building its path under home_.path()/.config.
  PageCommands() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = x;
    unsetenv("XDG_CONFIG_HOME");
    // Only the sending halves go into the DaemonState; the receivers stay in the fixture so
    // restarts() can drain them.
    auto [restart_tx, restart_rx] = make_channel<std::monostate>();
    restarts_ = std::move(restart_rx);
    auto [upload_tx, upload_rx] = make_channel<std::string>();
    uploads_ = std::move(upload_rx);
    // Commands that restart look this state up on the app; the bare-app test shows they answer
    // with an error when it is missing.
    app_.manage(std::make_shared<DaemonState>(DaemonState{std::move(restart_tx), std::move(upload_tx)}));
  }
  // Restores the variable only if it was set before; one that was unset stays unset.
  ~PageCommands() override {
    if (old_xdg_) setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
  }

  // Runs a call and answers what it replied before handle_command returned; none when it did not reply (yet).
  std::optional<PageAnswer> call(const std::string& name, const std::string& args = "{}",
                                 const std::string& window = "settings") {
    // The slot is shared so the reply callback can outlive this frame when a command keeps the
    // reply; the returned copy holds only a reply given before handle_command returned.
    auto answer = std::make_shared<std::optional<PageAnswer>>();
    CommandCall c{window, name, args, CommandReply([answer](PageAnswer a) { *answer = std::move(a); })};
    // handle_command returns false for names it does not know, so a mistyped name fails the test
    // instead of quietly giving no answer.
    EXPECT_TRUE(handle_command(app_, c)) << name;
    return *answer;
  }
  // The answer of a call that must answer at once.
  PageAnswer run(const std::string& name, const std::string& args = "{}",
                 const std::string& window = "settings") {
    auto answer = call(name, args, window);
    EXPECT_TRUE(answer) << name << " did not answer";
    // After the non-fatal expectation fails, value_or still returns an error answer so the
    // caller's checks can run.
    return answer.value_or(fail("no answer"));
  }
  // Drains every pending message, so each call counts only the restarts since the previous one:
  // two saves give 2, and an immediate second call gives 0.
  int restarts() {
    int n = 0;
    while (restarts_.try_recv()) ++n;
    return n;
  }
  fs::path config() const { return home_.support() / "config.json"; }
  fs::path key_file() const { return home_.support() / "api_key"; }
  fs::path autostart() const { return home_.path() / ".config/autostart/io.nuvelo.desktop.desktop"; }
  // Turns the support folder into a plain file, so nothing can be written under it.
  void block_support_folder() {
    fs::remove_all(home_.support());
    write_text(home_.support(), "not a folder");
  }

  testing::TempHome home_;
  testing::RecordingApp app_;
  Receiver<std::monostate> restarts_;
  Receiver<std::string> uploads_;
  std::optional<std::string> old_xdg_;
};

// A WindowSpec with only its label set; every other field keeps its default.
WindowSpec labelled(std::string label) {
  WindowSpec spec;
  spec.label = std::move(label);
  return spec;
}

// The error text of an answer, or what it answered instead: readable in a failure message.
std::string error_of(const PageAnswer& answer) {
  // A success answer becomes "(answered …)", so comparing it with an expected error text fails
  // with readable output.
  return answer ? "(answered " + *answer + ")" : answer.error();
}

// Every name the tests expect handle_command to accept; the window test runs all of them from
// refused windows.
const std::vector<std::string> kCommands = {"get_settings",        "save_settings",       "save_api_key",
                                            "delete_api_key",      "pick_folder",         "start_pairing",
                                            "complete_onboarding", "get_recent_activity", "finish_onboarding",
                                            "open_settings_window"};

// Names match exactly: other case, trailing space or newline, empty, camelCase and plugin-style
// names are all rejected, and the reply is never answered.
TEST_F(PageCommands, OnlyExactNamesAreCommands) {
  for (const std::string name : {"Get_Settings", "GET_SETTINGS", "get_settings ", "", "plugin:window|title",
                                 "save_settings\n", "getSettings"}) {
    CommandCall c{"settings", name, "{}", CommandReply([](PageAnswer) {})};
    EXPECT_FALSE(handle_command(app_, c)) << name;
    EXPECT_FALSE(c.reply.answered()) << name;
  }
}

// Arguments are chosen so each command would leave a visible trace if it ran; the checks after the
// loop prove that none did.
TEST_F(PageCommands, OtherWindowsAreRefusedAndNothingRuns) {
  write_text(key_file(), "old-key");
  ASSERT_TRUE(app_.create_window(labelled("main")));
  ASSERT_TRUE(app_.create_window(labelled("onboarding")));
  // "main" exists as a window yet is still refused: only the exact labels "settings" and
  // "onboarding" are served.
  for (const std::string window : {"main", "settings2", "Settings", "", "onboarding "}) {
    for (const auto& name : kCommands) {
      const std::string args = name == "save_api_key"    ? R"({"key":"new-key"})"
                               : name == "save_settings" ? R"({"cfg":{"autostart":true}})"
                                                         : "{}";
      const auto answer = call(name, args, window);
      ASSERT_TRUE(answer) << name << " from " << window;
      EXPECT_FALSE(*answer) << name << " from " << window;
    }
  }
  EXPECT_EQ(read_text(key_file()), "old-key");
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(fs::exists(home_.path() / "Desktop"));
  EXPECT_EQ(app_.open_folder_pickers(), 0u);
  EXPECT_TRUE(app_.opened_urls().empty());
  EXPECT_EQ(restarts(), 0);
  // Only the two windows this test made; open_settings_window from a refused window created
  // nothing.
  EXPECT_EQ(app_.created_windows().size(), 2u);
  EXPECT_TRUE(app_.recording_window("main")->calls().empty());
  EXPECT_TRUE(app_.recording_window("onboarding")->calls().empty());

  // Both page windows are served.
  EXPECT_TRUE(run("get_settings", "{}", "settings"));
  EXPECT_TRUE(run("get_settings", "{}", "onboarding"));
}

TEST_F(PageCommands, GetSettingsAnswersTheViewInItsOrderAndNeverTheKey) {
  // Empty argument text counts as no arguments. The view lists the defaults in a fixed key order
  // and has_api_key stands in for the key itself.
  EXPECT_EQ(run("get_settings", ""),
            R"({"api_base":"https://app.nuvelo.io","api_key_header":"authorization","upload_field":"files",)"
            R"("watch_folders":[],"autostart":true,"has_api_key":false})");

  // The unknown key zzz is dropped, api_base is kept verbatim with its trailing slashes, and
  // non-ASCII and quoted folder names come back unchanged.
  write_text(config(), R"({"autostart":false,"watch_folders":["/home/דנה/קבלות","/a \"b\""],)"
                       R"("api_base":"https://x.test//","zzz":{"a":[1]}})");
  // A key padded with whitespace still counts as present, and no part of it appears in the view.
  write_text(key_file(), "  nv_secret_123\n");
  const auto view = run("get_settings");
  EXPECT_EQ(view, R"({"api_base":"https://x.test//","api_key_header":"authorization","upload_field":"files",)"
                  R"("watch_folders":["/home/דנה/קבלות","/a \"b\""],"autostart":false,"has_api_key":true})");
  EXPECT_EQ(view->find("nv_secret"), std::string::npos);

  // A key file holding only whitespace counts as no key, so presence is judged after trimming.
  write_text(key_file(), " \n");  // blank: not connected
  EXPECT_NE(run("get_settings")->find(R"("has_api_key":false)"), std::string::npos);
}

TEST_F(PageCommands, GetSettingsWritesEveryStringEscapedAsTheFileDoes) {
  write_text(config(), R"({"api_base":"h\u0001\/","api_key_header":"K\"\\","watch_folders":["\t\n\u001f\u007f\u00e9"]})");
  EXPECT_EQ(run("get_settings"), "{\"api_base\":\"h\\u0001/\",\"api_key_header\":\"K\\\"\\\\\",\"upload_field\":\"files\","
                                 "\"watch_folders\":[\"\\t\\n\\u001f\x7F\xC3\xA9\"],\"autostart\":true,"
                                 "\"has_api_key\":false}");
}

// Each case must answer "null", write exactly app_config_text of the expected settings, load back
// equal, make the autostart entry exist only when autostart is true, and send one restart.
TEST_F(PageCommands, SaveSettingsStoresEnablesOrDisablesStartAtLoginAndRestarts) {
  const struct {
    std::string cfg;
    AppConfig stored;
  } cases[] = {
      {R"({"api_base":"https://s.test","api_key_header":"X-Key","upload_field":"file",)"
       R"("watch_folders":["/a","/ב"],"autostart":false})",
       {"https://s.test", "X-Key", "file", {"/a", "/ב"}, false}},
      // Absent keys take their defaults: autostart true, so start at login is enabled.
      {R"({"api_base":" https://s.test/ ","other":null})",
       {" https://s.test/ ", "authorization", "files", {}, true}},
      {R"({"autostart":false,"Autostart":"yes"})",
       {"https://app.nuvelo.io", "authorization", "files", {}, false}},
      {R"(["https://arr.test","h"])", {"https://arr.test", "h", "files", {}, true}},
  };
  // State carries between cases: the entry is absent after the first, created by the second,
  // removed by the third and created again by the fourth, which is why it exists after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    EXPECT_EQ(run("save_settings", R"({"cfg":)" + c.cfg + "}"), "null");
    EXPECT_EQ(read_text(config()), app_config_text(c.stored));
    EXPECT_EQ(load_app_config(app_), c.stored);
    EXPECT_EQ(fs::exists(autostart()), c.stored.autostart);
    EXPECT_EQ(restarts(), 1);
  }
  // The entry launches this very program, hidden.
  ASSERT_TRUE(fs::exists(autostart()));
  // The entry must equal autostart_entry_text for this program's own path.
  EXPECT_EQ(read_text(autostart()), autostart_entry_text(own_program_path()));
}

// "{}" is written first so the final check proves the file was never touched. Errors about the cfg
// value name the field in backticks, while errors about the whole argument text do not.
TEST_F(PageCommands, SaveSettingsRefusesUnreadableSettingsAndRunsNothing) {
  write_text(config(), "{}");
  const struct {
    std::string args, error;
  } cases[] = {
      {R"({"cfg":{"api_base":"a","api_base":"b"}})",
       "invalid args `cfg` for command `save_settings`: duplicate field `api_base`"},
      {R"({"cfg":{"autostart":"false"}})",
       "invalid args `cfg` for command `save_settings`: invalid type for `autostart`"},
      {R"({"cfg":{"watch_folders":"/a"}})",
       "invalid args `cfg` for command `save_settings`: invalid type for `watch_folders`"},
      {R"({"cfg":{"api_base":null}})",
       "invalid args `cfg` for command `save_settings`: invalid type for `api_base`"},
      {R"({"cfg":["a","b","c",[],true,6]})",
       "invalid args `cfg` for command `save_settings`: invalid length 6"},
      {R"({"cfg":"{}"})", "invalid args `cfg` for command `save_settings`: expected an object or an array"},
      {R"({})", "invalid args `cfg` for command `save_settings`: missing required key `cfg`"},
      {R"({"cfg":{},"cfg":{}})", "invalid args `cfg` for command `save_settings`: duplicate field `cfg`"},
      {R"([{"cfg":{}}])", "invalid args for command `save_settings`: expected an object"},
      {R"({"cfg":{})", "invalid args for command `save_settings`: expected ',' or '}' at byte 9"},
  };
  // In the unclosed-object case the text `{"cfg":{}` is 9 bytes long, so byte 9 is the end of
  // input, where ',' or '}' was expected.
  for (const auto& c : cases) {
    const auto answer = run("save_settings", c.args);
    EXPECT_EQ(error_of(answer), c.error) << c.args;
  }
  EXPECT_EQ(read_text(config()), "{}");
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_EQ(restarts(), 0);
}

// The entry exists before the call; it is unchanged after the failed write, so the config is
// written before start at login is changed.
TEST_F(PageCommands, SaveSettingsThatCannotBeWrittenLeavesStartAtLoginAndTheWatcherAlone) {
  ASSERT_TRUE(enable_start_at_login());
  const std::string entry = read_text(autostart());
  block_support_folder();
  const auto answer = run("save_settings", R"({"cfg":{"autostart":false}})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_text(autostart()), entry);
  EXPECT_EQ(restarts(), 0);
}

// Trimming removes Unicode spaces (no-break and ideographic) as well as tab and newline, but keeps
// the inner space.
TEST_F(PageCommands, SaveApiKeyTrimsStoresAndRestarts) {
  EXPECT_EQ(run("save_api_key", R"({"key":" \t\u00a0nv_live_1 2\u3000\n"})"), "null");
  EXPECT_EQ(read_text(key_file()), "nv_live_1 2");
  EXPECT_EQ(restarts(), 1);

  // Blank keys are refused and leave the stored one alone.
  for (const std::string blank : {R"("")", R"("   ")", R"(" \u2003\u205f\n")"}) {
    // Blank keys, including ones made only of Unicode spaces, get one fixed error text, and
    // nothing is written or sent.
    EXPECT_EQ(run("save_api_key", R"({"key":)" + blank + "}"), fail("המפתח ריק")) << blank;
  }
  EXPECT_EQ(read_text(key_file()), "nv_live_1 2");
  // The earlier restarts() drained the first save's message, so 0 here means no blank key sent
  // one.
  EXPECT_EQ(restarts(), 0);

  // Argument errors never repeat the value.
  const struct {
    std::string args, error;
  } bad[] = {
      {R"({"key":12345})", "invalid args `key` for command `save_api_key`: expected a string"},
      {R"({"key":null})", "invalid args `key` for command `save_api_key`: expected a string"},
      {R"({"Key":"nv_x"})", "invalid args `key` for command `save_api_key`: missing required key `key`"},
      {R"({"key":"nv_a","key":"nv_b"})",
       "invalid args `key` for command `save_api_key`: duplicate field `key`"},
  };
  // Each error names the field and the problem, never the value that was sent.
  for (const auto& c : bad) EXPECT_EQ(run("save_api_key", c.args), fail(c.error)) << c.args;

  block_support_folder();
  // The write failure is answered with the OS error text alone; the key never appears in it.
  const auto answer = run("save_api_key", R"({"key":"nv_secret_999"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().find("nv_secret"), std::string::npos);
  EXPECT_EQ(answer.error(), "Not a directory (os error 20)");
  EXPECT_EQ(restarts(), 0);
}

// With no desktop folder set, the inbox goes under home/Desktop; the answer is the JSON string of
// its path and the saved settings are the defaults plus that one folder.
TEST_F(PageCommands, CompleteOnboardingCreatesTheInboxOnlyWhenNothingIsWatched) {
  const fs::path inbox = home_.path() / "Desktop" / "Nuvelo-Inbox";
  EXPECT_EQ(run("complete_onboarding", "{}", "onboarding"), json_string(inbox.string()));
  EXPECT_TRUE(fs::is_directory(inbox));
  AppConfig expected = default_settings();
  expected.watch_folders = {inbox.string()};
  EXPECT_EQ(read_text(config()), app_config_text(expected));
  EXPECT_EQ(restarts(), 1);

  // Folders already set: nothing created or saved, the first one answered.
  const std::string stored = R"({"watch_folders":["/srv/סריקות","/b"],"autostart":false})";
  // Written as raw text so the later check can compare it byte for byte.
  write_text(config(), stored);
  fs::remove(inbox);
  EXPECT_EQ(run("complete_onboarding", "{}", "onboarding"), R"("/srv/סריקות")");
  EXPECT_EQ(read_text(config()), stored);
  EXPECT_FALSE(fs::exists(inbox));
  // The count was drained at the first check, so this 1 shows the second call sent a restart
  // although it created and saved nothing.
  EXPECT_EQ(restarts(), 1);
}

// The desktop folder comes from the app; when there is none, the inbox path stays relative and is
// created under the working folder.
TEST_F(PageCommands, CompleteOnboardingPutsTheInboxOnTheDesktopTheUserSees) {
  // A Hebrew desktop names its own folder; without any home folder the working folder is the base.
  for (const auto& [desktop, inbox] :
       std::vector<std::pair<std::optional<fs::path>, fs::path>>{
           {home_.path() / "שולחן העבודה", home_.path() / "שולחן העבודה" / "Nuvelo-Inbox"},
           {std::nullopt, fs::path(".") / "Nuvelo-Inbox"}}) {
    // The previous pass saved a watch folder, so the config is removed to reach the
    // nothing-watched branch again.
    fs::remove(config());
    app_.set_desktop_dir(desktop);
    const fs::path made = desktop ? inbox : fs::current_path() / inbox;
    EXPECT_EQ(run("complete_onboarding", "{}", "onboarding"), json_string(inbox.string()));
    EXPECT_TRUE(fs::is_directory(made)) << made;
    EXPECT_EQ(load_app_config(app_).watch_folders, std::vector<std::string>{inbox.string()});
    fs::remove(made);
  }
  // Neither pass fell back to the default Desktop folder.
  EXPECT_FALSE(fs::exists(home_.path() / "Desktop"));
}

TEST_F(PageCommands, CompleteOnboardingFailuresSaveNothingAndSendNothing) {
  // A file where the inbox folder should be.
  write_text(home_.path() / "Desktop" / "Nuvelo-Inbox", "");
  // The file blocks the folder, so the call fails before any settings are written or a restart is
  // sent.
  EXPECT_EQ(error_of(run("complete_onboarding", "{}", "onboarding")), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(restarts(), 0);

  // The folder is made, but the settings cannot be written: the folder stays.
  fs::remove(home_.path() / "Desktop" / "Nuvelo-Inbox");
  block_support_folder();
  // The inbox is made first; when the settings write then fails, the folder is left in place.
  EXPECT_EQ(run("complete_onboarding", "{}", "onboarding"), fail("Not a directory (os error 20)"));
  EXPECT_TRUE(fs::is_directory(home_.path() / "Desktop" / "Nuvelo-Inbox"));
  EXPECT_EQ(restarts(), 0);
}

// Without a managed DaemonState, each of these commands answers this error before doing any work:
// no config, the key kept, no inbox, no autostart entry and no browser opened.
TEST_F(PageCommands, CommandsThatRestartNeedTheDaemonState) {
  testing::RecordingApp bare;
  write_text(key_file(), "kept");
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, std::string>>{{"save_settings", R"({"cfg":{}})"},
                                                        {"save_api_key", R"({"key":"k"})"},
                                                        {"delete_api_key", "{}"},
                                                        {"start_pairing", "{}"},
                                                        {"complete_onboarding", "{}"}}) {
    std::optional<PageAnswer> answer;
    CommandCall c{"settings", name, args, CommandReply([&](PageAnswer a) { answer = std::move(a); })};
    ASSERT_TRUE(handle_command(bare, c));
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(*answer, fail("state not managed for field `daemon` on command `" + name + "`"));
  }
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(read_text(key_file()), "kept");
  EXPECT_FALSE(fs::exists(home_.path() / "Desktop"));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_TRUE(bare.opened_urls().empty());
}

// Closing the receiver makes restart sends fail; both commands still answer "null".
TEST_F(PageCommands, AClosedRestartChannelStillAnswers) {
  restarts_.close();
  EXPECT_EQ(run("save_api_key", R"({"key":"k"})"), "null");
  EXPECT_EQ(run("save_settings", R"({"cfg":{"autostart":false}})"), "null");
}

// The answer only comes once the picker closes; a byte that is not valid UTF-8 becomes U+FFFD, and
// a cancelled pick answers null.
TEST_F(PageCommands, PickFolderAnswersLaterWithThePathAsText) {
  const struct {
    std::optional<std::string> chosen;
    std::string answer;
  } cases[] = {
      {"/home/dana/סריקות", R"("/home/dana/סריקות")"},
      {"/tmp/a \"quoted\"\\b", R"("/tmp/a \"quoted\"\\b")"},
      {std::string("/tmp/bad\xFF"
                   "name"),
       "\"/tmp/bad\xEF\xBF\xBDname\""},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<std::optional<PageAnswer>>();
    {
      CommandCall c{"settings", "pick_folder", "{}", CommandReply([answer](PageAnswer a) { *answer = a; })};
      ASSERT_TRUE(handle_command(app_, c));
    }
    EXPECT_FALSE(*answer) << "answered before the picker closed";
    EXPECT_EQ(app_.open_folder_pickers(), 1u);
    ASSERT_TRUE(app_.answer_folder_pick(c.chosen));
    EXPECT_EQ(*answer, PageAnswer(c.answer));
  }
}

// The answer is a list of the newest 50 lines of uploads.log, newest first. Each line is parsed as
// JSON, lines that do not parse are dropped, and object keys come back sorted.
TEST_F(PageCommands, RecentActivityFromTheLog) {
  auto numbered = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += R"({"event":"uploaded","n":)" + std::to_string(i) + "}\n";
    return text;
  };
  // For 0..60 the newest 50 lines are 10..59, so the expected list runs 59 down to 10.
  auto newest_first = [](int from, int to) {
    std::string out;
    for (int i = to - 1; i >= from; --i)
      out += std::string(out.empty() ? "" : ",") + R"({"event":"uploaded","n":)" + std::to_string(i) + "}";
    return "[" + out + "]";
  };
  // 300,000 nested brackets on one line, far deeper than a parser should follow.
  const std::string too_deep = std::string(300'000, '[') + std::string(300'000, ']');
  const struct {
    std::optional<std::string> log;
    std::string answer;
  } cases[] = {
      {std::nullopt, "[]"},
      {"", "[]"},
      {numbered(0, 60), newest_first(10, 60)},
      // Junk among the newest 50 lines counts toward them.
      {numbered(0, 100) + "x\ny\nz\n{\n]\n\"\n1 2\n\n \ntrue false\n", newest_first(60, 100)},
      {"{\"b\":1,\"a\":\"\xD7\x90\"}\r\n[1,2.5e3,\"x\"]\r\n  7  \n", R"([7,[1,2500.0,"x"],{"a":"א","b":1}])"},
      {"{\"n\":1}\n{\"n\":2}", R"([{"n":2},{"n":1}])"},
      // A line nested far too deep is skipped, not followed down.
      {"{\"n\":1}\n" + too_deep + "\n{\"n\":2}\n", R"([{"n":2},{"n":1}])"},
      {"{\"n\":1}\n{\"f\":\"\xFF\"}\n{\"n\":3}\n", "[]"},
      // The newest line is still being written, cut inside a character: only it is left out.
      {"{\"n\":1}\n{\"n\":2}\n{\"file\":\"/x/\xD7", R"([{"n":2},{"n":1}])"},
  };
  // The fourth case appends 10 junk lines, counting the empty and space-only ones, so the newest
  // 50 lines hold 40 numbered ones, 60..99.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log.value_or("(none)").substr(0, 200));
    std::error_code ec;
    // The error_code form is used because the first case expects no log and the file may not
    // exist.
    fs::remove(home_.logs() / "uploads.log", ec);
    if (c.log) write_text(home_.logs() / "uploads.log", *c.log);
    EXPECT_EQ(run("get_recent_activity"), c.answer);
  }
  // The older generation is never read.
  fs::remove(home_.logs() / "uploads.log");
  write_text(home_.logs() / "uploads.log.1", numbered(0, 3));
  EXPECT_EQ(run("get_recent_activity"), "[]");
}

// The stored key is trimmed and sent as a bearer token; the trailing slash on api_base still
// yields the exact disconnect path. The key file is removed and the restart sent before the remote
// call finishes.
TEST_F(PageCommands, DeleteApiKeyRevokesRemotelyErasesAndRestarts) {
  testing::FakeService service;
  service.on("POST", "/api/v1/desktop/disconnect", FakeAnswer::json(200, "{}"));
  write_text(config(), R"({"api_base":")" + service.base_url() + R"(/"})");
  write_text(key_file(), " nv_live_7\n");
  EXPECT_EQ(run("delete_api_key"), "null");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(restarts(), 1);
  ASSERT_TRUE(service.wait_for_requests(1));
  const auto requests = service.requests("POST", "/api/v1/desktop/disconnect");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer nv_live_7");
  // The revoke runs as a task, so the log is read only after the tasks are joined; a successful
  // revoke posts no notification.
  app_.join_tasks();
  EXPECT_NE(read_text(home_.logs() / "uploads.log").find(R"("event":"remote_key_revoked")"),
            std::string::npos);
  EXPECT_TRUE(app_.notifications().empty());

  // Without a stored key nothing is sent, and the watcher is still told.
  EXPECT_EQ(run("delete_api_key"), "null");
  EXPECT_EQ(restarts(), 1);
  app_.join_tasks();
  EXPECT_EQ(service.request_count(), 1u);
}

// Pairing runs as a task: the call answers when the browser, the listener and the exchange are done, and only
// a successful pairing wakes the watcher.
TEST_F(PageCommands, StartPairingAnswersWhenPairingEnds) {
  testing::FakeService service;
  service.on(
      "POST", "/api/v1/desktop/pair",
      std::vector<FakeAnswer>{FakeAnswer::json(401, R"({"error":"expired"})"),
                              FakeAnswer::json(200, R"({"apiKey":"nv_paired","keyName":"Dana's laptop"})")});
  write_text(config(), R"({"api_base":")" + service.base_url() + R"("})");
  // Browser threads are jthreads, joined when the vector goes out of scope at the end of the test.
  std::vector<std::jthread> browsers;
  app_.set_url_opener([&](const std::string& url) -> Status {
    // Takes the digits between "port=" and the next '&' in the opened URL; e.g. "port=5123&x"
    // gives 5123.
    const auto at = url.find("port=") + 5;
    const auto port = static_cast<uint16_t>(std::stoi(url.substr(at, url.find('&', at) - at)));
    browsers.emplace_back([port] {
      const int fd = testing::connect_loopback(port);
      testing::send_text(
          fd, "GET /pair?code=abc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
      // Reads the listener's reply, up to 10 seconds, before closing the connection.
      testing::read_all(fd, 10s);
      ::close(fd);
    });
    return {};
  });
  const struct {
    Result<std::string> answer;
    int restarts;
  } cases[] = {
      {fail("החלפת הקוד נכשלה (401): expired"), 0},
      {R"("Dana's laptop")", 1},
  };
  // The reply comes on the pairing task's thread; the test reads it on its own.
  struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<PageAnswer> value;
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<Answer>();
    {
      CommandCall call{"onboarding", "start_pairing", "{}", CommandReply([answer](PageAnswer a) {
                         {
                           std::lock_guard lock(answer->mutex);
                           answer->value = std::move(a);
                         }
                         answer->given.notify_all();
                       })};
      ASSERT_TRUE(handle_command(app_, call));
    }
    std::optional<PageAnswer> got;
    {
      std::unique_lock lock(answer->mutex);
      // Waits up to 30 seconds; the predicate guards against spurious wakeups, and if time runs
      // out got stays empty and the assert below fails.
      answer->given.wait_for(lock, 30s, [&] { return answer->value.has_value(); });
      got = answer->value;
    }
    // Joining first ensures anything the task does after replying has finished before restarts are
    // counted.
    app_.join_tasks();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.answer);
    EXPECT_EQ(restarts(), c.restarts);
  }
  // The key from the successful exchange is stored exactly as the service returned it.
  EXPECT_EQ(read_text(key_file()), "nv_paired");
}

TEST_F(PageCommands, FinishOnboardingAnswersThenClosesOnboardingAndBringsTheMainWindowForward) {
  ASSERT_TRUE(app_.create_window(labelled("main")));
  ASSERT_TRUE(app_.create_window(labelled("onboarding")));
  auto onboarding = app_.recording_window("onboarding");
  std::vector<std::string> onboarding_calls_at_answer;
  // The callback snapshots the onboarding window's calls, proving the answer came before the
  // window was closed.
  CommandCall c{"onboarding", "finish_onboarding", "{}", CommandReply([&](PageAnswer a) {
                  EXPECT_EQ(a, PageAnswer("null"));
                  onboarding_calls_at_answer = onboarding->calls();
                  onboarding_calls_at_answer.push_back("(answered)");
                })};
  ASSERT_TRUE(handle_command(app_, c));
  EXPECT_EQ(onboarding_calls_at_answer, std::vector<std::string>{"(answered)"});
  EXPECT_EQ(onboarding->calls(), std::vector<std::string>{"close"});
  // The main window is shown, unminimized and focused, in that order.
  EXPECT_EQ(app_.recording_window("main")->calls(),
            (std::vector<std::string>{"show", "unminimize", "focus"}));

  // Already closed: the main window still comes forward; without any window nothing breaks.
  app_.forget_window("onboarding");
  EXPECT_EQ(run("finish_onboarding", "{}", "onboarding"), "null");
  // The second call adds another show, unminimize and focus, for six calls in all.
  EXPECT_EQ(app_.recording_window("main")->calls().size(), 6u);
  // An app with no windows at all still gets an answer.
  testing::RecordingApp bare;
  CommandCall lone{"onboarding", "finish_onboarding", "{}", CommandReply([](PageAnswer) {})};
  EXPECT_TRUE(handle_command(bare, lone));
  EXPECT_TRUE(lone.reply.answered());
}

TEST_F(PageCommands, OpenSettingsWindowMakesOneWindow) {
  // Two calls create a single window; across both calls the settings window records one show and
  // one focus.
  EXPECT_EQ(run("open_settings_window", "{}", "onboarding"), "null");
  EXPECT_EQ(run("open_settings_window", "{}", "onboarding"), "null");
  ASSERT_EQ(app_.created_windows().size(), 1u);
  EXPECT_EQ(app_.created_windows()[0].label, "settings");
  EXPECT_EQ(app_.created_windows()[0].url, "nuvelo://localhost/settings.html");
  EXPECT_EQ(app_.recording_window("settings")->calls(), (std::vector<std::string>{"show", "focus"}));
}

TEST_F(PageCommands, ArgumentsThatAreNotAnObjectAreRefused) {
  // The arguments must be exactly one JSON object: arrays, null, strings, an unclosed object, a
  // second trailing value and a leading BOM are all refused.
  for (const std::string args : {"[]", "null", "\"x\"", "{", "{} {}", "\xEF\xBB\xBF{}"}) {
    const auto answer = run("get_settings", args);
    EXPECT_FALSE(answer) << args;
  }
  EXPECT_TRUE(run("get_settings", ""));
  // Surrounding whitespace and unknown keys are accepted.
  EXPECT_TRUE(run("get_settings", " {\"extra\":1} "));
}

}  // namespace
}  // namespace nuvelo
