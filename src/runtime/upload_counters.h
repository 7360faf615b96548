#pragma once
// The upload counts since start, shown in the tray's tooltip. The uploader task is the only writer; every access
// is a relaxed atomic, since each value is shown on its own and no other data hangs on it.
#include <atomic>
#include <cstdint>

namespace nuvelo {

struct UploadCounters {
  std::atomic<std::uint32_t> uploaded_count{0};
  std::atomic<std::uint32_t> failed_count{0};
  std::atomic<bool> uploading{false};
};

}  // namespace nuvelo
