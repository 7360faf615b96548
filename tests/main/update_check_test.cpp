/*
 * Tests run_update_check against a local release service. A manifest at /releases/latest.json
 * names a version, a package URL and a minisign signature, and the check replaces the target
 * program only when download, signature and version all hold. Each test starts with a small shell
 * script as the program, alone in its own temporary directory. expect_nothing_happened asserts
 * that the script, the directory listing, the log and the notifications are unchanged. Two key
 * pairs are created once for the suite; the second yields valid signatures from a key the updater
 * does not trust.
 */
#include "main/update_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "base/text.h"
#include "fake_service.h"
#include "minisign_tool.h"
#include "recording_app.h"
#include "temp_home.h"

namespace nuvelo {
namespace {

using testing::FakeAnswer;
using testing::FakeService;
using testing::MinisignKeys;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string random_bytes(size_t n) {
  // The fixed seed gives the same payloads on each run. The engine is static, so successive calls
  // continue one sequence.
  static std::mt19937_64 rng{7};
  std::string out(n, '\0');
  // Truncating each 64-bit draw to char gives arbitrary bytes, zeros included.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  // The manifest holds one platform entry keyed by updater_platform(), so the check finds its own
  // platform; json_string escapes each value.
  return R"({"version":)" + json_string(version) + R"(,"pub_date":"2026-12-14T11:19:01Z","platforms":{)" +
         json_string(updater_platform()) + R"(:{"url":)" + json_string(url) + R"(,"signature":)" +
         json_string(signature) + "}}}";
}

FakeAnswer package_answer(std::string bytes) {
  // The octet-stream content type marks this as a binary package answer.
  return FakeAnswer{.status = 200, .body = std::move(bytes), .headers = {{"content-type", "application/octet-stream"}}};
}

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys;
    other_keys_ = new MinisignKeys;
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
  }

  void SetUp() override {
    program_ = dir_.path() / "nuvelo-desktop";
    write_text(program_, kOld);
    // The mode 0755 lets a test confirm that installation keeps the executable permission.
    fs::permissions(program_, fs::perms(0755));
  }

  UpdaterConfig config() const {
    // current_version matches the script's text, and target points at the script, so installation
    // overwrites it.
    return UpdaterConfig{.endpoints = {service_.base_url() + "/releases/latest.json"},
                         .pubkey = keys_->public_key_base64(),
                         .current_version = "0.4.3",
                         .target = program_};
  }
  std::string package_url() const { return service_.base_url() + "/releases/nuvelo-desktop-0.5.0"; }

  // Publishes `version` with the package answer and signature given.
  void publish(const std::string& version, FakeAnswer package, const std::string& signature) {
    service_.on("GET", "/releases/latest.json", FakeAnswer::json(200, manifest(version, package_url(), signature)));
    service_.on("GET", "/releases/nuvelo-desktop-0.5.0", std::move(package));
  }

  void expect_nothing_happened() {
    EXPECT_EQ(read_text(program_), kOld);
    // A count of exactly one means no package, temporary or backup file was left beside the
    // program.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(home_.logs() / "uploads.log"));
    EXPECT_TRUE(app_.notifications().empty());
  }

  static constexpr std::string_view kOld = "#!/bin/sh\necho 0.4.3\n";
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_keys_ = nullptr;
  testing::TempHome home_;
  testing::RecordingApp app_;
  FakeService service_;
  TempDir dir_;
  fs::path program_;
};

TEST_F(UpdateCheck, InstallsANewerSignedVersionForTheNextLaunch) {
  const std::string package = random_bytes(2'000'000);
  // The trusted comment names the product and version; the failure cases show it must match the
  // manifest version.
  publish("0.5.0", package_answer(package), keys_->sign(package, false, "nuvelo-desktop 0.5.0"));

  run_update_check(app_, config());

  EXPECT_EQ(read_text(program_), package);
  // The replaced file keeps the original permissions.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  const std::string log = read_text(home_.logs() / "uploads.log");
  // The single log line records the event, the new version in the file field and a timestamp.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\{"event":"updated","file":"0\.5\.0","ts":"[0-9T:.+-]+"\}\n)")))
      << log;
  EXPECT_EQ(app_.notifications(),
            (std::vector<testing::Notification>{{"Nuvelo", "עדכון לגרסה 0.5.0 הותקן — ייכנס לתוקף בהפעלה הבאה"}}));
  EXPECT_EQ(service_.requests("GET", "/releases/latest.json").size(), 1u);
  EXPECT_EQ(service_.requests("GET", "/releases/nuvelo-desktop-0.5.0").size(), 1u);
}

