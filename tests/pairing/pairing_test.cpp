#include "pairing/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <limits>
#include <list>
#include <nlohmann/json.hpp>
#include <thread>

#include "activity_lines.h"
#include "config/api_key.h"
#include "fake_service.h"
#include "pairing/net_client.h"
#include "pairing/pairing_listener.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeService;
using testing::RecordingApp;
using testing::TempHome;

constexpr std::string_view kHost = "Dana's Laptop \xD7\xA9";  // a space, an apostrophe, a Hebrew letter
// The expected form of kHost in the page address: the apostrophe becomes %27, each space %20, and
// each of the letter's two bytes its own %XX escape.
constexpr std::string_view kHostInAddress = "Dana%27s%20Laptop%20%D7%A9";

// The value of `name` in the query of `url`, or "".
std::string query_value(const std::string& url, const std::string& name) {
  const auto q = url.find('?');
  if (q == std::string::npos) return {};
  const std::string query = url.substr(q + 1);
  size_t start = 0;
  // Using <= lets the last piece, which ends at the end of the query, be checked. Afterwards start
  // becomes size + 1 and the loop stops.
  while (start <= query.size()) {
    // When no '&' is left, find gives npos, and min clamps it to the query's end.
    const auto end = std::min(query.find('&', start), query.size());
    const std::string piece = query.substr(start, end - start);
    if (piece.starts_with(name + "=")) return piece.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

// Plays the user's browser: takes the pairing page address and, like the page after the user approved, sends
// the browser to the loopback listener with a code.
class BrowserStandIn {
 public:
  // Waits for every pending delivery, so no delivery thread is still running when the mutex and
  // the lists are destroyed.
  ~BrowserStandIn() { join(); }

  // Delivers `code` to whichever address is opened (none: records the address and does nothing).
  void install(RecordingApp& app, std::optional<std::string> code) {
    // The opener runs under the mutex and may be called from several pairing runs at once. It
    // returns success at once, while any delivery goes on its own thread.
    app.set_url_opener([this, code](const std::string& url) -> Status {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      if (code) deliveries_.push_back(deliver(url, *code));
      return {};
    });
  }
  // Delivers a code to an address that was opened earlier.
  std::future<std::string> deliver(const std::string& url, std::string code) {
    // The port comes from the opened address. std::stoi throws if the address has no numeric port.
    const auto port = static_cast<uint16_t>(std::stoi(query_value(url, "port")));
    return std::async(std::launch::async, [port, code] {
      // The request looks like a browser's top-level navigation, with Sec-Fetch headers. The code
      // goes into the path exactly as given, so a test can pass an encoded code such as "c%2D1"
      // and expect the listener to decode it.
      const std::string request = "GET /pair?code=" + code +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n";
      const int fd = testing::connect_loopback(port);
      // A failed connect becomes the answer text instead of an exception, so the comparison of
      // answers shows it.
      if (fd < 0) return std::string("connect failed");
      testing::send_text(fd, request);
      std::string answer = testing::read_all(fd, 30s);
      ::close(fd);
      return answer;
    });
  }
  // Returns a copy under the lock, because the opener may append from another thread.
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  // What the listener answered the browser, for each delivery so far.
  std::vector<std::string> answers() {
    // Joins first, so every delivery started so far has its answer included, in the order the
    // deliveries began.
    join();
    return answers_;
  }

 private:
  // get() blocks until each delivery ends. The delivery threads never take the mutex, so holding
  // it here cannot deadlock. Clearing the list makes each answer recorded once, so a later join
  // adds only newer deliveries.
  void join() {
    std::lock_guard lock(mutex_);
    for (auto& d : deliveries_) answers_.push_back(d.get());
    deliveries_.clear();
  }
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::list<std::future<std::string>> deliveries_;
  std::vector<std::string> answers_;
};

class Pairing : public ::testing::Test {
 protected:
  // set_up runs in the constructor, after app was built with the clock that the derived fixture
  // chose.
  explicit Pairing(double clock_speed = 1.0) : app(clock_speed) { set_up(); }
  explicit Pairing(ManualTime manual) : app(manual) { set_up(); }

  void set_up() {
    // The trailing slashes must not reach the addresses.
    testing::write_text(home.support() / "config.json", R"({"api_base": ")" + service.base_url() + R"(//"})");
    // The run sends this name in the exchange and encodes it in the page address.
    app.set_host_name(std::string(kHost));
    // A fresh channel for each test. restart_messages drains the receiver end.
    std::tie(restart_sender, restart_receiver) = make_channel<std::monostate>();
    WindowSpec spec;
    spec.label = "main";
    spec.url = service.base_url();
    // Creates the window labelled "main" that the run signs in, and downcasts it so tests can read
    // its recorded calls. value() assumes creation succeeded.
    main_window = std::static_pointer_cast<testing::RecordingWindow>(app.create_window(spec).value());
  }

  // Sets what the fake service answers to the exchange POST.
  void answer_exchange(FakeAnswer answer) { service.on("POST", "/api/v1/desktop/pair", std::move(answer)); }

  std::vector<json> log_lines() { return testing::logged_lines(home); }

  // Runs start_pairing as the page command does; the outcome as "ok X" or "error Y".
  std::string start() {
    // start_pairing gives the name to show on success, or the error text.
    const auto answer = start_pairing(app, restart_sender);
    return answer ? "ok " + *answer : "error " + answer.error();
  }
  // Draining counts each message once, so a second call returns 0 unless new messages arrived.
  size_t restart_messages() {
    size_t n = 0;
    while (restart_receiver.try_recv()) ++n;
    return n;
  }

  // Checks that none of the four effects of a successful pairing happened. Because
  // restart_messages drains, a later call starts again from zero.
  void expect_nothing_changed() {
    EXPECT_FALSE(std::filesystem::exists(home.support() / "api_key"));
    EXPECT_TRUE(log_lines().empty());
    EXPECT_TRUE(main_window->calls().empty());
    EXPECT_EQ(restart_messages(), 0u);
  }

  TempHome home;
  FakeService service;
  RecordingApp app;
  // Declared after service and app, so it is destroyed before them, and its destructor waits for
  // pending deliveries while both still exist.
  BrowserStandIn browser;
  std::shared_ptr<testing::RecordingWindow> main_window;
  Sender<std::monostate> restart_sender;
  Receiver<std::monostate> restart_receiver;
};

TEST_F(Pairing, PairsStoresLogsSignsInAndWakesTheWatcher) {
  answer_exchange(FakeAnswer::json(
      200,
      R"({"apiKey":"nv_live_123","keyName":"Dana's laptop","keyPrefix":"nv_live","loginToken":"tok-1_x"})"));
  // The code is delivered percent-encoded; the exchange body further down must carry it decoded,
  // as "c-1".
  browser.install(app, "c%2D1");

  EXPECT_EQ(start(), "ok Dana's laptop");

  // The pairing page address: one '/' after the host part, the port, the device name encoded byte by byte.
  const auto urls = browser.urls();
  ASSERT_EQ(urls.size(), 1u);
  const std::string port = query_value(urls[0], "port");
  // The config's base ends in "//", yet exactly one '/' must come before "desktop".
  EXPECT_EQ(urls[0],
            service.base_url() + "/desktop/pair?port=" + port + "&device=" + std::string(kHostInAddress));
  // Only one delivery was made, so the browser got exactly one answer, the success page.
  EXPECT_EQ(browser.answers(), std::vector<std::string>{std::string(pairing_success_answer())});

  // The exchange: the decoded code and the device name as is, compact, no key sent along.
  const auto exchanges = service.requests("POST", "/api/v1/desktop/pair");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].target, "/api/v1/desktop/pair");
  EXPECT_EQ(exchanges[0].body, R"({"code":"c-1","deviceName":")" + std::string(kHost) + R"("})");
  EXPECT_EQ(exchanges[0].header("content-type"), "application/json");
  EXPECT_EQ(exchanges[0].header_count("authorization"), 0u);

  EXPECT_EQ(testing::read_text(home.support() / "api_key"), "nv_live_123");
  struct stat st {};
  ASSERT_EQ(::stat((home.support() / "api_key").c_str(), &st), 0);
  // Only the owner may read or write the stored key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "paired");
  EXPECT_EQ(lines[0]["file"], std::string(kHost));
  EXPECT_EQ(lines[0]["key_name"], "Dana's laptop");
  EXPECT_EQ(lines[0]["prefix"], "nv_live");
  // Exactly five keys: the four checked above and one more, so no secret field was added to the
  // line.
  EXPECT_EQ(lines[0].size(), 5u);
  // Neither the code nor the key nor the token are written anywhere in the log.
  const std::string log = testing::read_text(home.logs() / "uploads.log");
  for (const char* secret : {"c-1", "nv_live_123", "tok-1_x"}) EXPECT_EQ(log.find(secret), std::string::npos);

  // The token is appended to the login address unencoded, and the window is then shown and
  // focused.
  EXPECT_EQ(main_window->calls(), (std::vector<std::string>{
                                      "navigate " + service.base_url() + "/desktop/login?token=tok-1_x",
                                      "show",
                                      "focus",
                                  }));
  EXPECT_EQ(restart_messages(), 1u);
  // The listener is gone once the code arrived.
  const int fd = testing::connect_loopback(static_cast<uint16_t>(std::stoi(port)));
  // The listener closed after the first code, so connecting to its port must fail.
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(Pairing, WhatTheAnswerCarriesDecidesTheNameTheLogAndTheWindow) {
  const struct {
    std::string body;
    std::string outcome;
    json key_name;
    json prefix;
    std::vector<std::string> window_calls;
  } cases[] = {
      {R"({"apiKey":"k1","keyName":7,"keyPrefix":"p"})", "ok paired", 7, "p", {}},
      {R"({"apiKey":"k2","keyName":"Office"})", "ok Office", "Office", nullptr, {}},
      {R"({"apiKey":"k3","keyName":"","keyPrefix":{"a":[1,2.5]}})", "ok ", "", json{{"a", {1, 2.5}}}, {}},
      {R"({"apiKey":"k4"})", "ok paired", nullptr, nullptr, {}},
      {R"({"apiKey":"k5","keyName":null,"loginToken":42})", "ok paired", nullptr, nullptr, {}},
      // A token that makes no sendable URL is passed over; the pairing still succeeds.
      {R"({"apiKey":"k6","loginToken":"a b"})", "ok paired", nullptr, nullptr, {}},
      {R"({"apiKey":"k7","loginToken":""})",
       "ok paired",
       nullptr,
       nullptr,
       {"navigate " + service.base_url() + "/desktop/login?token=", "show", "focus"}},
      {R"({"apiKey":" k8 ","apiKey":"k8","keyName":"last wins"})", "ok last wins", "last wins", nullptr, {}},
  };
  // Installed once: each start opens a new address, and each gets a delivery of "abc".
  browser.install(app, "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer_exchange(FakeAnswer::json(200, c.body));
    // Logs and window calls pile up over the cases, so each case counts what was there before and
    // checks only its own additions.
    const size_t before = log_lines().size();
    const auto calls_before = main_window->calls().size();

    EXPECT_EQ(start(), c.outcome);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back()["key_name"], c.key_name);
    EXPECT_EQ(lines.back()["prefix"], c.prefix);
    // Each successful run overwrites the key file with this case's key.
    EXPECT_EQ(testing::read_text(home.support() / "api_key"),
              json::parse(c.body)["apiKey"].get<std::string>());
    const auto calls = main_window->calls();
    // Takes only the calls this case added to the window.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
              c.window_calls);
    EXPECT_EQ(restart_messages(), 1u);
  }
}

TEST_F(Pairing, FailedExchangeChangesNothing) {
  const struct {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {FakeAnswer::json(401, R"({"error":"expired"})"), "החלפת הקוד נכשלה (401): expired"},
      {FakeAnswer{.status = 401, .body = "<html>no</html>", .headers = {{"content-type", "text/html"}}},
       "החלפת הקוד נכשלה (401): ?"},
      {FakeAnswer::json(401, R"({"error":5})"), "החלפת הקוד נכשלה (401): ?"},
      {FakeAnswer::json(503, ""), "החלפת הקוד נכשלה (503): ?"},
      {FakeAnswer::json(302, R"({"apiKey":"k"})"), "החלפת הקוד נכשלה (302): ?"},
      {FakeAnswer::json(200, "{}"), "no apiKey in exchange response"},
      {FakeAnswer::json(200, R"({"apiKey":12345})"), "no apiKey in exchange response"},
      {FakeAnswer::json(200, R"({"apiKey":null,"keyName":"x"})"), "no apiKey in exchange response"},
      {FakeAnswer::json(200, R"({"apiKey":" \t\u3000"})"), "no apiKey in exchange response"},
      {FakeAnswer::json(200, R"({"apiKey":""})"), "no apiKey in exchange response"},
      {FakeAnswer::json(200, R"([{"apiKey":"k"}])"), "no apiKey in exchange response"},
      {FakeAnswer::json(200, R"({"apiKey":"k",})"), "no apiKey in exchange response"},  // not JSON: {}
  };
  // The failing runs still get a delivered code, so each one reaches the exchange.
  browser.install(app, "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    answer_exchange(c.answer);
    EXPECT_EQ(start(), "error " + c.error);
    // Since no case writes anything, these checks hold over all cases up to this one, not only the
    // last.
    expect_nothing_changed();
  }
}

// Valid JSON with numbers that fit no integer or double: the key is stored, and the log keeps the nearest finite
// doubles (a huge integer as the double nearest to it), instead of the run ending half-way after the key was
// written.
TEST_F(Pairing, NumbersBeyondAnyRangeInTheAnswerArePairedAndLogged) {
  const struct {
    std::string body;
    json key_name;
    json prefix;
  } cases[] = {
      {R"({"apiKey":"k1","keyName":1e400,"keyPrefix":-1e400})", std::numeric_limits<double>::max(),
       -std::numeric_limits<double>::max()},
      {R"({"apiKey":"k2","keyName":123456789012345678901234567890,"keyPrefix":[[[1e-400]]]})",
       1.2345678901234568e29, json::array({json::array({json::array({0.0})})})},
  };
  browser.install(app, "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer_exchange(FakeAnswer::json(200, c.body));
    const size_t before = log_lines().size();
    EXPECT_EQ(start(), "ok paired");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back()["key_name"], c.key_name);
    EXPECT_EQ(lines.back()["prefix"], c.prefix);
    EXPECT_EQ(restart_messages(), 1u);
  }
  // Each successful run overwrites the key, so the second case's key stays.
  EXPECT_EQ(testing::read_text(home.support() / "api_key"), "k2");

  // A refusal that carries such a number still names its error.
  answer_exchange(FakeAnswer::json(422, R"({"error":"rejected","limit":1e400})"));
  // The body with 1e400 is still read for its error text.
  EXPECT_EQ(start(), "error החלפת הקוד נכשלה (422): rejected");
}

TEST_F(Pairing, DroppedConnectionIsAnExchangeFailure) {
  answer_exchange(FakeAnswer::dropped());
  browser.install(app, "abc");
  const std::string outcome = start();
  EXPECT_TRUE(outcome.starts_with("error exchange failed: ")) << outcome;
  // The delivered code must not appear in the error text.
  EXPECT_EQ(outcome.find("abc"), std::string::npos);
  expect_nothing_changed();
}

TEST_F(Pairing, KeyThatCannotBeStoredFailsWithTheStoreError) {
  // A directory at the key's path makes storing the key fail.
  std::filesystem::create_directories(home.support() / "api_key");  // a folder where the file should go
  answer_exchange(FakeAnswer::json(200, R"({"apiKey":"nv_1","loginToken":"t"})"));
  browser.install(app, "abc");
  const std::string outcome = start();
  // Writing any key to the same path fails the same way, which gives the expected error text
  // without spelling it out here.
  const auto expected = write_api_key(app, "x");
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(outcome, "error " + expected.error());
  EXPECT_EQ(outcome.find("nv_1"), std::string::npos);
  // Storing comes before logging, signing in and the restart message, so none of these happen.
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(main_window->calls().empty());
  EXPECT_EQ(restart_messages(), 0u);
}

TEST_F(Pairing, BrowserThatCannotBeOpenedEndsTheRunAtOnce) {
  std::string opened;
  app.set_url_opener([&](const std::string& url) -> Status {
    opened = url;
    return fail("no handler for http");
  });
  EXPECT_EQ(start(), "error failed to open browser: no handler for http");
  // Nothing listens on the port that the page would have been given.
  const int fd = testing::connect_loopback(static_cast<uint16_t>(std::stoi(query_value(opened, "port"))));
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
  // No exchange request was sent.
  EXPECT_EQ(service.request_count(), 0u);
  expect_nothing_changed();
}

TEST_F(Pairing, WithoutAMainWindowTheKeyIsStillStored) {
  // Has no windows, unlike the fixture's app, so no window can be signed in.
  RecordingApp bare_app;  // no windows at all
  bare_app.set_host_name("plain");
  answer_exchange(FakeAnswer::json(200, R"({"apiKey":"k","loginToken":"t"})"));
  browser.install(bare_app, "abc");
  const auto answer = start_pairing(bare_app, restart_sender);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer carries no keyName, so the default "paired" is returned.
  EXPECT_EQ(*answer, "paired");
  EXPECT_EQ(read_api_key(bare_app), "k");
  // The restart message goes over the fixture's channel even though bare_app is used.
  EXPECT_EQ(restart_messages(), 1u);
}

TEST_F(Pairing, ClosedRestartChannelIsIgnored) {
  // The restart message now has no reader, yet the run still reports success.
  restart_receiver = Receiver<std::monostate>();  // the watcher is gone
  answer_exchange(FakeAnswer::json(200, R"({"apiKey":"k","keyName":"n"})"));
  browser.install(app, "abc");
  EXPECT_EQ(start(), "ok n");
}

TEST_F(Pairing, TwoOverlappingRunsDoNotDisturbEachOther) {
  // Builds the key and name from the received code, so each run's result shows which code it got.
  service.on("POST", "/api/v1/desktop/pair", [](const testing::RecordedRequest& r) {
    const auto code = json::parse(r.body)["code"].get<std::string>();
    return FakeAnswer::json(200, json{{"apiKey", "key-" + code}, {"keyName", "name-" + code}}.dump());
  });
  // No automatic delivery: the test decides which run gets which code.
  browser.install(app, std::nullopt);
  auto first = std::async(std::launch::async, [&] { return start_pairing(app, restart_sender); });
  auto second = std::async(std::launch::async, [&] { return start_pairing(app, restart_sender); });
  // Waits up to about 10 s until both runs have opened their addresses.
  for (int i = 0; i < 1000 && browser.urls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto urls = browser.urls();
  ASSERT_EQ(urls.size(), 2u);
  // Each run listens on its own port.
  EXPECT_NE(query_value(urls[0], "port"), query_value(urls[1], "port"));

  // The code for one run ends that run only.
  EXPECT_EQ(browser.deliver(urls[1], "B").get(), pairing_success_answer());
  std::future<Result<std::string>>* done = nullptr;
  std::future<Result<std::string>>* waiting = nullptr;
  for (int i = 0; i < 3000 && !done; ++i) {
    // Only the first check waits 10 ms, which paces the loop to about 30 s at most.
    if (first.wait_for(10ms) == std::future_status::ready)
      done = &first, waiting = &second;
    else if (second.wait_for(0ms) == std::future_status::ready)
      done = &second, waiting = &first;
  }
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->get().value_or("failed"), "name-B");
  // The other run keeps waiting for its own code.
  EXPECT_EQ(waiting->wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(read_api_key(app), "key-B");

  EXPECT_EQ(browser.deliver(urls[0], "A").get(), pairing_success_answer());
  EXPECT_EQ(waiting->get().value_or("failed"), "name-A");
  EXPECT_EQ(read_api_key(app), "key-A");  // the key stored last stays
  EXPECT_EQ(log_lines().size(), 2u);
  // Each of the two runs wrote one line and sent one restart message.
  EXPECT_EQ(restart_messages(), 2u);
}

class PairingManualClock : public Pairing {
 protected:
  // Time moves only when the test advances the clock.
  PairingManualClock() : Pairing(ManualTime{}) {}
};

TEST_F(PairingManualClock, NoCodeWithinFiveMinutesTimesOut) {
  browser.install(app, std::nullopt);
  auto outcome = std::async(std::launch::async, [&] { return start(); });
  const Clock& clock = app.clock();
  // Waits until the run blocks on the clock, so that its deadline exists before it is read.
  ASSERT_TRUE(clock.await_waiting(1));
  const Instant deadline = *clock.next_deadline();
  EXPECT_EQ(deadline - clock.now(), 5min);
  // One second before the deadline the run must still be waiting.
  clock.advance(5min - 1s);
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "error " + std::string(kPairingTimeoutText));
  // A run that times out sends no exchange.
  EXPECT_EQ(service.request_count(), 0u);
  expect_nothing_changed();
}

class PairingTenfoldClock : public Pairing {
 protected:
  // The app's clock runs ten times faster than real time.
  PairingTenfoldClock() : Pairing(10.0) {}
};

TEST_F(PairingTenfoldClock, ExchangeThatOutlastsItsTimeOutFails) {
  // 30 s of the App's clock are 3 s here; the service answers after 6 s.
  answer_exchange(FakeAnswer{.status = 200, .body = R"({"apiKey":"late"})", .delay = 6s});
  browser.install(app, "abc");
  const std::string outcome = start();
  EXPECT_TRUE(outcome.starts_with("error exchange failed: ")) << outcome;
  expect_nothing_changed();
}

TEST_F(Pairing, StopEndsAWaitingRun) {
  browser.install(app, std::nullopt);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return run_pairing(app, stop.get_token()); });
  // Waits until the address was opened, so the stop reaches a run that is waiting for its code.
  for (int i = 0; i < 1000 && browser.urls().empty(); ++i) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const auto answer = run.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kPairingStoppedText);
  expect_nothing_changed();
}

