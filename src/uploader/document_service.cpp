/*
 * Builds the service's request paths and headers, probes reachability, and sorts upload answers
 * into accepted, retry and refused.
 */
#include "uploader/document_service.h"

#include <algorithm>
#include <chrono>

#include "base/http.h"
#include "base/text.h"

namespace nuvelo {

std::string document_path(std::string_view document_id) {
  std::string segment = percent_encode(document_id);
  // A segment of only dots, such as "..", survives percent-encoding unchanged; each dot becomes
  // %2E so it is not read as a path step.
  if (!segment.empty() && std::ranges::all_of(segment, [](char c) { return c == '.'; })) {
    std::string dots;
    for (size_t i = 0; i < segment.size(); ++i) dots += "%2E";
    segment = std::move(dots);
  }
  return std::string(kDocumentsPath) + "/" + segment;
}

std::string bearer(std::string_view api_key) { return "Bearer " + std::string(api_key); }

bool service_answers(HttpClient& client, std::string_view base, std::stop_token stop) {
  HttpRequest health;
  health.url = std::string(base) + std::string(kHealthPath);
  health.timeout = std::chrono::seconds(5);
  health.stop = std::move(stop);
  const auto answer = client.request(health);
  return answer && answer->status >= 200 && answer->status <= 299;
}

UploadStatusClass classify_upload_status(int status) {
  if (status >= 200 && status <= 299) return UploadStatusClass::Accepted;
  // Example: 429 and 503 give Retry, 404 gives Refused; a non-2xx status below 400 is retried too.
  if (status == 429 || status < 400 || status > 499) return UploadStatusClass::Retry;
  return UploadStatusClass::Refused;
}

}  // namespace nuvelo
