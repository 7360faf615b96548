// The settings and onboarding pages in a real browser (headless chromium), with a stand-in shell that records
// every command call and answers as each test scripts it.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "headless_browser.h"
#include "temp_home.h"

namespace nuvelo::testing {
namespace {

using nlohmann::json;

// Expected colors, written the way getComputedStyle reports them. kOk is for success statuses and
// uploaded lines, kErr for errors, kText for ordinary text, kMuted for the onboarding status while
// it waits, and kSalmon for the onboarding status after an error.
const std::string kOk = "rgb(22, 163, 74)";
const std::string kErr = "rgb(220, 38, 38)";
const std::string kText = "rgb(15, 23, 42)";
const std::string kMuted = "rgb(128, 128, 128)";
const std::string kSalmon = "rgb(247, 122, 101)";

// One browser is shared by the whole suite: it is made in SetUpTestSuite and deleted in
// TearDownTestSuite. Each test gets its own tab through open. Every helper below evaluates a
// JavaScript expression in that tab and returns the result as JSON, so open must come before any
// helper.
class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new HeadlessBrowser(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }

  // Opens `page` in a window of the page window's size, the stand-in shell answering from `answers`.
  void open(const std::string& page, const json& answers = json::object()) {
    const bool settings = page == "settings.html";
    // Assigning a new tab to tab_ releases the previous one. A test that calls open twice
    // therefore starts over with a new stub whose call counts begin at zero. The settings page
    // gets a 560 by 720 window and any other page gets 520 by 560.
    tab_ = browser_->open_tab(settings ? 560 : 520, settings ? 720 : 560);
    // Init scripts run in the order they are added, before the page's own scripts. The stub must
    // exist before the next script sets its answers, and both must be in place before the page's
    // first command call on load.
    tab_->add_init_script(read_text(std::string(NUVELO_SOURCE_DIR) + "/tests/pages/shell_stub.js"));
    tab_->add_init_script("window.__stub.answers = " + answers.dump() + ";");
    tab_->navigate("file://" + std::string(NUVELO_SOURCE_DIR) + "/pages/" + page);
  }

  json js(const std::string& expression) { return tab_->eval(expression); }
  // The id is spliced into a single-quoted JavaScript string, so it must not contain a quote or a
  // backslash. text and value convert the result to std::string, so the expression must yield a
  // string.
  std::string text(const std::string& id) { return js("document.getElementById('" + id + "').textContent"); }
  std::string value(const std::string& id) { return js("document.getElementById('" + id + "').value"); }
  std::string color(const std::string& id) {
    return js("getComputedStyle(document.getElementById('" + id + "')).color");
  }
  // An element counts as shown only if its box has a non-zero width and height. An element styled
  // display: none has a 0 by 0 box and so reads as not shown.
  bool shown(const std::string& id) {
    return js("(() => { const r = document.getElementById('" + id +
              "').getBoundingClientRect();"
              " return r.width > 0 && r.height > 0; })()");
  }
  bool disabled(const std::string& id) { return js("document.getElementById('" + id + "').disabled"); }
  // count and last_args read the stub's record of command calls. last_args returns the argument
  // object of the newest call to that command.
  int count(const std::string& command) { return js("__stub.count('" + command + "')"); }
  json last_args(const std::string& command) { return js("__stub.last('" + command + "').args"); }
  // Resolves a pending call of the command with the answer, given as {"ok": value} or {"err":
  // message}. It is needed for held calls and for commands with no scripted answer, which stay
  // pending until settled.
  void settle(const std::string& command, const json& answer) {
    js("__stub.settle('" + command + "', " + answer.dump() + ")");
  }
  // A failed wait records a fatal failure but returns only from this helper. The calling test
  // carries on with its next line, so later expectations may fail as well.
  void wait(const std::string& condition) { ASSERT_TRUE(tab_->wait_for(condition)) << condition; }
  void open_details(const std::string& inside) {
    // Opens the details element around the given field so its contents are laid out and can be
    // typed into or clicked.
    js("document.getElementById('" + inside + "').closest('details').open = true");
  }
  // The lines of the folder list: each line's text.
  json folder_lines() {
    // textContent includes the label of each line's remove button, which is why every expected
    // line ends in "הסר" directly after the path.
    return js("[...document.querySelectorAll('#folders li')].map(li => li.textContent)");
  }
  json activity_lines() {
    // One object per child of the activity box, holding its text and its computed color, so a test
    // can compare wording and color together.
    return js(
        "[...document.getElementById('activity').children].map(e => "
        "({text: e.textContent, color: getComputedStyle(e).color}))");
  }

