/*
 * Tests device sign-out using a recording app and a fake HTTP service inside a temporary home.
 * disconnect_device erases the stored key, sends one restart signal to the registered watcher,
 * posts one notification, hides the main window, opens the onboarding window and logs
 * device_disconnected. The remote revocation runs as a separate task: it posts the key read before
 * the erase and logs remote_key_revoked with the HTTP status. Before each test, the fixture points
 * the configured API base at the fake service, stores a key and scripts a 200 answer.
 * send_disconnect_request is also called directly, and the log is read as soon as it returns.
 */
#include "pairing/disconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "activity/activity_log.h"
#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "recording_app.h"
#include "runtime/daemon_state.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeService;
using testing::RecordingApp;

// Stored by SetUp and expected back in the Bearer header of the revocation request.
constexpr std::string_view kKey = "nvk_live_SECRET_key_0123";
constexpr std::string_view kNotice = "המחשב נותק מהחשבון — ההעלאות הופסקו";

WindowSpec window_spec(std::string label) {
  // A spec with only its label set, enough to create the main window that sign-out hides.
  WindowSpec spec;
  spec.label = std::move(label);
  return spec;
}

class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts configured against the fake service, with a key stored and a 200 answer
    // scripted.
    configure(service.base_url());
    ASSERT_TRUE(write_api_key(app, kKey));
    service.on("POST", "/api/v1/desktop/disconnect", FakeAnswer::json(200, R"({"ok":true})"));
  }
  void configure(std::string api_base) {
    // Starts from the defaults so only api_base differs.
    AppConfig config = default_settings();
    config.api_base = std::move(api_base);
    ASSERT_TRUE(save_app_config(app, config));
  }
  std::pair<Sender<std::monostate>, Receiver<std::monostate>> register_daemon() {
    // Registers a DaemonState holding restart and upload senders. The upload receiver is kept in
    // the fixture, and the restart pair is returned so the test can see restart signals.
    auto [restart_tx, restart_rx] = make_channel<std::monostate>();
    auto [upload_tx, upload_rx] = make_channel<std::string>();
    app.manage(std::make_shared<DaemonState>(DaemonState{restart_tx, upload_tx}));
    upload_rx_ = std::move(upload_rx);
    return {std::move(restart_tx), std::move(restart_rx)};
  }
  // Activity lines, oldest first, without their time stamps.
  std::vector<json> lines() {
    // Reads up to 100 entries and reverses them into oldest-first order. Time stamps are dropped
    // because they vary.
    auto all = read_recent_activity(app, 100);
    std::reverse(all.begin(), all.end());
    for (auto& l : all) l.erase("ts");
    return all;
  }
  // Waits (real time) for the background request's line.
  bool wait_for_lines(size_t count) {
    // Polls every 10 ms for up to 10 s and returns false if the count is not reached in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool onboarding_shown() const {
    const auto created = app.created_windows();
    return std::ranges::any_of(created, [](const WindowSpec& w) { return w.label == "onboarding"; });
  }

  testing::TempHome home;
  FakeService service;
  // The fake app that records created windows, window calls, notifications and background tasks.
  RecordingApp app{1000};
  Receiver<std::string> upload_rx_;
};

