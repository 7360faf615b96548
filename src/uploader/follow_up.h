#pragma once
// After an upload created a document, asks the service a few times for what it read of it and announces the
// amount, currency and supplier once they are there. Silent about every failure.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace nuvelo {

inline constexpr std::string_view kDocumentReadTitle = "Nuvelo — נקלט ✓";
// The threads that the follow-ups of all documents share.
inline constexpr size_t kFollowUpThreads = 5;

// "₪", "$", "€" for ILS, USD, EUR (exact case); any other code is shown as itself.
std::string currency_symbol(std::string_view code);
// The shortest decimal that reads back as the same double: no exponent, no separators, no trailing zeros.
std::string amount_text(double amount);
// The notification body for one answer body ("<name>: <symbol><amount>[ · <supplier>]"), or none when the answer
// is not JSON or holds no amount.
std::optional<std::string> document_details_body(std::string_view document_name, std::string_view answer_body);

// The follow-up itself: tries after waits of 8, 20 and 40 s (the app's clock), stops at a 401 or 403 and at the
// first answer with an amount, which it announces. Returns early when `stop` is requested.
void announce_document_details(App& app, std::string document_name, std::string document_id, std::stop_token stop = {});

// Starts announce_document_details as a detached task of the app.
void start_document_follow_up(App& app, std::string document_name, std::string document_id);

}  // namespace nuvelo
