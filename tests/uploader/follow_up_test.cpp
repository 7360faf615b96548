#include "uploader/follow_up.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "config/api_key.h"
#include "config/app_config.h"
#include "fake_service.h"
#include "numeric_locale.h"
#include "manual_time.h"
#include "recording_app.h"
#include "temp_home.h"
#include "uploader_app.h"
#include "uploader/upload_worker.h"

namespace nuvelo {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;
using testing::Notification;
using testing::RecordingApp;
using testing::TempHome;

const std::string kTitle = "Nuvelo \u2014 נקלט \u2713";

TEST(FollowUp, AnswerBodies) {
  const struct {
    const char* answer;
    std::optional<std::string> body;
  } cases[] = {
      {R"({"data":{"totalAmount":120.5,"currency":"ILS","supplierName":"סופר פארם"}})", "\u2068חשבונית.pdf\u2069: ₪120.5 · \u2068סופר פארם\u2069"},
      {R"({"total_amount":100})", "\u2068חשבונית.pdf\u2069: ₪100"},
      {R"({"totalAmount":100.0,"currency":"USD"})", "\u2068חשבונית.pdf\u2069: $100"},
      {R"({"totalAmount":-12.50,"currency":"EUR"})", "\u2068חשבונית.pdf\u2069: €-12.5"},
      {R"({"totalAmount":7,"currency":"usd"})", "\u2068חשבונית.pdf\u2069: usd7"},
      {R"({"totalAmount":7,"currency":"GBP"})", "\u2068חשבונית.pdf\u2069: GBP7"},
      {R"({"totalAmount":7,"currency":5})", "\u2068חשבונית.pdf\u2069: ₪7"},
      {R"({"totalAmount":0.1})", "\u2068חשבונית.pdf\u2069: ₪0.1"},
      {R"({"totalAmount":1e21})", "\u2068חשבונית.pdf\u2069: ₪1000000000000000000000"},
      {R"({"totalAmount":1234567.891})", "\u2068חשבונית.pdf\u2069: ₪1234567.891"},
      {R"({"totalAmount":5,"supplier":{"name":"Acme"}})", "\u2068חשבונית.pdf\u2069: ₪5 · \u2068Acme\u2069"},
      {R"({"totalAmount":5,"supplierName":"","supplier":{"name":"Acme"}})", "\u2068חשבונית.pdf\u2069: ₪5"},
      {R"({"totalAmount":5,"supplierName":null,"supplier":{"name":"Acme"}})", "\u2068חשבונית.pdf\u2069: ₪5"},
      {R"({"totalAmount":5,"supplier":"Acme"})", "\u2068חשבונית.pdf\u2069: ₪5"},
      {R"({"data":{"totalAmount":1},"totalAmount":2})", "\u2068חשבונית.pdf\u2069: ₪1"},
      // No amount: the try counts as nothing learnt.
      {R"({"totalAmount":null,"total_amount":100})", std::nullopt},
      {R"({"data":null,"totalAmount":100})", std::nullopt},
      {R"({"data":[1],"totalAmount":100})", std::nullopt},
      {R"({"totalAmount":"100"})", std::nullopt},
      {R"({"totalAmount":1e400})", std::nullopt},
      {R"({"status":"processing"})", std::nullopt},
      {R"([{"totalAmount":1}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(document_details_body("חשבונית.pdf", c.answer), c.body) << c.answer;
}

// A right-to-left name with digits and punctuation keeps its own order beside the amount: the name and the
// supplier are isolates in the body (FSI ... PDI), so the amount is never drawn inside either of them.
TEST(FollowUp, NameAndSupplierAreIsolatedFromTheAmount) {
  EXPECT_EQ(document_details_body("ארנונה 03-2025 עיריית ת\"א.pdf",
                                  R"({"totalAmount":412.5,"supplierName":"עיריית תל אביב-יפו"})"),
            "\u2068ארנונה 03-2025 עיריית ת\"א.pdf\u2069: ₪412.5 · \u2068עיריית תל אביב-יפו\u2069");
  EXPECT_EQ(document_details_body("scan 7.pdf", R"({"totalAmount":3,"currency":"USD"})"), "\u2068scan 7.pdf\u2069: $3");
}

TEST(FollowUp, AmountText) {
  EXPECT_EQ(amount_text(100), "100");
  EXPECT_EQ(amount_text(12.5), "12.5");
  EXPECT_EQ(amount_text(-3), "-3");
  EXPECT_EQ(amount_text(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(amount_text(1e-7), "0.0000001");
  EXPECT_EQ(amount_text(123456789012345678.0), "123456789012345680");
}

// After gtk_init the numeric locale is the user's; a German, French or Russian one writes a decimal comma, and
// the service's "120.5" must still be 120.5.
TEST(FollowUp, AmountsAreReadAndWrittenTheSameUnderADecimalCommaLocale) {
  testing::DecimalCommaLocale locale;
  ASSERT_TRUE(locale.active()) << locale.problem();
  ASSERT_EQ(std::strtod("120.5", nullptr), 120.0);  // the locale is in force: the C library stops at the point

  EXPECT_EQ(document_details_body("a.pdf", R"({"data":{"totalAmount":120.5,"supplierName":"Acme"}})"),
            "\u2068a.pdf\u2069: ₪120.5 · \u2068Acme\u2069");
  EXPECT_EQ(document_details_body("a.pdf", R"({"total_amount":-1.25e3,"currency":"EUR"})"), "\u2068a.pdf\u2069: €-1250");
  EXPECT_EQ(document_details_body("a.pdf", R"({"totalAmount":0.000015})"), "\u2068a.pdf\u2069: ₪0.000015");
  EXPECT_EQ(amount_text(12.5), "12.5");
}

class FollowUpService : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config = default_settings();
    config.api_base = service.base_url() + "/";
    ASSERT_TRUE(save_app_config(app, config));
    ASSERT_TRUE(write_api_key(app, "key-1"));
  }

  TempHome home;
  FakeService service;
  // The follow-up's waits end when the test moves the clock past them.
  RecordingApp app{ManualTime{}};

  // A whole follow-up on `on`, its clock moved from one wait to the next until it ends.
  void announce(RecordingApp& on, std::string name, std::string id) {
    announce_document_details(on, name, id);
    EXPECT_TRUE(testing::advance_until(on.clock(), [&] { return document_follow_ups(on)->pending() == 0; }, 1h));
  }
};

TEST_F(FollowUpService, AmountInAFirstAnswerIsAnnouncedOnce) {
  // A 404 with an amount in its body still counts: only 401 and 403 are read as a refusal.
  service.on("GET", "/api/v1/documents/doc-7", FakeAnswer::json(404, R"({"totalAmount":42,"currency":"USD"})"));
  announce(app, "scan.pdf", "doc-7");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/documents/doc-7");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-1");
  EXPECT_EQ(requests[0].body_size, 0u);
  EXPECT_EQ(app.notifications(), (std::vector<Notification>{{kTitle, "\u2068scan.pdf\u2069: $42"}}));
}

TEST_F(FollowUpService, LaterTryAfterFailuresAndUnreadAnswers) {
  service.on("GET", "/api/v1/documents/9",
             std::vector<FakeAnswer>{FakeAnswer::dropped(), FakeAnswer::json(200, R"({"status":"processing"})"),
                                     FakeAnswer::json(200, R"({"data":{"total_amount":9.9,"supplier":{"name":"X"}}})")});
  announce(app, "a.png", "9");
  EXPECT_EQ(service.request_count(), 3u);
  EXPECT_EQ(app.notifications(), (std::vector<Notification>{{kTitle, "\u2068a.png\u2069: ₪9.9 · \u2068X\u2069"}}));
}

TEST_F(FollowUpService, RefusedKeyEndsAtOnce) {
  for (const int status : {401, 403}) {
    service.clear_requests();
    service.on("GET", "/api/v1/documents/d", FakeAnswer::json(status, R"({"totalAmount":1})"));
    announce(app, "a.pdf", "d");
    EXPECT_EQ(service.request_count(), 1u) << status;
  }
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(FollowUpService, ThreeTriesAtTheirTimesThenSilence) {
  service.on("GET", "/api/v1/documents/d", FakeAnswer::json(200, R"({"status":"processing"})"));
  const Clock& clock = app.clock();
  announce_document_details(app, "a.pdf", "d");
  // Each wait is counted from the end of the previous try, and no try comes before its time.
  size_t tries = 0;
  for (const Duration wait : {Duration(8s), Duration(20s), Duration(40s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    ASSERT_TRUE(clock.await_waiting(1));
    EXPECT_EQ(*clock.next_deadline() - clock.now(), wait);
    EXPECT_EQ(service.request_count(), tries);
    clock.advance(wait);
    ASSERT_TRUE(service.wait_for_requests(++tries));
  }
  ASSERT_TRUE(testing::advance_until(clock, [&] { return document_follow_ups(app)->pending() == 0; }, 0s));
  EXPECT_EQ(service.request_count(), 3u);
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(FollowUpService, UnreachableServiceIsSilent) {
  AppConfig config = default_settings();
  config.api_base = "http://127.0.0.1:" + std::to_string(testing::closed_local_port());
  ASSERT_TRUE(save_app_config(app, config));
  announce(app, "a.pdf", "d");
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(FollowUpService, NoKeyNoRequest) {
  erase_api_key(app);
  service.on("GET", "/api/v1/documents/d", FakeAnswer::json(200, R"({"totalAmount":1})"));
  announce(app, "a.pdf", "d");
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(FollowUpService, IdStaysOneSegmentOfTheDocumentsPath) {
  service.on("GET", "/api/v1/documents/..%2F..%2Fdesktop%2Fdisconnect%3Fx%23y", FakeAnswer::json(200, R"({"totalAmount":3})"));
  announce(app, "a.pdf", "../../desktop/disconnect?x#y");
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api/v1/documents/..%2F..%2Fdesktop%2Fdisconnect%3Fx%23y");
  EXPECT_EQ(app.notifications().size(), 1u);
}

TEST_F(FollowUpService, FollowUpsAnnounceAndStopAtExit) {
  service.on("GET", "/api/v1/documents/d", FakeAnswer::json(200, R"({"totalAmount":1})"));
  announce_document_details(app, "a.pdf", "d");
  ASSERT_TRUE(testing::advance_until(app.clock(), [&] { return !app.notifications().empty(); }, 1h));

  // Stopping the app's tasks ends the follow-ups at once: one in its first wait, which time never ends here,
  // and one whose try the service holds for a minute.
  service.on("GET", "/api/v1/documents/slow", FakeAnswer{.status = 200, .body = "{}", .delay = 60s});
  RecordingApp stopping{ManualTime{}};
  service.clear_requests();
  announce_document_details(stopping, "a.pdf", "slow");
  ASSERT_TRUE(stopping.clock().await_waiting(1));
  stopping.clock().advance(8s);
  ASSERT_TRUE(service.wait_for_requests(1));
  announce_document_details(stopping, "b.pdf", "d");
  const auto follow_ups = document_follow_ups(stopping);
  ASSERT_EQ(follow_ups->pending(), 2u);
  auto joined = std::async(std::launch::async, [&] { stopping.join_tasks(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "the stop did not end the waits";
  EXPECT_TRUE(follow_ups->ended());
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_TRUE(stopping.notifications().empty());
}

// A follow-up added while the scheduler waits for a later one is tried at its own time, not at the later one's.
TEST_F(FollowUpService, ASoonerFollowUpIsTriedAtItsTime) {
  service.on("GET", "/api/v1/documents/a", FakeAnswer::json(200, R"({"status":"processing"})"));
  service.on("GET", "/api/v1/documents/b", FakeAnswer::json(200, R"({"status":"processing"})"));
  const Clock& clock = app.clock();
  announce_document_details(app, "a.pdf", "a");
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(8s);
  ASSERT_TRUE(service.wait_for_requests(1));
  const auto follow_ups = document_follow_ups(app);
  ASSERT_TRUE(follow_ups->await_waiting(1));  // a's next try is 20 s away
  announce_document_details(app, "b.pdf", "b");
  ASSERT_TRUE(follow_ups->await_waiting(2));
  clock.advance(8s);  // b's first try is due; a's is 12 s away still
  ASSERT_TRUE(service.wait_for_requests(2)) << "b waited behind a";
  EXPECT_EQ(service.requests()[1].target, "/api/v1/documents/b");
  app.join_tasks();
}

// A try that the service holds does not hold back another document's try that falls due meanwhile.
TEST_F(FollowUpService, AHeldTryDoesNotHoldBackAnother) {
  std::mutex mutex;
  std::condition_variable changed;
  bool b_asked = false, ending = false;
  service.on("GET", "/api/v1/documents/a", [&](const testing::RecordedRequest&) {
    // Answered only once b's try has come (or the test ends).
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return b_asked || ending; });
    return FakeAnswer::json(200, R"({"totalAmount":1})");
  });
  service.on("GET", "/api/v1/documents/b", [&](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(mutex);
      b_asked = true;
    }
    changed.notify_all();
    return FakeAnswer::json(200, R"({"totalAmount":2})");
  });
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& ending;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        ending = true;
      }
      changed.notify_all();
    }
  } release{mutex, changed, ending};

  const Clock& clock = app.clock();
  announce_document_details(app, "a.pdf", "a");
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(1s);
  announce_document_details(app, "b.pdf", "b");
  ASSERT_TRUE(document_follow_ups(app)->await_waiting(2));
  clock.advance(7s);  // a's try: the service holds it
  ASSERT_TRUE(service.wait_for_requests(1));
  clock.advance(1s);  // b's try, while a's is held; its answer lets a's go, within a's own try
  ASSERT_TRUE(app.wait_for_notifications(2)) << "b's try waited behind a's";
  auto bodies = app.notifications();
  std::ranges::sort(bodies, {}, &Notification::body);
  EXPECT_EQ(bodies, (std::vector<Notification>{{kTitle, "\u2068a.pdf\u2069: ₪1"}, {kTitle, "\u2068b.pdf\u2069: ₪2"}}));
  EXPECT_EQ(service.request_count(), 2u);
  app.join_tasks();
}

// The threads of this process, now.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A first scan of an archive uploads many documents at once: their follow-ups wait side by side without a
// thread each, and every one still asks at its own times and announces its own document.
TEST_F(FollowUpService, ManyDocumentsShareAFewThreadsAndKeepTheirTimes) {
  constexpr int kDocuments = 200;
  std::atomic<int> created = 0;
  service.on("POST", "/api/v1/documents", [&](const testing::RecordedRequest&) {
    return FakeAnswer::json(201, R"({"results":[{"status":"created","documentId":"doc-)" +
                                     std::to_string(created++) + R"("}]})");
  });
  for (int i = 0; i < kDocuments; ++i) {
    service.on("GET", "/api/v1/documents/doc-" + std::to_string(i),
               std::vector<FakeAnswer>{FakeAnswer::json(200, R"({"status":"processing"})"),
                                       FakeAnswer{.status = 503, .body = "busy", .headers = {{"content-type", "text/plain"}}},
                                       FakeAnswer::json(200, R"({"totalAmount":)" + std::to_string(i) + "}")});
  }
  auto client = HttpClient::create(300s);
  ASSERT_TRUE(client);
  UploadRecord record(app);
  std::vector<fs::path> paths;
  for (int i = 0; i < kDocuments; ++i) {
    const auto path = home.path() / "docs" / ("receipt-" + std::to_string(i) + ".pdf");
    testing::write_text(path, "%PDF-1.4 receipt " + std::to_string(i));
    // Saved a minute ago: taken at once, with no stability wait on the clock.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (std::chrono::system_clock::now() - 1min).time_since_epoch()).count();
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    paths.push_back(path);
  }
  // The follow-ups' own threads, and a little room for threads of the service and of the HTTP library that come
  // and go on their own; one thread per document would be 200.
  const size_t most_threads = thread_count() + kFollowUpThreads + 3;
  const Clock& clock = app.clock();
  for (const auto& path : paths) ASSERT_EQ(upload_document(app, *client, record, path), UploadOutcome::Done);
  ASSERT_EQ(created.load(), kDocuments);

  // Every follow-up is waiting for its first try, on the few threads that all follow-ups share.
  const auto follow_ups = document_follow_ups(app);
  ASSERT_TRUE(follow_ups->await_waiting(kDocuments));
  EXPECT_LE(thread_count(), most_threads);

  // Each round of tries comes exactly at its time: 8 s after the uploads, then 20 s and 40 s after the round
  // before (the clock stands still while the tries run).
  const auto gets = [&] { return service.request_count() - kDocuments; };
  size_t asked = 0;
  for (const Duration wait : {Duration(8s), Duration(20s), Duration(40s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    ASSERT_TRUE(clock.await_next_deadline(clock.now() + wait));
    EXPECT_EQ(gets(), asked);
    clock.advance(wait);
    asked += kDocuments;
    ASSERT_TRUE(service.wait_for_requests(kDocuments + asked, 60s));
    // The last round's answers hold the amounts: every follow-up ends.
    ASSERT_TRUE(follow_ups->await_waiting(asked < 3 * kDocuments ? kDocuments : 0));
    EXPECT_LE(thread_count(), most_threads);
  }
  EXPECT_EQ(follow_ups->pending(), 0u);

  // Each document was asked for three times, and announced once, with its own amount.
  std::vector<std::string> expected, announced;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(service.requests("GET", "/api/v1/documents/doc-" + n).size(), 3u) << n;
    expected.push_back("\u2068receipt-" + n + ".pdf\u2069: ₪" + n);
  }
  for (const auto& notification : app.notifications()) {
    if (notification.title == kTitle) announced.push_back(notification.body);
  }
  std::ranges::sort(expected);
  std::ranges::sort(announced);
  EXPECT_EQ(announced, expected);
}

}  // namespace
}  // namespace nuvelo
