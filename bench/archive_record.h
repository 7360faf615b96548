#pragma once
// A record of an archive's size for the benchmarks of the upload record: kept receipts with long paths and
// document ids, one in nine a failure, recorded a month ago.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/time.h"
#include "state/upload_state.h"

namespace bench {

inline nuvelo::UploadState archive_record(int entries) {
  nuvelo::UploadState state;
  const std::string ts = nuvelo::rfc3339_utc(std::chrono::system_clock::now() - std::chrono::days(30));
  for (int i = 0; i < entries; ++i) {
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064x", i * 2654435761u);
    state.files[digest] = nuvelo::FileRecord{
        "/home/user/Documents/Receipts/" + std::to_string(2020 + i % 6) + "/receipt-" + std::to_string(i) + ".pdf",
        i % 9 ? "uploaded" : "failed",
        i % 9 ? std::optional<std::string>("doc_" + std::to_string(i * 7919)) : std::nullopt, ts};
  }
  return state;
}

}  // namespace bench
