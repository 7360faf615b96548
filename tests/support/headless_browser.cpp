/*
 * Drives a headless Chromium over the DevTools protocol on a pair of pipes, which the child sees
 * as descriptors 3 and 4, with each JSON message ended by a NUL byte. The browser runs in its own
 * process group with a temporary profile that also holds its XDG config and cache. A reader thread
 * files incoming messages under mutex_: answers go by id into answers_, events are appended to
 * events_, and changed_ wakes waiters. send writes a command and sleeps on changed_ until its id
 * is answered or the browser is gone. BrowserTab sends its commands under one attached session,
 * and its navigate records the event count first so wait_event only matches later events.
 */
#include "headless_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "child_process.h"

// The parent's environment, copied and edited before it is handed to posix_spawn.
extern char** environ;

namespace nuvelo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A pipe end moved above the descriptors the child expects (3 and 4), close-on-exec.
int high_fd(int fd) {
  // The lowest free descriptor at 10 or above, so no pipe end sits on 3 or 4, where the child's
  // dup2 actions would clobber it. Close-on-exec keeps the parent's copies out of the child, while
  // the dup2 targets in the child drop the flag as POSIX requires. The original descriptor is
  // closed even when the move fails.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (moved < 0) throw std::runtime_error("fcntl failed");
  return moved;
}

// Each alphabet symbol adds 6 bits, and a byte is emitted whenever 8 are available. For "TWE=":
// T=19 and W=22 give 12 bits, emitting 77 ('M'); E=4 brings 10 bits, emitting 97 ('a'). The '=' is
// skipped and the last 2 bits are dropped.
std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : in) {
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;  // padding and line breaks
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser() {
  // A fresh profile folder per browser, removed by the destructor.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nuvelo-chromium-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  profile_ = tmpl;

  int down[2], up[2];
  // down carries commands from this process to the browser; up carries answers and events back.
  if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe failed");
  // child_in and child_out exist only to be placed on 3 and 4 in the child; the parent closes them
  // after spawning.
  const int child_in = high_fd(down[0]);
  to_browser_ = high_fd(down[1]);
  from_browser_ = high_fd(up[0]);
  const int child_out = high_fd(up[1]);

  const char* program = std::getenv("NUVELO_CHROMIUM");
  std::vector<std::string> args = {
      program ? program : "/usr/bin/chromium",
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--lang=he",
      "about:blank",
  };
  // Chromium refuses to run as root with its sandbox, so the flag goes right after the program
  // name.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Chromium keeps its crash database and settings under the XDG folders: inside the profile, they are its own,
  // and its crash handlers (which leave its process group) can be told apart by their command line.
  std::vector<std::string> env_text;
  // Any inherited XDG_CONFIG_HOME or XDG_CACHE_HOME (such as private_xdg_root's) is dropped, so
  // the profile-local ones below are the only ones.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("XDG_CONFIG_HOME=") && !entry.starts_with("XDG_CACHE_HOME=")) env_text.emplace_back(entry);
  }
  env_text.push_back("XDG_CONFIG_HOME=" + (profile_ / "config").string());
  env_text.push_back("XDG_CACHE_HOME=" + (profile_ / "cache").string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A process group of its own, so that it and its helpers end together.
  posix_spawnattr_t attributes;
  // Group 0 with SETPGROUP makes the child's pid its group id, which lets the destructor's
  // kill(-pid_) reach every helper still in the group.
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in, 3);
  posix_spawn_file_actions_adddup2(&actions, child_out, 4);
  const char* log = std::getenv("NUVELO_BROWSER_LOG");
  // Descriptor 1 goes to the log or /dev/null, and 2 is then duplicated from it, so both streams
  // share one file.
  posix_spawn_file_actions_addopen(&actions, 1, log ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn does no PATH search, so the program must be given as a path. rc carries the error
  // number itself, not errno.
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Once the parent holds no copy of the write end of up, the reader gets end-of-file when the
  // browser exits.
  close(child_in);
  close(child_out);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));

  // The reader must run before the first send, since only it files the answers send waits for.
  reader_ = std::thread([this] { read_loop(); });
  // Target discovery is off, so the event queue does not fill with target notices.
  send("Target.setDiscoverTargets", {{"discover", false}});
}

