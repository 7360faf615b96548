#pragma once
// A stand-in for the service: a real HTTP server on 127.0.0.1 at a port of its own, answering from a script per
// route and recording every request as it arrived (method, raw target, headers, body bytes). Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nuvelo::testing {

struct FakeAnswer {
  enum class Drop {
    None,
    BeforeAnswer,  // the connection is closed without a byte of answer
    InBody,        // the head and half of the body are sent, then the connection is closed
  };
  int status = 200;
  std::string body{};
  // "content-type" defaults to application/json when the body is not empty and none is given here.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // real time, before answering
  Drop drop = Drop::None;

  static FakeAnswer json(int status, std::string body) { return FakeAnswer{.status = status, .body = std::move(body)}; }
  static FakeAnswer dropped() { return FakeAnswer{.drop = Drop::BeforeAnswer}; }
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line: path and query, not decoded
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body;               // up to the body record limit
  std::uint64_t body_size = 0;    // every byte received
  std::chrono::steady_clock::time_point at;  // arrival (real time)

  // The first header of that name (ASCII case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

class FakeService {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // Listens at once; unscripted routes answer 404 with an empty body.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Answers for `method` and the raw `path`: taken in order, the last one repeating.
  void on(std::string method, std::string path, std::vector<FakeAnswer> answers);
  void on(std::string method, std::string path, FakeAnswer answer);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  size_t request_count() const;
  // Waits (real time) until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();
  // Keeps at most this many body bytes per request (body_size still counts them all).
  void set_body_record_limit(size_t bytes);

  // Stops listening and ends delayed answers early; the destructor calls it.
  void stop();

 private:
  struct Route {
    std::vector<FakeAnswer> answers;
    size_t next = 0;
    Handler handler;
  };
  struct Server;
  FakeAnswer answer_for(const RecordedRequest& request);
  void record(RecordedRequest request);
  bool wait_real(std::chrono::milliseconds delay);

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
  size_t body_limit_ = SIZE_MAX;
  bool stopping_ = false;
};

// A port on 127.0.0.1 that refuses connections, for "connection refused": bound without listening, and kept so
// until the program ends, so that no other process can take it meanwhile.
int closed_local_port();

}  // namespace nuvelo::testing
