#pragma once
// The self-updater: reads the update manifest, compares its version with the running one, downloads the
// package for this platform, checks its minisign signature and puts it in place of the program file for the
// next launch. The running process keeps its open image; nothing is stopped or restarted.
//
// Manifest (JSON, UTF-8, at the configured address):
//   {
//     "version": "0.5.0",
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://downloads.example/nuvelo-desktop-0.5.0-linux-x86_64",
//         "signature": "untrusted comment: ...\nRUQ...\ntrusted comment: ...\n...\n"
//       }
//     }
//   }
// `version` is a semantic version; only one that ranks above the running version is an update. `platforms` maps
// "<os>-<arch>" to the package (the program file itself) and the text of its .minisig file, prehashed form.
// The signature's trusted comment must be exactly "nuvelo-desktop <version>", the version as the manifest writes it.
// Other members (release notes, dates) may be present and are ignored. Both addresses must be https; plain http
// is taken only for a loopback address.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace nuvelo {

namespace fs = std::filesystem;

// Packages larger than this are refused while downloading, so a broken server cannot fill the disk.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;
// A manifest is a few hundred bytes; anything this large is not one.
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
// Whole-request time-outs: the manifest is small; the package may come over a slow line.
inline constexpr std::chrono::milliseconds kManifestTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kPackageTimeout = std::chrono::minutes(15);

// The manifest key of the platform this program was built for, such as "linux-x86_64".
std::string_view updater_platform();

// https, or http to a loopback address (127.0.0.0/8, [::1]).
bool is_allowed_update_url(std::string_view url);

struct Update {
  std::string version;    // as the manifest writes it
  std::string url;        // the package for this platform
  std::string signature;  // the text of its .minisig file
};

// The trusted comment that a package of `version` must be signed with ("nuvelo-desktop 0.5.0"): it is covered by
// the signature, so an older package, validly signed for its own version, cannot be offered as a newer one.
std::string update_trusted_comment(std::string_view version);

// Reads a manifest for `platform`: the update it offers, or none when its version does not rank above `current`.
// Errors: not JSON, a member of the wrong type or repeated, a version that is not semantic, and, for a newer
// version, no entry for the platform, a package address that is not allowed, a signature that does not parse or
// whose trusted comment is not `update_trusted_comment` of the manifest's version.
Result<std::optional<Update>> parse_update_manifest(std::string_view text, std::string_view platform,
                                                    const SemVer& current);

// The program file an update replaces: `target` with symbolic links followed, or the running program when
// `target` is empty. It must be an existing regular file.
Result<fs::path> resolve_install_target(const fs::path& target);

// A package being written beside the program file it will replace. Only commit() puts it in place, and only
// after the bytes on disk have verified; in every other case the staged file is removed and the installed
// program is left as it was.
class StagedPackage {
 public:
  static Result<StagedPackage> create(const fs::path& target);
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();

  Status write(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  const fs::path& path() const { return path_; }
  // Flushes the file, checks the signature over what is on disk, gives it the program's permissions and renames
  // it over the program.
  Status commit(const MinisignPublicKey& key, const MinisignSignature& signature);

 private:
  StagedPackage(fs::path target, fs::path path, int fd, mode_t mode);
  void discard();

  fs::path target_;
  fs::path path_;
  int fd_ = -1;
  mode_t mode_ = 0;
  std::uint64_t size_ = 0;
};

// Removes the packages that downloads killed half-way left beside the program file `target` (its name, a dot,
// 16 hexadecimal digits, ".update"). A package that a download in progress still writes is locked and stays.
void remove_stale_packages(const fs::path& target);

// What the updater is built from: the manifest address and public key of the build configuration, and the
// running program's version and file.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order until one answers with a manifest
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;         // the running program's version
  fs::path target{};                   // the program file to replace; empty: the running program
  std::string platform = std::string(updater_platform());
};

class Updater {
 public:
  // Fails when an address is not allowed, the key or the running version does not parse, or no HTTP client
  // can be made.
  static Result<Updater> create(UpdaterConfig config);

  // The update the manifest offers, or none when its version does not rank above the running one.
  Result<std::optional<Update>> check(std::stop_token stop = {});

  // Progress reports the bytes received so far; finished runs once the whole package has arrived.
  struct Callbacks {
    std::function<void(std::uint64_t received)> on_progress;
    std::function<void()> on_download_finished;
  };
  // Downloads the package into a file beside the program, verifies it and renames it over the program.
  Status download_and_install(const Update& update, const Callbacks& callbacks = {}, std::stop_token stop = {});

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, SemVer current, HttpClient client);

  UpdaterConfig config_;
  MinisignPublicKey key_;
  SemVer current_;
  HttpClient client_;
};

}  // namespace nuvelo