HeadlessBrowser::~HeadlessBrowser() {
  try {
    // The browser may already be gone, so any exception here is swallowed.
    send("Browser.close", json::object(), {}, 5s);
  } catch (...) {
  }
  // WNOHANG polls for up to 5 seconds and reaps the child if it exits; otherwise it is killed and
  // reaped.
  if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // What is left of it: its group (renderers, zygotes) and its crash handlers, found by the profile they use.
  std::vector<pid_t> rest;
  // Gathered before the group is killed: members of the browser's group, plus processes whose
  // command line contains the profile path, which catches crash handlers that left the group.
  for (const auto& p : running_processes())
    if (p.group == pid_ || p.command.find(profile_.string()) != std::string::npos) rest.push_back(p.pid);
  // A negative pid signals the whole process group.
  kill(-pid_, SIGKILL);
  end_processes(rest);
  // Closing the command pipe comes before the join; the reader ends once read on the answer pipe
  // returns end-of-file or an error.
  close(to_browser_);
  if (reader_.joinable()) reader_.join();
  close(from_browser_);
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
}

void HeadlessBrowser::read_loop() {
  // buffer carries an incomplete message over to the next read.
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    // An interrupted read is retried; end-of-file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\0')) != std::string::npos) {
      // Parsing without exceptions yields a discarded value for malformed text, which is skipped.
      json message = json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (message.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      // With NUVELO_CDP_TRACE set, the first 300 characters of each incoming message go to stderr.
      if (std::getenv("NUVELO_CDP_TRACE")) fprintf(stderr, "<< %s\n", message.dump().substr(0, 300).c_str());
      // Messages carrying an id answer a command; the rest are events, kept for the browser's
      // whole life.
      if (message.contains("id")) {
        const int id = message["id"].get<int>();
        answers_[id] = std::move(message);
      } else {
        events_.push_back(std::move(message));
      }
      changed_.notify_all();
    }
  }
  // gone_ wakes every waiter, so send and wait_event end early rather than sleep out their
  // timeouts.
  std::lock_guard lock(mutex_);
  gone_ = true;
  changed_.notify_all();
}

json HeadlessBrowser::send(const std::string& method, json params, const std::string& session,
                           std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard lock(mutex_);
    // Ids come from a counter taken under the mutex, so concurrent senders never share one.
    id = next_id_++;
  }
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string bytes = message.dump();
  // The NUL byte is the message delimiter that the pipe protocol uses.
  bytes.push_back('\0');
  size_t done = 0;
  // Loops over partial writes; a zero or failed write means the browser closed its end.
  while (done < bytes.size()) {
    const ssize_t n = write(to_browser_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser is gone (" + method + ")");
    done += static_cast<size_t>(n);
  }
  std::unique_lock lock(mutex_);
  // The predicate form returns false only if the timeout passed with neither an answer nor gone_.
  // When gone_ is set without an answer, the next check throws.
  if (!changed_.wait_for(lock, timeout, [&] { return answers_.contains(id) || gone_; }))
    throw std::runtime_error("no answer to " + method);
  if (!answers_.contains(id)) throw std::runtime_error("the browser is gone (" + method + ")");
  // The answer is removed, so answers_ holds only unclaimed replies.
  json answer = std::move(answers_[id]);
  answers_.erase(id);
  if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
  // A reply with no result comes back as an empty object.
  return answer.value("result", json::object());
}

size_t HeadlessBrowser::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::optional<json> HeadlessBrowser::wait_event(const std::string& method, const std::string& session,
                                                size_t since, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<json> found;
  // Every wake rescans from since and takes the first match, without removing it: the same since
  // finds the same event again. An empty session matches only events without a sessionId. Timeout
  // or gone_ gives nullopt.
  changed_.wait_for(lock, timeout, [&] {
    for (size_t i = since; i < events_.size(); ++i) {
      if (events_[i].value("method", "") == method && events_[i].value("sessionId", "") == session) {
        found = events_[i];
        return true;
      }
    }
    return gone_;
  });
  return found;
}