TEST_F(DisconnectTest, SignOutForgetsTheKeyEverywhere) {
  auto [restart_tx, restart_rx] = register_daemon();
  ASSERT_TRUE(app.create_window(window_spec("main")));

  disconnect_device(app);

  EXPECT_FALSE(read_api_key(app));
  EXPECT_FALSE(std::filesystem::exists(home.support() / "api_key"));
  // Exactly one restart signal: a second try_recv finds nothing.
  EXPECT_TRUE(restart_rx.try_recv()) << "the watcher is restarted";
  EXPECT_FALSE(restart_rx.try_recv()) << "once";
  EXPECT_EQ(app.notifications(), (std::vector<testing::Notification>{{"Nuvelo", std::string(kNotice)}}));
  EXPECT_EQ(app.recording_window("main")->calls(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(onboarding_shown());

  // The remote revocation runs as its own task, with the key read before it was erased.
  ASSERT_TRUE(wait_for_lines(2));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/desktop/disconnect");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));
  // The request carries only the key header; its body is empty.
  EXPECT_EQ(requests[0].body_size, 0u);

  auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  // The two lines come from two threads, in either order.
  std::ranges::sort(all, {}, [](const json& l) { return l["event"].get<std::string>(); });
  EXPECT_EQ(all[0], (json{{"event", "device_disconnected"}, {"file", "logout"}}));
  EXPECT_EQ(all[1],
            (json{{"event", "remote_key_revoked"}, {"file", service.base_url()}, {"http_status", 200}}));
}

TEST_F(DisconnectTest, WithoutAKeyOnlyTheLocalStepsRun) {
  erase_api_key(app);
  auto [restart_tx, restart_rx] = register_daemon();
  ASSERT_TRUE(app.create_window(window_spec("main")));

  disconnect_device(app);
  // join_tasks waits for background tasks, so zero requests here means no request was ever made.
  app.join_tasks();

  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(restart_rx.try_recv());
  EXPECT_EQ(lines(), std::vector<json>{(json{{"event", "device_disconnected"}, {"file", "logout"}})});
  EXPECT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.recording_window("main")->calls(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(onboarding_shown());
}

TEST_F(DisconnectTest, NothingRegisteredAndNoMainWindowStillEndsInOnboarding) {
  // Neither a DaemonState nor a main window exists, yet the key is still erased and onboarding
  // still opens.
  disconnect_device(app);
  EXPECT_FALSE(read_api_key(app));
  EXPECT_TRUE(onboarding_shown());
  EXPECT_EQ(app.notifications().size(), 1u);
  EXPECT_TRUE(wait_for_lines(2));

  // A watcher that has ended (closed channel) is no reason to stop either.
  auto [restart_tx, restart_rx] = register_daemon();
  // With the restart receiver closed, disconnecting still completes: the key goes and the
  // notification count grows to 2.
  restart_rx.close();
  ASSERT_TRUE(write_api_key(app, kKey));
  disconnect_device(app);
  EXPECT_FALSE(read_api_key(app));
  EXPECT_EQ(app.notifications().size(), 2u);
  // Both disconnects together log four lines.
  EXPECT_TRUE(wait_for_lines(4));
}

TEST_F(DisconnectTest, RemoteRevocationLogsTheStatusWhateverItIs) {
  const struct {
    std::string name;
    std::optional<FakeAnswer> answer;  // none: nothing listens
    int status;
  } cases[] = {
      {"revoked", FakeAnswer::json(204, ""), 204},
      {"refused key", FakeAnswer::json(401, R"({"error":"invalid key"})"), 401},
      {"server error", FakeAnswer::json(500, "{}"), 500},
      {"body broken off",
       FakeAnswer{.status = 200, .body = std::string(4096, 'x'), .drop = FakeAnswer::Drop::InBody}, 200},
      {"connection dropped", FakeAnswer::dropped(), 0},
      {"unreachable", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the logs so lines() holds only that case's entry.
    std::filesystem::remove_all(home.logs());
    std::string base = service.base_url();
    if (c.answer) {
      service.on("POST", "/api/v1/desktop/disconnect", *c.answer);
    } else {
      // A local port with nothing listening, so the request cannot connect.
      base = "http://127.0.0.1:" + std::to_string(testing::closed_local_port());
    }
    // The base is configured with a trailing slash, but the logged file value is the base without
    // it.
    configure(base + "/");

    // Called directly and run to completion, so the log can be read right after it returns.
    send_disconnect_request(app, std::string(kKey));

    // Status 0 means no HTTP status arrived. A body broken off after the headers still logs 200.
    EXPECT_EQ(lines(), std::vector<json>{(json{
                           {"event", "remote_key_revoked"}, {"file", base}, {"http_status", c.status}})});
  }
}

}  // namespace
}  // namespace nuvelo
