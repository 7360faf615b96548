#include "pairing/pairing.h"

#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "pairing/pairing_listener.h"
#include "runtime/service_paths.h"
#include "runtime/windows.h"

namespace nuvelo {

namespace {

constexpr std::string_view kOpenBrowserFailed = "failed to open browser: ";
constexpr std::string_view kExchangeFailed = "exchange failed: ";

std::string exchange_refused_text(int status, const JsonValue& reply) {
  const JsonValue* error = reply.find("error");
  const std::string reason = (error && error->is_string()) ? error->text : "?";
  return "החלפת הקוד נכשלה (" + std::to_string(status) + "): " + reason;
}

// The value as the log line carries it: whatever JSON it is, null when absent.
nlohmann::json log_value(const JsonValue* value) {
  return value ? to_nlohmann(*value) : nlohmann::json(nullptr);
}

// Signs the main window in with the one-time token. Every failure here is silent: the key is already stored,
// and the window can still sign in on its own later.
void open_login_page(App& app, std::string_view service_base, const std::string& token) {
  const auto window = app.window(kMainWindowLabel);
  if (!window) return;
  // The token goes in exactly as the service gave it; a URL that the client could not send is not navigated
  // to.
  std::string url = std::string(service_base) + std::string(kLoginPagePath) + "?token=" + token;
  if (url_problem(url)) return;
  window->navigate(std::move(url));
  window->show();
  window->set_focus();
}

}  // namespace

std::string pairing_device_name(const App& app) { return lossy_utf8(app.host_name()); }

std::string pairing_page_url(std::string_view service_base, uint16_t port, std::string_view device_name) {
  return std::string(service_base) + std::string(kPairPagePath) + "?port=" + std::to_string(port) +
         "&device=" + percent_encode(device_name);
}

Result<std::string> run_pairing(App& app, std::stop_token stop) {
  const std::string base = service_base(load_app_config(app));

  auto listener = bind_pairing_listener();
  if (!listener) return fail(listener.error());

  const std::string device = pairing_device_name(app);
  if (auto opened = app.open_url(pairing_page_url(base, listener->port(), device)); !opened) {
    return fail(std::string(kOpenBrowserFailed) + opened.error());  // the listener closes on the way out
  }

  auto code = wait_for_pairing_code(std::move(*listener), app.clock(), stop);
  if (!code) return fail(code.error());

  auto client = HttpClient::create(
      std::chrono::ceil<std::chrono::milliseconds>(app.clock().real(kPairingExchangeTimeout)));
  if (!client) return fail(client.error());

  std::string body = json_text({{"code", *code}, {"deviceName", device}});
  HttpRequest request;
  request.method = "POST";
  request.url = base + std::string(kPairPath);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  request.stop = stop;
  const auto answer = client->request(request);
  if (!answer) return fail(std::string(kExchangeFailed) + answer.error().text);

  // A body that is not JSON reads as an empty object.
  JsonValue reply;
  reply.kind = JsonValue::Kind::Object;
  if (auto parsed = parse_json_strict(answer->body)) reply = std::move(*parsed);
  if (answer->status < 200 || answer->status > 299) return fail(exchange_refused_text(answer->status, reply));

  // A key of nothing but white space would report success and leave the computer without a key.
  const JsonValue* api_key = reply.find("apiKey");
  if (!api_key || !api_key->is_string() || trim_unicode_whitespace(api_key->text).empty()) {
    return fail(std::string(kNoApiKeyText));
  }
  if (auto stored = write_api_key(app, api_key->text); !stored) return fail(stored.error());

  const JsonValue* key_name = reply.find("keyName");
  append_activity(
      app, "paired", device,
      nlohmann::json{{"key_name", log_value(key_name)}, {"prefix", log_value(reply.find("keyPrefix"))}});

  if (const JsonValue* token = reply.find("loginToken"); token && token->is_string()) {
    open_login_page(app, base, token->text);
  }
  return (key_name && key_name->is_string()) ? key_name->text : std::string("paired");
}

Result<std::string> start_pairing(App& app, const Sender<std::monostate>& restart_sender,
                                  std::stop_token stop) {
  auto answer = run_pairing(app, std::move(stop));
  // Only after the key is stored, so the watcher finds it when it wakes.
  if (answer) restart_sender.send(std::monostate{});
  return answer;
}

}  // namespace nuvelo
