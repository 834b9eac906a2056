#include "transport/http_trust.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/x509.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/scope_exit.h"

namespace kv::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TrustDecision& decisionInForce() {
  static TrustDecision decision = platformTrustDecision();
  return decision;
}

// One handshake's trust check, reached from the verify callback through its
// SSL object. Loop-thread only.
struct TrustCheck {
  TrustDecision decision;
  std::optional<std::vector<std::string>> chain;  // kept by the first verify call
  std::optional<int> verdict;                     // once the worker's came back
};

int checkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::optional<std::string> derOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// The chain as the server sent it, leaf first.
std::optional<std::vector<std::string>> chainOf(X509_STORE_CTX* store, X509* leaf) {
  std::vector<std::string> chain;
  std::optional<std::string> first = derOf(leaf);
  if (!first) return std::nullopt;
  chain.push_back(std::move(*first));
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* certificate = sk_X509_value(sent, i);
    if (X509_cmp(certificate, leaf) == 0) continue;
    std::optional<std::string> der = derOf(certificate);
    if (!der) return std::nullopt;
    chain.push_back(std::move(*der));
  }
  return chain;
}

// The host-name check is the connection's verify callback; OpenSSL would
// call it for the leaf while building the chain, so call it the same way.
int checkHostName(SSL* ssl, X509_STORE_CTX* store, X509* leaf) {
  SSL_verify_cb checkLeaf = SSL_get_verify_callback(ssl);
  if (!checkLeaf) return 1;
  X509_STORE_CTX_set_current_cert(store, leaf);
  X509_STORE_CTX_set_error_depth(store, 0);
  X509_STORE_CTX_set_error(store, X509_V_OK);
  if (checkLeaf(1, store) != 1) {
    if (X509_STORE_CTX_get_error(store) == X509_V_OK) X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

// Replaces OpenSSL's chain building. The first call keeps the chain and
// suspends the handshake; the call after the resumption applies the verdict.
int verifyWithDecision(X509_STORE_CTX* store, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<TrustCheck*>(SSL_get_ex_data(ssl, checkIndex())) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!check || !leaf) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  if (!check->verdict) {
    check->chain = chainOf(store, leaf);
    if (!check->chain) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    return SSL_set_retry_verify(ssl);
  }
  if (*check->verdict != X509_V_OK) {
    X509_STORE_CTX_set_error(store, *check->verdict);
    return 0;
  }
  return checkHostName(ssl, store, leaf);
}

// Shared by the handshake waiting on the loop and the worker judging its
// chain, which may finish after the handshake gave up.
struct PendingVerdict {
  std::mutex mu;
  bool abandoned = false;  // the handshake no longer waits
  std::optional<int> verdict;
  // Loop-thread only: what the posted verdict wakes.
  asio::steady_timer* waiter = nullptr;
};

// Judges the kept chain on a worker thread and waits for the verdict, at
// most until `deadline` or the end of `context`.
asio::awaitable<Error> awaitVerdict(Context& context, Clock::time_point deadline, TrustCheck& check) {
  OperationGuard guard(context, deadline);
  if (Error err = guard.error()) co_return err;
  auto pending = std::make_shared<PendingVerdict>();
  asio::steady_timer wake(context.executor(), Clock::time_point::max());
  pending->waiter = &wake;
  kv::ScopeExit giveUp([&pending] {
    pending->waiter = nullptr;
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->abandoned = true;
  });
  std::thread([decision = check.decision, chain = std::move(*check.chain), pending, executor = context.executor()] {
    const int verdict = decision(chain);
    // Under the lock, the waiting side has not given up, so its loop is
    // still there to post to.
    std::lock_guard<std::mutex> lock(pending->mu);
    if (pending->abandoned) return;
    pending->verdict = verdict;
    asio::post(executor, [pending] {
      if (pending->waiter) pending->waiter->cancel();
    });
  }).detach();
  check.chain.reset();

  co_await wake.async_wait(guard.bind(kTuple));
  if (Error err = guard.error()) co_return err;
  std::lock_guard<std::mutex> lock(pending->mu);
  check.verdict = pending->verdict.value_or(X509_V_ERR_UNSPECIFIED);
  co_return Error{};
}

Error refusal(SSL* ssl, Error handshake) {
  const long result = SSL_get_verify_result(ssl);
  if (!handshake || result == X509_V_OK) return handshake;
  return Error::of<CertificateRefused>(result, std::move(handshake));
}

}  // namespace

std::string CertificateRefused::message() const {
  return std::string("server certificate refused: ") + X509_verify_cert_error_string(verifyResult);
}

void setTrustDecision(TrustDecision decision) { decisionInForce() = std::move(decision); }

void trustSystemCertificates(SSL_CTX* context) {
  if (decisionInForce()) {
    SSL_CTX_set_cert_verify_callback(context, verifyWithDecision, nullptr);
  } else {
    SSL_CTX_set_default_verify_paths(context);
  }
}

asio::awaitable<Error> clientHandshake(Context& context, Clock::time_point deadline,
                                       asio::ssl::stream<asio::ip::tcp::socket>& stream) {
  SSL* ssl = stream.native_handle();
  TrustCheck check{decisionInForce(), std::nullopt, std::nullopt};
  SSL_set_ex_data(ssl, checkIndex(), &check);
  kv::ScopeExit forget([ssl] { SSL_set_ex_data(ssl, checkIndex(), nullptr); });
  for (;;) {
    {
      OperationGuard guard(context, deadline);
      if (Error err = guard.error()) co_return err;
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, guard.bind(kTuple));
      if (!ec) co_return Error{};
      const Error failed = guard.result(ec);
      // The stream reports the suspension as an unexpected result.
      const bool suspended = ec == asio::ssl::error::unexpected_result && SSL_want_retry_verify(ssl);
      if (!suspended || guard.error() || !check.chain || check.verdict) co_return refusal(ssl, failed);
    }
    if (Error err = co_await awaitVerdict(context, deadline, check)) co_return err;
  }
}

}  // namespace kv::transport
