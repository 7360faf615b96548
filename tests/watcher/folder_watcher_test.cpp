#include "watcher/folder_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "activity/activity_log.h"
#include "base/files.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "manual_time.h"
#include "recording_app.h"
#include "temp_home.h"
#include "user_namespace.h"
#include "watch_support.h"

namespace nuvelo {
namespace {

// Inside a user namespace's child no gtest assertion reaches the parent: a failed step says what it missed on
// standard error and ends the child's check with false.
bool check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  return ok;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::as_multiset;
using testing::drain;
using testing::next_path;
using testing::paths_until;
using testing::write_text;

std::string str(const fs::path& p) { return p.string(); }

// The real files behind `paths`, with every link resolved: what was sent, counted by the file it names.
std::multiset<std::string> real_files(const std::vector<std::string>& paths) {
  std::multiset<std::string> out;
  for (const auto& p : paths) out.insert(str(fs::canonical(p)));
  return out;
}

// ---- scan_folder
// --------------------------------------------------------------------------------------------

TEST(ScanFolder, FindsDocumentsDownToDepthFive) {
  testing::TempHome home;
  const fs::path root = home.path() / "docs";
  const fs::path outside = home.path() / "elsewhere";
  const fs::path five = root / "1/2/3/4/5";
  write_text(root / "a.pdf", "x");
  write_text(root / ".hidden.pdf", "x");
  write_text(root / "notes.txt", "x");
  write_text(root / "empty.pdf", "");
  write_text(root / "folder.pdf/inner.PNG", "x");  // a folder named like a document is entered
  write_text(five / "deep5.jpg", "x");
  write_text(five / "6/deep6.jpg", "x");
  write_text(outside / "linked.pdf", "x");
  fs::create_symlink(root / "folder.pdf", root / "shortcut");  // the same folder again: its file is sent once
  fs::create_symlink(outside, root / "away");                  // one to a folder outside is not
  fs::create_symlink(root / "gone", root / "broken.pdf");
  fs::create_symlink(root / "self-loop.pdf", root / "self-loop.pdf");

  auto [tx, rx] = make_channel<std::string>();
  scan_folder(str(root), tx, 0);
  EXPECT_EQ(real_files(drain(rx)),
            as_multiset({str(root / "a.pdf"), str(root / "folder.pdf/inner.PNG"), str(five / "deep5.jpg")}));

  // Depth counts from the call: started one level down at depth 0, the sixth level is within reach.
  scan_folder(str(root / "1"), tx, 1);
  EXPECT_EQ(drain(rx), std::vector<std::string>{str(five / "deep5.jpg")});
  scan_folder(str(root / "1"), tx, 0);
  EXPECT_EQ(as_multiset(drain(rx)), as_multiset({str(five / "deep5.jpg"), str(five / "6/deep6.jpg")}));
  scan_folder(str(root), tx, 6);
  EXPECT_TRUE(drain(rx).empty());

  // A trailing slash on the folder text does not double the separator.
  scan_folder(str(root / "folder.pdf") + "/", tx, 0);
  EXPECT_EQ(drain(rx), std::vector<std::string>{str(root / "folder.pdf/inner.PNG")});

  scan_folder(str(home.path() / "missing"), tx, 0);
  scan_folder(str(root / "a.pdf"), tx, 0);  // not a folder
  EXPECT_TRUE(drain(rx).empty());
}

// Links to folders inside the tree (a link to the folder itself, one back up to it by name) lead to the same
// folders again and again: every real folder is listed once, every file sent once, whatever path reached it.
TEST(ScanFolder, LinksBackIntoTheTreeSendEachFileOnce) {
  testing::TempHome home;
  const fs::path root = home.path() / "watched";
  std::multiset<std::string> receipts;
  for (int i = 0; i < 10; ++i) {
    write_text(root / ("receipt" + std::to_string(i) + ".pdf"), "x");
    receipts.insert(str(root / ("receipt" + std::to_string(i) + ".pdf")));
  }
  write_text(root / "sub/deeper/c.pdf", "x");
  receipts.insert(str(root / "sub/deeper/c.pdf"));
  fs::create_symlink(".", root / "selfdir");
  fs::create_symlink("../watched", root / "updir");
  fs::create_symlink("..", root / "sub/parent");
  fs::create_symlink("receipt0.pdf", root / "also-receipt0.pdf");
  // A folder at depth 5 whose sub-folder lies beyond the limit, and a link to it from depth 1: the shorter
  // way counts, whichever the listing takes first.
  const fs::path five = root / "1/2/3/4/5";
  write_text(five / "6/six.pdf", "x");
  fs::create_symlink(five, root / "shortcut");
  receipts.insert(str(five / "6/six.pdf"));

  auto [tx, rx] = make_channel<std::string>();
  scan_folder(str(root), tx, 0);
  const auto sent = drain(rx);
  EXPECT_EQ(real_files(sent), receipts);
  for (const auto& p : sent) EXPECT_TRUE(p.starts_with(str(root) + "/")) << p;
}

// A watched folder is often synced or shared: someone else can place links in it. Only what really lies
// inside a watched folder is sent; links within the watched folders work as any file or folder.
TEST(ScanFolder, LinksLeadingOutOfTheWatchedFoldersAreNotFollowed) {
  testing::TempHome home;
  const fs::path root = home.path() / "docs";
  const fs::path other = home.path() / "other-watched";
  const fs::path secret = home.path() / "private";
  write_text(secret / "shadow", "root:$6$secret");
  write_text(secret / "taxes.pdf", "x");
  write_text(root / "sub/a.pdf", "x");
  write_text(other / "b.pdf", "x");
  fs::create_directories(root / "deep/er");
  fs::create_symlink(secret / "shadow", root / "secret.pdf");
  fs::create_symlink(secret, root / "private-folder");
  fs::create_symlink(secret, root / "deep/er/hidden");
  fs::create_symlink("../private/taxes.pdf", root / "relative.pdf");
  fs::create_symlink(root / "sub/a.pdf", root / "inside.pdf");
  fs::create_symlink("sub", root / "inside-folder");
  fs::create_symlink(other, root / "to-other");
  fs::create_symlink(other / "b.pdf", root / "other.pdf");

  auto [tx, rx] = make_channel<std::string>();
  // Alone, the folder is its own bound: the other folder is outside it. Each file is sent once, by whichever
  // of its paths the listing reached first.
  scan_folder(str(root), tx, 0);
  auto sent = drain(rx);
  EXPECT_EQ(real_files(sent), as_multiset({str(root / "sub/a.pdf")}));
  for (const auto& p : sent) EXPECT_TRUE(p.starts_with(str(root) + "/")) << p;
  // With both watched, links between them are followed; outside still is not.
  const std::vector<std::string> watched = {str(root), str(other)};
  scan_folder(str(root), tx, 0, watched);
  sent = drain(rx);
  EXPECT_EQ(real_files(sent), as_multiset({str(root / "sub/a.pdf"), str(other / "b.pdf")}));
  for (const auto& p : sent) EXPECT_TRUE(p.starts_with(str(root) + "/")) << p;
  // A watched folder that is itself a link is followed: the user chose it.
  fs::create_symlink(root, home.path() / "docs-link");
  scan_folder(str(home.path() / "docs-link"), tx, 0);
  sent = drain(rx);
  EXPECT_EQ(real_files(sent), as_multiset({str(root / "sub/a.pdf")}));
  for (const auto& p : sent) EXPECT_TRUE(p.starts_with(str(home.path() / "docs-link") + "/")) << p;
}

TEST(ScanFolder, UnreadableFolderIsSkipped) {
  testing::TempHome home;
  const fs::path root = home.path() / "docs";
  write_text(root / "a.pdf", "x");
  write_text(root / "locked/b.pdf", "x");
  write_text(root / "z.pdf", "x");
  EXPECT_TRUE(testing::holds_as_ordinary_user(home.path(), [&] {
    fs::permissions(root / "locked", fs::perms::none);
    auto [tx, rx] = make_channel<std::string>();
    scan_folder(str(root), tx, 0);
    return as_multiset(drain(rx)) == as_multiset({str(root / "a.pdf"), str(root / "z.pdf")});
  }));
}

// Calls `seen(folder, itself)` for each opening that inotify saw in one of `folders` since the watch began: of
// the folder itself, or (`itself` false) of an entry inside it.
template <class Seen>
void each_opening(int inotify_fd, const std::map<int, std::string>& folders, Seen&& seen) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if ((ev->mask & IN_OPEN) && folders.contains(ev->wd)) seen(folders.at(ev->wd), ev->len == 0);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// Which of `folders` were opened since the watch began, as inotify saw it.
std::set<std::string> opened(int inotify_fd, const std::map<int, std::string>& folders) {
  std::set<std::string> out;
  each_opening(inotify_fd, folders, [&](const std::string& folder, bool) { out.insert(folder); });
  return out;
}

// How many times each of `folders` was opened itself since the watch began, as inotify saw it. Every opening
// is followed by the listing's reads, so two openings never merge into one event.
std::map<std::string, int> openings(int inotify_fd, const std::map<int, std::string>& folders) {
  std::map<std::string, int> out;
  each_opening(inotify_fd, folders, [&](const std::string& folder, bool itself) {
    if (itself) ++out[folder];
  });
  return out;
}

// Links back to the root from several places: the scan opens each real folder once, the root included,
// however many paths lead to it.
TEST(ScanFolder, OpensEachRealFolderOncePerScan) {
  testing::TempHome home;
  const fs::path root = home.path() / "watched";
  write_text(root / "a.pdf", "x");
  write_text(root / "sub/deeper/b.pdf", "x");
  fs::create_symlink(".", root / "selfdir");
  fs::create_symlink("../watched", root / "updir");
  fs::create_symlink("..", root / "sub/parent");
  fs::create_symlink("../..", root / "sub/deeper/grandparent");
  fs::create_symlink("../deeper", root / "sub/deeper/again");
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::map<int, std::string> folders;
  for (const fs::path& folder : {root, root / "sub", root / "sub/deeper"}) {
    const int wd = ::inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE);
    ASSERT_GE(wd, 0);
    folders[wd] = str(folder);
  }
  for (int scan = 0; scan < 2; ++scan) {
    auto [tx, rx] = make_channel<std::string>();
    scan_folder(str(root), tx, 0);
    EXPECT_EQ(real_files(drain(rx)), as_multiset({str(root / "a.pdf"), str(root / "sub/deeper/b.pdf")}));
    EXPECT_EQ(
        openings(fd, folders),
        (std::map<std::string, int>{{str(root), 1}, {str(root / "sub"), 1}, {str(root / "sub/deeper"), 1}}))
        << "scan " << scan;
  }
  ::close(fd);
}

// Nobody takes the paths of a closed queue (the program is ending): they are dropped, and the scan ends at
// the first one instead of walking the rest of the tree for nothing.
TEST(ScanFolder, ClosedQueueDropsPaths) {
  testing::TempHome home;
  const fs::path root = home.path() / "docs";
  write_text(root / "a.pdf", "x");
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::map<int, std::string> folders;
  for (int i = 0; i < 5; ++i) {
    const fs::path sub = root / ("sub" + std::to_string(i));
    write_text(sub / "b.pdf", "x");
    const int wd = ::inotify_add_watch(fd, sub.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0);
    folders[wd] = str(sub);
  }
  {
    auto [tx, rx] = make_channel<std::string>();
    scan_folder(str(root), tx, 0);
    EXPECT_EQ(drain(rx).size(), 6u);
    EXPECT_EQ(opened(fd, folders).size(), 5u);  // the count is seen
  }
  auto [tx, rx] = make_channel<std::string>();
  rx.close();
  scan_folder(str(root), tx, 0);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // At most the one folder listed before the first document.
  EXPECT_LE(opened(fd, folders).size(), 1u);
  ::close(fd);
}

// ---- on_debounced_events
// ------------------------------------------------------------------------------------

TEST(OnDebouncedEvents, SendsDocumentsOfCreateModifyAndAnyEvents) {
  testing::TempHome home;
  const fs::path d = home.path() / "docs";
  for (const char* name : {"a.pdf", "b.png", "c.jpg", "d.pdf", "e.pdf", "f.pdf", "g.pdf", "h.pdf"})
    write_text(d / name, "x");
  write_text(d / "notes.txt", "x");
  const auto p = [&](const char* name) { return str(d / name); };
  const std::vector<FsEvent> batch = {
      {FsEventKind::Create, {p("a.pdf")}},
      {FsEventKind::Modify, {p("b.png")}},
      {FsEventKind::Any, {p("c.jpg")}},
      {FsEventKind::Remove, {p("d.pdf")}},
      {FsEventKind::Access, {p("e.pdf")}},
      {FsEventKind::Other, {p("f.pdf")}},
      {FsEventKind::Create, {p("notes.txt")}},
      {FsEventKind::Modify, {p("deleted-meanwhile.pdf")}},
      {FsEventKind::Modify, {p("h.pdf"), p("g.pdf")}},
  };
  auto [tx, rx] = make_channel<std::string>();
  on_debounced_events(batch, tx, {str(d)});
  EXPECT_EQ(drain(rx),
            (std::vector<std::string>{p("a.pdf"), p("b.png"), p("c.jpg"), p("h.pdf"), p("g.pdf")}));

  on_debounced_events(DebouncedErrors{{"No path was found. about [\"/x\"]"}}, tx, {str(d)});
  EXPECT_TRUE(drain(rx).empty());
}

TEST(OnDebouncedEvents, SendsOnlyWhatReallyLiesInsideAWatchedFolder) {
  testing::TempHome home;
  const fs::path d = home.path() / "docs";
  const fs::path other = home.path() / "other";
  write_text(home.path() / "private/shadow", "root:$6$secret");
  write_text(home.path() / "private/taxes.pdf", "x");
  write_text(d / "a.pdf", "x");
  write_text(other / "b.pdf", "x");
  fs::create_symlink(home.path() / "private/shadow", d / "secret.pdf");
  fs::create_symlink(home.path() / "private", d / "linked");
  fs::create_symlink("a.pdf", d / "inside.pdf");
  fs::create_symlink(other / "b.pdf", d / "other.pdf");
  const auto p = [&](const char* name) { return str(d / name); };
  const std::vector<FsEvent> batch = {{FsEventKind::Create, {p("secret.pdf"), p("inside.pdf")}},
                                      {FsEventKind::Modify, {p("linked/taxes.pdf")}},
                                      {FsEventKind::Modify, {p("other.pdf"), p("a.pdf")}}};
  auto [tx, rx] = make_channel<std::string>();
  on_debounced_events(batch, tx, {str(d)});
  EXPECT_EQ(drain(rx), (std::vector<std::string>{p("inside.pdf"), p("a.pdf")}));
  on_debounced_events(batch, tx, {str(d), str(other)});
  EXPECT_EQ(drain(rx), (std::vector<std::string>{p("inside.pdf"), p("other.pdf"), p("a.pdf")}));
}

// ---- watch cycles
// -------------------------------------------------------------------------------------------

class WatchCycles : public ::testing::Test {
 protected:
  void configure(std::vector<std::string> folders) {
    AppConfig config = default_settings();
    config.watch_folders = std::move(folders);
    ASSERT_TRUE(save_app_config(app, config));
  }
  void store_key() { ASSERT_TRUE(write_api_key(app, "nv_test_key")); }

