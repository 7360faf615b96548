/*
 * Runs an httplib server on a thread of its own and passes every request through one function.
 * That function records the request with its raw body, picks the scripted answer for the request's
 * method and path, and sends it after an optional delay: whole, not at all, or cut off halfway. A
 * pre-routing handler first renames a multipart content type so that the body reaches that
 * function unparsed, and the recorded headers get their real names back. mutex_ guards the routes,
 * the recorded requests, the body limit and the stopping flag. changed_ wakes waiters both when a
 * request is recorded and when stop begins.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace nuvelo::testing {
namespace {

// httplib parses a multipart body itself and never shows its bytes; the type is hidden under this prefix until
// the raw body has been read, then given back its own name.
constexpr std::string_view kHidden = "X-Fake-Service-Hidden-";

bool iequals(std::string_view a, std::string_view b) {
  // The unsigned char casts keep tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Closes the server side of the connection between these ports, so the client gets no answer at all.
void shut_connection(int local_port, int remote_port) {
  std::error_code ec;
  // Walks this process's open descriptors. Descriptors that are not IPv4 sockets, or are not
  // connected, fail getsockname or getpeername and are skipped. A client socket in this same
  // process has the two ports the other way round, so it is not matched.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int fd = std::stoi(name);
    sockaddr_in self{}, peer{};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 || self.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (ntohs(self.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      // shutdown ends the connection for both ends but leaves the descriptor open, so httplib
      // still owns and closes it.
      return;
    }
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // serve sorts the headers by name, so the first match is the first header of that name in the
    // order kept there.
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  // A header sent twice under one name counts as 2.
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

struct FakeService::Server {
  httplib::Server http;
};

FakeService::FakeService() : server_(std::make_unique<Server>()) {
  // This setting holds for the whole process, not only for the server.
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test program
  auto& http = server_->http;

  http.set_pre_routing_handler([](const httplib::Request& const_req, httplib::Response&) {
    // The request object is the server's own, not a constant one.
    auto& req = const_cast<httplib::Request&>(const_req);
    for (auto it = req.headers.begin(); it != req.headers.end(); ++it) {
      // Only the first multipart content type is renamed, and the loop stops right away because
      // erasing has invalidated `it`.
      if (iequals(it->first, "content-type") && it->second.rfind("multipart/form-data", 0) == 0) {
        std::string hidden = std::string(kHidden) + it->first;
        std::string value = it->second;
        req.headers.erase(it);
        req.headers.emplace(std::move(hidden), std::move(value));
        break;
      }
    }
    // Unhandled lets routing go on to the handlers below, which then see the renamed header.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const auto serve = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest r;
    r.at = std::chrono::steady_clock::now();
    r.method = req.method;
    r.target = req.target;
    // A target "/u?x=1" gives the path "/u", which is what routes are matched on.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& [name, value] : req.headers) {
      if (std::string_view(name).starts_with(kHidden)) {
        // Renamed headers get their real name back, so tests see the content type exactly as it
        // was sent.
        r.headers.emplace_back(name.substr(kHidden.size()), value);
      } else {
        r.headers.emplace_back(name, value);
      }
    }
    // A stable sort by name, ignoring ASCII case, gives the headers a fixed order while keeping
    // repeated headers of one name in the order the server held them.
    std::stable_sort(r.headers.begin(), r.headers.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                          [](char x, char y) { return std::tolower(x) < std::tolower(y); });
    });
    if (reader) {
      size_t limit;
      {
        std::lock_guard lock(mutex_);
        // The limit is read once, so a change made while this body is being read applies from the
        // next request.
        limit = body_limit_;
      }
      (*reader)([&](const char* data, size_t size) {
        r.body_size += size;
        // At most `limit` bytes are kept. With a limit of 10 and chunks of 8 and 8, the first 8
        // and then 2 are kept while body_size reaches 16. Returning true reads on to the end.
        if (r.body.size() < limit) r.body.append(data, std::min(size, limit - r.body.size()));
        return true;
      });
    }
    // The request is recorded before its answer is chosen or delayed, so wait_for_requests sees
    // requests whose answer is still pending or will be dropped.
    record(r);
    FakeAnswer a = answer_for(r);
    // A delay cut short by stop drops the connection instead of answering.
    if (a.delay.count() > 0 && !wait_real(a.delay)) a.drop = FakeAnswer::Drop::BeforeAnswer;

    std::string content_type = a.body.empty() ? "text/plain" : "application/json";
    for (const auto& [name, value] : a.headers) {
      // A content type given in the answer's headers goes through set_content or the content
      // provider instead of set_header, so only one is sent.
      if (iequals(name, "content-type")) content_type = value;
      else res.set_header(name, value);
    }
    res.status = a.status;
    switch (a.drop) {
      case FakeAnswer::Drop::BeforeAnswer:
        // The status is set, but no byte of it is sent.
        shut_connection(req.local_port, req.remote_port);
        break;
      case FakeAnswer::Drop::InBody: {
        // A body shorter than 2 bytes has no half worth sending, so 16 bytes of 'x' replace it. A
        // 10-byte body declares 10 bytes and sends 5. The shared pointer keeps the body alive for
        // the provider, which runs after serve returns.
        auto body = std::make_shared<std::string>(a.body.size() < 2 ? std::string(16, 'x') : a.body);
        res.set_content_provider(body->size(), content_type, [body](size_t, size_t, httplib::DataSink& sink) {
          sink.write(body->data(), body->size() / 2);
          return false;  // the server closes the connection short of the declared length
        });
        break;
      }
      case FakeAnswer::Drop::None:
        res.set_content(a.body, content_type);
        break;
    }
  };

  // GET and OPTIONS come without a content reader; the other methods pass theirs to serve. ".*"
  // sends every path to serve, and answer_for then picks the route.
  const auto plain = [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); };
  const auto with_body = [serve](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { serve(req, res, &reader); };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", httplib::Server::HandlerWithContentReader(with_body));
  http.Put(".*", httplib::Server::HandlerWithContentReader(with_body));
  http.Patch(".*", httplib::Server::HandlerWithContentReader(with_body));
  http.Delete(".*", httplib::Server::HandlerWithContentReader(with_body));

  // Binding happens before the thread starts, so port_ is known when the constructor returns.
  port_ = http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  // The server makes its worker threads when it starts listening. Waiting for them makes the service whole when
  // it is handed over: a test counting the process's threads counts all of the service's.
  auto workers_ready = std::make_shared<std::promise<void>>();
  // listen_after_bind calls this factory on the server thread. The promise is set once the pool of
  // CPPHTTPLIB_THREAD_POOL_COUNT workers exists, and the constructor waits for that below.
  http.new_task_queue = [workers_ready] {
    auto* pool = new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    workers_ready->set_value();
    return pool;
  };
  auto workers = workers_ready->get_future();
  thread_ = std::thread([this] { server_->http.listen_after_bind(); });
  workers.wait();
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set before the notify, so a delay in progress wakes up, sees it and drops its
    // connection; a delay that starts after this returns at once.
    stopping_ = true;
  }
  changed_.notify_all();
  // http.stop ends listen_after_bind, which lets the join below return.
  server_->http.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::on(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  // An empty script is rejected because answer_for always reads the last answer of a route.
  if (answers.empty()) throw std::invalid_argument("fake service: a route needs an answer");
  std::lock_guard lock(mutex_);
  // Scripting a route again replaces it, and its answers start again from the first.
  routes_[{std::move(method), std::move(path)}] = Route{std::move(answers), 0, nullptr};
}

void FakeService::on(std::string method, std::string path, FakeAnswer answer) {
  on(std::move(method), std::move(path), std::vector<FakeAnswer>{std::move(answer)});
}

void FakeService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A handler route has no answers; answer_for calls the handler for each request.
  routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

FakeAnswer FakeService::answer_for(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find({request.method, request.path});
    // With no route the answer is 404 with an empty body, sent as text/plain.
    if (it == routes_.end()) return FakeAnswer{.status = 404};
    Route& route = it->second;
    if (!route.handler) {
      // With two answers, requests get the first, then the second, then the second again; next
      // keeps counting past the end.
      const FakeAnswer& a = route.answers[std::min(route.next, route.answers.size() - 1)];
      ++route.next;
      return a;
    }
    handler = route.handler;
  }
  // The handler is copied and then called after the lock is released, so it may call requests() or
  // on() without deadlocking on mutex_, and a slow handler does not hold up other requests.
  return handler(request);
}

void FakeService::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // The notify comes after the lock is released, so woken waiters can take mutex_ at once.
  changed_.notify_all();
}

bool FakeService::wait_real(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // True when the whole delay has passed; false as soon as stopping_ is set, and at once if it
  // already was.
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy, so requests that arrive later do not change what the test holds.
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // Method and path are compared exactly, with the query left out of the path.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeService::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts requests to every route since the last clear_requests.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  // The position in each route's answers is not reset.
  requests_.clear();
}

void FakeService::set_body_record_limit(size_t bytes) {
  std::lock_guard lock(mutex_);
  // The new limit applies to requests whose body starts being read after this call.
  body_limit_ = bytes;
}

int closed_local_port() {
  // Bound and never listening: connections are refused, and the port cannot be bound by anyone else while the
  // socket is open (it has no SO_REUSEADDR). Open until the program ends, one port for all its tests.
  static const int port = [] {
    // SOCK_CLOEXEC keeps the socket out of child processes started by the tests, which would
    // otherwise hold the port as well.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("bind failed");
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  // The lambda runs once per program, so every call returns the same port.
  return port;
}

}  // namespace nuvelo::testing
