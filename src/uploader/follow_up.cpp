#include "uploader/follow_up.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/http.h"
#include "base/json.h"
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
  if (const std::string supplier = supplier_of(*fields); !supplier.empty()) text += " · " + supplier;
  return std::string(document_name) + ": " + text;
}

void announce_document_details(App& app, std::string document_name, std::string document_id, std::stop_token stop) {
  const auto key = read_api_key(app);
  if (!key) return;
  const std::string url = service_base(load_app_config(app)) + document_path(document_id);
  auto client = HttpClient::create(kFollowUpTimeout);
  if (!client) return;

  for (const auto wait : kWaits) {
    if (!app.clock().sleep_for(wait, stop)) return;
    HttpRequest request;
    request.url = url;
    request.headers = {{"authorization", bearer(*key)}};
    request.keep_partial_answer = true;
    request.stop = stop;
    const auto answer = client->request(request);
    if (!answer) continue;
    if (answer->status == 401 || answer->status == 403) return;
    if (answer->body_error) continue;
    if (auto body = document_details_body(document_name, answer->body)) {
      show_notification(app, std::string(kDocumentReadTitle), std::move(*body));
      return;
    }
  }
}

void start_document_follow_up(App& app, std::string document_name, std::string document_id) {
  app.spawn([&app, name = std::move(document_name), id = std::move(document_id)](std::stop_token stop) mutable {
    announce_document_details(app, std::move(name), std::move(id), stop);
  });
}

}  // namespace nuvelo
