#include "platform/fs_watcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "base/files.h"
#include "manual_time.h"
#include "temp_home.h"
#include "user_namespace.h"

namespace nuvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_text;

std::string str(const fs::path& p) { return p.string(); }

// Collects what the real inotify watcher reports; can hold the watcher's thread at a gate.
class Collector {
 public:
  FsWatchSink sink() {
    return {[this](FsEvent e) {
              std::unique_lock lock(mutex_);
              opened_.wait(lock, [&] { return open_; });
              events_.push_back(std::move(e));
              cv_.notify_all();
            },
            [this](std::string error) {
              std::lock_guard lock(mutex_);
              errors_.push_back(std::move(error));
              cv_.notify_all();
            },
            [this](const std::string& folder, const WatchError* problem) {
              std::lock_guard lock(mutex_);
              folders_.push_back((problem ? "-" : "+") + folder);
              if (problem) problems_.push_back(*problem);
              cv_.notify_all();
            }};
  }
  // Waits (real time, generously) until `pred` holds for the events so far.
  bool wait(const std::function<bool(const std::vector<FsEvent>&)>& pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return pred(events_); });
  }
  bool wait_for_path(const std::string& path, std::optional<FsEventKind> kind = {}) {
    return wait([&](const auto& events) {
      for (const auto& e : events)
        if ((!kind || e.kind == *kind) && std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end())
          return true;
      return false;
    });
  }
  bool has_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end()) return true;
    return false;
  }
  std::set<std::string> paths() {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& e : events_) out.insert(e.paths.begin(), e.paths.end());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Waits (real time, generously) until at least `n` changes of watched folders were told ("+folder" when it
  // is watched whole again, "-folder" when it went away or could not be watched); the changes so far.
  std::vector<std::string> wait_for_folders(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return folders_.size() >= n; });
    return folders_;
  }
  // Waits (real time, generously) until at least `n` errors were told; the errors so far.
  std::vector<std::string> wait_for_errors(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return errors_.size() >= n; });
    return errors_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Why folders were told as not watched, in order.
  std::vector<WatchError> problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_, opened_;
  std::vector<FsEvent> events_;
  std::vector<std::string> errors_;
  std::vector<std::string> folders_;
  std::vector<WatchError> problems_;
  bool open_ = true;
};

// Runs `check` with a limit of `limit` inotify watches of its own (see with_user_limits).
std::optional<bool> with_watch_limit(int limit, const std::function<bool()>& check) {
  return testing::with_user_limits({{"max_inotify_watches", limit}}, check);
}

// Reports a mismatch from the child, which has no test framework to tell.
bool report(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  return ok;
}

class InotifyWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    auto made = make_fs_watcher(collector.sink());
    ASSERT_TRUE(made) << made.error();
    watcher = std::move(*made);
  }
  // Waits until the watch count settles at `n` (watches go away a little after their folders).
  bool wait_for_watch_count(size_t n) {
    for (int i = 0; i < 1000 && watcher->watch_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return watcher->watch_count() == n;
  }

  testing::TempHome home;
  fs::path root = home.path() / "docs";
  fs::path outside = home.path() / "outside";
  Collector collector;
  std::unique_ptr<FsWatcher> watcher;  // last: destroyed first, before the collector
};

TEST_F(InotifyWatcher, ReportsChangesAnywhereBelowTheFolder) {
  const fs::path deep = root / "a/b/c/d/e/f/g";
  fs::create_directories(deep);
  ASSERT_TRUE(watcher->watch(str(root)));
  EXPECT_EQ(watcher->watch_count(), 8u);

  write_text(root / "new.pdf", "x");
  EXPECT_TRUE(collector.wait_for_path(str(root / "new.pdf"), FsEventKind::Create));
  EXPECT_TRUE(collector.wait_for_path(str(root / "new.pdf"), FsEventKind::Modify));
  write_text(deep / "deep.pdf", "x");
  EXPECT_TRUE(collector.wait_for_path(str(deep / "deep.pdf"), FsEventKind::Create));
  fs::rename(deep / "deep.pdf", deep / "renamed.pdf");
  EXPECT_TRUE(collector.wait_for_path(str(deep / "deep.pdf"), FsEventKind::Modify));
  EXPECT_TRUE(collector.wait_for_path(str(deep / "renamed.pdf"), FsEventKind::Modify));
  fs::remove(root / "new.pdf");
  EXPECT_TRUE(collector.wait_for_path(str(root / "new.pdf"), FsEventKind::Remove));
}

