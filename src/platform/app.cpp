/*
 * Default members of App that the shells share: the home-based desktop folder, a tray that fails,
 * the host name, handlers kept under one mutex, and the first-answer-wins state behind
 * CommandReply.
 */
#include "platform/app.h"

#include <unistd.h>

#include "base/files.h"

namespace nuvelo {

std::optional<fs::path> App::desktop_dir() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Desktop";
}

// Shared by every copy of one CommandReply; `answered` makes the first give the only delivery.
struct CommandReply::State {
  std::mutex mutex;
  bool answered = false;
  std::function<void(Result<std::string>)> deliver;

  // `deliver` is moved out under the lock and called after the lock is released, so a slow deliver
  // does not hold the mutex.
  void give(Result<std::string> answer) {
    std::function<void(Result<std::string>)> d;
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
      d = std::move(deliver);
    }
    if (d) d(std::move(answer));
  }
  // Runs when the last copy is gone; an unanswered page then gets "no answer", and an answered one
  // gets nothing more.
  ~State() { give(fail("no answer")); }
};

CommandReply::CommandReply(std::function<void(Result<std::string>)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void CommandReply::ok(std::string json) const {
  if (state_) state_->give(std::move(json));
}

void CommandReply::error(std::string text) const {
  if (state_) state_->give(fail(std::move(text)));
}

// A default-constructed reply has no state, so it counts as answered, and ok and error do nothing.
bool CommandReply::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

Result<std::shared_ptr<Tray>> App::create_tray(TraySpec) { return fail("this desktop has no tray"); }

void App::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(handler_mutex_);
  command_handler_ = std::move(handler);
}

CommandHandler App::command_handler() const {
  std::lock_guard lock(handler_mutex_);
  return command_handler_;
}

void App::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(handler_mutex_);
  window_event_handler_ = std::move(handler);
}

WindowEventHandler App::window_event_handler() const {
  std::lock_guard lock(handler_mutex_);
  return window_event_handler_;
}

void App::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(handler_mutex_);
  run_event_handler_ = std::move(handler);
}

RunEventHandler App::run_event_handler() const {
  std::lock_guard lock(handler_mutex_);
  return run_event_handler_;
}

std::string App::host_name() const {
  char buf[256] = {};
  // One byte is kept back, so the zeroed buffer stays terminated even when the name is cut; a
  // failure gives an empty string.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace nuvelo
