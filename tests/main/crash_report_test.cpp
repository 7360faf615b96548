#include "main/crash_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "recording_app.h"

namespace nuvelo {
namespace {

TEST(CrashReport, ReleaseNameIsOneTextForTheRun) {
  EXPECT_EQ(init_release_name(), "nuvelo-desktop@0.4.3");
  // Equal addresses show that every call returns one stored string by reference.
  EXPECT_EQ(&init_release_name(), &init_release_name());
}

TEST(CrashReport, EndpointForms) {
  auto ok = parse_crash_endpoint("https://0123456789abcdef0123456789abcdef@o1.ingest.example/4507");
  ASSERT_TRUE(ok);
  // The project number moves into /api/<number>/store/, and the key before @ is taken out of the
  // address.
  EXPECT_EQ(ok->store_url, "https://o1.ingest.example/api/4507/store/");
  EXPECT_EQ(ok->public_key, "0123456789abcdef0123456789abcdef");
  // Each rejected form lacks something: any scheme, an accepted scheme, a key, a project, or a
  // numeric project.
  for (const char* bad : {"", "o1.example/1", "ftp://k@h/1", "https://h/1", "https://k@h/", "https://k@h/x1"})
    EXPECT_FALSE(parse_crash_endpoint(bad)) << bad;
  // An empty endpoint is not an error. The reporter starts disabled, and report_fatal can still be
  // called.
  auto off = CrashReporter::start("", init_release_name());
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled());
  off->report_fatal("nothing is sent");
}

TEST(CrashReport, SendsOneFatalEventWithTheRelease) {
  testing::FakeService service;
  service.on("POST", "/api/42/store/", testing::FakeAnswer::json(200, "{}"));
  // A plain http endpoint is accepted here, pointing at the fake service on the loopback address.
  auto reporter = CrashReporter::start("http://abc@127.0.0.1:" + std::to_string(service.port()) + "/42",
                                       init_release_name());
  ASSERT_TRUE(reporter);
  reporter->report_fatal("error while building Nuvelo Desktop: shortcut taken");
  const auto requests = service.requests("POST", "/api/42/store/");
  ASSERT_EQ(requests.size(), 1u);
  const auto event = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "nuvelo-desktop@0.4.3");
  EXPECT_EQ(event["message"], "error while building Nuvelo Desktop: shortcut taken");
  // The auth header pairs the endpoint's key with the release name.
  EXPECT_EQ(requests[0].header("x-crash-auth"), "key=abc, client=nuvelo-desktop@0.4.3");
}

TEST(CrashReport, ASetupHookErrorIsReportedLikeTheOtherStartUpFailures) {
  testing::FakeService service;
  service.on("POST", "/api/42/store/", testing::FakeAnswer::json(200, "{}"));
  auto reporter = CrashReporter::start("http://abc@127.0.0.1:" + std::to_string(service.port()) + "/42",
                                       init_release_name());
  ASSERT_TRUE(reporter);
  testing::RecordingApp app;
  int calls = 0;
  const auto setup = reporting_setup_failures(*reporter, [&](App&) -> Status {
    if (++calls == 1) return {};
    return fail("cannot create the tray icon");
  });

  // The first call succeeds, and a success sends no event.
  EXPECT_TRUE(setup(app));
  EXPECT_TRUE(service.requests("POST", "/api/42/store/").empty());

  const Status failed = setup(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot create the tray icon");
  const auto requests = service.requests("POST", "/api/42/store/");
  ASSERT_EQ(requests.size(), 1u);
  const auto event = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["message"], "error while running the setup hook: cannot create the tray icon");
  // setup_failure_message builds the same prefixed text that the report carried.
  EXPECT_EQ(setup_failure_message("cannot create the tray icon"), event["message"]);
}

}  // namespace
}  // namespace nuvelo
