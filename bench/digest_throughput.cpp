// Digest throughput: sha256_file on a large file against `openssl dgst -sha256` on the same file, both from a
// warm page cache, best of three runs each. Target: at least 0.9 of openssl's speed.
// Usage: bench_digest_throughput [MiB, default 1024]
#include <cstdio>

#include "base/digest.h"
#include "bench_util.h"

int main(int argc, char** argv) {
  const std::uint64_t mib = bench::size_mib(argc, argv, 1024);
  const auto dir = bench::scratch_dir("digest");
  const auto file = dir / "big.bin";
  bench::make_file(file, mib);
  bench::warm(file);

  double ours = 1e9, peer = 1e9;
  std::string digest;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto d = nuvelo::sha256_file(file);
    ours = std::min(ours, bench::seconds_since(start));
    if (!d) {
      std::fprintf(stderr, "digest failed: %s\n", d.error().c_str());
      return 1;
    }
    digest = d->sha256;
    const auto run = bench::run_peer("openssl dgst -sha256 '" + file.string() + "'");
    if (run.status != 0) {
      std::fprintf(stderr, "openssl dgst failed (is the openssl program installed?)\n");
      return 1;
    }
    peer = std::min(peer, run.wall_seconds);
  }
  std::filesystem::remove_all(dir);

  const double ours_rate = static_cast<double>(mib) / ours, peer_rate = static_cast<double>(mib) / peer;
  std::printf("digest of %llu MiB (sha256 %s…)\n", static_cast<unsigned long long>(mib), digest.substr(0, 16).c_str());
  std::printf("  sha256_file:           %8.1f MiB/s  (%.3f s)\n", ours_rate, ours);
  std::printf("  openssl dgst -sha256:  %8.1f MiB/s  (%.3f s)\n", peer_rate, peer);
  std::printf("  ratio: %.2f  (target >= 0.90): %s\n", ours_rate / peer_rate, ours_rate / peer_rate >= 0.9 ? "met" : "NOT met");
  return 0;
}