  // Log lines, oldest first.
  std::vector<json> activity() {
    auto lines = read_recent_activity(app, 1000);
    return {lines.rbegin(), lines.rend()};
  }
  std::vector<json> activity_of(const std::string& event) {
    std::vector<json> out;
    for (auto& line : activity())
      if (line["event"] == event) out.push_back(line);
    return out;
  }
  // Waits (real time) until the log holds `count` lines of `event`.
  bool wait_for_lines(const std::string& event, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (activity_of(event).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void start() {
    task_ = std::jthread([this, q = upload_tx, r = std::move(restart_rx)](std::stop_token stop) mutable {
      run_folder_watcher(app, std::move(q), std::move(r), stop);
    });
  }

  testing::TempHome home;
  testing::RecordingApp app{1000};
  fs::path one = home.path() / "Scans";
  fs::path two = home.path() / "Desktop/Inbox";
  Sender<std::string> upload_tx;
  Receiver<std::string> upload_rx;
  Sender<std::monostate> restart_tx;
  Receiver<std::monostate> restart_rx;
  std::jthread task_;

  void SetUp() override {
    std::tie(upload_tx, upload_rx) = make_channel<std::string>();
    std::tie(restart_tx, restart_rx) = make_channel<std::monostate>();
    fs::create_directories(one);
    fs::create_directories(two);
  }
  void TearDown() override {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }
};

TEST_F(WatchCycles, IdleWithoutFoldersOrKey) {
  write_text(one / "a.pdf", "x");
  std::unique_ptr<Debouncer> debouncer;
  // Folders but no key, a key but no folders, neither: nothing scanned, watched or logged.
  configure({str(one)});
  EXPECT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Idle);
  configure({});
  store_key();
  EXPECT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Idle);
  EXPECT_EQ(debouncer, nullptr);
  EXPECT_TRUE(drain(upload_rx).empty());
  EXPECT_FALSE(fs::exists(home.logs() / "uploads.log"));
}

// A folder that is not there is logged, does not stop the others, and is watched as soon as it appears,
// however deep the missing part goes.
TEST_F(WatchCycles, MissingFolderIsLoggedAndWatchedWhenItAppears) {
  const fs::path missing = home.path() / "Gone/one/two";
  write_text(one / "a.pdf", "x");
  configure({str(one), str(missing)});
  store_key();
  std::unique_ptr<Debouncer> debouncer;
  EXPECT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Waiting);
  const auto scanned = drain(upload_rx);
  EXPECT_EQ(scanned, std::vector<std::string>{str(one / "a.pdf")});
  testing::Arrivals arrivals(upload_rx);
  arrivals.add(scanned);
  const auto lines = activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "watcher_error");
  EXPECT_EQ(lines[0]["file"], str(one) + ", " + str(missing));
  EXPECT_EQ(lines[0]["error"],
            "watch " + str(missing) + ": No path was found. about [\"" + str(missing) + "\"]");
  EXPECT_EQ(lines[0].size(), 4u);

  // The folder that exists is watched meanwhile.
  write_text(one / "b.pdf", "x");
  EXPECT_TRUE(arrivals.next(str(one / "b.pdf")));
  // The missing one comes step by step, a part of the way even going again; its documents are sent.
  fs::create_directories(home.path() / "Gone/one");
  fs::remove_all(home.path() / "Gone");
  fs::create_directories(home.path() / "Gone/one");
  write_text(home.path() / "staging/early.pdf", "x");
  fs::rename(home.path() / "staging", missing);
  EXPECT_TRUE(arrivals.next(str(missing / "early.pdf")));
  ASSERT_TRUE(wait_for_lines("watcher_started", 1));
  EXPECT_EQ(activity_of("watcher_started").back()["file"], str(one) + ", " + str(missing));
  write_text(missing / "later.pdf", "x");
  EXPECT_TRUE(arrivals.next(str(missing / "later.pdf")));
  EXPECT_EQ(activity_of("watcher_error").size(), 1u);

  // With the missing folder first, the folder after it is still scanned and watched.
  fs::remove_all(home.path() / "Gone");
  ASSERT_TRUE(wait_for_lines("watcher_error", 2));
  configure({str(missing), str(one)});
  EXPECT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Waiting);
  EXPECT_EQ(activity().back()["file"], str(missing) + ", " + str(one));
  write_text(one / "c.pdf", "x");
  EXPECT_TRUE(arrivals.next(str(one / "c.pdf")));  // the new scan sends a.pdf and b.pdf again
}

