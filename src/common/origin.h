#pragma once

// The one check of a service origin, shared by the transport's configuration
// and the agent's deployment record: a URL that names a scheme and a host
// (and port) and nothing else, over https, or plain http on this machine.
//
// The strict reading wins wherever the two callers could differ:
// - a query or fragment counts even when empty ("https://h?" is refused);
// - the loopback names are compared as written, so a percent-encoded
//   "http://%6cocalhost" or "http://127.0.0.%31" is not loopback;
// - a host must be present ("https://:443" is refused).

#include <string>
#include <string_view>

namespace kv::origin {

enum class Verdict {
  Ok,
  NotAnOrigin,  // unparsable, user information, query, fragment or a path
  NoHost,       // the host part is empty
  NotSecure,    // neither https nor http to 127.0.0.1, localhost or ::1
};

struct Checked {
  Verdict verdict = Verdict::NotAnOrigin;
  // When Ok: the scheme in lower case, "://" and the host and port exactly
  // as written (IPv6 literals keep their brackets).
  std::string normalized;
};

Checked check(std::string_view text);

}  // namespace kv::origin
