#include "uploader/follow_up.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <stop_token>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "uploader/document_service.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kWaits[] = {8s, 20s, 40s};
constexpr std::chrono::seconds kFollowUpTimeout = 15s;

std::optional<double> amount_of(const JsonValue& fields) {
  const JsonValue* amount = fields.find("totalAmount");
  if (!amount) amount = fields.find("total_amount");
  double value = 0;
  // A number too large for a double is not a number the service meant.
  if (!amount || !amount->as_double(value) || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string supplier_of(const JsonValue& fields) {
  if (const JsonValue* name = fields.find("supplierName")) return name->is_string() ? name->text : std::string();
  const JsonValue* supplier = fields.find("supplier");
  if (!supplier || !supplier->is_object()) return {};
  const JsonValue* name = supplier->find("name");
  return name && name->is_string() ? name->text : std::string();
}

}  // namespace

std::string currency_symbol(std::string_view code) {
  if (code == "ILS") return "₪";
  if (code == "USD") return "$";
  if (code == "EUR") return "€";
  return std::string(code);
}

std::string amount_text(double amount) {
  char buf[400];  // the longest fixed form of a double is a little over 300 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::optional<std::string> document_details_body(std::string_view document_name, std::string_view answer_body) {
  const auto answer = parse_json_strict(answer_body);
  if (!answer) return std::nullopt;
  const JsonValue* fields = &*answer;
  if (answer->is_object()) {
    if (const JsonValue* data = answer->find("data")) fields = data;
  }
  if (!fields->is_object()) return std::nullopt;
  const auto amount = amount_of(*fields);
  if (!amount) return std::nullopt;

  const JsonValue* currency = fields->find("currency");
  std::string text = currency_symbol(currency && currency->is_string() ? currency->text : "ILS") + amount_text(*amount);
  if (const std::string supplier = supplier_of(*fields); !supplier.empty())
    text += " · " + bidi_isolated(supplier);
  // Isolated, a Hebrew name whose digits and ".pdf" are weak or left-to-right never takes the amount into itself.
  return bidi_isolated(document_name) + ": " + text;
}

// One follow-up between its tries.
struct FollowUp {
  std::string name;
  std::string url;
  std::string key;
  size_t tries = 0;  // made so far
};

struct FollowUpScheduler::State {
  struct Due {
    Instant at;
    std::uint64_t order;  // among equal times, the first added goes first
    std::shared_ptr<FollowUp> follow_up;
    bool operator>(const Due& other) const {
      return at != other.at ? at > other.at : order > other.order;
    }
  };

  State(const UserFiles& f, Notifier n) : files(f), clock(f.clock()), notify(std::move(n)) {}

  const UserFiles& files;
  const Clock& clock;
  const Notifier notify;
  mutable std::mutex mutex;
  // Wakes the scheduling thread: a follow-up was queued.
  std::condition_variable_any queued;
  // Wakes the request threads: a try is due.
  std::condition_variable_any due;
  // Wakes those who wait for a count (tests).
  mutable std::condition_variable_any changed;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> waiting;
  std::deque<std::shared_ptr<FollowUp>> ready;
  std::uint64_t next_order = 0;
  size_t live = 0;  // follow-ups that have not ended
  size_t running = 0;  // threads still serving
  bool started = false;  // the threads were spawned
  bool ended = false;

  // Under `mutex`.
  void queue(std::shared_ptr<FollowUp> follow_up, Instant at) {
    waiting.push(Due{at, next_order++, std::move(follow_up)});
    queued.notify_all();
    changed.notify_all();
  }
  void end_one() {
    --live;
    changed.notify_all();
  }
  void thread_ended() {
    std::lock_guard lock(mutex);
    if (--running == 0) ended = true;
    changed.notify_all();
  }

  // The scheduling thread: moves each follow-up to the request threads when its time has come.
  void keep_time(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      if (waiting.empty()) {
        queued.wait(lock, stop, [&] { return !waiting.empty(); });
        continue;
      }
      const Instant at = waiting.top().at;
      if (clock.now() >= at) {
        ready.push_back(waiting.top().follow_up);
        waiting.pop();
        due.notify_one();
        continue;
      }
      // Woken early by a follow-up due sooner than this one.
      clock.wait_until(queued, lock, at, stop, [&] { return waiting.top().at < at; });
    }
  }

  // A request thread: sends the tries that are due, one at a time, through its own client.
  void send_tries(std::stop_token stop) {
    std::optional<HttpClient> client;
    while (true) {
      std::shared_ptr<FollowUp> follow_up;
      {
        std::unique_lock lock(mutex);
        if (!due.wait(lock, stop, [&] { return !ready.empty(); })) return;
        follow_up = std::move(ready.front());
        ready.pop_front();
      }
      if (!client) {
        if (auto made = HttpClient::create(kFollowUpTimeout)) client.emplace(std::move(*made));
      }
      // Without a client the follow-up ends silently.
      const bool again = client && try_once(*client, *follow_up, stop) && ++follow_up->tries < std::size(kWaits);
      if (stop.stop_requested()) return;
      std::lock_guard lock(mutex);
      if (again) {
        const Instant next = clock.now() + kWaits[follow_up->tries];
        queue(std::move(follow_up), next);
      } else {
        end_one();
      }
    }
  }

  // One try: false when the follow-up is over (announced, or the key refused).
  bool try_once(HttpClient& client, const FollowUp& follow_up, std::stop_token stop) {
    HttpRequest request;
    request.url = follow_up.url;
    request.headers = {{"authorization", bearer(follow_up.key)}};
    request.keep_partial_answer = true;
    request.stop = stop;
    const auto answer = client.request(request);
    if (!answer) return true;
    if (answer->status == 401 || answer->status == 403) return false;
    if (answer->body_error) return true;
    auto body = document_details_body(follow_up.name, answer->body);
    if (!body) return true;
    notify(std::string(kDocumentReadTitle), std::move(*body));
    return false;
  }
};