// The limit on watcher instances is per user: the test runs where that limit is 0 and counts for it alone.
TEST_F(WatchCycles, WatcherThatCannotBeMadeIsLogged) {
  write_text(one / "a.pdf", "x");
  configure({str(one), str(two)});
  store_key();
  const auto held = testing::with_user_limits({{"max_inotify_instances", 0}}, [&] {
    if (::inotify_init1(IN_CLOEXEC) >= 0 || errno != EMFILE) return false;
    std::unique_ptr<Debouncer> debouncer;
    const auto state = run_watch_cycle(app, upload_tx, debouncer);
    const auto lines = activity();
    const bool ok = state == WatchState::Failed && !debouncer && lines.size() == 1 &&
                    lines[0]["event"] == "watcher_error" && lines[0]["file"] == str(one) + ", " + str(two) &&
                    lines[0]["error"] == system_error_text(EMFILE) &&
                    drain(upload_rx) == std::vector<std::string>{str(one / "a.pdf")};
    if (!ok) std::fprintf(stderr, "state %d, log %s\n", static_cast<int>(state), json(lines).dump().c_str());
    return ok;
  });
  if (!held) GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(*held);
}

// One scan for all the folders of a cycle: a folder inside another watched one, or reached from another by a
// link, is not scanned twice.
TEST_F(WatchCycles, FoldersReachedTwiceAreScannedOnce) {
  write_text(one / "a.pdf", "x");
  write_text(one / "inner/b.pdf", "x");
  write_text(two / "c.pdf", "x");
  fs::create_symlink(one, two / "to-scans");
  configure({str(one), str(one / "inner"), str(two)});
  store_key();
  std::unique_ptr<Debouncer> debouncer;
  ASSERT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Watching);
  EXPECT_EQ(real_files(drain(upload_rx)),
            as_multiset({str(one / "a.pdf"), str(one / "inner/b.pdf"), str(two / "c.pdf")}));
}

