#pragma once
// What the system fixes of the service's documents: the path of one document, and how an upload's status is
// read. The paths of every call are in runtime/service_paths.h.
#include <string>
#include <string_view>

#include "runtime/service_paths.h"

namespace nuvelo {

// "/api/v1/documents/<id>" with the id written as one path segment: every byte outside the unreserved set is
// percent-encoded, and a segment of dots alone is written as %2E, so no id can move the request to another path.
std::string document_path(std::string_view document_id);

// How the answer to an upload is taken: 2xx accepted; 429, 1xx/3xx and 5xx worth retrying; any other 4xx refused.
enum class UploadStatusClass { Accepted, Retry, Refused };
UploadStatusClass classify_upload_status(int status);

}  // namespace nuvelo
