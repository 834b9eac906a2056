#pragma once

// Which servers the HTTP client trusts, and where that is decided.
//
// A TrustDecision judges the certificate chain a server sent (DER, leaf
// first) for a TLS server: X509_V_OK when it trusts it, otherwise the
// nearest OpenSSL verify result (expired, not yet valid, revoked,
// untrusted, ...). Host names are not part of it: after a trusting verdict
// each connection checks the name itself, the same way on every system.
//
// The platform's decision, one file per system:
//   http_trust_linux.cpp    none: OpenSSL builds and checks the chain itself
//                           inside the handshake, against its default
//                           certificate locations (local files only).
//   http_trust_darwin.cpp   the system's trust (the keychains' roots,
//                           including those an administrator added, and
//                           their trust settings). A package manager's
//                           OpenSSL points its paths into its own prefix,
//                           which a customer's Mac does not have. The
//                           evaluation may fetch missing intermediates and
//                           revocation data over the network, for seconds.
//
// So a decision never runs on the event loop, which meanwhile carries the
// session's pings, data and video: the handshake's verify step keeps the
// chain and suspends the handshake (OpenSSL's retry of the verify step), a
// worker thread judges the chain, the verdict comes back to the loop with a
// post, and the handshake resumes with it. Only that one step leaves the
// loop; the client, its pool and its connections stay loop objects. The
// wait is bounded by the call's own limits: a verdict that comes later fails
// the handshake as the limit would, and the worker's late result is dropped
// without touching the connection or the loop that gave up on it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <vector>

#include "transport/async/context.h"
#include "transport/async/error.h"

namespace kv::transport {

// May block; only ever called on a worker thread.
using TrustDecision = std::function<int(const std::vector<std::string>& chain)>;

// This system's decision; empty where OpenSSL's own chain building decides.
TrustDecision platformTrustDecision();

// Chooses the decision for every HTTPS context made from now on: the
// platform's is in force from start-up, tests install a fake. Call before
// the first https request, on the thread that makes requests. Empty: OpenSSL
// builds and checks the chain itself.
void setTrustDecision(TrustDecision decision);

// Sets up a client `context` for the decision in force.
void trustSystemCertificates(SSL_CTX* context);

// The server's certificate was refused; `verifyResult` is OpenSSL's verify
// result (X509_V_ERR_...) and the message its text. Wraps the handshake's
// own failure.
struct CertificateRefused final : ErrorDetail {
  CertificateRefused(long result, Error handshake) : verifyResult(result), cause(std::move(handshake)) {}
  std::string message() const override;
  std::vector<Error> causes() const override { return {cause}; }
  long verifyResult;
  Error cause;
};

// The client handshake of `stream` (its context set up by
// trustSystemCertificates, its host-name check installed), within `context`
// and `deadline`, with the trust decision judged off the loop.
boost::asio::awaitable<Error> clientHandshake(Context& context, Clock::time_point deadline,
                                              boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

}  // namespace kv::transport