// Out of watches after start-up, for a folder that arrives later: the error is logged as at the start, the
// folder's documents are still sent, and the other folders stay watched. Once the limit is raised, the next
// cycle watches everything. The limit counts for the test alone (a user namespace of its own).
TEST_F(WatchCycles, WatchErrorAfterTheStartIsLogged) {
  configure({str(one), str(two)});
  store_key();
  const auto held = testing::with_user_limits({{"max_inotify_watches", 2}}, [&] {
    std::unique_ptr<Debouncer> debouncer;
    if (!check(run_watch_cycle(app, upload_tx, debouncer) == WatchState::Watching, "not watching"))
      return false;
    testing::Arrivals arrivals(upload_rx);
    write_text(home.path() / "staging/batch/inside.pdf", "x");
    fs::rename(home.path() / "staging", one / "new");
    if (!check(arrivals.next(str(one / "new/batch/inside.pdf")), "the new folder's document was not sent"))
      return false;
    if (!check(wait_for_lines("watcher_error", 1), "no watcher_error line")) return false;
    const auto error = activity_of("watcher_error").back();
    if (!check(error["file"] == str(one) + ", " + str(two) &&
                   error["error"] == "watch " + str(one / "new") + ": " + system_error_text(ENOSPC) &&
                   error.size() == 4,
               "logged " + error.dump()))
      return false;
    write_text(two / "still.pdf", "x");
    if (!check(arrivals.next(str(two / "still.pdf")), "the other folder is no longer watched")) return false;

    std::ofstream("/proc/sys/user/max_inotify_watches") << 100;
    if (!check(run_watch_cycle(app, upload_tx, debouncer) == WatchState::Watching, "not watching again"))
      return false;
    write_text(one / "new/batch/later.pdf", "x");
    return check(arrivals.next(str(one / "new/batch/later.pdf")),
                 "the new folder is not watched after a restart");
  });
  if (!held) GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(*held);
}

