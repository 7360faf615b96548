#pragma once
// Asking another thread (the main thread, say) for an answer and waiting for it, for at most a while.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace nuvelo {

// Hands `start` to `post`, which runs it on the other thread; `start` gives the answer through the callback
// it gets, at once or later, from any thread. Waits at most `limit` for that answer: none when it did not
// come in time, or when the callback was dropped unanswered. Only the first answer counts.
template <class T>
std::optional<T> post_and_wait(const std::function<void(std::function<void()>)>& post,
                               std::function<void(std::function<void(T)>)> start,
                               std::chrono::milliseconds limit) {
  struct Answer {
    std::mutex mutex;
    bool given = false;
    std::promise<std::optional<T>> promise;
    void give(std::optional<T> value) {
      std::lock_guard lock(mutex);
      if (given) return;
      given = true;
      promise.set_value(std::move(value));
    }
  };
  // Answers "none" when the last copy of the callback goes without an answer.
  struct Unanswered {
    std::shared_ptr<Answer> answer;
    ~Unanswered() { answer->give(std::nullopt); }
  };
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  auto guard = std::make_shared<Unanswered>(answer);
  post([start = std::move(start), guard = std::move(guard)]() mutable {
    start([guard](T value) { guard->answer->give(std::move(value)); });
  });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace nuvelo
