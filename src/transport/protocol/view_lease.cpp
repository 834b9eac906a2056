/*
 * Builds the JSON request for a view lease and judges the answer in two steps, first its form
 * (size, keys, types), then its values, with one error for every failure.
 */
#include "transport/protocol/view_lease.h"

#include "common/json.h"

namespace kv::transport {

const Error errInvalidViewLeaseId = Error::make("invalid view lease id");
const Error errInvalidViewLeaseAnswer = Error::make("invalid view lease response");

Error viewLeaseRequest(std::uint64_t id, std::string* body) {
  // Tested before `body` is touched, so a refused id leaves the caller's string as it was.
  if (id == 0 || id > kViewLeaseIdMax) return errInvalidViewLeaseId;
  body->clear();
  json::ObjectWriter(*body).text("scope", kViewLeaseScope).unsignedInteger("id", id).close();
  return {};
}

Error readViewLease(std::string_view text, ViewLeaseResponse* out) {
  // Checked before parsing, so a long answer never costs more than its limit.
  if (text.size() > kViewLeaseAnswerMax) return errInvalidViewLeaseAnswer;
  *out = ViewLeaseResponse{};
  json::Fields fields;
  fields.text("scope", &out->scope).uint64("id", &out->id).int64("ttlMs", &out->ttlMs).refuseUnknownKeys();
  if (!fields.decodeText(text).ok()) return errInvalidViewLeaseAnswer;
  return {};
}

Error parseViewLeaseResponse(std::string_view text, std::uint64_t* id) {
  ViewLeaseResponse answer;
  if (readViewLease(text, &answer)) return errInvalidViewLeaseAnswer;
  // The lifetime must match exactly: 1999 fails, and so does an answer without "ttlMs", which
  // leaves 0 here. `*id` is written only once every check has passed.
  if (answer.scope != kViewLeaseScope || answer.id == 0 || answer.id > kViewLeaseIdMax ||
      answer.ttlMs != kViewLeaseMilliseconds) {
    return errInvalidViewLeaseAnswer;
  }
  *id = answer.id;
  return {};
}

}  // namespace kv::transport