TEST_F(InotifyWatcher, NewFoldersAreWatchedAndTheirFilesReported) {
  ASSERT_TRUE(watcher->watch(str(root)));
  // A tree that already holds files when it appears.
  write_text(outside / "batch/2024/march/r1.pdf", "x");
  write_text(outside / "batch/2024/r2.jpg", "x");
  fs::rename(outside / "batch", root / "batch");
  EXPECT_TRUE(collector.wait_for_path(str(root / "batch/2024/march/r1.pdf")));
  EXPECT_TRUE(collector.wait_for_path(str(root / "batch/2024/r2.jpg")));
  EXPECT_TRUE(wait_for_watch_count(4));
  write_text(root / "batch/2024/march/r3.pdf", "x");
  EXPECT_TRUE(collector.wait_for_path(str(root / "batch/2024/march/r3.pdf")));

  // A folder made and filled at once: the file is reported, whether its event came before the watch or not.
  fs::create_directories(root / "fresh/inner");
  write_text(root / "fresh/inner/now.pdf", "x");
  EXPECT_TRUE(collector.wait_for_path(str(root / "fresh/inner/now.pdf")));
}

TEST_F(InotifyWatcher, LinkedFoldersAreNotFollowed) {
  fs::create_directories(outside);
  fs::create_symlink(outside, root / "early-link");
  ASSERT_TRUE(watcher->watch(str(root)));
  fs::create_symlink(outside, root / "late-link");
  EXPECT_TRUE(collector.wait_for_path(str(root / "late-link"), FsEventKind::Create));
  write_text(outside / "x.pdf", "x");
  write_text(root / "marker.pdf", "x");
  ASSERT_TRUE(collector.wait_for_path(str(root / "marker.pdf")));
  for (const auto& p : collector.paths()) EXPECT_EQ(p.find("x.pdf"), std::string::npos) << p;
  EXPECT_EQ(watcher->watch_count(), 1u);
}

TEST_F(InotifyWatcher, FolderThatCannotBeWatched) {
  const std::string missing = str(home.path() / "no such \"folder\"");
  const auto refused = watcher->watch(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WatchErrorKind::Missing);
  EXPECT_EQ(refused.error().text,
            "No path was found. about [\"" + str(home.path()) + "/no such \\\"folder\\\"\"]");
  write_text(home.path() / "file.pdf", "x");
  const auto not_folder = watcher->watch(str(home.path() / "file.pdf"));
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().kind, WatchErrorKind::Other);
  EXPECT_EQ(not_folder.error().text, system_error_text(ENOTDIR));
  EXPECT_FALSE(watcher->watch(str(home.path()) + std::string("\0/etc", 5)));  // never home.path() itself
  EXPECT_EQ(watcher->watch_count(), 0u);
  EXPECT_EQ(missing_path_error("/a\nb\xFF"), "No path was found. about [\"/a\\nb\\xFF\"]");
}

TEST_F(InotifyWatcher, FoldersThatLeaveAreForgotten) {
  fs::create_directories(root / "sub/inner");
  fs::create_directories(root / "gone/inner");
  fs::create_directories(outside);
  ASSERT_TRUE(watcher->watch(str(root)));
  ASSERT_EQ(watcher->watch_count(), 5u);

  fs::remove_all(root / "gone");
  EXPECT_TRUE(wait_for_watch_count(3));
  // Moved away: its events would carry paths that no longer exist.
  fs::rename(root / "sub", outside / "sub");
  EXPECT_TRUE(wait_for_watch_count(1));
  write_text(outside / "sub/inner/away.pdf", "x");
  write_text(root / "marker.pdf", "x");
  ASSERT_TRUE(collector.wait_for_path(str(root / "marker.pdf")));
  for (const auto& p : collector.paths()) EXPECT_EQ(p.find("away.pdf"), std::string::npos) << p;
  // Moved back under another name: watched again, its files reported under the new name.
  fs::rename(outside / "sub", root / "back");
  EXPECT_TRUE(collector.wait_for_path(str(root / "back/inner/away.pdf")));
  EXPECT_TRUE(wait_for_watch_count(3));
}

