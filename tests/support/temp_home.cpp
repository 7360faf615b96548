/*
 * Gives each test a HOME of its own, made with mkdtemp under the system temp folder and swapped
 * into the environment until the TempHome is destroyed. It also gives a scoped RLIMIT_FSIZE cap
 * and whole-file write and read helpers. Each guard puts back, in its destructor, the process-wide
 * state its constructor changed.
 */
#include "temp_home.h"

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <random>
#include <sstream>
#include <stdexcept>

namespace nuvelo::testing {

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nuvelo-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  else unsetenv("HOME");
  std::error_code ec;
  // Owner permissions are restored first so remove_all can descend into folders a test made
  // unreadable or unwritable. Errors go into ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing the test
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  old_soft_ = old.rlim_cur;
  old_hard_ = old.rlim_max;
  // Only the soft limit is lowered, and the hard limit is kept, so the destructor can raise the
  // soft limit back to its saved value.
  rlimit lim{bytes, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit old{old_soft_, old_hard_};
  setrlimit(RLIMIT_FSIZE, &old);
}

void write_text(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nuvelo::testing