// A folder that cannot be watched (here: it is a file) is named in the log, and the others stay watched.
TEST_F(WatchCycles, FolderThatCannotBeWatchedLeavesTheOthersWatched) {
  write_text(home.path() / "plain.pdf", "x");
  configure({str(home.path() / "plain.pdf"), str(one)});
  store_key();
  std::unique_ptr<Debouncer> debouncer;
  EXPECT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Waiting);
  const auto lines = activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "watcher_error");
  EXPECT_EQ(lines[0]["error"], "watch " + str(home.path() / "plain.pdf") + ": " + system_error_text(ENOTDIR));
  write_text(one / "new.pdf", "x");
  EXPECT_EQ(next_path(upload_rx), str(one / "new.pdf"));
}

// Out of watches at the start (the limit counts for the test alone): what fits stays watched; what does not
// is tried again and, until it is watched, looked at within every retry interval, so a document saved there
// meanwhile is sent without a restart. The log says once that watching is incomplete, and once that it is
// whole again.
TEST_F(WatchCycles, FoldersOutOfWatchesAreTriedAgainAndLookedAt) {
  for (const char* sub : {"s1", "s2", "s3", "s4"}) write_text(one / sub / "old.pdf", "x");
  write_text(two / "old.pdf", "x");
  configure({str(one), str(two)});
  store_key();
  const auto held = testing::with_user_limits({{"max_inotify_watches", 4}}, [&] {
    std::unique_ptr<Debouncer> debouncer;
    if (!check(run_watch_cycle(app, upload_tx, debouncer) == WatchState::Waiting, "not waiting"))
      return false;
    if (!check(drain(upload_rx).size() == 5, "the scan did not send every document")) return false;
    const auto errors = activity_of("watcher_error");
    if (!check(errors.size() == 1 && activity_of("watcher_started").empty(),
               "logged " + json(activity()).dump()))
      return false;
    if (!check(errors[0]["error"].get<std::string>().ends_with(": " + system_error_text(ENOSPC)),
               "logged " + errors[0].dump()))
      return false;
    // Saved meanwhile into every folder, those left out included: all sent, without a restart.
    testing::Arrivals arrivals(upload_rx);
    for (const auto* folder : {&one, &two})
      for (const auto& entry : fs::recursive_directory_iterator(*folder))
        if (entry.is_regular_file()) arrivals.add({str(entry.path())});
    std::vector<std::string> saved;
    for (const char* sub : {"s1", "s2", "s3", "s4"}) saved.push_back(str(one / sub / "new.pdf"));
    saved.push_back(str(two / "new.pdf"));
    for (const auto& path : saved) write_text(path, "x");
    // A write may settle as two batches when the clock runs fast: repeats are harmless.
    std::set<std::string> arrived;
    const std::set<std::string> wanted(saved.begin(), saved.end());
    while (!std::includes(arrived.begin(), arrived.end(), wanted.begin(), wanted.end()))
      if (auto p = next_path(upload_rx))
        arrived.insert(*p);
      else
        break;
    if (!check(arrived == wanted,
               "sent " + json(std::vector<std::string>(arrived.begin(), arrived.end())).dump()))
      return false;
    arrivals.add(saved);
    // However many tries fail after that, incompleteness is said once.
    const Instant tried = app.clock().now() + 3 * kWatchRetryInterval;
    while (app.clock().now() < tried) std::this_thread::sleep_for(5ms);
    if (!check(activity_of("watcher_error").size() == 1, "said more than once")) return false;
    // Watches freed: watching becomes whole at a next try, and the log says so once.
    std::ofstream("/proc/sys/user/max_inotify_watches") << 100;
    if (!check(wait_for_lines("watcher_started", 1), "not whole again")) return false;
    for (const char* path : {"Desktop/Inbox/later.pdf", "Scans/s1/later.pdf", "Scans/s2/later.pdf",
                             "Scans/s3/later.pdf", "Scans/s4/later.pdf"}) {
      write_text(home.path() / path, "x");
      if (!check(arrivals.next(str(home.path() / path)), std::string("not watched after the retry: ") + path))
        return false;
    }
    return check(activity_of("watcher_started").size() == 1 && activity_of("watcher_error").size() == 1,
                 "logged " + json(activity()).dump());
  });
  if (!held) GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(*held);
}

