#pragma once
// After an upload created a document, asks the service a few times for what it read of it and announces the
// amount, currency and supplier once they are there. Silent about every failure.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "uploader/uploader_context.h"

namespace nuvelo {

inline constexpr std::string_view kDocumentReadTitle = "Nuvelo — נקלט ✓";
// The threads that the follow-ups of all documents share: one that keeps the time, and those that send the tries
// (how many may be on their way at once).
inline constexpr size_t kFollowUpRequestThreads = 4;
inline constexpr size_t kFollowUpThreads = 1 + kFollowUpRequestThreads;

// "₪", "$", "€" for ILS, USD, EUR (exact case); any other code is shown as itself.
std::string currency_symbol(std::string_view code);
// The shortest decimal that reads back as the same double: no exponent, no separators, no trailing zeros.
std::string amount_text(double amount);
// The notification body for one answer body ("<name>: <symbol><amount>[ · <supplier>]", the name and the
// supplier each a Unicode isolate), or none when the answer is not JSON or holds no amount.
std::optional<std::string> document_details_body(std::string_view document_name, std::string_view answer_body);

// Every follow-up of the program waits in one queue ordered by due time, served by one scheduling thread that
// hands due tries to a few request threads (each with its own client and its 15 s time-out): a thousand
// documents uploaded at once hold the same kFollowUpThreads threads as one. The threads are started through
// the spawner with the first follow-up, so exit stops and joins them; follow-ups still waiting then are
// dropped, and later ones are not taken.
class FollowUpScheduler {
 public:
  struct State;
  // `files`: the settings and the key, read when a follow-up is added, and the clock of the waits.
  FollowUpScheduler(const UserFiles& files, Notifier notify, Spawner spawn);
  ~FollowUpScheduler();
  FollowUpScheduler(const FollowUpScheduler&) = delete;
  FollowUpScheduler& operator=(const FollowUpScheduler&) = delete;

  // Starts the follow-up of one created document: tries after waits of 8, 20 and 40 s, each wait counted from
  // the end of the try before; it stops at a 401 or 403 and at the first answer with an amount, which it
  // announces. The key and the settings are read now; without a key nothing is started. Returns at once.
  void add(std::string document_name, std::string document_id);
  // Follow-ups that have not ended.
  size_t pending() const;
  // Waits (real time, at most `limit`) until `count` follow-ups are waiting for their next try, none of them
  // being tried; false on time-out.
  bool await_waiting(size_t count, Duration limit = std::chrono::seconds(30)) const;
  // Whether its threads have ended (the program stopped its tasks): it takes no more follow-ups.
  bool ended() const;

 private:
  std::shared_ptr<State> state_;
  Spawner spawn_;
};

// The follow-up of a document that an upload created, on the context's follow-ups (none: nothing happens).
void announce_document_details(const UploaderContext& context, std::string document_name,
                               std::string document_id);

}  // namespace nuvelo
