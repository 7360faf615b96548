/*
 * Finds, downloads and installs a signed new build of the running program. Updater::create checks
 * the manifest addresses, the public key and the running version. check asks each manifest address
 * in turn. parse_update_manifest returns an Update only for a newer version whose platform entry
 * has an allowed package address and a signature naming that version. download_and_install streams
 * the package into a StagedPackage beside the program file. Its commit checks the signature over
 * the bytes read back from disk, then renames them over the program. A StagedPackage deletes its
 * file unless commit renamed it, and remove_stale_packages clears files that died processes left
 * behind.
 */
#include "update/updater.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace nuvelo {
namespace {

// The url's scheme and host as libcurl reads them, so the check sees the address the transfer will use.
struct UrlParts {
  std::string scheme, host;
};

// A URL that libcurl cannot parse, or one with no scheme or an empty host, gives none, and the
// callers then refuse it.
std::optional<UrlParts> url_parts(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return UrlParts{std::move(*scheme), std::move(*host)};
}

bool is_loopback_host(const std::string& host) {
  // libcurl gives an IPv6 host in brackets, so only this exact text counts as IPv6 loopback. A
  // name such as "localhost" is not resolved and is never taken.
  if (host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// One member of `object` that must occur exactly once.
Result<const JsonValue*> member(const JsonValue& object, std::string_view key, std::string_view where) {
  // A repeated key is refused as well as a missing one, so the manifest cannot hold two different
  // values that different parsers might each pick.
  const size_t n = object.count(key);
  if (n == 0) return fail(std::string(where) + " has no \"" + std::string(key) + "\"");
  if (n > 1) return fail(std::string(where) + " repeats \"" + std::string(key) + "\"");
  return object.find(key);
}

Result<std::string> string_member(const JsonValue& object, std::string_view key, std::string_view where) {
  auto value = member(object, key, where);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(std::string(where) + ": \"" + std::string(key) + "\" is not a string");
  return (*value)->text;
}

// The signature must have been made for this very version; the global signature over the comment is checked
// with the package's.
Status check_signed_version(const MinisignSignature& signature, std::string_view version) {
  // The whole comment must match, so "nuvelo-desktop 1.3.0" signed for one release cannot be
  // offered as another version's package.
  if (signature.trusted_comment != update_trusted_comment(version))
    return fail("the signature's trusted comment does not name version " + std::string(version));
  return {};
}

}  // namespace

// The version is the manifest's text exactly as written, build part included; for example "2.0.1"
// gives "nuvelo-desktop 2.0.1".
std::string update_trusted_comment(std::string_view version) { return "nuvelo-desktop " + std::string(version); }

// The architecture is chosen when the program is compiled; any architecture not listed gets
// "linux-unknown".
std::string_view updater_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

bool is_allowed_update_url(std::string_view url) {
  if (url_problem(url)) return false;  // what the HTTP client would refuse anyway
  const auto parts = url_parts(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  // Plain http is allowed only to a loopback host; every other scheme is refused.
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

Result<std::optional<Update>> parse_update_manifest(std::string_view text, std::string_view platform,
                                                    const SemVer& current) {
  auto root = parse_json_strict(text);
  if (!root) return fail("the manifest is not JSON: " + root.error());
  if (!root->is_object()) return fail("the manifest is not a JSON object");

  Update update;
  auto version = string_member(*root, "version", "the manifest");
  if (!version) return fail(version.error());
  const auto offered = parse_semver(*version);
  if (!offered) return fail("the manifest's version is not a semantic version");
  // An equal or older offer is "no update", and it returns before the platforms are read. With a
  // running 1.2.0, an offered 1.2.0 or 1.2.0-rc.1 returns none.
  if (*offered <= current) return std::nullopt;
  update.version = std::move(*version);

  auto platforms = member(*root, "platforms", "the manifest");
  if (!platforms) return fail(platforms.error());
  if (!(*platforms)->is_object()) return fail("the manifest's \"platforms\" is not an object");
  const std::string where = "the manifest's entry for " + std::string(platform);
  // Only this program's own platform entry is read; entries for other platforms are neither
  // checked nor needed.
  auto entry = member(**platforms, platform, "the manifest's \"platforms\"");
  if (!entry) return fail(entry.error());
  if (!(*entry)->is_object()) return fail(where + " is not an object");

  auto url = string_member(**entry, "url", where);
  if (!url) return fail(url.error());
  // The package address is checked here, and again in download_and_install before anything is
  // fetched.
  if (!is_allowed_update_url(*url)) return fail(where + " has a package address that is not https");
  update.url = std::move(*url);

  auto signature = string_member(**entry, "signature", where);
  if (!signature) return fail(signature.error());
  const auto parsed = parse_minisign_signature(*signature);
  if (!parsed) return fail(where + ": " + parsed.error());
  // Only the trusted comment is matched now. The signatures themselves can be checked only against
  // the package bytes, in commit.
  if (auto named = check_signed_version(*parsed, update.version); !named) return fail(where + ": " + named.error());
  update.signature = std::move(*signature);
  return std::optional<Update>(std::move(update));
}

Result<fs::path> resolve_install_target(const fs::path& target) {
  std::error_code ec;
  fs::path path = target;
  if (path.empty()) {
    // With no configured target, the program replaces the file it is running from.
    path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the running program: " + system_error_text(ec.value()));
    // The kernel marks an image whose file was replaced or removed since it started; installing over whatever
    // now holds that name could put back an older version.
    if (path.native().ends_with(" (deleted)")) return fail("the running program's file is gone");
  }
  // canonical resolves symbolic links, so the rename in commit replaces the real file and not a
  // link pointing to it.
  path = fs::canonical(path, ec);
  if (ec) return fail("cannot find the program file: " + system_error_text(ec.value()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("the program file is not a regular file");
  return path;
}

StagedPackage::StagedPackage(fs::path target, fs::path path, int fd, mode_t mode)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), mode_(mode) {}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      size_(other.size_) {
  // The source is left with no descriptor and no path, so its destructor deletes nothing that now
  // belongs to this object.
  other.path_.clear();
}

StagedPackage::~StagedPackage() { discard(); }

void StagedPackage::discard() {
  // The descriptor is closed before the file is removed, and the path is cleared so a second call
  // does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<StagedPackage> StagedPackage::create(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail("cannot read the program file: " + system_error_text(errno));
  // Each thread seeds its own generator once; the suffix only has to avoid names already present.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int tries = 0; tries < 16; ++tries) {
    char suffix[32];
    // Pads the 64-bit number to 16 lower-case hex digits. That is exactly the pattern
    // remove_stale_packages looks for, e.g. "<program>.00a1b2c3d4e5f607.update".
    std::snprintf(suffix, sizeof suffix, ".%016llx.update", static_cast<unsigned long long>(rng()));
    fs::path path = target;
    path += suffix;
    // Owner-only and not executable until the signature has been checked.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);  // marks the package as in use until this process lets go of it
      // Only the permission bits of the program file are kept, and commit applies them after
      // verification.
      return StagedPackage(target, std::move(path), fd, st.st_mode & 0777);
    }
    if (errno != EEXIST) return fail("cannot write beside the program file: " + system_error_text(errno));
  }
  return fail("cannot write beside the program file: " + system_error_text(EEXIST));
}

void remove_stale_packages(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  constexpr std::string_view kSuffix = ".update";
  constexpr size_t kHexDigits = 16;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // For example, a target named "nuvelo" matches only "nuvelo." followed by 16 hex digits and
    // ".update". Any other file in the folder is left alone.
    if (name.size() != prefix.size() + kHexDigits + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix))
      continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size(), kHexDigits);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // O_NONBLOCK and O_NOFOLLOW keep a FIFO or link at that name from holding the loop up or
    // sending the removal elsewhere.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A download in progress holds its lock; one whose process died holds none.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

Status StagedPackage::write(std::string_view bytes) {
  if (fd_ < 0) return fail("the package is closed");
  // Written as a subtraction so the sum cannot overflow. size_ never passes kMaxPackageBytes, so
  // the right-hand side never wraps.
  if (bytes.size() > kMaxPackageBytes - size_) return fail("the package is larger than any program file");
  // A short write continues where it stopped, and an interrupted write is tried again.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the package: " + system_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  size_ += bytes.size();
  return {};
}

Status StagedPackage::commit(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (fd_ < 0) return fail("the package is closed");
  const auto give_up = [this](std::string why) {
    discard();
    return fail(std::move(why));
  };
  // Every failure from here on discards the staged file, so nothing partly checked is left behind.
  if (::fsync(fd_) != 0) return give_up("cannot write the package: " + system_error_text(errno));

  // Hash the file as it now stands on disk: exactly these bytes are renamed into place.
  Blake2bHasher hasher;
  std::uint64_t read_back = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    // Reads from offset 0 in 64 KiB steps, without moving the descriptor's position.
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(read_back));
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("cannot read the package back: " + system_error_text(errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    read_back += static_cast<std::uint64_t>(n);
  }
  // The bytes read back must equal the count written. A file grown or cut by another process since
  // is refused even before the signature check.
  if (read_back != size_) return give_up("the package changed on disk while it was written");
  if (auto ok = verify_minisign_digest(key, signature, hasher.finish()); !ok) return give_up(ok.error());

  // The mode is set only after the signature check, so the file becomes executable only once
  // verified.
  if (::fchmod(fd_, mode_) != 0) return give_up("cannot set the package's permissions: " + system_error_text(errno));
  if (::close(std::exchange(fd_, -1)) != 0) return give_up("cannot write the package: " + system_error_text(errno));
  // rename replaces the program file in one step, so the name always holds either the old program
  // or the new one.
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return give_up("cannot replace the program file: " + system_error_text(errno));
  // The path is cleared at once, so the destructor cannot delete the program just installed.
  path_.clear();
  // Make the rename itself durable; the new program is in place either way.
  if (const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {

// https may be redirected to https only; a loopback http address (tests) is taken as it is, with no redirect.
HttpRequest update_request(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  r.stop = std::move(stop);
  // A URL that cannot be parsed gets an empty scheme, so the request is not https-only and follows
  // no redirects.
  r.https_only = url_parts(url).value_or(UrlParts{}).scheme == "https";
  r.follow_redirects = r.https_only;
  return r;
}

}  // namespace

Updater::Updater(UpdaterConfig config, MinisignPublicKey key, SemVer current, HttpClient client)
    : config_(std::move(config)), key_(key), current_(std::move(current)), client_(std::move(client)) {}

Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) return fail("no update manifest address");
  // Every address is checked at creation, so check never asks a refused address.
  for (const auto& endpoint : config.endpoints)
    if (!is_allowed_update_url(endpoint)) return fail("the update manifest address is not https");
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return fail(key.error());
  auto current = parse_semver(config.current_version);
  if (!current) return fail("the running version is not a semantic version");
  auto client = HttpClient::create(kManifestTimeout);
  if (!client) return fail(client.error());
  return Updater(std::move(config), *key, std::move(*current), std::move(*client));
}

Result<std::optional<Update>> Updater::check(std::stop_token stop) {
  std::string error;
  // Addresses are tried in order. The first manifest that parses decides the result, and "no
  // update" counts as a decision.
  for (const auto& endpoint : config_.endpoints) {
    std::string body;
    HttpRequest r = update_request(endpoint, kManifestTimeout, stop);
    r.on_body = [&body](std::string_view chunk) {
      // The remaining room is compared, not the sum; returning false stops the transfer once the
      // manifest would pass kMaxManifestBytes.
      if (chunk.size() > kMaxManifestBytes - body.size()) return false;
      body.append(chunk);
      return true;
    };
    auto answer = client_.request(r);
    if (!answer) {
      // A cancelled request ends the whole check at once; no other address is tried.
      if (answer.error().kind == HttpFailureKind::Cancelled) return fail(answer.error().text);
      error = answer.error().text;
    } else if (answer->status != 200) {
      error = "the manifest's server answered " + std::to_string(answer->status);
    } else {
      auto update = parse_update_manifest(body, config_.platform, current_);
      if (update) return update;
      // A manifest that is refused, for example for its signature, moves on to the next address.
      // When every address fails, only the last error is reported.
      error = update.error();
    }
  }
  return fail(error);
}

Status Updater::download_and_install(const Update& update, const Callbacks& callbacks, std::stop_token stop) {
  // The Update is checked again here, since the caller may pass one that check did not produce.
  if (!is_allowed_update_url(update.url)) return fail("the package address is not https");
  const auto signature = parse_minisign_signature(update.signature);
  if (!signature) return fail(signature.error());
  if (auto named = check_signed_version(*signature, update.version); !named) return fail(named.error());
  const auto target = resolve_install_target(config_.target);
  if (!target) return fail(target.error());
  // On any failure below, the StagedPackage's destructor deletes the partial file.
  auto staged = StagedPackage::create(*target);
  if (!staged) return fail(staged.error());

  std::optional<std::string> write_error;
  HttpRequest r = update_request(update.url, kPackageTimeout, std::move(stop));
  r.on_body = [&](std::string_view chunk) {
    if (auto ok = staged->write(chunk); !ok) {
      write_error = ok.error();
      return false;
    }
    // The progress callback gets the total number of bytes stored so far, not the size of this
    // chunk.
    if (callbacks.on_progress) callbacks.on_progress(staged->size());
    return true;
  };
  const auto answer = client_.request(r);
  // When the body callback stopped the transfer, its write error is reported instead of the
  // client's error text.
  if (!answer) return fail(write_error.value_or(answer.error().text));
  if (answer->status != 200) return fail("the package's server answered " + std::to_string(answer->status));
  if (callbacks.on_download_finished) callbacks.on_download_finished();
  // The signature is checked only here, against the bytes on disk; nothing replaces the program
  // before this check passes.
  return staged->commit(key_, *signature);
}

}  // namespace nuvelo