TEST_F(WatchCycles, WatchingSendsExistingThenNewDocuments) {
  write_text(one / "a.pdf", "x");
  write_text(two / "1/2/3/4/5/6/deep.pdf", "x");  // below the scan's reach
  configure({str(one), str(two)});
  store_key();
  std::unique_ptr<Debouncer> debouncer;
  EXPECT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Watching);
  const auto scanned = drain(upload_rx);
  EXPECT_EQ(scanned, std::vector<std::string>{str(one / "a.pdf")});
  testing::Arrivals arrivals(upload_rx);
  arrivals.add(scanned);
  const auto lines = activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "watcher_started");
  EXPECT_EQ(lines[0]["file"], str(one) + ", " + str(two));
  EXPECT_EQ(lines[0].size(), 3u);

  // Watching has no depth limit: a change far down is seen.
  std::ofstream(two / "1/2/3/4/5/6/deep.pdf", std::ios::app) << "more";
  EXPECT_TRUE(arrivals.next(str(two / "1/2/3/4/5/6/deep.pdf")));
  // A folder made after the watch started, holding a file already when it appears.
  write_text(home.path() / "staging/sub/inside.jpg", "x");
  fs::rename(home.path() / "staging", two / "moved-in");
  EXPECT_TRUE(arrivals.next(str(two / "moved-in/sub/inside.jpg")));
  // A rename into a document name counts.
  write_text(one / "scan.part", "x");
  fs::rename(one / "scan.part", one / "scan.pdf");
  EXPECT_TRUE(arrivals.next(str(one / "scan.pdf")));
  // Names the filter refuses are not sent.
  write_text(one / "~lock.pdf", "x");
  write_text(one / "marker.pdf", "x");
  EXPECT_TRUE(arrivals.next(str(one / "marker.pdf")));

  debouncer.reset();  // stops watching
  write_text(one / "after.pdf", "x");
  EXPECT_TRUE(arrivals.nothing_new(300ms));
}

