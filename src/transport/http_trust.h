#pragma once

// Which servers the HTTP client trusts: one contract, one implementation per
// system, chosen by file.
//
// `trustSystemCertificates` makes `context` accept a server's certificate
// chain only when it leads to a root this system trusts, and otherwise fail
// the handshake with a certificate verification error. Host names are not
// part of it: each connection's own verify callback checks the name on every
// system, the same way.
//
//   http_trust_linux.cpp    OpenSSL's default certificate locations (its
//                           compiled-in paths, SSL_CERT_FILE, SSL_CERT_DIR).
//   http_trust_darwin.cpp   the chain the server sent, evaluated by the
//                           system's trust (the keychains' roots, including
//                           those an administrator added, and their trust
//                           settings); a package manager's OpenSSL points its
//                           paths into its own prefix, which a customer's Mac
//                           does not have.

#include <openssl/ssl.h>

namespace kv::transport {

void trustSystemCertificates(SSL_CTX* context);

}  // namespace kv::transport