// The whole road with a real browser: the opener starts headless chromium on the pairing page, which the
// stand-in service answers by sending the browser on to the loopback address with a code, as the real page
// does once the user approved.
TEST_F(Pairing, HeadlessChromiumFollowsTheServicePageToTheListener) {
  // Skips the test if the browser is not installed.
  if (testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  // The fake pairing page answers with a 302 to the loopback listener. The code in it is
  // percent-encoded and comes after an extra state parameter, which the run must pass over.
  service.on("GET", "/desktop/pair", [](const testing::RecordedRequest& r) {
    const std::string port = query_value(r.target, "port");
    return FakeAnswer{
        .status = 302,
        .headers = {{"location", "http://127.0.0.1:" + port + "/pair?state=s&code=from%20chromium"}}};
  });
  answer_exchange(FakeAnswer::json(200, R"({"apiKey":"k-chromium","keyName":"Chromium"})"));
  // The process id gives each test process its own browser profile directory.
  const auto profile =
      std::filesystem::temp_directory_path() / ("pairing-chromium-" + std::to_string(::getpid()));
  std::future<std::string> chromium;
  app.set_url_opener([&](const std::string& url) -> Status {
    // Starts the browser on its own thread so the opener returns at once. timeout 60 caps its run,
    // and --dump-dom prints the final page.
    chromium = std::async(std::launch::async, [url, profile] {
      return testing::run_command(
          "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
          "--user-data-dir='" +
          profile.string() + "' --dump-dom '" + url + "' 2>/dev/null");
    });
    return {};
  });
  EXPECT_EQ(start(), "ok Chromium");
  // Waits for the browser to exit before its profile is removed.
  const std::string dom = chromium.get();
  std::filesystem::remove_all(profile);
  EXPECT_EQ(read_api_key(app), "k-chromium");
  const auto exchanges = service.requests("POST", "/api/v1/desktop/pair");
  ASSERT_EQ(exchanges.size(), 1u);
  // The listener decoded %20 into a space.
  EXPECT_EQ(json::parse(exchanges[0].body)["code"], "from chromium");
  const auto pages = service.requests("GET", "/desktop/pair");
  ASSERT_EQ(pages.size(), 1u);
  // query_value does not decode, so the page received the device name in its encoded form.
  EXPECT_EQ(query_value(pages[0].target, "device"), kHostInAddress);
  // The page the browser ended on is the listener's success page.
  EXPECT_NE(dom.find("החיבור הצליח"), std::string::npos) << dom;
}

}  // namespace
}  // namespace nuvelo
