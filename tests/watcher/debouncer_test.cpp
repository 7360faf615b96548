#include "watcher/debouncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "manual_time.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

using testing::advance_until;

// Records every batch with the real time it arrived.
struct Batches {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<DebouncedBatch, SteadyTime>> got;

  DebounceHandler handler() {
    return [this](DebouncedBatch batch) {
      std::lock_guard lock(mutex);
      got.emplace_back(std::move(batch), std::chrono::steady_clock::now());
      cv.notify_all();
    };
  }
  // Waits until `n` events in all have arrived; answers them in order.
  std::vector<FsEvent> events(size_t n) {
    std::unique_lock lock(mutex);
    std::vector<FsEvent> out;
    cv.wait_for(lock, 10s, [&] {
      out.clear();
      for (auto& [b, t] : got)
        if (auto* e = std::get_if<std::vector<FsEvent>>(&b)) out.insert(out.end(), e->begin(), e->end());
      return out.size() >= n;
    });
    return out;
  }
  size_t event_count() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& [b, t] : got)
      if (auto* e = std::get_if<std::vector<FsEvent>>(&b)) n += e->size();
    return n;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  // Waits (real time, generously) until an event of `path` has arrived.
  bool wait_for_path(const std::string& path) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] {
      for (auto& [b, t] : got)
        if (auto* e = std::get_if<std::vector<FsEvent>>(&b))
          for (const auto& event : *e)
            if (std::find(event.paths.begin(), event.paths.end(), path) != event.paths.end()) return true;
      return false;
    });
  }
};

}  // namespace

void PrintTo(const FsEvent& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind);
  for (const auto& p : e.paths) *os << ", " << p;
  *os << "}";
}

namespace {

FsEvent ev(FsEventKind kind, std::string path) { return FsEvent{kind, {std::move(path)}}; }

TEST(Debouncer, MergesEventsOfOnePathAndKeepsOrder) {
  const Clock clock{ManualTime{}};
  Batches batches;
  Debouncer d(clock, {}, batches.handler());
  d.add(ev(FsEventKind::Create, "/d/a.pdf"));
  d.add(ev(FsEventKind::Modify, "/d/b.pdf"));
  d.add(ev(FsEventKind::Modify, "/d/a.pdf"));  // a create followed by changes stays a create
  d.add(ev(FsEventKind::Create, "/d/c.pdf"));
  d.add(ev(FsEventKind::Remove, "/d/c.pdf"));  // ...but a later removal wins
  d.add(ev(FsEventKind::Remove, "/d/e.pdf"));
  d.add(ev(FsEventKind::Create, "/d/e.pdf"));
  d.add(FsEvent{FsEventKind::Modify, {"/d/f.pdf", "/d/g.pdf"}});
  ASSERT_TRUE(advance_until(
      clock, [&] { return batches.event_count() >= 5; }, 1min));
  const auto got = batches.events(5);
  EXPECT_EQ(got,
            (std::vector<FsEvent>{ev(FsEventKind::Modify, "/d/b.pdf"), ev(FsEventKind::Create, "/d/a.pdf"),
                                  ev(FsEventKind::Remove, "/d/c.pdf"), ev(FsEventKind::Create, "/d/e.pdf"),
                                  FsEvent{FsEventKind::Modify, {"/d/f.pdf", "/d/g.pdf"}}}));
  // Handed over once: a later event of the same path starts a new entry.
  d.add(ev(FsEventKind::Modify, "/d/a.pdf"));
  ASSERT_TRUE(advance_until(
      clock, [&] { return batches.event_count() >= 6; }, 1min));
  EXPECT_EQ(batches.events(6).back(), ev(FsEventKind::Modify, "/d/a.pdf"));
}

// A file that never holds still (a scanner appending page after page, a log-like PDF) is handed over once its
// oldest pending event is 2 s old, and again every 2 s or so while it keeps changing: the uploader waits for
// it to settle, within its own limit. Events of one path are still merged meanwhile.
TEST(Debouncer, HandsOverAPathThatNeverHoldsStill) {
  const Clock clock{ManualTime{}};
  std::mutex mutex;
  std::vector<std::pair<std::vector<FsEvent>, Instant>> handed;  // each batch with the clock's time
  const auto handed_count = [&] {
    std::lock_guard lock(mutex);
    return handed.size();
  };
  Debouncer d(clock, {}, [&](DebouncedBatch batch) {
    std::lock_guard lock(mutex);
    if (auto* events = std::get_if<std::vector<FsEvent>>(&batch)) handed.emplace_back(*events, clock.now());
  });
  // Moves the clock on and waits until the debouncer has had its look, if its time came: it is back on the
  // clock, or it handed the path over (and, with nothing pending, sleeps until the next event).
  const auto step = [&] {
    const size_t before = handed_count();
    clock.advance(250ms);
    while (!clock.await_waiting(1, 10ms))
      if (handed_count() > before) return;
  };
  const Instant first = clock.now();
  Instant last;
  for (int i = 0; i < 24; ++i) {  // a change every 250 ms for 6 s
    last = clock.now();
    d.add(ev(FsEventKind::Modify, "/d/growing.pdf"));
    ASSERT_TRUE(clock.await_waiting(1));
    step();
  }
  ASSERT_TRUE(advance_until(
      clock, [&] { return handed_count() >= 1; }, 1min));
  std::lock_guard lock(mutex);
  // First handed over at the first look after its oldest event is 2 s old, while changes still came.
  EXPECT_GE(handed[0].second - first, 2s);
  EXPECT_LE(handed[0].second - first, 2s + DebounceSettings{}.check_interval);
  size_t while_changing = 0;
  for (const auto& [events, at] : handed) {
    EXPECT_EQ(events, std::vector<FsEvent>{ev(FsEventKind::Modify, "/d/growing.pdf")});  // merged meanwhile
    if (at <= last) ++while_changing;
  }
  EXPECT_GE(while_changing, 2u);
}

// The same with a real file appended to by another thread every 250 ms, through the real watcher: it reaches
// the handler while the writer is still at it.
TEST(Debouncer, RealFileAppendedToWithoutPauseIsHandedOver) {
  testing::TempHome home;
  const auto folder = home.path() / "docs";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "growing.pdf").string();
  Batches batches;
  auto d = new_debouncer(system_clock(), {}, batches.handler());
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE((*d)->watch(folder.string()));
  std::atomic<bool> writing = true;
  std::jthread writer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::ofstream(path, std::ios::app) << "%PDF-1.4 page\n";
      std::this_thread::sleep_for(250ms);
    }
    writing = false;
  });
  EXPECT_TRUE(batches.wait_for_path(path));
  EXPECT_TRUE(writing);
  writer.request_stop();
  writer.join();
  d->reset();
}