TEST_F(WatchCycles, LinksOutOfTheWatchedFolderAreNeitherScannedNorSent) {
  write_text(home.path() / "private/shadow", "root:$6$secret");
  write_text(home.path() / "private/taxes.pdf", "x");
  fs::create_symlink(home.path() / "private", one / "shared-with-me");
  write_text(one / "a.pdf", "x");
  configure({str(one)});
  store_key();
  std::unique_ptr<Debouncer> debouncer;
  ASSERT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Watching);
  EXPECT_EQ(drain(upload_rx), std::vector<std::string>{str(one / "a.pdf")});

  fs::create_symlink(home.path() / "private/shadow", one / "secret.pdf");
  fs::create_symlink(one / "a.pdf", one / "same.pdf");
  fs::create_symlink(home.path() / "private", one / "disk");
  write_text(one / "marker.pdf", "x");
  const auto before = paths_until(upload_rx, str(one / "marker.pdf"));
  ASSERT_TRUE(before);
  for (const auto& p : *before) EXPECT_EQ(p, str(one / "same.pdf"));

  // Each link that leads out is said once, with where it leads; links inside are not.
  ASSERT_TRUE(wait_for_lines("link_not_followed", 3));
  std::map<std::string, std::string> said;
  for (const auto& line : activity_of("link_not_followed")) {
    EXPECT_EQ(line.size(), 4u) << line;
    EXPECT_TRUE(said.emplace(line["file"], line["target"]).second) << "said twice: " << line;
  }
  const std::string priv = str(fs::canonical(home.path() / "private"));
  EXPECT_EQ(said, (std::map<std::string, std::string>{{str(one / "shared-with-me"), priv},
                                                      {str(one / "secret.pdf"), priv + "/shadow"},
                                                      {str(one / "disk"), priv}}));
  // Changed again: still said once.
  std::ofstream(home.path() / "private/shadow", std::ios::app) << "more";
  write_text(one / "marker2.pdf", "x");
  ASSERT_TRUE(paths_until(upload_rx, str(one / "marker2.pdf")));
  EXPECT_EQ(activity_of("link_not_followed").size(), 3u);
}

// A watched folder removed and made again (a sync client or the user replacing it) is watched again: its
// documents are sent, and the log tells both the loss and the recovery.
TEST_F(WatchCycles, FolderRemovedAndMadeAgainIsWatchedAgain) {
  configure({str(one), str(two)});
  store_key();
  std::unique_ptr<Debouncer> debouncer;
  ASSERT_EQ(run_watch_cycle(app, upload_tx, debouncer), WatchState::Watching);
  testing::Arrivals arrivals(upload_rx);
  const std::string missing = "watch " + str(one) + ": No path was found. about [\"" + str(one) + "\"]";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(one);
    ASSERT_TRUE(wait_for_lines("watcher_error", round + 1));
    const auto error = activity_of("watcher_error").back();
    EXPECT_EQ(error["file"], str(one) + ", " + str(two));
    EXPECT_EQ(error["error"], missing);
    fs::create_directories(one);
    ASSERT_TRUE(wait_for_lines("watcher_started", round + 2));
    EXPECT_EQ(activity_of("watcher_started").back()["file"], str(one) + ", " + str(two));
    const std::string doc = str(one / ("saved" + std::to_string(round) + ".pdf"));
    write_text(doc, "x");
    EXPECT_TRUE(arrivals.next(doc));
  }
  // Removed and made again at once, with a document already inside when it comes back.
  fs::remove_all(two);
  write_text(home.path() / "staging/inside.pdf", "x");
  fs::rename(home.path() / "staging", two);
  EXPECT_TRUE(arrivals.next(str(two / "inside.pdf")));
  // Moved away and replaced: the new folder is watched, the old one no longer.
  fs::rename(one, home.path() / "Scans.old");
  fs::create_directories(one);
  write_text(home.path() / "Scans.old/away.pdf", "x");
  write_text(one / "marker.pdf", "x");
  EXPECT_TRUE(arrivals.next(str(one / "marker.pdf")));
}