TEST_F(UpdateCheck, NoNewerVersionDownloadsNothing) {
  const std::string package = random_bytes(1000);
  // Equal, older, a prerelease of the same version and a build-metadata variant all count as not
  // newer, so the package is never fetched.
  for (const char* version : {"0.4.3", "0.4.2", "0.4.3-rc.2", "0.4.3+rebuild.1"}) {
    SCOPED_TRACE(version);
    publish(version, package_answer(package), keys_->sign(package));
    run_update_check(app_, config());
    expect_nothing_happened();
  }
  EXPECT_TRUE(service_.requests("GET", "/releases/nuvelo-desktop-0.5.0").empty());
}

TEST_F(UpdateCheck, AnUnreachableServerIsSilent) {
  auto unreachable = config();
  // No listener is on this port, so the connection is refused.
  unreachable.endpoints = {"http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/latest.json"};
  run_update_check(app_, unreachable);
  expect_nothing_happened();
}

TEST_F(UpdateCheck, EveryFailedDownloadOrRefusedPackageIsSilent) {
  const std::string package = random_bytes(500'000);
  const std::string signature = keys_->sign(package, false, "nuvelo-desktop 0.5.0");
  std::string tampered = package;
  // Flipping one bit keeps the size unchanged but breaks the signature.
  tampered[1234] ^= 0x10;

  // Each case spoils one part of the download or the signature; every one must leave the program
  // untouched and send no notification.
  const struct {
    const char* name;
    FakeAnswer package;
    std::string signature;
  } cases[] = {
      {"download cut half-way", FakeAnswer{.status = 200, .body = package, .drop = FakeAnswer::Drop::InBody},
       signature},
      {"connection dropped before the package", FakeAnswer::dropped(), signature},
      {"half the package as a complete answer", package_answer(package.substr(0, package.size() / 2)), signature},
      {"package not found", FakeAnswer{.status = 404, .body = "not found"}, signature},
      {"tampered package", package_answer(tampered), signature},
      {"signed with another key", package_answer(package), other_keys_->sign(package, false, "nuvelo-desktop 0.5.0")},
      {"legacy signature", package_answer(package), keys_->sign(package, true, "nuvelo-desktop 0.5.0")},
      // An older build, validly signed for its own version, offered as this one.
      {"signed for another version", package_answer(package), keys_->sign(package, false, "nuvelo-desktop 0.1.0")},
      {"signed with the default comment", package_answer(package), keys_->sign(package)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.5.0", c.package, c.signature);
    run_update_check(app_, config());
    expect_nothing_happened();
  }
}

// A download killed half-way leaves its package file beside the program; the next check removes it, but not a
// package that a running download (another instance) still holds, nor files that are not packages.
TEST_F(UpdateCheck, PackagesLeftByAKilledDownloadAreRemovedAtTheNextCheck) {
  // The published version equals the running one, so nothing is downloaded and only the cleanup is
  // observed.
  publish("0.4.3", package_answer("same version"), keys_->sign("same version"));
  const fs::path stale = dir_.path() / "nuvelo-desktop.0123456789abcdef.update";
  const fs::path live = dir_.path() / "nuvelo-desktop.fedcba9876543210.update";
  // Each kept file differs from the stale name in one way: it is locked, has a non-hex tag, uses
  // uppercase hex, has another program's prefix or carries an extra suffix.
  const std::vector<fs::path> kept = {live, dir_.path() / "nuvelo-desktop.notes.update",
                                      dir_.path() / "nuvelo-desktop.0123456789ABCDEF.update",
                                      dir_.path() / "other-program.0123456789abcdef.update",
                                      dir_.path() / "nuvelo-desktop.0123456789abcdef.update.txt"};
  write_text(stale, random_bytes(4096));
  for (const auto& p : kept) write_text(p, "x");
  const int held = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Holding an exclusive non-blocking flock marks the live package as in use, and cleanup must
  // leave a locked package alone.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  run_update_check(app_, config());
  ::close(held);

  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(read_text(program_), kOld);
  EXPECT_FALSE(fs::exists(home_.logs() / "uploads.log"));
}

TEST_F(UpdateCheck, ABrokenManifestIsSilent) {
  const std::string package = random_bytes(1000);
  const std::string signature = keys_->sign(package, false, "nuvelo-desktop 0.5.0");
  service_.on("GET", "/releases/nuvelo-desktop-0.5.0", package_answer(package));
  // The cases are a 404, a 500 with a valid body, truncated JSON, a two-part version, a plain-http
  // package URL, and a body padded past kMaxManifestBytes.
  const FakeAnswer manifests[] = {
      FakeAnswer::json(404, ""),
      FakeAnswer::json(500, manifest("0.5.0", package_url(), signature)),
      FakeAnswer::json(200, "{\"version\":\"0.5.0\""),
      FakeAnswer::json(200, manifest("0.5", package_url(), signature)),
      FakeAnswer::json(200, manifest("0.5.0", "http://downloads.example/nuvelo-desktop-0.5.0", signature)),
      FakeAnswer::json(200, std::string(2 * kMaxManifestBytes, ' ') + manifest("0.5.0", package_url(), signature)),
  };
  for (const auto& answer : manifests) {
    SCOPED_TRACE(answer.body.substr(0, 80));
    service_.on("GET", "/releases/latest.json", answer);
    run_update_check(app_, config());
    expect_nothing_happened();
  }
  // None of these manifests leads to fetching the package.
  EXPECT_TRUE(service_.requests("GET", "/releases/nuvelo-desktop-0.5.0").empty());
}

TEST_F(UpdateCheck, AnUpdaterThatCannotBeBuiltIsSilent) {
  const std::string package = random_bytes(1000);
  publish("0.5.0", package_answer(package), keys_->sign(package));
  auto no_key = config();
  no_key.pubkey = "";
  auto plain_http = config();
  plain_http.endpoints = {"http://downloads.example/latest.json"};
  auto no_endpoint = config();
  no_endpoint.endpoints.clear();
  // An empty public key, a plain-http endpoint or no endpoint stops the check before any request,
  // as request_count confirms.
  for (const auto& c : {no_key, plain_http, no_endpoint}) {
    run_update_check(app_, c);
    expect_nothing_happened();
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(UpdateCheck, TakesTheAddressKeyAndRunningVersionFromTheContext) {
  // The package is never served: with the context the program file is the running test itself.
  publish("0.5.0", FakeAnswer{.status = 404}, keys_->sign("package", false, "nuvelo-desktop 0.5.0"));
  AppContext context;
  // The updater plugin config supplies endpoints and pubkey as JSON, while the running version
  // comes from package_version.
  context.shell_config.plugins["updater"] = R"({"endpoints":[)" +
                                            json_string(service_.base_url() + "/releases/latest.json") +
                                            R"(],"pubkey":)" + json_string(keys_->public_key_base64()) + "}";

  context.package_version = *parse_package_version("0.5.0");
  // The running version 0.5.0 equals the manifest's, so only the manifest is fetched.
  run_update_check(app_, context);
  EXPECT_EQ(service_.requests("GET", "/releases/latest.json").size(), 1u);
  EXPECT_TRUE(service_.requests("GET", "/releases/nuvelo-desktop-0.5.0").empty());

  context.package_version = *parse_package_version("0.4.9");
  // At 0.4.9 the package is requested, and the 404 ends the check silently.
  run_update_check(app_, context);
  EXPECT_EQ(service_.requests("GET", "/releases/nuvelo-desktop-0.5.0").size(), 1u);
  expect_nothing_happened();

  service_.clear_requests();
  // Without the updater plugin entry, no request is made.
  context.shell_config.plugins.erase("updater");
  run_update_check(app_, context);
  EXPECT_EQ(service_.request_count(), 0u);
}

}  // namespace
}  // namespace nuvelo