std::unique_ptr<BrowserTab> HeadlessBrowser::open_tab(int width, int height) {
  // flatten makes the tab's commands and events travel on this same pipe, tagged with the returned
  // sessionId.
  const json target = send("Target.createTarget", {{"url", "about:blank"}});
  const std::string target_id = target.at("targetId");
  const json attached = send("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
  auto tab = std::make_unique<BrowserTab>(*this, target_id, attached.at("sessionId"));
  // The BrowserTab constructor has already enabled the Page and Runtime domains, which
  // Page.loadEventFired needs.
  tab->set_viewport(width, height);
  return tab;
}

BrowserTab::BrowserTab(HeadlessBrowser& browser, std::string target_id, std::string session)
    : browser_(browser), target_id_(std::move(target_id)), session_(std::move(session)) {
  send("Page.enable");
  send("Runtime.enable");
}

BrowserTab::~BrowserTab() {
  try {
    // Closing may fail once the browser is gone; a destructor must not throw, so errors are
    // ignored.
    browser_.send("Target.closeTarget", {{"targetId", target_id_}});
  } catch (...) {
  }
}

json BrowserTab::send(const std::string& method, json params) {
  return browser_.send(method, std::move(params), session_);
}

void BrowserTab::add_init_script(const std::string& source) {
  send("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
}

void BrowserTab::navigate(const std::string& url) {
  // The count is taken before navigating, so a load event from an earlier page is never matched.
  const size_t since = browser_.event_count();
  const json result = send("Page.navigate", {{"url", url}});
  // A failed navigation, such as to a host the resolver rule maps to nothing, answers with
  // errorText rather than a protocol error.
  if (result.contains("errorText"))
    throw std::runtime_error("navigate " + url + ": " + result["errorText"].dump());
  if (!browser_.wait_event("Page.loadEventFired", session_, since, 30s))
    throw std::runtime_error("no load event for " + url);
}

json BrowserTab::eval(const std::string& expression) {
  // awaitPromise waits for a returned promise, returnByValue sends the value as JSON, and
  // userGesture lets the page treat the call as user-initiated.
  const json result = send(
      "Runtime.evaluate",
      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}});
  if (result.contains("exceptionDetails")) {
    const auto& details = result["exceptionDetails"];
    std::string text = details.value("text", "exception");
    if (details.contains("exception")) text += " " + details["exception"].value("description", "");
    throw std::runtime_error("script failed: " + text + "\n  in: " + expression);
  }
  // A result with no value, such as undefined, comes back as JSON null.
  return result.at("result").value("value", json());
}

bool BrowserTab::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The double negation turns any truthy value into true. An expression that throws propagates
    // out of wait_for instead of being retried.
    if (eval("!!(" + condition + ")") == true) return true;
    // The deadline is checked after each evaluation, so even a zero timeout evaluates once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void BrowserTab::click(const std::string& selector) {
  const json box =
      eval("(() => { const e = document.querySelector(" + json(selector).dump() +
           "); if (!e) return null; e.scrollIntoView({block: 'center'});"
           " const r = e.getBoundingClientRect();"
           " return {x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height}; })()");
  if (box.is_null()) throw std::runtime_error("no element " + selector);
  if (box["w"].get<double>() <= 0 || box["h"].get<double>() <= 0)
    throw std::runtime_error("element " + selector + " takes no room on the page");
  const double x = box["x"], y = box["y"];
  // The move comes first, so hover state is in place before the press, as with a real pointer.
  send("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  send("Input.dispatchMouseEvent",
       {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
  send("Input.dispatchMouseEvent",
       {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
}

void BrowserTab::type(const std::string& selector, const std::string& text) {
  // The click focuses the field, and Input.insertText then goes to the focused element.
  click(selector);
  send("Input.insertText", {{"text", text}});
}

void BrowserTab::set_viewport(int width, int height) {
  send("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

std::string BrowserTab::screenshot_png() {
  const json shot = send("Page.captureScreenshot", {{"format", "png"}});
  // The protocol returns the image as base64 text, decoded here into raw PNG bytes.
  return base64_decode(shot.at("data").get<std::string>());
}

void maybe_screenshot(BrowserTab& tab, const std::string& name) {
  const char* dir = std::getenv("NUVELO_SCREENSHOTS");
  // An empty NUVELO_SCREENSHOTS counts as unset.
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / (name + ".png"), std::ios::binary);
  const std::string png = tab.screenshot_png();
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
}

}  // namespace nuvelo::testing
