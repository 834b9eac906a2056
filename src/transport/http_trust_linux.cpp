/*
 * Lets a TLS context verify certificates against OpenSSL's default trust locations.
 */
#include "transport/http_trust.h"

namespace kv::transport {

void trustSystemCertificates(SSL_CTX* context) { SSL_CTX_set_default_verify_paths(context); }

}  // namespace kv::transport