TEST(Debouncer, ErrorsComeInTheirOwnBatch) {
  const Clock clock{ManualTime{}};
  Batches batches;
  Debouncer d(clock, {}, batches.handler());
  d.add(ev(FsEventKind::Create, "/d/a.pdf"));
  d.add_error("watch /d/sub: No space left on device");
  ASSERT_TRUE(advance_until(
      clock, [&] { return batches.event_count() >= 1; }, 1min));
  ASSERT_EQ(batches.events(1).size(), 1u);
  std::lock_guard lock(batches.mutex);
  size_t errors = 0;
  for (auto& [b, t] : batches.got) {
    if (auto* e = std::get_if<DebouncedErrors>(&b)) {
      EXPECT_EQ(e->errors, std::vector<std::string>{"watch /d/sub: No space left on device"});
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1u);
}

// An event still settling when the debouncer goes is never handed over, and dropping it does not wait for it
// to settle: the clock stands still here, so a drop that waited would never return.
TEST(Debouncer, DroppingItDropsPendingEvents) {
  const Clock clock{ManualTime{}};
  Batches batches;
  auto d = std::make_unique<Debouncer>(clock, DebounceSettings{}, batches.handler());
  d->add(ev(FsEventKind::Create, "/d/a.pdf"));
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(1s);
  d->add(ev(FsEventKind::Create, "/d/b.pdf"));
  // a.pdf settles and is handed over; b.pdf, a second younger, is still pending.
  ASSERT_TRUE(advance_until(
      clock, [&] { return batches.event_count() >= 1; }, 1500ms));
  ASSERT_EQ(batches.events(1), std::vector<FsEvent>{ev(FsEventKind::Create, "/d/a.pdf")});

  auto dropped = std::async(std::launch::async, [&] { d.reset(); });
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  clock.advance(1min);  // long past b.pdf's time
  EXPECT_EQ(batches.count(), 1u);
  EXPECT_EQ(batches.event_count(), 1u);
}

}  // namespace
}  // namespace nuvelo
