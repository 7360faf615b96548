// One save of an archive's upload record: save_upload_state of a record of 40,000 entries (the text made,
// written, flushed to disk and renamed over state.json), as a ratio to writing the same bytes into a new file
// with one write and one fsync (target: at most 3x). Beside it, what the text alone costs when made by the
// general JSON writer (a value of the whole record built first, as the record was written before).
// Usage: bench_record_save [entries, default 40000] [runs, default 7]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "archive_record.h"
#include "base/files.h"
#include "base/json_write.h"
#include "bench_util.h"
#include "record_files.h"
#include "recording_app.h"
#include "state/upload_state.h"
#include "temp_home.h"

namespace {

using namespace nuvelo;
using namespace std::chrono;
using testing::general_writer_text;

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// One write and one fsync of `bytes` into a new file: the least a save can cost.
double write_and_fsync(const fs::path& path, const std::string& bytes) {
  const auto start = steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    std::printf("the peer's write failed\n");
  ::close(fd);
  const double seconds = bench::seconds_since(start);
  ::unlink(path.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
  testing::TempHome home;
  testing::RecordingApp app;
  // The record as the uploader holds it: read from state.json.
  save_upload_state(app, bench::archive_record(entries));
  const UploadState state = load_upload_state(app);
  const std::string text = upload_state_text(state);

  std::vector<double> saves, texts, files, peer;
  for (int i = 0; i < runs; ++i) {
    peer.push_back(write_and_fsync(home.support() / "peer.json", text));
    auto start = steady_clock::now();
    save_upload_state(app, state);
    saves.push_back(bench::seconds_since(start));
    start = steady_clock::now();
    const size_t made = upload_state_text(state).size();
    texts.push_back(bench::seconds_since(start));
    start = steady_clock::now();
    (void)write_file_atomic(home.support() / "state.json", text);
    files.push_back(bench::seconds_since(start));
    if (made != text.size()) std::printf("the text changed between runs\n");
  }
  auto start = steady_clock::now();
  const std::string general = general_writer_text(state);
  const double general_seconds = bench::seconds_since(start);

  std::printf("record of %d entries, %.1f MiB, %d runs             median       best\n", entries,
              static_cast<double>(text.size()) / (1 << 20), runs);
  const auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-36s %8.1f ms %8.1f ms\n", what, bench::median(v) * 1e3, best(v) * 1e3);
  };
  row("save_upload_state", saves);
  row("  the text alone", texts);
  row("  the file replaced alone", files);
  row("one write + fsync (peer)", peer);
  std::printf("  %-36s %8.2f    %8.2f     (target: at most 3)\n", "ratio save / peer", bench::median(saves) / bench::median(peer),
              best(saves) / best(peer));
  std::printf("  the general JSON writer's text (before): %.1f ms, %s bytes\n", general_seconds * 1e3,
              general == text ? "the same" : "OTHER");
  return general == text ? 0 : 1;
}
