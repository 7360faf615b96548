/*
 * disconnect_device reads the stored key and hands a copy to a spawned send_disconnect_request
 * task. It then erases the key and runs the local steps without waiting for the service's answer.
 */
#include "pairing/disconnect.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/http.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "runtime/daemon_state.h"
#include "runtime/service_paths.h"
#include "runtime/windows.h"

namespace nuvelo {

void send_disconnect_request(App& app, std::string key, std::stop_token stop) {
  const std::string base = service_base(load_app_config(app));
  auto client = HttpClient::create(std::chrono::seconds(15));
  // A client that cannot be made ends the task with no log line.
  if (!client) return;
  HttpRequest request;
  request.method = "POST";
  request.url = base + std::string(kDisconnectPath);
  request.headers = {{"authorization", bearer(key)}};
  // Only the status counts: a body that breaks off after it must not turn the answer into a failure.
  request.keep_partial_answer = true;
  request.on_body = [](std::string_view) { return true; };
  request.stop = stop;
  const auto answer = client->request(request);
  // Logs status 0 when the request itself failed; any HTTP status, refusals included, is logged as
  // it came.
  append_activity(app, "remote_key_revoked", base, {{"http_status", answer ? answer->status : 0}});
}

void disconnect_device(App& app) {
  // Read before erase_api_key, so the task still has the key; with no stored key no request is
  // sent, but every later step still runs.
  if (auto key = read_api_key(app)) {
    app.spawn(
        [&app, key = std::move(*key)](std::stop_token stop) { send_disconnect_request(app, key, stop); });
  }
  erase_api_key(app);
  if (const auto daemon = app.state<DaemonState>()) (void)daemon->restart_sender.send(std::monostate{});
  append_activity(app, "device_disconnected", "logout", nlohmann::json::object());
  show_notification(app, "Nuvelo", "המחשב נותק מהחשבון — ההעלאות הופסקו");
  if (const auto main = app.window(kMainWindowLabel)) main->hide();
  show_onboarding_window(app);
}

}  // namespace nuvelo