  static HeadlessBrowser* browser_;
  // tab_ belongs to the current test, while browser_ is shared by every test in the suite.
  std::unique_ptr<BrowserTab> tab_;
};

HeadlessBrowser* PageTest::browser_ = nullptr;

// Builds the object that get_settings answers with. Passing null for folders leaves out the
// watch_folders key entirely instead of sending an empty list; this is how the page's no-folder
// line is tested.
json settings_view(bool has_key, json folders = json::array({"/home/dana/Receipts", "/home/dana/סריקות"})) {
  json view = {{"api_base", "https://app.nuvelo.io/"},
               {"api_key_header", "authorization"},
               {"upload_field", "files"},
               {"autostart", true},
               {"has_api_key", has_key}};
  if (!folders.is_null()) view["watch_folders"] = std::move(folders);
  return view;
}

// Wraps a value as a scripted answer list holding a single success. A list with several entries
// answers successive calls of the same command in order, as the save_api_key and pick_folder
// scripts below do.
json ok(json value) { return json::array({{{"ok", std::move(value)}}}); }

// ---- settings page ----

TEST_F(PageTest, SettingsPageShowsTheStoredSettingsAndKeyState) {
  // Each pass opens a new tab, so the counts and timers checked at the end belong to that pass
  // only.
  for (const bool has_key : {true, false}) {
    SCOPED_TRACE(has_key);
    open("settings.html",
         {{"get_settings", ok(settings_view(has_key))}, {"get_recent_activity", ok(json::array())}});
    // Waiting for the key status to be filled, not just for the call, makes sure the answer has
    // been drawn.
    wait("__stub.count('get_settings') === 1 && document.getElementById('keyStatus').textContent !== ''");
    EXPECT_EQ(js("document.title"), "Nuvelo — הגדרות");
    EXPECT_EQ(js("document.documentElement.lang + ' ' + document.documentElement.dir"), "he rtl");
    EXPECT_EQ(js("document.characterSet"), "UTF-8");
    EXPECT_EQ(last_args("get_settings"), json::object());

    EXPECT_EQ(value("apiBase"), "https://app.nuvelo.io/");
    EXPECT_EQ(value("apiKeyHeader"), "authorization");
    EXPECT_EQ(value("uploadField"), "files");
    EXPECT_EQ(js("document.getElementById('autostart').checked"), true);
    // Each line's text runs the path straight into the label of its remove button.
    EXPECT_EQ(folder_lines(), json({"/home/dana/Receiptsהסר", "/home/dana/סריקותהסר"}));
    if (has_key) {
      EXPECT_EQ(text("keyStatus"), "✓ המחשב מחובר לחשבון");
      EXPECT_EQ(color("keyStatus"), kOk);
      EXPECT_TRUE(shown("deleteKey"));
      EXPECT_FALSE(shown("pairBtn"));
      maybe_screenshot(*tab_, "settings-connected");
    } else {
      EXPECT_EQ(text("keyStatus"), "✗ לא מחובר — ההעלאות מושבתות");
      EXPECT_EQ(color("keyStatus"), kErr);
      EXPECT_FALSE(shown("deleteKey"));
      EXPECT_TRUE(shown("pairBtn"));
      maybe_screenshot(*tab_, "settings-not-connected");
    }
    // The activity box is drawn at once and refreshed every 5000 ms, on its own timer.
    EXPECT_EQ(count("get_recent_activity"), 1);
    // Timers run only when the test calls __stub.fire with their delay. This list therefore shows
    // the single timer set so far, and the activity count stays at 1 until that timer is fired.
    EXPECT_EQ(js("__stub.delays()"), json({5000}));
  }
}

TEST_F(PageTest, SettingsPageWithoutFoldersOrWithoutAnAnswer) {
  // With watch_folders absent the list shows one placeholder line. That line keeps right-to-left
  // direction, while path lines are left to right.
  open("settings.html", {{"get_settings", ok(settings_view(false, nullptr))}});
  wait("document.querySelectorAll('#folders li').length === 1");
  EXPECT_EQ(folder_lines(), json({"לא נבחרה תיקייה עדיין"}));
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#folders li')).direction"), "rtl");

  // A refused get_settings leaves the fields empty and saves nothing by itself.
  open("settings.html", {{"get_settings", {{{"err", "nope"}}}}});
  wait("__stub.count('get_settings') === 1");
  EXPECT_EQ(value("apiBase"), "");
  EXPECT_EQ(value("apiKeyHeader"), "");
  EXPECT_EQ(value("uploadField"), "");
  EXPECT_EQ(text("keyStatus"), "");
  EXPECT_EQ(count("save_settings"), 0);
}

TEST_F(PageTest, SettingsPagePairingKeepsThePageUsableAndReportsTheOutcome) {
  // Each case holds start_pairing's answer, the key status text and color expected after it, and
  // whether the page should then show the connected state.
  const struct {
    json answer;
    std::string status, status_color;
    bool connected;
  } cases[] = {
      {{{"ok", "MacBook of Dana"}}, "✓ המחשב מחובר לחשבון", kOk, true},
      {{{"err", "פג הזמן — האישור בדפדפן לא הושלם תוך 5 דקות"}},
       "שגיאה: פג הזמן — האישור בדפדפן לא הושלם תוך 5 דקות",
       kErr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    open("settings.html",
         {{"get_settings", ok(settings_view(false))}, {"get_recent_activity", ok(json::array())}});
    // Clicking only after the key status is filled ensures the page has drawn its settings before
    // pairing starts.
    wait("document.getElementById('keyStatus').textContent !== ''");
    tab_->click("#pairBtn");
    // start_pairing has no scripted answer here, so it stays pending until it is settled below.
    // This lets the test inspect the waiting state.
    wait("__stub.isPending('start_pairing')");
    EXPECT_EQ(last_args("start_pairing"), json::object());
    EXPECT_TRUE(disabled("pairBtn"));
    EXPECT_EQ(text("pairBtn"), "ממתין לאישור בדפדפן…");
    EXPECT_EQ(text("keyStatus"), "נפתח דפדפן — התחבר ואשר את המחשב (עד 5 דקות)");
    EXPECT_EQ(color("keyStatus"), kText);
    if (c.connected) maybe_screenshot(*tab_, "settings-pairing");

    // While pairing waits, the activity refresh goes on and the rest of the page answers.
    js("__stub.fire(5000)");
    wait("__stub.count('get_recent_activity') === 2");
    tab_->click("#addFolder");
    wait("__stub.count('pick_folder') === 1");

    settle("start_pairing", c.answer);
    // On either outcome the button becomes enabled again with its original label.
    wait("!document.getElementById('pairBtn').disabled");
    EXPECT_EQ(text("pairBtn"), "🔐 התחבר וחבר את המחשב הזה");
    // On an error the status shows the message after the "שגיאה: " prefix, in kErr.
    EXPECT_EQ(text("keyStatus"), c.status);
    EXPECT_EQ(color("keyStatus"), c.status_color);
    EXPECT_EQ(shown("deleteKey"), c.connected);
    EXPECT_EQ(shown("pairBtn"), !c.connected);
    if (!c.connected) maybe_screenshot(*tab_, "settings-error");
  }
}

TEST_F(PageTest, SettingsPageSavesATypedKeyAndShowsItsError) {
  // save_api_key is scripted to refuse the first call and accept the second.
  open("settings.html", {{"get_settings", ok(settings_view(false))},
                         {"save_api_key", {{{"err", "המפתח ריק"}}, {{"ok", nullptr}}}}});
  wait("document.getElementById('keyStatus').textContent !== ''");
  open_details("apiKey");
  EXPECT_EQ(js("document.getElementById('apiKey').type"), "password");
  EXPECT_EQ(js("document.getElementById('apiKey').placeholder"), "הדבק כאן מפתח מהמסך api-keys...");

  // A key of only spaces is still sent as typed. The refusal comes from the command, and the field
  // keeps what was typed.
  tab_->type("#apiKey", "   ");
  tab_->click("#saveKey");
  wait(
      "__stub.count('save_api_key') === 1 && "
      "document.getElementById('keyStatus').textContent.startsWith('שגיאה')");
  EXPECT_EQ(last_args("save_api_key"), json({{"key", "   "}}));
  EXPECT_EQ(text("keyStatus"), "שגיאה: המפתח ריק");
  EXPECT_EQ(color("keyStatus"), kErr);
  EXPECT_EQ(value("apiKey"), "   ");

  // The key goes as typed (the command trims it); on success the field empties.
  js("document.getElementById('apiKey').value = ''");
  tab_->type("#apiKey", "  nv_live_abc  ");
  tab_->click("#saveKey");
  // Waiting for the field to empty confirms that the success path ran.
  wait("__stub.count('save_api_key') === 2 && document.getElementById('apiKey').value === ''");
  EXPECT_EQ(last_args("save_api_key"), json({{"key", "  nv_live_abc  "}}));
  EXPECT_EQ(text("keyStatus"), "✓ המחשב מחובר לחשבון");
  EXPECT_TRUE(shown("deleteKey"));
}

TEST_F(PageTest, SettingsPageDisconnectsAtOnceAndKeepsItsStateWhenRefused) {
  // The first delete_api_key call is held. The second has no scripted answer. Both stay pending
  // until settled.
  open("settings.html", {{"get_settings", ok(settings_view(true))}, {"delete_api_key", {{{"hold", true}}}}});
  wait("document.getElementById('keyStatus').textContent !== ''");

  tab_->click("#deleteKey");
  wait("__stub.isPending('delete_api_key')");
  // A refused delete leaves the page connected: the status and the delete button are unchanged.
  settle("delete_api_key", {{"err", "refused"}});
  wait("!__stub.isPending('delete_api_key')");
  EXPECT_EQ(text("keyStatus"), "✓ המחשב מחובר לחשבון");
  EXPECT_TRUE(shown("deleteKey"));

  tab_->click("#deleteKey");
  wait("__stub.isPending('delete_api_key')");
  EXPECT_EQ(last_args("delete_api_key"), json::object());
  // Only an accepted delete switches the page to the disconnected state with the pair button.
  settle("delete_api_key", {{"ok", nullptr}});
  wait("document.getElementById('keyStatus').textContent === '✗ לא מחובר — ההעלאות מושבתות'");
  EXPECT_FALSE(shown("deleteKey"));
  EXPECT_TRUE(shown("pairBtn"));
}

TEST_F(PageTest, SettingsPageEditsFoldersInItsWorkingCopyUntilSaved) {
  // pick_folder answers in order with a new path, an existing path, null, a refusal, and "/a "
  // with a trailing space. save_settings accepts once and then refuses.
  open("settings.html",
       {{"get_settings", ok(settings_view(true, {"/a", "/b", "/c"}))},
        {"pick_folder",
         {{{"ok", "/home/dana/New"}}, {{"ok", "/a"}}, {{"ok", nullptr}}, {{"err", "gone"}}, {{"ok", "/a "}}}},
        {"save_settings", {{{"ok", nullptr}}, {{"err", "Permission denied (os error 13)"}}}}});
  wait("document.querySelectorAll('#folders li').length === 3");

  // New folder appended; the same text again, null and a refusal add nothing; a different text does.
  for (int i = 1; i <= 5; ++i) {
    tab_->click("#addFolder");
    // Letting each call settle before the next click keeps the clicks and the scripted answers in
    // step.
    wait("__stub.count('pick_folder') === " + std::to_string(i) + " && !__stub.isPending('pick_folder')");
  }
  wait("document.querySelectorAll('#folders li').length === 5");
  // "/a " differs from "/a" by its trailing space, so it becomes a fifth line. The repeated "/a",
  // the null and the refusal add nothing.
  EXPECT_EQ(folder_lines(), json({"/aהסר", "/bהסר", "/cהסר", "/home/dana/Newהסר", "/a הסר"}));
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#folders li')).direction"), "ltr");

  // "הסר" removes that line by its place; nothing is saved until the user saves.
  tab_->click("#folders li:nth-child(2) button");
  tab_->click("#folders li:nth-child(4) button");
  EXPECT_EQ(folder_lines(), json({"/aהסר", "/cהסר", "/home/dana/Newהסר"}));
  EXPECT_EQ(count("save_settings"), 0);

  open_details("apiBase");
  js("document.getElementById('apiBase').value = ''");
  // The spaces and the tab around the typed base, and the spaces around the header set through
  // JavaScript, are trimmed before saving.
  tab_->type("#apiBase", "  https://staging.nuvelo.io/ \t");
  js("document.getElementById('apiKeyHeader').value = ' X-Api-Key '");
  // The click turns autostart from the loaded true to false.
  tab_->click("#autostart");
  tab_->click("#save");
  wait("document.getElementById('saveStatus').textContent === '✓ נשמר'");
  // upload_field is sent back unchanged from the loaded view. has_api_key is loaded but not sent.
  EXPECT_EQ(last_args("save_settings"), json({{"cfg",
                                               {{"api_base", "https://staging.nuvelo.io/"},
                                                {"api_key_header", "X-Api-Key"},
                                                {"upload_field", "files"},
                                                {"watch_folders", {"/a", "/c", "/home/dana/New"}},
                                                {"autostart", false}}}}));
  // JSON equality ignores key order but Object.keys does not, so this line checks that the five
  // keys are sent in exactly this order.
  EXPECT_EQ(js("Object.keys(__stub.last('save_settings').args.cfg)"),
            json({"api_base", "api_key_header", "upload_field", "watch_folders", "autostart"}));
  EXPECT_EQ(color("saveStatus"), kOk);
  // fire returns how many timers ran. A successful save arms one 2500 ms timer, and that timer
  // clears the status.
  EXPECT_EQ(js("__stub.fire(2500)"), 1);
  EXPECT_EQ(text("saveStatus"), "");

  tab_->click("#save");
  wait("document.getElementById('saveStatus').textContent !== ''");
  EXPECT_EQ(text("saveStatus"), "שגיאה: Permission denied (os error 13)");
  EXPECT_EQ(color("saveStatus"), kErr);
  // An error arms no clearing timer, so firing runs none and the message stays.
  EXPECT_EQ(js("__stub.fire(2500)"), 0);
  EXPECT_EQ(text("saveStatus"), "שגיאה: Permission denied (os error 13)");
}

TEST_F(PageTest, SettingsPageDrawsRecentActivity) {
  // The items cover each event kind, a Windows path, a date-only stamp, a missing stamp, an event
  // named constructor, a file name containing markup, and one entry (42) that is not an object.
  const json items = json::array({
      {{"event", "uploaded"}, {"file", "/home/dana/Receipts/a.pdf"}, {"ts", "2025-03-01T10:20:30.123+00:00"}},
      {{"event", "uploaded_duplicate"},
       {"file", "C:\\Users\\dana\\b.png"},
       {"ts", "2025-03-01T10:20:31+00:00"}},
      {{"event", "upload_failed"}, {"file", "/x/c.pdf"}, {"ts", "2025-03-01"}},
      {{"event", "watcher_error"}, {"file", "/a, /b"}, {"ts", "2025-03-01T10:20:33+00:00"}},
      {{"event", "read_error"}, {"file", "/x/d.jpg"}, {"ts", "2025-03-01T10:20:34+00:00"}},
      {{"event", "paired"}, {"file", "dana-laptop"}, {"ts", "2025-03-01T10:20:35+00:00"}},
      {{"event", "back_online"}, {"ts", "2025-03-01T10:20:36+00:00"}},
      {{"event", "constructor"}, {"file", "/x/"}},
      {{"event", "skipped_duplicate"},
       {"file", "/x/<img src=x onerror=\"window.__pwned=1\">.pdf"},
       {"ts", "2025-03-01T10:20:37+00:00"}},
      42,
      {{"event", "retry"}, {"file", "/x/e.pdf"}, {"ts", "2025-03-01T10:20:38+00:00"}},
  });
  // get_recent_activity answers, call by call: first the items, then a refusal, then an empty
  // list.
  open("settings.html",
       {{"get_settings", ok(settings_view(true))},
        {"get_recent_activity", {{{"ok", items}}, {{"err", "refused"}}, {{"ok", json::array()}}}}});
  // 11 lines, one for each item, including the number 42.
  wait("document.getElementById('activity').children.length === 11");
  // Time stamps are cut after the seconds, a date-only stamp is kept whole, and a missing one
  // gives empty text. The file column keeps only what follows the last slash or backslash, so "/a,
  // /b" gives "b" and "/x/" gives nothing. Events with no label show their raw name. 42 gives only
  // the separators. Uploaded lines are kOk, failures and errors are kErr, and the rest are kText.
  const json expected = json::array({
      {{"text", "2025-03-01T10:20:30  הועלה  a.pdf"}, {"color", kOk}},
      {{"text", "2025-03-01T10:20:31  כבר קיים  b.png"}, {"color", kText}},
      {{"text", "2025-03-01  נכשל  c.pdf"}, {"color", kErr}},
      {{"text", "2025-03-01T10:20:33  שגיאת מעקב  b"}, {"color", kErr}},
      {{"text", "2025-03-01T10:20:34  שגיאת קריאה  d.jpg"}, {"color", kErr}},
      {{"text", "2025-03-01T10:20:35  paired  dana-laptop"}, {"color", kText}},
      {{"text", "2025-03-01T10:20:36  back_online  "}, {"color", kText}},
      {{"text", "  constructor  "}, {"color", kText}},
      {{"text", "2025-03-01T10:20:37  כפול — דולג  <img src=x onerror=\"window.__pwned=1\">.pdf"},
       {"color", kText}},
      {{"text", "    "}, {"color", kText}},
      {{"text", "2025-03-01T10:20:38  ניסיון חוזר  e.pdf"}, {"color", kText}},
  });
  EXPECT_EQ(activity_lines(), expected);
  // The markup in the file name stays text: no img element exists, and its onerror handler never
  // ran.
  EXPECT_EQ(js("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(js("window.__pwned === undefined"), true);
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#activity .line')).direction"), "ltr");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('activity')).maxHeight"), "180px");
  js("document.getElementById('activity').scrollIntoView()");
  maybe_screenshot(*tab_, "settings-activity");

  // A refused refresh keeps what the box showed; an empty answer says there is nothing yet.
  js("__stub.fire(5000)");
  // Comparing only after the refused call has settled ensures the refusal was processed and the
  // lines were kept.
  wait("__stub.count('get_recent_activity') === 2 && !__stub.isPending('get_recent_activity')");
  EXPECT_EQ(activity_lines(), expected);
  js("__stub.fire(5000)");
  wait("__stub.count('get_recent_activity') === 3");
  // The third answer is an empty list, and the placeholder text replaces the lines.
  wait("document.getElementById('activity').textContent === 'אין פעילות עדיין'");
}

TEST_F(PageTest, SettingsPageKeepsEachPieceOfMixedDirectionTextInItsOwnDirection) {
  // One Hebrew file name and one Latin one, inside the same right-to-left page.
  const json items = json::array({
      {{"event", "uploaded"}, {"file", "/home/dana/חשבונית-2.pdf"}, {"ts", "2025-03-01T10:20:30+00:00"}},
      {{"event", "upload_failed"}, {"file", "/home/dana/invoice-7.pdf"}, {"ts", "2025-03-01T10:20:31+00:00"}},
  });
  open("settings.html", {{"get_settings", ok(settings_view(true))}, {"get_recent_activity", ok(items)}});
  wait("document.getElementById('activity').children.length === 2");
  // Time, label and file name are isolated from each other and drawn left to right in that order, whatever
  // direction each of them reads in.
  const json pieces = js(
      "[...document.querySelectorAll('#activity .line')].map(line => [...line.children].map(e => "
      "({text: e.textContent, isolated: getComputedStyle(e).unicodeBidi, left: e.getBoundingClientRect().left})))");
  // ASSERT rather than EXPECT, because the loop below indexes both lines and their three pieces.
  ASSERT_EQ(pieces.size(), 2u);
  const std::vector<std::vector<std::string>> texts = {{"2025-03-01T10:20:30", "הועלה", "חשבונית-2.pdf"},
                                                       {"2025-03-01T10:20:31", "נכשל", "invoice-7.pdf"}};
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_EQ(pieces[i].size(), 3u) << pieces[i].dump();
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(pieces[i][j]["text"], texts[i][j]);
      EXPECT_EQ(pieces[i][j]["isolated"], "isolate");
      if (j > 0) {
        // Each piece's left edge lies right of the previous piece's, so time, label and file run
        // left to right even in a right-to-left page.
        EXPECT_LT(pieces[i][j - 1]["left"].get<double>(), pieces[i][j]["left"].get<double>()) << i;
      }
    }
  }
  // The Hebrew file name reads right to left inside its piece: its first letter is drawn at the piece's right
  // end, and ".pdf" at its left.
  EXPECT_EQ(js("(() => { const name = document.querySelector('#activity .line').children[2];"
               " const range = document.createRange(); range.setStart(name.firstChild, 0);"
               " range.setEnd(name.firstChild, 1); const first = range.getClientRects()[0];"
               " const whole = name.getBoundingClientRect(); return Math.abs(first.right - whole.right) < 1; })()"),
            true);

  // The key field's Hebrew placeholder and the buttons' labels take their direction from their own text.
  open_details("apiKey");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('apiKey'), '::placeholder').unicodeBidi"), "plaintext");
  // With plaintext, start alignment puts the placeholder on the side where its own text direction
  // begins.
  EXPECT_EQ(js("getComputedStyle(document.getElementById('apiKey'), '::placeholder').textAlign"), "start");
  EXPECT_EQ(js("getComputedStyle(document.getElementById('addFolder')).unicodeBidi"), "plaintext");
  maybe_screenshot(*tab_, "settings-mixed-direction");
}

TEST_F(PageTest, SettingsPageShowsOutsideTextsAsText) {
  // An img with an onerror handler plus a script element. It reaches the page three ways: as a
  // loaded folder, as a picked folder and as a pairing error.
  const std::string payload = "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>";
  open("settings.html", {{"get_settings", ok(settings_view(false, {payload}))},
                         {"get_recent_activity", ok(json::array())},
                         {"pick_folder", ok("/tmp/" + payload)},
                         {"start_pairing", {{{"err", payload}}}}});
  wait("document.querySelectorAll('#folders li').length === 1");
  tab_->click("#addFolder");
  wait("document.querySelectorAll('#folders li').length === 2");
  tab_->click("#pairBtn");
  wait("document.getElementById('keyStatus').textContent.startsWith('שגיאה')");
  EXPECT_EQ(folder_lines(), json({payload + "הסר", "/tmp/" + payload + "הסר"}));
  EXPECT_EQ(text("keyStatus"), "שגיאה: " + payload);
  // An img anywhere, or a script inside the folder list or key status, would mean the payload had
  // been parsed as markup.
  EXPECT_EQ(js("document.querySelectorAll('img, #folders script, #keyStatus script').length"), 0);
  EXPECT_EQ(js("window.__pwned === undefined"), true);
}

// ---- onboarding page ----

TEST_F(PageTest, OnboardingPairsCreatesTheInboxAndThenOnlyFinishes) {
  // No answers are scripted, so every command stays pending until the test settles it.
  open("onboarding.html");
  EXPECT_EQ(js("document.title"), "Nuvelo");
  EXPECT_EQ(js("document.documentElement.lang + ' ' + document.documentElement.dir"), "he rtl");
  EXPECT_EQ(text("title"), "ברוכים הבאים");
  EXPECT_EQ(text("go"), "התחבר וחבר את המחשב הזה");
  EXPECT_FALSE(shown("check"));
  EXPECT_FALSE(shown("folder"));
  EXPECT_EQ(text("status"), "");
  // The page makes no command call while it loads.
  EXPECT_EQ(js("__stub.calls.length"), 0);
  maybe_screenshot(*tab_, "onboarding-welcome");

  tab_->click("#go");
  wait("__stub.isPending('start_pairing')");
  EXPECT_TRUE(disabled("go"));
  EXPECT_EQ(text("go"), "ממתין לאישור בדפדפן…");
  // The disabled button is drawn at 0.65 opacity.
  EXPECT_EQ(js("getComputedStyle(document.getElementById('go')).opacity"), "0.65");
  EXPECT_EQ(text("status"), "התחבר בדפדפן שנפתח ואשר את המחשב (עד 5 דקות)");
  EXPECT_EQ(color("status"), kMuted);
  // complete_onboarding is not called until pairing succeeds.
  EXPECT_EQ(count("complete_onboarding"), 0);
  maybe_screenshot(*tab_, "onboarding-pairing");

  settle("start_pairing", {{"ok", "paired"}});
  // Pairing success triggers complete_onboarding straight away, with no user step and with empty
  // arguments.
  wait("__stub.isPending('complete_onboarding')");
  EXPECT_EQ(last_args("complete_onboarding"), json::object());
  // The success value of complete_onboarding is the inbox folder path, shown unchanged under the
  // new title.
  settle("complete_onboarding", {{"ok", "/home/dana/Desktop/Nuvelo-Inbox"}});
  wait("!document.getElementById('go').disabled");
  EXPECT_TRUE(shown("check"));
  EXPECT_EQ(text("check"), "✓");
  EXPECT_EQ(text("title"), "המחשב מחובר");
  EXPECT_EQ(text("sub"), "כל PDF או תמונה שתשים בתיקייה הזו יעלו לנובלו אוטומטית — גם כשהחלון סגור:");
  EXPECT_TRUE(shown("folder"));
  EXPECT_EQ(text("folder"), "/home/dana/Desktop/Nuvelo-Inbox");
  EXPECT_EQ(text("status"), "");
  EXPECT_EQ(text("go"), "פתח את Nuvelo");
  maybe_screenshot(*tab_, "onboarding-connected");

  // After success the same button calls only finish_onboarding; the pairing and completion counts
  // stay at 1.
  tab_->click("#go");
  wait("__stub.count('finish_onboarding') === 1");
  EXPECT_EQ(count("start_pairing"), 1);
  EXPECT_EQ(count("complete_onboarding"), 1);
}

TEST_F(PageTest, OnboardingFailureOffersToTryAgainWithPairing) {
  const struct {
    json start, complete;
    int completes;
  } cases[] = {
      {{{"err", "failed to open browser: no handler"}}, nullptr, 0},
      {{{"ok", "Dana's key"}}, {{"err", "File exists (os error 17)"}}, 1},
  };
  for (const auto& c : cases) {
    // The expected message is the error of whichever step failed: pairing's if it refused,
    // otherwise completion's.
    const std::string error = c.start.contains("err") ? c.start["err"] : c.complete["err"];
    SCOPED_TRACE(error);
    // The second start_pairing call is held, so the retry can be seen pending.
    json answers = {{"start_pairing", json::array({c.start, {{"hold", true}}})}};
    if (!c.complete.is_null()) answers["complete_onboarding"] = json::array({c.complete});
    open("onboarding.html", answers);
    tab_->click("#go");
    wait("document.getElementById('status').textContent.startsWith('שגיאה')");
    EXPECT_EQ(text("status"), "שגיאה: " + error);
    EXPECT_EQ(color("status"), kSalmon);
    EXPECT_EQ(text("go"), "נסה שוב");
    EXPECT_FALSE(disabled("go"));
    EXPECT_EQ(text("title"), "ברוכים הבאים");
    EXPECT_FALSE(shown("check"));
    EXPECT_EQ(count("complete_onboarding"), c.completes);
    maybe_screenshot(*tab_, "onboarding-error");

    // A retry starts again from pairing even when pairing succeeded and only completion failed, so
    // start_pairing reaches 2 calls in both cases.
    tab_->click("#go");
    wait("__stub.isPending('start_pairing')");
    EXPECT_EQ(count("start_pairing"), 2);
    EXPECT_EQ(text("go"), "ממתין לאישור בדפדפן…");
    EXPECT_EQ(color("status"), kMuted);
    // The failed attempt never reached finish_onboarding.
    EXPECT_EQ(count("finish_onboarding"), 0);
  }
}

TEST_F(PageTest, OnboardingAdvancedLinkOpensSettingsAndStays) {
  open("onboarding.html");
  const json url = js("location.href");
  tab_->click("#advanced");
  wait("__stub.count('open_settings_window') === 1");
  EXPECT_EQ(last_args("open_settings_window"), json::object());
  // An unchanged location shows that the link did not navigate; it only asked for the settings
  // window.
  EXPECT_EQ(js("location.href"), url);
  // The click made exactly one command call and nothing else.
  EXPECT_EQ(js("__stub.calls.length"), 1);
}

TEST_F(PageTest, OnboardingLooksRightWithoutItsWebFonts) {
  // No host name resolves here, so this is the offline case: the page shows at once in the fall-back fonts.
  open("onboarding.html");
  // At the 520-pixel window width the card is 430 wide.
  EXPECT_EQ(js("document.querySelector('.card').getBoundingClientRect().width"), 430);
  // The computed family lists must match exactly, fall-backs included.
  EXPECT_EQ(js("getComputedStyle(document.getElementById('title')).fontFamily"),
            "Rubik, Heebo, \"Arial Hebrew\", \"Segoe UI\", Arial, sans-serif");
  EXPECT_EQ(js("getComputedStyle(document.body).fontFamily"),
            "Assistant, Heebo, \"Arial Hebrew\", \"Segoe UI\", Arial, sans-serif");
  EXPECT_GT(js("document.getElementById('title').getBoundingClientRect().width").get<double>(), 60);
  // The glyph's two half-rings span x = 12..88, the dome above y = 46 and the bowl below y = 54.
  EXPECT_EQ(js("[...document.querySelectorAll('.brand path')].map(p => { const b = p.getBBox();"
               " return [b.x, b.y, b.width, b.height].map(Math.round); })"),
            json({{12, 8, 76, 38}, {12, 54, 76, 38}}));
  // The brand glyph takes this color.
  EXPECT_EQ(js("getComputedStyle(document.querySelector('.brand')).color"), "rgb(22, 107, 104)");
  // A narrow window gives the card 94 % of its width.
  tab_->set_viewport(300, 560);
  // 94 % of the 300-pixel width is 282.
  EXPECT_EQ(js("Math.round(document.querySelector('.card').getBoundingClientRect().width)"), 282);
}

}  // namespace
}  // namespace nuvelo::testing
