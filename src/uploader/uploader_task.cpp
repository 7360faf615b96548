#include "uploader/uploader_task.h"

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <vector>

#include "activity/activity_log.h"
#include "base/digest.h"
#include "base/http.h"
#include "base/text.h"
#include "config/app_config.h"
#include "runtime/tray_status.h"
#include "runtime/upload_counters.h"
#include "uploader/document_service.h"
#include "uploader/upload_worker.h"
#include "watcher/document_filter.h"
#include "watcher/folder_watcher.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 60s;
constexpr auto kFailureGate = 60s;
constexpr auto kUploadedLife = std::chrono::seconds(7'776'000);  // 90 days
constexpr auto kFailedLife = std::chrono::seconds(86'400);       // 1 day

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

// The counters as registered at this moment; none when the shell registered none.
template <class F>
void count(App& app, F&& change) {
  if (auto counters = app.state<UploadCounters>()) change(*counters);
}

class Uploader {
 public:
  Uploader(App& app, HttpClient client, UploadRecord& record, Receiver<std::string> queue,
           Sender<std::string> sender, std::stop_token stop, QueueFirst queue_first)
      : app_(app),
        clock_(app.clock()),
        client_(std::move(client)),
        record_(record),
        queue_(std::move(queue)),
        sender_(std::move(sender)),
        stop_(std::move(stop)),
        start_(clock_.now()),
        next_tick_(start_),
        queue_first_(std::move(queue_first)) {
    if (!queue_first_) {
      queue_first_ = [random = std::mt19937(std::random_device{}())]() mutable {
        return std::bernoulli_distribution(0.5)(random);
      };
    }
  }

  void run() {
    while (!stop_.stop_requested()) {
      if (clock_.now() >= next_tick_) {
        // Both may be ready: a fair coin decides which goes first; the other stays ready for the next pass.
        if (queue_first_()) {
          if (auto path = queue_.try_recv()) {
            handle_path(*path);
            continue;
          }
        }
        tick();
        continue;
      }
      if (queue_.empty()) record_.flush();  // refreshed times, saved together once the queue runs dry
      auto next = queue_.recv_until(clock_, next_tick_, stop_);
      if (auto* path = std::get_if<std::string>(&next)) handle_path(*path);
      else if (std::holds_alternative<Closed>(next)) return;
    }
  }

 private:
  void handle_path(const std::string& raw) {
    const fs::path path(raw);
    const std::string text = path_text(path);
    if (const auto it = recent_failures_.find(text); it != recent_failures_.end() && clock_.now() - it->second < kFailureGate) {
      return;  // failed less than a minute ago: dropped without a trace
    }
    count(app_, [](UploadCounters& c) { c.uploading.store(true, std::memory_order_relaxed); });
    update_tray_status(app_);

    const UploadOutcome outcome = upload_guarded(path);
    if (stop_.stop_requested()) return;
    switch (outcome) {
      case UploadOutcome::Done:
        recent_failures_.erase(text);
        count(app_, [](UploadCounters& c) { c.uploaded_count.fetch_add(1, std::memory_order_relaxed); });
        update_tray_status(app_);
        break;
      case UploadOutcome::Failed:
        recent_failures_[text] = clock_.now();
        count(app_, [](UploadCounters& c) { c.failed_count.fetch_add(1, std::memory_order_relaxed); });
        update_tray_status(app_);
        break;
      case UploadOutcome::Offline: {
        const bool known = std::ranges::any_of(deferred_, [&](const fs::path& p) { return same_path(p, path); });
        if (!known) deferred_.push_back(path);
        append_activity(app_, "offline_deferred", text, {{"pending", deferred_.size()}});
        break;
      }
      case UploadOutcome::Changed:
        // Saved again after its digest: the new version joins the queue as a path of its own, and is counted
        // when it ends. The watcher may send it too; its second turn then finds it recorded.
        sender_.send(raw);
        break;
    }
    count(app_, [](UploadCounters& c) { c.uploading.store(false, std::memory_order_relaxed); });
    update_tray_status(app_);
  }

  // One document never ends the task: whatever its handling throws is that document's failure.
  UploadOutcome upload_guarded(const fs::path& path) {
    try {
      return upload_document(app_, client_, record_, path, stop_);
    } catch (const std::exception& e) {
      report_upload_fault(app_, path, e.what());
    } catch (...) {
      report_upload_fault(app_, path, "unknown error");
    }
    return UploadOutcome::Failed;
  }

  void tick() {
    next_tick_ = next_health_tick(start_, clock_.now());
    if (deferred_.empty()) return;

    if (!service_answers(client_, load_app_config(app_), stop_)) return;

    append_activity(app_, "back_online", "", {{"resuming", deferred_.size()}});
    for (const auto& p : deferred_) sender_.send(p.native());
    deferred_.clear();
  }

  App& app_;
  const Clock& clock_;
  HttpClient client_;
  UploadRecord& record_;
  Receiver<std::string> queue_;
  Sender<std::string> sender_;
  std::stop_token stop_;
  const Instant start_;
  Instant next_tick_;
  QueueFirst queue_first_;
  std::map<std::string, Instant> recent_failures_;
  std::vector<fs::path> deferred_;
};

// The start's pruning. It comes before the watcher's scan, whose skips refresh the records of kept documents:
// so an uploaded record past its age whose file still lies, with the same content, in a watched folder (as
// the document filter and the scan see it) stays, with a new time, as that skip would have left it. The
// record forgets what was moved away or changed, and keeps what is kept however long the program was not
// started.
void prune_at_start(App& app, UploadRecord& record) {
  UploadState& state = record.current();
  const std::vector<std::string> folders = load_app_config(app).watch_folders;
  const SystemTime now = app.clock().utc_now();
  const std::string stamp = rfc3339_utc(now);
  size_t renewed = 0;
  const auto still_kept = [&](const std::string& digest, FileRecord& r) {
    if (folders.empty() || !is_supported_document(r.path) || !lies_in_watched_folder(r.path, folders)) return false;
    const auto file = sha256_file(r.path);
    if (!file || file->sha256 != digest) return false;
    r.ts = stamp;
    ++renewed;
    return true;
  };
  if (prune_upload_state(state, now, still_kept) > 0 || renewed > 0) record.save();
}

}  // namespace

