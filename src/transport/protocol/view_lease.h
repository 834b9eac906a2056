#pragma once

// The records of a view lease, as they travel to the service (over its HTTP
// API or the relay) and back.
//
// A request is exactly {"scope":"kestrovane.view-lease/v1","id":N}. An answer
// is held to strict rules because it comes from the network: at most 128
// bytes, exactly one JSON object followed by nothing but white space, no key
// other than "scope", "id" and "ttlMs" (a missing key counts as its zero
// value), the right scope, an id in range and a lifetime of exactly 2000 ms.
// Every way an answer can fail is reported as one error, so that callers
// need not tell malformed text from a wrong value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/async/error.h"

namespace kv::transport {

inline constexpr std::string_view kViewLeaseScope = "kestrovane.view-lease/v1";
inline constexpr std::uint64_t kViewLeaseIdMax = (std::uint64_t{1} << 53) - 1;
inline constexpr std::int64_t kViewLeaseMilliseconds = 2000;
inline constexpr std::size_t kViewLeaseAnswerMax = 128;

extern const Error errInvalidViewLeaseId;      // "invalid view lease id"
extern const Error errInvalidViewLeaseAnswer;  // "invalid view lease response"
// The relay carrier reports an invalid answer as errInvalidViewLeaseResponse
// ("invalid server image proof", transport/errors.h), not as this value.

struct ViewLeaseResponse {
  std::string scope;
  std::uint64_t id = 0;
  std::int64_t ttlMs = 0;
};

// The request body for lease `id` (1 to kViewLeaseIdMax), or
// errInvalidViewLeaseId.
Error viewLeaseRequest(std::uint64_t id, std::string* body);

// Decodes an answer's text into `out`: length, single value, known keys and
// types only. The values themselves are judged by parseViewLeaseResponse.
Error readViewLease(std::string_view text, ViewLeaseResponse* out);

// The granted lease id of a valid answer; errInvalidViewLeaseAnswer for
// anything else.
Error parseViewLeaseResponse(std::string_view text, std::uint64_t* id);

}  // namespace kv::transport