// On a manual clock nothing settles until the test moves time on, so a file written and deleted before it
// settles is so by construction, however slowly the machine runs.
TEST_F(WatchCycles, NewDocumentIsSentOnceAfterItSettles) {
  testing::RecordingApp manual{ManualTime{}};
  const Clock& clock = manual.clock();
  configure({str(one)});
  store_key();
  std::unique_ptr<Debouncer> debouncer;
  ASSERT_EQ(run_watch_cycle(manual, upload_tx, debouncer), WatchState::Watching);

  const Instant written = clock.now();
  write_text(one / "receipt.pdf", "%PDF-1.4 receipt");
  std::optional<std::string> sent;
  ASSERT_TRUE(testing::advance_until(
      clock, [&] { return (sent = upload_rx.try_recv()).has_value(); }, 1min));
  EXPECT_EQ(sent, str(one / "receipt.pdf"));
  EXPECT_GE(clock.now() - written, 2s);

  // Deleted before it settles: never sent. The marker comes later, so it is handed over after the deleted
  // one.
  write_text(one / "doomed.pdf", "x");
  fs::remove(one / "doomed.pdf");
  write_text(one / "marker.pdf", "x");
  std::vector<std::string> before_marker;
  ASSERT_TRUE(testing::advance_until(
      clock,
      [&] {
        while (auto p = upload_rx.try_recv()) {
          if (*p == str(one / "marker.pdf")) return true;
          before_marker.push_back(*p);
        }
        return false;
      },
      1min));
  // The receipt's last events may reach the debouncer after time moved on for its first ones, and come as a
  // repeat (harmless: the digest check absorbs it); the deleted file never comes.
  for (const auto& p : before_marker) EXPECT_EQ(p, str(one / "receipt.pdf"));
}

TEST_F(WatchCycles, RestartAfterKeyIsStoredStartsWatching) {
  write_text(one / "a.pdf", "x");
  configure({str(one)});
  start();
  store_key();
  restart_tx.send({});
  EXPECT_EQ(next_path(upload_rx), str(one / "a.pdf"));
  ASSERT_TRUE(wait_for_lines("watcher_started", 1));
  // Should the first cycle have seen the key already, it scans a.pdf once more; b.pdf arrives either way.
  write_text(one / "b.pdf", "x");
  const auto before = paths_until(upload_rx, str(one / "b.pdf"));
  ASSERT_TRUE(before);
  for (const auto& p : *before) EXPECT_EQ(p, str(one / "a.pdf"));
}

TEST_F(WatchCycles, EveryRestartMessageRunsOneWholeCycle) {
  write_text(one / "a.pdf", "x");
  configure({str(one)});
  store_key();
  start();
  EXPECT_EQ(next_path(upload_rx), str(one / "a.pdf"));
  for (int i = 0; i < 3; ++i) restart_tx.send({});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_path(upload_rx), str(one / "a.pdf")) << "cycle " << i + 2;
  EXPECT_TRUE(wait_for_lines("watcher_started", 4));

  // New settings take effect at the next message, and the old folder is no longer watched.
  write_text(two / "b.pdf", "x");
  configure({str(two)});
  restart_tx.send({});
  EXPECT_EQ(next_path(upload_rx), str(two / "b.pdf"));
  ASSERT_TRUE(wait_for_lines("watcher_started", 5));
  write_text(one / "ignored.pdf", "x");
  write_text(two / "marker.pdf", "x");
  EXPECT_EQ(paths_until(upload_rx, str(two / "marker.pdf")), std::vector<std::string>{});
  EXPECT_EQ(activity_of("watcher_started").back()["file"], str(two));

  // The channel closing ends the task.
  restart_tx.reset();
  task_.join();
}

TEST_F(WatchCycles, StopsWhenTheProgramEnds) {
  configure({str(one)});
  store_key();
  auto restart = std::make_shared<Receiver<std::monostate>>(std::move(restart_rx));  // tasks must be copyable
  app.spawn([this, q = upload_tx, restart](std::stop_token stop) {
    run_folder_watcher(app, q, std::move(*restart), stop);
  });
  ASSERT_TRUE(wait_for_lines("watcher_started", 1));
  app.join_tasks();  // returns only when the task has ended
  write_text(one / "late.pdf", "x");
  EXPECT_EQ(next_path(upload_rx, 300ms), std::nullopt);
}

}  // namespace
}  // namespace nuvelo
