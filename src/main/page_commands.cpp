#include "main/page_commands.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "activity/activity_log.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "pairing/disconnect.h"
#include "pairing/pairing.h"
#include "platform/autostart.h"
#include "runtime/daemon_state.h"
#include "runtime/windows.h"

namespace nuvelo {
namespace {

constexpr size_t kRecentActivityLines = 50;
constexpr std::string_view kNull = "null";

// What a command needs beyond the page's arguments.
struct Context {
  App& app;
  const JsonValue& args;
  const std::string& name;
  const CommandReply& reply;
};

void answer(const CommandReply& reply, std::string json) { reply.ok(std::move(json)); }
void refuse(const CommandReply& reply, std::string text) { reply.error(std::move(text)); }

std::string argument_error(std::string_view arg, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// The one member `key` of the arguments object; an error text (which never quotes the value) when it is
// missing or repeated.
Result<const JsonValue*> argument(const Context& c, std::string_view key) {
  const size_t n = c.args.count(key);
  if (n == 0) return fail(argument_error(key, c.name, "missing required key `" + std::string(key) + "`"));
  if (n > 1) return fail(argument_error(key, c.name, "duplicate field `" + std::string(key) + "`"));
  return c.args.find(key);
}

// The shared DaemonState, or a refusal sent to the page.
std::shared_ptr<DaemonState> daemon_state(const Context& c) {
  auto daemon = c.app.state<DaemonState>();
  if (!daemon) refuse(c.reply, "state not managed for field `daemon` on command `" + c.name + "`");
  return daemon;
}

// One empty message on watcher_restart; a closed channel drops it.
void restart_watcher(const DaemonState& daemon) { (void)daemon.restart_sender.send(std::monostate{}); }

void get_settings(Context& c) {
  const AppConfig config = load_app_config(c.app);
  const bool has_key = read_api_key(c.app).has_value();
  nlohmann::ordered_json view = app_config_json(config);
  view["has_api_key"] = has_key;
  answer(c.reply, json_text(view));
}

void save_settings(Context& c) {
  const auto cfg_arg = argument(c, "cfg");
  if (!cfg_arg) return refuse(c.reply, cfg_arg.error());
  const auto cfg = app_config_from_json(**cfg_arg);
  if (!cfg) return refuse(c.reply, argument_error("cfg", c.name, cfg.error()));
  const auto daemon = daemon_state(c);
  if (!daemon) return;

  if (auto saved = save_app_config(c.app, *cfg); !saved) return refuse(c.reply, saved.error());
  // Start at login follows the saved choice; a failure here changes neither the answer nor the saved
  // settings.
  (void)(cfg->autostart ? enable_start_at_login() : disable_start_at_login());
  restart_watcher(*daemon);
  answer(c.reply, std::string(kNull));
}

void save_api_key(Context& c) {
  const auto key_arg = argument(c, "key");
  if (!key_arg) return refuse(c.reply, key_arg.error());
  if (!(*key_arg)->is_string()) return refuse(c.reply, argument_error("key", c.name, "expected a string"));
  const auto daemon = daemon_state(c);
  if (!daemon) return;

  const std::string key = trim_unicode_whitespace((*key_arg)->text);
  if (key.empty()) return refuse(c.reply, "המפתח ריק");
  if (auto written = write_api_key(c.app, key); !written) return refuse(c.reply, written.error());
  restart_watcher(*daemon);
  answer(c.reply, std::string(kNull));
}

void delete_api_key(Context& c) {
  const auto daemon = daemon_state(c);
  if (!daemon) return;
  // The key is read before the file goes and handed to the revoke request, which nobody waits for.
  if (auto key = read_api_key(c.app)) {
    c.app.spawn([&app = c.app, key = std::move(*key)](std::stop_token stop) mutable {
      send_disconnect_request(app, std::move(key), stop);
    });
  }
  erase_api_key(c.app);
  restart_watcher(*daemon);
  answer(c.reply, std::string(kNull));
}

void pick_folder(Context& c) {
  c.app.pick_folder([reply = c.reply](std::optional<std::string> path) {
    answer(reply, path ? json_string(lossy_utf8(*path)) : std::string(kNull));
  });
}

// Pairing waits for the browser for minutes: it runs as a task and answers when it ends, while the main loop
// serves other calls.
void start_pairing_command(Context& c) {
  const auto daemon = daemon_state(c);
  if (!daemon) return;
  c.app.spawn([&app = c.app, reply = c.reply, restart = daemon->restart_sender](std::stop_token stop) {
    const auto paired = start_pairing(app, restart, stop);
    if (paired) {
      answer(reply, json_string(*paired));
    } else {
      refuse(reply, paired.error());
    }
  });
}

void complete_onboarding(Context& c) {
  const auto daemon = daemon_state(c);
  if (!daemon) return;
  AppConfig config = load_app_config(c.app);
  if (config.watch_folders.empty()) {
    // The desktop folder the user sees, which need not be ~/Desktop (a translated XDG desktop folder).
    const auto desktop = c.app.desktop_dir();
    const fs::path inbox = (desktop ? *desktop : fs::path(".")) / "Nuvelo-Inbox";
    if (auto made = create_folders(inbox); !made) return refuse(c.reply, made.error());
    config.watch_folders.push_back(lossy_utf8(inbox.string()));
    if (auto saved = save_app_config(c.app, config); !saved) return refuse(c.reply, saved.error());
  }
  restart_watcher(*daemon);
  answer(c.reply, json_string(config.watch_folders.front()));
}

void get_recent_activity(Context& c) { answer(c.reply, recent_activity_json(c.app)); }

void finish_onboarding(Context& c) {
  // The answer goes first: closing the onboarding window ends the page that is waiting for it. The window
  // closes through the same road as the user's close, after this handler has returned.
  answer(c.reply, std::string(kNull));
  if (auto onboarding = c.app.window(kOnboardingWindowLabel)) onboarding->close();
  focus_main_window(c.app);
}

void open_settings_window(Context& c) {
  show_settings_window(c.app);
  answer(c.reply, std::string(kNull));
}

using Command = void (*)(Context&);
struct Entry {
  std::string_view name;
  Command run;
};

constexpr std::array kCommands = {
    Entry{"get_settings", get_settings},
    Entry{"save_settings", save_settings},
    Entry{"save_api_key", save_api_key},
    Entry{"delete_api_key", delete_api_key},
    Entry{"pick_folder", pick_folder},
    Entry{"start_pairing", start_pairing_command},
    Entry{"complete_onboarding", complete_onboarding},
    Entry{"get_recent_activity", get_recent_activity},
    Entry{"finish_onboarding", finish_onboarding},
    Entry{"open_settings_window", open_settings_window},
};

bool page_window(std::string_view label) {
  return label == kSettingsWindowLabel || label == kOnboardingWindowLabel;
}

}  // namespace

std::string recent_activity_json(const App& app) {
  const std::vector<nlohmann::json> items = read_recent_activity(app, kRecentActivityLines);
  // The lines keep the log's key order, which is sorted.
  return json_text(nlohmann::ordered_json(items));
}

bool handle_command(App& app, CommandCall& call) {
  const Entry* entry = nullptr;
  for (const auto& e : kCommands)
    if (e.name == call.command) entry = &e;
  if (!entry) return false;
  const CommandReply& reply = call.reply;
  // The channel admits only these two windows already; checked again here because the commands write the key
  // and the settings.
  if (!page_window(call.window)) {
    refuse(reply, "command `" + call.command + "` is not allowed from this window");
    return true;
  }

  JsonValue args;
  args.kind = JsonValue::Kind::Object;
  if (!call.args.empty()) {
    auto parsed = parse_json_strict(call.args);
    if (!parsed || !parsed->is_object()) {
      refuse(reply, "invalid args for command `" + call.command +
                        "`: " + (parsed ? std::string("expected an object") : parsed.error()));
      return true;
    }
    args = std::move(*parsed);
  }

  Context context{app, args, call.command, reply};
  entry->run(context);
  return true;
}

}  // namespace nuvelo
