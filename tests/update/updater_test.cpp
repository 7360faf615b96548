/*
 * Tests the update chain: semantic version parsing and ordering, minisign key and signature
 * parsing and verification, staging a package and committing it over a program file, the update
 * URL and manifest rules, and the Updater against a local fake service. The fixtures build on one
 * another. Minisign makes a trusted and an untrusted key pair once per suite. Install adds a temp
 * folder holding an executable old program. UpdaterServer adds a FakeService that serves the
 * manifest and the package. Failure cases check that the folder still holds only the unchanged old
 * program.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/text.h"
#include "fake_service.h"
#include "minisign_tool.h"
#include "temp_home.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/updater.h"

namespace nuvelo {
namespace {

using testing::base64_decode;
using testing::base64_encode;
using testing::MinisignKeys;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The fixed seed makes the bytes the same on every run. The engine is static, so each call
// continues one shared sequence, and each char takes the low byte of a 64-bit draw.
std::string random_bytes(size_t n) {
  static std::mt19937_64 rng{42};
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Splits on '\n' and keeps empty lines in between. A trailing newline adds no empty last line, so
// "a\nb\n" gives {"a","b"} and join_lines rebuilds the same text. A '\r' stays part of its line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites the decoded signature line (algorithm, key id, signature) of a .minisig text.
std::string edit_signature_line(const std::string& sig, const std::function<void(std::string&)>& edit) {
  // Index 1 is the base64 signature line of the four-line text; at() throws if the text has fewer
  // than two lines.
  auto lines = split_lines(sig);
  std::string raw = base64_decode(lines.at(1));
  edit(raw);
  lines[1] = base64_encode(raw);
  return join_lines(lines);
}

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  // Sorted so the expected lists compare equal whatever order the directory lists its entries in.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------------------------
// Semantic versions

TEST(SemVer, PrecedenceFollowsTheSemverRules) {
  // Each version ranks strictly above all before it.
  const char* chain[] = {"0.4.2",         "0.4.3-alpha",     "0.4.3-alpha.1", "0.4.3-alpha.beta",
                         "0.4.3-beta",    "0.4.3-beta.2",    "0.4.3-beta.11", "0.4.3-rc.1",
                         "0.4.3",         "0.4.10",          "0.5.0",         "1.0.0",
                         "10.0.0",        "18446744073709551615.0.0"};
  // Every pair is compared, not only neighbours, so ordering, equality and antisymmetry are all
  // checked. For example, i=2 and j=5 must give less, and i=j must give equal.
  for (size_t i = 0; i < std::size(chain); ++i)
    for (size_t j = 0; j < std::size(chain); ++j) {
      const auto a = parse_semver(chain[i]), b = parse_semver(chain[j]);
      ASSERT_TRUE(a && b) << chain[i] << " / " << chain[j];
      EXPECT_EQ(*a <=> *b, i <=> j) << chain[i] << " vs " << chain[j];
    }
  // Build metadata has no part in precedence.
  EXPECT_EQ(*parse_semver("0.4.3+build.7"), *parse_semver("0.4.3"));
  // The build metadata is still kept as text, even though comparisons ignore it.
  EXPECT_EQ(parse_semver("1.0.0-rc.1+exp.sha.5114f85")->build, "exp.sha.5114f85");
}

TEST(SemVer, RefusesTextOutsideTheGrammar) {
  // The cases cover missing or extra parts, leading zeros, empty or leading-zero identifiers,
  // non-ASCII and underscore characters, surrounding spaces, a negative major, and a major one
  // above the largest 64-bit value accepted in the chain above.
  for (const char* text : {"", "v0.5.0", "0.5", "0.5.0.1", "01.5.0", "0.05.0", "0.5.0-", "0.5.0-01", "0.5.0-a..b",
                           "0.5.0+", "0.5.0+a..b", " 0.5.0", "0.5.0 ", "0.5.0-\xCE\xB1", "-1.0.0", "1.0.0-rc_1",
                           "18446744073709551616.0.0", "1..0"})
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}

// ---------------------------------------------------------------------------------------------------------------
// minisign keys and signatures

class Minisign : public ::testing::Test {
 protected:
  // The keys are created once for the whole suite and shared by this fixture's tests and the
  // derived fixtures. other_ signs with a key that is never the trusted one.
  static void SetUpTestSuite() {
    trusted_ = new MinisignKeys;
    other_ = new MinisignKeys;
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
  }
  static MinisignPublicKey trusted_key() { return *parse_minisign_public_key(trusted_->public_key_base64()); }

  static inline MinisignKeys* trusted_ = nullptr;
  static inline MinisignKeys* other_ = nullptr;
};

TEST_F(Minisign, PublicKeyInBothForms) {
  // The base64 file form and the bare key line must give the same key and key id.
  const auto from_file = parse_minisign_public_key(trusted_->public_key_base64());
  const auto from_line = parse_minisign_public_key(trusted_->public_key_line());
  ASSERT_TRUE(from_file) << from_file.error();
  ASSERT_TRUE(from_line) << from_line.error();
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->key_id, from_line->key_id);

  const std::string line_raw = base64_decode(trusted_->public_key_line());
  // Refused forms: empty text, non-base64 text, extra padding, a file with a third line, a file
  // whose first line lacks the comment prefix, a changed algorithm byte, and a raw key cut short.
  for (const std::string& bad : {std::string(), std::string("not base64!"), trusted_->public_key_base64() + "=",
                                 base64_encode("untrusted comment: x\n" + trusted_->public_key_line() + "\nextra\n"),
                                 base64_encode("no comment\n" + trusted_->public_key_line() + "\n"),
                                 base64_encode("X" + line_raw.substr(1)),  // not Ed25519
                                 base64_encode(line_raw.substr(0, 41))})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

TEST_F(Minisign, VerifiesAPrehashedSignatureAndItsTrustedComment) {
  const std::string message = random_bytes(100'000);
  // false asks for the prehashed form; passing true gives the legacy form, which Install refuses
  // below.
  const std::string text = trusted_->sign(message, false, "release 0.5.0");
  const auto sig = parse_minisign_signature(text);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "release 0.5.0");
  EXPECT_TRUE(verify_minisign(trusted_key(), *sig, message));

  // The same file written with CRLF line ends and without the last line end.
  std::string crlf;
  // Rebuilds the text with "\r\n" endings, then drops the final "\r\n", so the parser must accept
  // both line-end styles and a missing last line end.
  for (const auto& l : split_lines(text)) crlf += l + "\r\n";
  crlf.resize(crlf.size() - 2);
  const auto sig2 = parse_minisign_signature(crlf);
  ASSERT_TRUE(sig2) << sig2.error();
  EXPECT_TRUE(verify_minisign(trusted_key(), *sig2, message));
}

TEST_F(Minisign, TruncatedOrMalformedSignatureTextsDoNotParse) {
  const std::string text = trusted_->sign("package");
  const auto lines = split_lines(text);
  // Each case drops, cuts or corrupts one part: the missing global signature line, half a global
  // signature, a short signature line, a fifth line, comment lines without their prefix, and a
  // non-base64 character.
  const std::string cases[] = {
      "",
      text.substr(0, text.size() / 2),
      join_lines({lines[0], lines[1], lines[2]}),
      join_lines({lines[0], lines[1], lines[2], lines[3].substr(0, 40)}),
      join_lines({lines[0], lines[1].substr(0, 60), lines[2], lines[3]}),
      join_lines({lines[0], lines[1], lines[2], lines[3], "extra"}),
      join_lines({"comment without its prefix", lines[1], lines[2], lines[3]}),
      join_lines({lines[0], lines[1], "comment without its prefix", lines[3]}),
      join_lines({lines[0], lines[1] + "!", lines[2], lines[3]}),
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_minisign_signature(c)) << c;
}

// ---------------------------------------------------------------------------------------------------------------
// Installing a package over the program file

class Install : public Minisign {
 protected:
  // The old program is a small script with mode 0755, so tests can check that the mode survives an
  // install.
  void SetUp() override {
    program_ = dir_.path() / "nuvelo-desktop";
    write_text(program_, kOld);
    fs::permissions(program_, fs::perms(0755));
  }

  // Everything the updater does after the download: parse, stage in chunks, verify on commit.
  Status install(std::string_view package, const std::string& signature_text) {
    const auto key = parse_minisign_public_key(trusted_->public_key_base64());
    if (!key) return fail(key.error());
    const auto sig = parse_minisign_signature(signature_text);
    if (!sig) return fail(sig.error());
    const auto target = resolve_install_target(program_);
    if (!target) return fail(target.error());
    auto staged = StagedPackage::create(*target);
    if (!staged) return fail(staged.error());
    // Writes in chunks of 4096 bytes, as a download would deliver them; substr clamps the last
    // chunk. For 300'001 bytes that is 73 full chunks and one of 993 bytes.
    for (size_t at = 0; at < package.size(); at += 4096)
      if (auto ok = staged->write(package.substr(at, 4096)); !ok) return ok;
    // Nothing is verified until commit, so a refused commit must also discard the staged file;
    // expect_old_program_intact checks this.
    return staged->commit(*key, *sig);
  }

  void expect_old_program_intact() {
    EXPECT_EQ(read_text(program_), kOld);
    // Only the program may remain, with no staged or leftover file beside it.
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"nuvelo-desktop"});
  }

  static constexpr std::string_view kOld = "#!/bin/sh\necho old version\n";
  TempDir dir_;
  fs::path program_;
};

TEST_F(Install, ReplacesTheProgramWhileARunningCopyKeepsItsImage) {
  const std::string package = random_bytes(300'001);
  // Stands in for the running process: its open file must keep reading the old program.
  std::ifstream running(program_, std::ios::binary);

  const auto ok = install(package, trusted_->sign(package));
  ASSERT_TRUE(ok) << ok.error();

  EXPECT_EQ(read_text(program_), package);
  // The new file keeps the old file's mode 0755.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"nuvelo-desktop"});
  // The stream opened before the install still reads the old bytes, so the old file's contents
  // were not rewritten in place.
  std::string still_running((std::istreambuf_iterator<char>(running)), std::istreambuf_iterator<char>());
  EXPECT_EQ(still_running, kOld);
}

TEST_F(Install, RefusesEverySignatureThatDoesNotProveThePackage) {
  const std::string package = random_bytes(50'000);
  // The trusted comment mimics a generic minisign comment rather than the version form the
  // manifest requires.
  const std::string good = trusted_->sign(package, false, "timestamp:1\tfile:nuvelo-desktop\thashed");
  std::string tampered = package;
  // Flips one bit in the middle of the package.
  tampered[25'000] ^= 1;
  auto good_lines = split_lines(good);

  auto other_comment = good_lines;
  other_comment[2] = "trusted comment: timestamp:1\tfile:nuvelo-desktop-0.9.9\thashed";

  // Raw bytes 2 to 9 of a signature line hold the key id, as the lambda uses them. Copying the
  // trusted key id into another key's signature leaves only the signature itself to fail.
  const std::string trusted_raw = base64_decode(split_lines(trusted_->sign("x"))[1]);
  const auto with_trusted_key_id = [&](std::string& raw) { raw.replace(2, 8, trusted_raw.substr(2, 8)); };

  // Re-tagging a prehashed signature as legacy makes it a valid legacy signature of the package's 64-byte
  // digest: a verifier that took both forms would install those 64 bytes as the program.
  Blake2bHasher hasher;
  hasher.update(package);
  const Blake2b512 digest = hasher.finish();
  const std::string digest_as_package(reinterpret_cast<const char*>(digest.data()), digest.size());
  // Overwrites the second byte of the algorithm tag, which re-tags the prehashed signature as
  // described above.
  const std::string retagged = edit_signature_line(good, [](std::string& raw) { raw[1] = 'd'; });
  {
    const std::string raw = base64_decode(split_lines(retagged)[1]);
    const auto key = trusted_key();
    // Confirms the premise of the case below: the Ed25519 signature at raw offset 10 verifies
    // directly over the 64-byte digest with the trusted key. Only refusing the legacy tag keeps
    // that case out.
    ASSERT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw.data()) + 10, digest.data(),
                                          digest.size(), key.key.data()),
              0);
  }

  const struct {
    const char* name;
    std::string package, signature;
  } cases[] = {
      {"tampered package", tampered, good},
      {"package cut short", package.substr(0, package.size() / 2), good},
      {"tampered trusted comment", package, join_lines(other_comment)},
      {"wrong key id", package, edit_signature_line(good, [](std::string& raw) { raw[5] ^= 0x40; })},
      {"signature from another key", package, other_->sign(package)},
      {"another key's signature under our key id", package,
       edit_signature_line(other_->sign(package), with_trusted_key_id)},
      {"truncated signature file", package, good.substr(0, good.size() - 30)},
      {"legacy form", package, trusted_->sign(package, true)},
      {"prehashed signature re-tagged as legacy", digest_as_package, retagged},
      {"empty package", "", good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old program is checked after every case, so each refused install must leave nothing
    // behind.
    EXPECT_FALSE(install(c.package, c.signature));
    expect_old_program_intact();
  }
}

TEST_F(Install, AnAbandonedDownloadLeavesNothingBehind) {
  const auto target = resolve_install_target(program_);
  ASSERT_TRUE(target) << target.error();
  {
    // The staged package is destroyed at the end of this scope without a commit, and it must take
    // its file with it.
    auto staged = StagedPackage::create(*target);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->write(random_bytes(10'000)));
    // The staged file sits in the target's own folder, not in a temp folder elsewhere.
    EXPECT_EQ(staged->path().parent_path(), dir_.path());
    // Unverified bytes are never executable and never anyone else's to read.
    EXPECT_EQ(fs::status(staged->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  expect_old_program_intact();
}

// Runs `body` in a child process with a mount namespace of its own, so that the mounts it makes end with it and
// nobody else sees them; anyone but root gets a user namespace as well, in which such mounts are allowed and
// files keep their owners' permissions. Returns body's outcome as text ("ok" or its error), or why the child could
// not be set up.
std::string in_private_mounts(const std::function<Status()>& body) {
  // The pipe carries the child's report text. The parent reads it until EOF and then reaps the
  // child.
  int fds[2];
  if (::pipe(fds) != 0) return "setup: pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "setup: fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // Root needs only the mount namespace; any other user also needs a user namespace before
    // mounting is allowed.
    const int flags = CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) {
      report = std::string("setup: no private mount namespace: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = std::string("setup: mounts stay shared: ") + std::strerror(errno);
    } else {
      const Status outcome = body();
      report = outcome ? "ok" : outcome.error();
    }
    // Loops over partial writes until the whole report is written, and stops on an error or a zero
    // write.
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  // EOF comes once the child exits, because the parent has already closed its own copy of the
  // write end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a non-zero exit means body did not return normally; any text already written is
  // kept in the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "setup: the child did not finish: " + report;
  return report;
}

Status bind_mount(const fs::path& path, unsigned long flags = 0) {
  // Binding a path onto itself makes it a mount point. Flags such as MS_RDONLY take effect only
  // through the second, remount call.
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return fail(std::string("setup: bind mount: ") + std::strerror(errno));
  if (flags && ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0)
    return fail(std::string("setup: remount: ") + std::strerror(errno));
  return {};
}

// Root may write into any folder, so the targets are made unreplaceable by mounts, which bind root too: a folder
// mounted read-only (the package cannot even be staged) and a program that is a mount point of its own (staged
// and verified, then the rename over it is refused).
TEST_F(Install, ATargetThatCannotBeReplacedFailsCleanly) {
  const std::string package = random_bytes(1000);
  const std::string signature = trusted_->sign(package);
  const struct {
    const char* name;
    std::function<Status()> block;
  } cases[] = {
      {"folder read-only", [&] { return bind_mount(dir_.path(), MS_RDONLY); }},
      {"program busy as a mount point", [&] { return bind_mount(program_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs inside the child, so the blocking mount disappears when the child exits.
    const std::string outcome = in_private_mounts([&]() -> Status {
      if (auto blocked = c.block(); !blocked) return blocked;
      if (install(package, signature)) return fail("installed over a target that cannot be replaced");
      // What the install left behind is looked at while the target is still blocked.
      if (read_text(program_) != kOld) return fail("the old program was changed");
      if (folder_entries(dir_.path()) != std::vector<std::string>{"nuvelo-desktop"})
        return fail("the folder holds more than the program");
      return {};
    });
    EXPECT_EQ(outcome, "ok");
    // The parent checks again after the child is gone, so neither case may change the real folder.
    expect_old_program_intact();
  }
}

TEST(InstallTarget, ResolvesTheRunningProgramAndFollowsLinks) {
  // An empty path resolves to the running executable through /proc/self/exe.
  const auto running = resolve_install_target({});
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, fs::canonical("/proc/self/exe"));

  TempDir dir;
  write_text(dir.path() / "real", "program");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(resolve_install_target(dir.path() / "link"), fs::canonical(dir.path() / "real"));
  EXPECT_FALSE(resolve_install_target(dir.path() / "missing"));
  // A folder is refused as a target, just like a missing path.
  EXPECT_FALSE(resolve_install_target(dir.path()));
}

// ---------------------------------------------------------------------------------------------------------------
// Addresses and the manifest

TEST(UpdateUrl, HttpsOnlyExceptLoopback) {
  // The cases cover a case-insensitive scheme, any 127.x.y.z address and [::1] over plain http, a
  // userinfo prefix whose real host is remote, addresses just outside loopback, other schemes, an
  // empty or missing host, a space in the path, and a missing scheme.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://downloads.example/latest.json", true},
      {"HTTPS://downloads.example/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.45.6.7/p", true},
      {"http://[::1]:8080/p", true},
      {"http://downloads.example/latest.json", false},
      {"http://localhost.example/p", false},
      {"http://127.0.0.1@downloads.example/p", false},
      {"http://128.0.0.1/p", false},
      {"http://[::2]/p", false},
      {"ftp://127.0.0.1/p", false},
      {"file:///usr/bin/nuvelo-desktop", false},
      {"https://", false},
      {"http:///127.0.0.1/p", false},
      {"https://downloads.example/a b", false},
      {"", false},
      {"downloads.example/latest.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_update_url(c.url), c.allowed) << c.url;
}

class Manifest : public Minisign {
 protected:
  // The version, url and signature are spliced in as raw JSON, so callers pass quoted strings,
  // null or other types to build malformed entries.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& platform = std::string(updater_platform())) {
    return R"({"version":)" + version + R"(,"notes":"faster","platforms":{")" + platform + R"(":{"url":)" + url +
           R"(,"signature":)" + signature + "}}}";
  }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }
  static std::string json_sig(const std::string& version = "0.5.0") {
    // Signs "p" with the trusted comment "nuvelo-desktop <version>", the form the manifest parser
    // requires.
    return json_string(trusted_->sign("p", false, "nuvelo-desktop " + version));
  }
};

TEST_F(Manifest, ReadsTheEntryOfThisPlatform) {
  const auto sig = json_sig("0.5.0-rc.1");
  const SemVer current = *parse_semver("0.4.3");
  const auto update = parse_update_manifest(manifest(R"("0.5.0-rc.1")", R"("https://dl.example/p")", sig),
                                            updater_platform(), current);
  ASSERT_TRUE(update) << update.error();
  // The outer result says whether parsing succeeded; the inner optional says whether an update is
  // offered.
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "0.5.0-rc.1");
  EXPECT_EQ((*update)->url, "https://dl.example/p");
  EXPECT_TRUE(parse_minisign_signature((*update)->signature));

  // Not newer: nothing is offered, whatever the rest of the manifest holds.
  for (const char* version : {R"("0.4.3")", R"("0.4.3+rebuild")", R"("0.4.3-rc.9")", R"("0.4.2")"}) {
    // These manifests have null url and signature and only another platform's entry, yet they
    // parse and offer nothing. A version that is not newer ends the check before the platform
    // entry is read.
    const auto none = parse_update_manifest(manifest(version, "null", "null", "other-platform"),
                                            updater_platform(), current);
    ASSERT_TRUE(none) << version << ": " << none.error();
    EXPECT_FALSE(*none) << version;
  }
}

TEST_F(Manifest, RefusesMalformedManifests) {
  const auto sig = json_sig();
  const std::string url = R"("https://dl.example/p")";
  // Cases: a trailing comma, a "v" prefix, a numeric version, a plain-http url, a null url, a bad
  // signature, only another platform's entry, duplicate keys, platforms as an array, an entry as a
  // string, and a duplicate url.
  const std::string cases[] = {
      "",
      "[]",
      "{}",
      "not json",
      manifest(R"("0.5.0")", url, sig) + ",",
      manifest(R"("v0.5.0")", url, sig),
      manifest("5", url, sig),
      manifest(R"("0.5.0")", R"("http://dl.example/p")", sig),
      manifest(R"("0.5.0")", "null", sig),
      manifest(R"("0.5.0")", url, R"("garbage")"),
      manifest(R"("0.5.0")", url, sig, "windows-x86_64"),
      R"({"version":"0.5.0","version":"0.6.0","platforms":{}})",
      R"({"version":"0.5.0","platforms":[]})",
      R"({"version":"0.5.0","platforms":{")" + std::string(updater_platform()) + R"(":"https://dl.example/p"}})",
      R"({"version":"0.5.0","platforms":{")" + std::string(updater_platform()) + R"(":{"url":)" + url +
          R"(,"url":"https://other.example/p","signature":)" + sig + "}}}",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_update_manifest(c, updater_platform(), *parse_semver("0.4.3"))) << c;
}

// The trusted comment is signed with the package: it must name exactly the version the manifest offers, so a
// package signed for 0.1.0 is never installed as 9.9.9.
TEST_F(Manifest, TheSignatureMustNameTheOfferedVersion) {
  const std::string url = R"("https://dl.example/p")";
  const auto signed_with = [](const std::string& comment) { return json_string(trusted_->sign("p", false, comment)); };
  const SemVer current = *parse_semver("0.4.3");
  EXPECT_EQ(update_trusted_comment("9.9.9"), "nuvelo-desktop 9.9.9");
  // The comment must carry the whole version, build metadata included: "9.9.9+b.1" here.
  const auto good = parse_update_manifest(manifest(R"("9.9.9+b.1")", url, signed_with("nuvelo-desktop 9.9.9+b.1")),
                                          updater_platform(), current);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(*good);

  // Near misses: another version, a trailing space, the build dropped, a double space, a capital
  // letter, no prefix, and a generic minisign comment. "" stands for a signature made with the
  // default comment.
  for (const std::string comment : {"nuvelo-desktop 0.1.0", "nuvelo-desktop 9.9.9+b.1 ", "nuvelo-desktop 9.9.9",
                                    "nuvelo-desktop  9.9.9+b.1", "Nuvelo-desktop 9.9.9+b.1", "9.9.9+b.1",
                                    "timestamp:1\tfile:nuvelo-desktop\thashed", ""}) {
    SCOPED_TRACE(comment);
    const std::string text = manifest(R"("9.9.9+b.1")", url,
                                      comment.empty() ? json_string(trusted_->sign("p")) : signed_with(comment));
    EXPECT_FALSE(parse_update_manifest(text, updater_platform(), current));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The updater against a server on 127.0.0.1

class UpdaterServer : public Install {
 protected:
  void publish(const std::string& package) {
    // The manifest offers 0.5.0 at the service's /p, with a signature whose trusted comment names
    // that version.
    const std::string manifest = R"({"version":"0.5.0","platforms":{)" + json_string(updater_platform()) +
                                 R"(:{"url":)" + json_string(service_.base_url() + "/p") + R"(,"signature":)" +
                                 json_string(trusted_->sign(package, false, "nuvelo-desktop 0.5.0")) + "}}}";
    service_.on("GET", "/latest.json", testing::FakeAnswer::json(200, manifest));
  }
  UpdaterConfig config(std::vector<std::string> endpoints = {}) const {
    // With no endpoints given, the config uses the service's single manifest address.
    if (endpoints.empty()) endpoints = {service_.base_url() + "/latest.json"};
    return UpdaterConfig{.endpoints = std::move(endpoints),
                         .pubkey = trusted_->public_key_base64(),
                         .current_version = "0.4.3",
                         .target = program_};
  }
  testing::FakeService service_;
};

TEST_F(UpdaterServer, FallsBackToTheNextManifestAddress) {
  publish("package");
  // The first address refuses the connection and the second asks for a path the service has no
  // answer for. The check must go on in order until the third yields the manifest.
  auto updater = Updater::create(
      config({"http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/latest.json",
              service_.base_url() + "/missing.json", service_.base_url() + "/latest.json"}));
  ASSERT_TRUE(updater) << updater.error();
  const auto update = updater->check();
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "0.5.0");
}

TEST_F(UpdaterServer, ReportsProgressAndTheEndOfTheDownload) {
  const std::string package = random_bytes(3'000'000);
  publish(package);
  service_.on("GET", "/p", testing::FakeAnswer{.status = 200, .body = package});
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error();
  const auto update = updater->check();
  ASSERT_TRUE(update && *update);

  std::vector<std::uint64_t> progress;
  int finished = 0;
  const auto ok = updater->download_and_install(
      **update, {.on_progress = [&](std::uint64_t received) { progress.push_back(received); },
                 .on_download_finished = [&] { ++finished; }});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_FALSE(progress.empty());
  // Progress reports cumulative byte counts: never decreasing, ending at the package size, with
  // exactly one finish call.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), package.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(read_text(program_), package);
}

// An old build, validly signed for its own version, offered as a newer one: neither the check nor an install of
// such an update takes it, and the package is never fetched.
TEST_F(UpdaterServer, AnOldSignedBuildIsNotInstalledAsANewerVersion) {
  const std::string old_package = random_bytes(5000);
  const std::string old_signature = trusted_->sign(old_package, false, "nuvelo-desktop 0.1.0");
  // Confirms the old signature is valid for its package, so only the version mismatch can refuse
  // it.
  ASSERT_TRUE(verify_minisign(trusted_key(), *parse_minisign_signature(old_signature), old_package));
  service_.on("GET", "/latest.json",
              testing::FakeAnswer::json(200, R"({"version":"9.9.9","platforms":{)" + json_string(updater_platform()) +
                                                 R"(:{"url":)" + json_string(service_.base_url() + "/p") +
                                                 R"(,"signature":)" + json_string(old_signature) + "}}}"));
  service_.on("GET", "/p", testing::FakeAnswer{.status = 200, .body = old_package});
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error();
  EXPECT_FALSE(updater->check());

  // Bypasses check and offers the update directly, so download_and_install must compare versions
  // itself before it fetches anything.
  const Update offered{.version = "9.9.9", .url = service_.base_url() + "/p", .signature = old_signature};
  EXPECT_FALSE(updater->download_and_install(offered));
  expect_old_program_intact();
  // No request for the package may reach the service.
  EXPECT_TRUE(service_.requests("GET", "/p").empty());
}

TEST_F(UpdaterServer, StoppingAbandonsTheDownload) {
  const std::string package = random_bytes(1000);
  publish(package);
  // The package never comes in time: only the stop can end the transfer.
  service_.on("GET", "/p", testing::FakeAnswer{.status = 200, .body = package, .delay = std::chrono::minutes(2)});
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error();
  const auto update = updater->check();
  ASSERT_TRUE(update && *update);

  std::stop_source stop;
  Status result;
  // The download blocks until stopped, so it runs on its own thread while this one requests the
  // stop.
  std::thread download([&] { result = updater->download_and_install(**update, {}, stop.get_token()); });
  // Two requests means the manifest and the package, so the stop comes while the transfer is
  // underway.
  ASSERT_TRUE(service_.wait_for_requests(2));
  stop.request_stop();
  download.join();
  EXPECT_FALSE(result);
  expect_old_program_intact();
}

}  // namespace
}  // namespace nuvelo
