#pragma once
// What the system fixes of the service: the paths of its calls under the service base, and how an upload's
// status is read.
#include <stop_token>
#include <string>
#include <string_view>

namespace nuvelo {

class HttpClient;

inline constexpr std::string_view kDocumentsPath = "/api/v1/documents";       // POST: one document
inline constexpr std::string_view kHealthPath = "/api/v1/health";             // GET: any 2xx = reachable
inline constexpr std::string_view kPairPath = "/api/v1/desktop/pair";         // POST: pairing code -> key
inline constexpr std::string_view kLoginTokenPath = "/api/v1/desktop/login-token";
inline constexpr std::string_view kDisconnectPath = "/api/v1/desktop/disconnect";
inline constexpr std::string_view kPairPagePath = "/desktop/pair";            // page: query port, device
inline constexpr std::string_view kLoginPagePath = "/desktop/login";          // page: query token

// "/api/v1/documents/<id>" with the id written as one path segment: every byte outside the unreserved set is
// percent-encoded, and a segment of dots alone is written as %2E, so no id can move the request to another path.
std::string document_path(std::string_view document_id);

// The value of an "authorization" header that carries the key.
std::string bearer(std::string_view api_key);

// GET of the health path under `base` through `client`, with a time-out of its own of 5 s, no key and no
// body: true for a 2xx answer, false for any other answer, a failure or a stop.
bool service_answers(HttpClient& client, std::string_view base, std::stop_token stop = {});

// How the answer to an upload is taken: 2xx accepted; 429, 1xx/3xx and 5xx worth retrying; any other 4xx refused.
enum class UploadStatusClass { Accepted, Retry, Refused };
UploadStatusClass classify_upload_status(int status);

}  // namespace nuvelo