// The watched folder itself removed and made again, moved away and replaced: whatever folder stands at its
// path is watched, its files reported, and the sink hears of each loss and return.
TEST_F(InotifyWatcher, WatchedFolderThatGoesAwayIsWatchedWhenItIsBack) {
  fs::create_directories(root / "sub");
  ASSERT_TRUE(watcher->watch(str(root)));
  const std::string gone = "-" + str(root), back = "+" + str(root);

  fs::remove_all(root);
  EXPECT_EQ(collector.wait_for_folders(1), std::vector<std::string>{gone});
  EXPECT_EQ(watcher->watch_count(), 0u);
  fs::create_directories(root);
  EXPECT_EQ(collector.wait_for_folders(2), (std::vector<std::string>{gone, back}));
  write_text(root / "one.pdf", "x");
  EXPECT_TRUE(collector.wait_for_path(str(root / "one.pdf"), FsEventKind::Create));

  // Moved off, and a folder that already holds a file takes its place.
  fs::rename(root, outside);
  write_text(home.path() / "staging/two.pdf", "x");
  fs::rename(home.path() / "staging", root);
  EXPECT_TRUE(collector.wait_for_path(str(root / "two.pdf"), FsEventKind::Create));
  EXPECT_EQ(collector.wait_for_folders(4), (std::vector<std::string>{gone, back, gone, back}));
  EXPECT_TRUE(wait_for_watch_count(1));
  write_text(outside / "away.pdf", "x");
  write_text(root / "marker.pdf", "x");
  ASSERT_TRUE(collector.wait_for_path(str(root / "marker.pdf")));
  for (const auto& p : collector.paths()) EXPECT_EQ(p.find("away.pdf"), std::string::npos) << p;
  EXPECT_TRUE(collector.errors().empty());
}

// A folder that does not exist yet is watched once it appears, even when the way to it is built (and partly
// removed again) piece by piece; a folder there already is watched at once.
TEST_F(InotifyWatcher, FolderWatchedWhenItAppears) {
  const fs::path later = home.path() / "a/b/c";
  watcher->watch_when_present(str(later));
  EXPECT_EQ(watcher->watch_count(), 0u);
  fs::create_directories(home.path() / "a/b");
  fs::remove_all(home.path() / "a");
  fs::create_directories(home.path() / "a/b");
  write_text(home.path() / "a/b/c.pdf", "a file where the folder is to come");
  fs::create_directories(later / "deep");
  EXPECT_EQ(collector.wait_for_folders(1), std::vector<std::string>{"+" + str(later)});
  write_text(later / "deep/new.pdf", "x");
  EXPECT_TRUE(collector.wait_for_path(str(later / "deep/new.pdf")));
  EXPECT_TRUE(wait_for_watch_count(2));

  watcher->watch_when_present(str(root));  // exists: watched and told at once
  EXPECT_EQ(collector.wait_for_folders(2), (std::vector<std::string>{"+" + str(later), "+" + str(root)}));
  EXPECT_EQ(watcher->watch_count(), 3u);
}

// A folder that a scan could not list (out of descriptors) is looked at at the next try: every file in it is
// reported, and it counts as whole again.
TEST_F(InotifyWatcher, FolderNotListedIsLookedAtAgain) {
  const Clock clock{ManualTime{}};
  Collector manual;
  auto made = make_fs_watcher(manual.sink(), clock);
  ASSERT_TRUE(made) << made.error();
  write_text(root / "sub/a.pdf", "x");
  write_text(root / "sub/deeper/b.pdf", "x");
  ASSERT_TRUE((*made)->watch(str(root)));
  (*made)->look_again(str(root / "sub"), WatchError{WatchErrorKind::Resources, system_error_text(EMFILE)});
  EXPECT_EQ(manual.wait_for_folders(1), std::vector<std::string>{"-" + str(root / "sub")});
  EXPECT_TRUE(testing::advance_until(
      clock,
      [&] {
        return manual.has_path(str(root / "sub/a.pdf")) && manual.has_path(str(root / "sub/deeper/b.pdf"));
      },
      kWatchRetryInterval));
  EXPECT_EQ(manual.wait_for_folders(2),
            (std::vector<std::string>{"-" + str(root / "sub"), "+" + str(root / "sub")}));
  made->reset();
}

