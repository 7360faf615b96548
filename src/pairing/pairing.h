#pragma once
// Pairing through the browser: the service's pairing page hands a one-time code to the loopback listener, the
// code is exchanged for an API key, and the key is stored. The user never sees or types the key.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/result.h"
#include "platform/app.h"

namespace nuvelo {

// The whole-request time-out of the code exchange.
inline constexpr std::chrono::milliseconds kPairingExchangeTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kNoApiKeyText = "no apiKey in exchange response";

// The computer's host name as UTF-8 (invalid sequences replaced): shown to the service and written to the
// log.
std::string pairing_device_name(const App& app);
// <service base>/desktop/pair?port=<port>&device=<device name, every byte but A-Z a-z 0-9 - . _ ~ as %XX>
std::string pairing_page_url(std::string_view service_base, uint16_t port, std::string_view device_name);

// Opens the pairing page in the browser, waits for the code, exchanges it, stores the key and logs `paired`;
// signs the main window in when the service hands out a login token. Answers the key's name (or "paired") or
// the error text to show after "שגיאה: ". A failed run stores, logs and touches nothing. `stop` (the
// program's exit) ends the wait early.
Result<std::string> run_pairing(App& app, std::stop_token stop = {});

// The page command start_pairing: runs the pairing and, once it succeeded, wakes the folder watcher through
// `restart_sender` (a closed channel is ignored). The text is answered to the page as a JSON string; an error
// text as the command's error, unchanged.
Result<std::string> start_pairing(App& app, const Sender<std::monostate>& restart_sender,
                                  std::stop_token stop = {});

}  // namespace nuvelo