FollowUpScheduler::FollowUpScheduler(const UserFiles& files, Notifier notify, Spawner spawn)
    : state_(std::make_shared<State>(files, std::move(notify))), spawn_(std::move(spawn)) {}

FollowUpScheduler::~FollowUpScheduler() = default;

void FollowUpScheduler::add(std::string document_name, std::string document_id) {
  const UserFiles& files = state_->files;
  auto key = read_api_key(files);
  if (!key) return;
  auto follow_up = std::make_shared<FollowUp>(FollowUp{
      .name = std::move(document_name),
      .url = service_base(load_app_config(files)) + document_path(document_id),
      .key = std::move(*key),
  });
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    ++state_->live;
    state_->queue(std::move(follow_up), state_->clock.now() + kWaits[0]);
    if (state_->started) return;
    state_->started = true;
    state_->running = kFollowUpThreads;
  }
  // The first follow-up starts the threads; the ones before they run wait in the queue.
  const auto serve = [state = state_](auto work) {
    return [state, work](std::stop_token stop) {
      // However the thread ends, the scheduler learns of it.
      struct Ending {
        State& state;
        ~Ending() { state.thread_ended(); }
      } ending{*state};
      (state.get()->*work)(stop);
    };
  };
  spawn_(serve(&State::keep_time));
  for (size_t i = 0; i < kFollowUpRequestThreads; ++i) spawn_(serve(&State::send_tries));
}

size_t FollowUpScheduler::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

bool FollowUpScheduler::await_waiting(size_t count, Duration limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->waiting.size() == count && state_->live == count; });
}

bool FollowUpScheduler::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

void announce_document_details(const UploaderContext& context, std::string document_name,
                               std::string document_id) {
  if (context.follow_ups) context.follow_ups->add(std::move(document_name), std::move(document_id));
}

}  // namespace nuvelo
