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
#include "uploader/document_service.h"
#include "uploader/pending_uploads.h"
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

class Uploader {
 public:
  Uploader(const UploaderContext& context, HttpClient client, UploadRecord& record,
           Receiver<std::string> queue, Sender<std::string> sender, std::stop_token stop,
           QueueFirst queue_first)
      : context_(context),
        clock_(context.files.clock()),
        client_(std::move(client)),
        record_(record),
        queue_(std::move(queue)),
        sender_(std::move(sender)),
        stop_(std::move(stop)),
        start_(clock_.now()),
        next_tick_(start_),
        queue_first_(std::move(queue_first)),
        pending_(load_pending_uploads(context.files)) {
    if (!queue_first_) {
      queue_first_ = [random = std::mt19937(std::random_device{}())]() mutable {
        return std::bernoulli_distribution(0.5)(random);
      };
    }
  }

  void run() {
    // Handed documents that an earlier run left deferred: nothing else would ever queue them again.
    for (const auto& p : pending_) sender_.send(p);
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
    count([](UploadCounters& c) { c.uploading.store(true, std::memory_order_relaxed); });

    const UploadOutcome outcome = upload_guarded(path);
    if (stop_.stop_requested()) return;
    switch (outcome) {
      case UploadOutcome::Done:
        recent_failures_.erase(text);
        forget_pending(path);
        count([](UploadCounters& c) { c.uploaded_count.fetch_add(1, std::memory_order_relaxed); });
        break;
      case UploadOutcome::Skipped:
        // Recorded as uploaded already: nothing went up this time, so nothing is counted.
        recent_failures_.erase(text);
        forget_pending(path);
        break;
      case UploadOutcome::Failed:
        recent_failures_[text] = clock_.now();
        forget_pending(path);
        count([](UploadCounters& c) { c.failed_count.fetch_add(1, std::memory_order_relaxed); });
        break;
      case UploadOutcome::Offline: {
        const bool known = std::ranges::any_of(deferred_, [&](const fs::path& p) { return same_path(p, path); });
        if (!known) deferred_.push_back(path);
        keep_pending(path);
        append_activity(context_.files, "offline_deferred", text, {{"pending", deferred_.size()}});
        break;
      }
      case UploadOutcome::Changed:
        // Saved again after its digest: the new version joins the queue as a path of its own, and is counted
        // when it ends. The watcher may send it too; its second turn then finds it recorded.
        sender_.send(raw);
        break;
    }
    count([](UploadCounters& c) { c.uploading.store(false, std::memory_order_relaxed); });
  }

  // A change of the counters, shown at once.
  template <class F>
  void count(F&& change) {
    if (context_.counters) change(*context_.counters);
    if (context_.counters_changed) context_.counters_changed();
  }

  // A deferred document that was handed over (it lies outside the watched folders, whose scan would find it
  // again) is written into pending.json, so that an exit before the service is back does not lose it.
  void keep_pending(const fs::path& path) {
    const std::string& text = path.native();
    if (std::ranges::any_of(pending_, [&](const std::string& p) { return same_path(p, path); })) return;
    if (!is_valid_utf8(text)) return;  // the list is JSON text, which cannot hold such a name
    if (lies_in_watched_folder(text, load_app_config(context_.files).watch_folders)) return;
    pending_.push_back(text);
    save_pending_uploads(context_.files, pending_);
  }

  // A document whose upload ended leaves the list.
  void forget_pending(const fs::path& path) {
    if (std::erase_if(pending_, [&](const std::string& p) { return same_path(p, path); }) > 0) {
      save_pending_uploads(context_.files, pending_);
    }
  }

  // One document never ends the task: whatever its handling throws is that document's failure.
  UploadOutcome upload_guarded(const fs::path& path) {
    try {
      return upload_document(context_, client_, record_, path, stop_);
    } catch (const std::exception& e) {
      report_upload_fault(context_, path, e.what());
    } catch (...) {
      report_upload_fault(context_, path, "unknown error");
    }
    return UploadOutcome::Failed;
  }

  void tick() {
    next_tick_ = next_health_tick(start_, clock_.now());
    if (deferred_.empty()) return;

    if (!service_answers(client_, load_app_config(context_.files), stop_)) return;

    append_activity(context_.files, "back_online", "", {{"resuming", deferred_.size()}});
    for (const auto& p : deferred_) sender_.send(p.native());
    deferred_.clear();
  }

  const UploaderContext& context_;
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
  std::vector<std::string> pending_;  // as pending.json holds them
};

// The start's pruning. It comes before the watcher's scan, whose skips refresh the records of kept documents:
// so an uploaded record past its age whose file still lies, with the same content, in a watched folder (as
// the document filter and the scan see it) stays, with a new time, as that skip would have left it. The
// record forgets what was moved away or changed, and keeps what is kept however long the program was not
// started.
void prune_at_start(const UserFiles& files, UploadRecord& record) {
  UploadState& state = record.current();
  const std::vector<std::string> folders = load_app_config(files).watch_folders;
  const SystemTime now = files.clock().utc_now();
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

Status run_uploader(const UploaderContext& context, Receiver<std::string> queue, Sender<std::string> sender,
                    std::stop_token stop, UploaderOptions options) {
  auto client = HttpClient::create(options.upload_timeout);
  if (!client) return fail("http client: " + client.error());

  UploadRecord record(context.files, context.notify);
  prune_at_start(context.files, record);

  Uploader(context, std::move(*client), record, std::move(queue), std::move(sender), std::move(stop),
           std::move(options.queue_first))
      .run();
  record.flush();  // at exit too
  return {};
}

void start_uploader(const Spawner& spawn, std::shared_ptr<const UploaderContext> context,
                    Receiver<std::string> queue, Sender<std::string> sender, UploaderOptions options) {
  auto ends = std::make_shared<std::pair<Receiver<std::string>, Sender<std::string>>>(std::move(queue), std::move(sender));
  spawn([context = std::move(context), ends, options = std::move(options)](std::stop_token stop) mutable {
    if (auto status = run_uploader(*context, std::move(ends->first), std::move(ends->second), std::move(stop),
                                   std::move(options));
        !status) {
      std::fprintf(stderr, "nuvelo-desktop: uploader: %s\n", status.error().c_str());
    }
  });
}

}  // namespace nuvelo
