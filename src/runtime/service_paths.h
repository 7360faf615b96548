#pragma once
// The paths of the service's calls and pages under the service base, shared by pairing, the window login,
// the disconnect and the uploader, and how a call carries the key.
#include <string>
#include <string_view>

namespace nuvelo {

inline constexpr std::string_view kDocumentsPath = "/api/v1/documents";  // POST: one document
inline constexpr std::string_view kHealthPath = "/api/v1/health";        // GET: any 2xx = reachable
inline constexpr std::string_view kPairPath = "/api/v1/desktop/pair";    // POST: pairing code -> key
inline constexpr std::string_view kLoginTokenPath = "/api/v1/desktop/login-token";
inline constexpr std::string_view kDisconnectPath = "/api/v1/desktop/disconnect";
inline constexpr std::string_view kPairPagePath = "/desktop/pair";    // page: query port, device
inline constexpr std::string_view kLoginPagePath = "/desktop/login";  // page: query token

// The value of an "authorization" header that carries the key.
inline std::string bearer(std::string_view api_key) { return "Bearer " + std::string(api_key); }

}  // namespace nuvelo