size_t prune_upload_state(UploadState& state, SystemTime now, const StillKept& still_kept) {
  const auto stays = [&](const std::string& digest, FileRecord& record) {
    const auto ts = parse_rfc3339(record.ts);
    if (!ts) return false;
    const bool uploaded = record.status == "uploaded";
    if (now - *ts < (uploaded ? Duration(kUploadedLife) : Duration(kFailedLife))) return true;
    return uploaded && still_kept && still_kept(digest, record);
  };
  size_t removed = 0;
  for (auto it = state.files.begin(); it != state.files.end();) {
    if (stays(it->first, it->second)) {
      ++it;
    } else {
      it = state.files.erase(it);
      ++removed;
    }
  }
  return removed;
}

Instant next_health_tick(Instant start, Instant now) {
  const auto periods = (now - start) / kTick;
  return start + (periods + 1) * std::chrono::duration_cast<Duration>(kTick);
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

Status run_uploader(App& app, Receiver<std::string> queue, Sender<std::string> sender, std::stop_token stop,
                    UploaderOptions options) {
  auto client = HttpClient::create(options.upload_timeout);
  if (!client) return fail("http client: " + client.error());

  UploadRecord record(app, [&app](std::string title, std::string body) {
    show_notification(app, std::move(title), std::move(body));
  });
  prune_at_start(app, record);

  Uploader(app, std::move(*client), record, std::move(queue), std::move(sender), std::move(stop),
           std::move(options.queue_first))
      .run();
  record.flush();  // at exit too
  return {};
}

void start_uploader(App& app, Receiver<std::string> queue, Sender<std::string> sender,
                    UploaderOptions options) {
  auto ends = std::make_shared<std::pair<Receiver<std::string>, Sender<std::string>>>(std::move(queue), std::move(sender));
  app.spawn([&app, ends, options = std::move(options)](std::stop_token stop) mutable {
    if (auto status = run_uploader(app, std::move(ends->first), std::move(ends->second), std::move(stop),
                                   std::move(options));
        !status) {
      std::fprintf(stderr, "nuvelo-desktop: uploader: %s\n", status.error().c_str());
    }
  });
}

}  // namespace nuvelo
