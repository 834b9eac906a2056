#include "transport/http_trust.h"

namespace kv::transport {

// OpenSSL's own chain building, against its default certificate locations
// (its compiled-in paths, SSL_CERT_FILE, SSL_CERT_DIR), decides.
TrustDecision platformTrustDecision() { return {}; }

}  // namespace kv::transport
