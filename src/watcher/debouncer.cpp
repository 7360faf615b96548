/*
 * Collects file-system events from any thread, merges those with the same path list while they
 * wait, and hands them to the handler in batches from its own thread. add and add_error fill
 * pending_, by_key_ and errors_ under mutex_ and wake the thread. run waits one check interval,
 * then takes every entry older than the timeout plus all errors. It calls the handler with the
 * lock released. new_debouncer builds the debouncer first and then attaches a watcher that feeds
 * it.
 */
#include "watcher/debouncer.h"

#include <algorithm>

namespace nuvelo {

namespace {

// Events of the same path list are merged; paths cannot hold a NUL byte, so it separates them safely.
std::string key_of(const FsEvent& event) {
  std::string key;
  for (const auto& p : event.paths) {
    key += p;
    key += '\0';
  }
  return key;
}

}  // namespace

Debouncer::Debouncer(const Clock& clock, DebounceSettings settings, DebounceHandler handler)
    : clock_(clock), settings_(settings), handler_(std::move(handler)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Debouncer::~Debouncer() {
  // The watcher goes first, so no event arrives while the thread stops.
  watcher_.reset();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Debouncer::add(FsEvent event) {
  const Instant now = clock_.now();
  std::string key = key_of(event);
  {
    std::lock_guard lock(mutex_);
    if (const auto found = by_key_.find(key); found != by_key_.end()) {
      auto it = found->second;
      // A create followed by a modify stays a create; any other pair takes the newer kind.
      const bool keep_create = it->event.kind == FsEventKind::Create && event.kind == FsEventKind::Modify;
      if (!keep_create) it->event.kind = event.kind;
      // Only the batch order moves: the entry keeps its place and its first time, so a busy path
      // is still handed over once its oldest event is timeout old.
      it->order = ++added_;
    } else {
      // Entries are appended as they arrive, which keeps pending_ ordered by first and lets run
      // stop at the first entry not yet due.
      pending_.push_back(Pending{std::move(event), now, ++added_});
      by_key_.emplace(std::move(key), std::prev(pending_.end()));
    }
  }
  wake_.notify_one();
}

void Debouncer::add_error(std::string error) {
  {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(error));
  }
  wake_.notify_one();
}

WatchStatus Debouncer::watch(const std::string& folder) {
  if (!watcher_) return std::unexpected(WatchError{WatchErrorKind::Other, "no file-system watcher"});
  return watcher_->watch(folder);
}

void Debouncer::look_again(const std::string& folder, WatchError why) {
  if (watcher_) watcher_->look_again(folder, std::move(why));
}

void Debouncer::watch_when_present(const std::string& folder) {
  if (watcher_) watcher_->watch_when_present(folder);
}

void Debouncer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Nothing pending: sleep until something arrives, so an idle watcher costs nothing.
    if (!wake_.wait(lock, stop, [&] { return !pending_.empty() || !errors_.empty(); })) return;
    // Look again once per check interval; new events do not shorten the wait.
    clock_.wait_until(wake_, lock, clock_.now() + settings_.check_interval, stop, [] { return false; });
    if (stop.stop_requested()) return;

    std::vector<std::string> errors;
    errors.swap(errors_);
    std::vector<Pending> due_now;
    // With a 2 s timeout and now at 12.1 s, due is 10.1 s, so an entry first seen at 10 s goes out
    // and one first seen at 10.5 s waits.
    const Instant due = clock_.now() - settings_.timeout;
    while (!pending_.empty() && pending_.front().first <= due) {
      by_key_.erase(key_of(pending_.front().event));
      due_now.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    if (errors.empty() && due_now.empty()) continue;
    std::stable_sort(due_now.begin(), due_now.end(),
                     [](const Pending& a, const Pending& b) { return a.order < b.order; });
    std::vector<FsEvent> ready;
    ready.reserve(due_now.size());
    for (auto& p : due_now) ready.push_back(std::move(p.event));
    // The handler runs unlocked, so add and add_error are not blocked while a batch is handled.
    lock.unlock();
    if (!errors.empty()) handler_(DebouncedErrors{std::move(errors)});
    if (!ready.empty()) handler_(std::move(ready));
    lock.lock();
  }
}

Result<std::unique_ptr<Debouncer>> new_debouncer(
    const Clock& clock, DebounceSettings settings, DebounceHandler handler,
    std::function<void(const std::string& folder, const WatchError* problem)> coverage) {
  auto debouncer = std::make_unique<Debouncer>(clock, settings, std::move(handler));
  // The lambdas hold a plain pointer: the debouncer owns the watcher, and its destructor drops the
  // watcher before anything else.
  Debouncer* d = debouncer.get();
  auto watcher = make_fs_watcher(
      FsWatchSink{[d](FsEvent e) { d->add(std::move(e)); },
                  [d](std::string error) { d->add_error(std::move(error)); }, std::move(coverage)},
      clock);
  if (!watcher) return fail(std::move(watcher.error()));
  debouncer->attach(std::move(*watcher));
  return debouncer;
}

}  // namespace nuvelo