// While the watcher's thread is held, far more events happen than the kernel queues (16384 by default); the
// overflow must not lose the files created after it.
TEST_F(InotifyWatcher, QueueOverflowRescansTheFolders) {
  ASSERT_TRUE(watcher->watch(str(root)));
  collector.close_gate();
  write_text(root / "first.pdf", "x");
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 16384;
  limit_file >> limit;
  const size_t files = limit / 2 + 1000;  // two events a file: create and close
  for (size_t i = 0; i < files; ++i) std::ofstream(root / ("f" + std::to_string(i) + ".pdf"));
  std::set<std::string> missing;
  for (size_t i = 0; i < files; ++i) missing.insert(str(root / ("f" + std::to_string(i) + ".pdf")));
  size_t looked_at = 0;
  collector.open_gate();
  // Each wake-up looks only at the events that are new: thousands of events arrive one by one.
  EXPECT_TRUE(collector.wait([&](const auto& events) {
    for (; looked_at < events.size(); ++looked_at) {
      for (const auto& path : events[looked_at].paths) missing.erase(path);
    }
    return missing.empty();
  })) << missing.size()
      << " files never reported";
}

// Waiting for events fails when the process may hold fewer descriptors than it waits on (poll answers
// EINVAL): a real failure, made in a child process. The watcher says so once, however many tries fail after
// it, and goes on once it can wait again; the events of the meantime are not lost.
TEST(InotifyWaitFailure, IsToldOnceAndWatchingGoesOn) {
  testing::TempHome home;
  const fs::path root = home.path() / "docs";
  fs::create_directories(root);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = [&] {
      const Clock clock{ManualTime{}};
      Collector collector;
      auto watcher = make_fs_watcher(collector.sink(), clock);
      if (!watcher || !(*watcher)->watch(str(root))) return report(false, "watch failed");
      // One wait on the clock beforehand: the undefined-behaviour checker looks at each new kind of object
      // once, through a pipe, which it could not make while a single descriptor is allowed.
      {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        clock.wait_until(cv, lock, clock.now(), {}, [] { return false; });
      }
      rlimit old{};
      if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return report(false, "getrlimit");
      rlimit one = old;
      one.rlim_cur = 1;
      if (::setrlimit(RLIMIT_NOFILE, &one) != 0) return report(false, "setrlimit");
      // Wakes the watcher, which then cannot wait any more. A link, since a file would need a descriptor, and
      // a folder would be one to look at again, whose retry would be one more wait on the clock.
      fs::create_symlink(root / "nowhere", root / "meanwhile");
      auto errors = collector.wait_for_errors(1);
      bool told = report(errors == std::vector<std::string>{"poll: " + system_error_text(EINVAL)},
                         errors.empty() ? "no error told" : "told " + errors[0]);
      // Still failing: each try waits a second of the clock, then fails again.
      for (int retry = 0; told && retry < 5; ++retry) {
        told = report(clock.await_waiting(1), "the watcher does not wait to try again");
        if (told) clock.advance(1s);
      }
      told = told && report(clock.await_waiting(1), "the watcher does not wait to try again");
      errors = collector.errors();
      ::setrlimit(RLIMIT_NOFILE, &old);
      if (!told) return false;
      if (!report(errors.size() == 1, "told " + std::to_string(errors.size()) + " times")) return false;
      clock.advance(1s);
      write_text(root / "after.pdf", "x");
      if (!report(collector.wait_for_path(str(root / "after.pdf")), "no event after the failure"))
        return false;
      return report(collector.errors().size() == 1, "told more than once");
    }();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Out of watches while adding a folder: what fits stays watched. The folders that do not fit are told, looked
// at again at every try for files that are new or changed, and watched once watches are free again, without
// being asked to.
TEST(InotifyWatchLimit, FoldersThatDoNotFitAreTriedAgain) {
  testing::TempHome home;
  const fs::path big = home.path() / "big";
  for (const char* sub : {"a", "b", "c", "d", "e"}) write_text(big / sub / "old.pdf", "x");
  const auto held = with_watch_limit(4, [&] {
    const Clock clock{ManualTime{}};
    Collector collector;
    auto made = make_fs_watcher(collector.sink(), clock);
    if (!made) return report(false, made.error());
    auto& watcher = **made;
    const auto watched = watcher.watch(str(big));
    if (!report(watched.has_value(), watched ? "" : watched.error().text)) return false;
    if (!report(watcher.watch_count() == 4, "watching " + std::to_string(watcher.watch_count())))
      return false;
    const auto left_out = collector.wait_for_folders(2);
    if (!report(left_out.size() == 2 && left_out[0][0] == '-' && left_out[1][0] == '-',
                "left out: none told"))
      return false;
    for (const auto& problem : collector.problems())
      if (!report(problem.kind == WatchErrorKind::Resources && problem.text == system_error_text(ENOSPC),
                  "told " + problem.text))
        return false;
    const fs::path gap = left_out[0].substr(1);
    // Not watched, but looked at: a file saved there is reported by the next try. The files already there
    // are not reported again.
    write_text(gap / "new.pdf", "x");
    if (!report(testing::advance_until(
                    clock, [&] { return collector.has_path(str(gap / "new.pdf")); }, kWatchRetryInterval),
                "a new file in a folder left out was not reported"))
      return false;
    if (!report(!collector.has_path(str(gap / "old.pdf")), "a file seen before was reported again"))
      return false;
    // Watches freed (the limit raised here): the next try watches everything and says so.
    std::ofstream("/proc/sys/user/max_inotify_watches") << 100;
    if (!report(testing::advance_until(
                    clock, [&] { return collector.wait_for_folders(0).size() >= 4; }, kWatchRetryInterval),
                "the folders left out were not watched again"))
      return false;
    if (!report(watcher.watch_count() == 6, "watching " + std::to_string(watcher.watch_count())))
      return false;
    write_text(gap / "later.pdf", "x");
    return report(collector.wait_for_path(str(gap / "later.pdf")), "no event from a folder watched again");
  });
  if (!held) GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(*held);
}

// Out of watches for a folder that appears later: its files are still reported, the folder that does not fit
// is told, and it is watched at a later try once watches are free.
TEST(InotifyWatchLimit, FolderThatAppearsWhenWatchesRunOutStillReportsItsFiles) {
  testing::TempHome home;
  const fs::path root = home.path() / "docs";
  fs::create_directories(root);
  write_text(home.path() / "batch/a.pdf", "x");
  write_text(home.path() / "batch/one/b.pdf", "x");
  write_text(home.path() / "batch/one/two/c.pdf", "x");
  const auto held = with_watch_limit(3, [&] {
    const Clock clock{ManualTime{}};
    Collector collector;
    auto watcher = make_fs_watcher(collector.sink(), clock);
    if (!watcher || !(*watcher)->watch(str(root))) return report(false, "watch failed");
    fs::rename(home.path() / "batch", root / "batch");
    for (const char* p : {"batch/a.pdf", "batch/one/b.pdf", "batch/one/two/c.pdf"})
      if (!report(collector.wait_for_path(str(root / p)), std::string("missing ") + p)) return false;
    const std::string left_out = str(root / "batch/one/two");
    if (!report(collector.wait_for_folders(1) == std::vector<std::string>{"-" + left_out}, "not told"))
      return false;
    if (!report(collector.errors().empty(), "told as an error")) return false;
    std::ofstream("/proc/sys/user/max_inotify_watches") << 100;
    if (!report(testing::advance_until(
                    clock, [&] { return collector.wait_for_folders(0).size() >= 2; }, kWatchRetryInterval),
                "not watched again"))
      return false;
    write_text(root / "batch/one/two/d.pdf", "x");
    return report(collector.wait_for_path(str(root / "batch/one/two/d.pdf")), "no event once watched");
  });
  if (!held) GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(*held);
}

}  // namespace
}  // namespace nuvelo
