/*
 * Builds a throwaway identity in memory and answers TLS connections with it. The identity's PEM
 * texts are loaded into the server's TLS context during construction, while its DER form lets a
 * test recognise the certificate in a chain. Accepting, handshakes and replies all run on the
 * server's own thread; the test's thread reads only the port, fixed before that thread starts, and
 * the last server name, which a mutex guards.
 */
#pragma once

// A local HTTPS server for the HTTP client's tests: a self-signed
// certificate for the DNS name "localhost" made here, served on a loopback
// port by a thread and event loop of its own, so that whatever the client's
// loop does (or fails to do) never holds the server up. Every request gets
// "200" with the body "{}" and the connection is closed.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv::transport::testing {

struct TestIdentity {
  std::string certPem, keyPem;
  std::string certDer;
};

// A self-signed certificate for the DNS name "localhost", valid for an hour.
inline TestIdentity localhostIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting a minute in the past keeps the certificate valid at once, even though its times hold
  // whole seconds only.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const char* ext : {"subjectAltName=DNS:localhost", "basicConstraints=critical,CA:TRUE"}) {
    std::string text = ext;
    // Splits at the first '=' only: the second entry gives "basicConstraints" and
    // "critical,CA:TRUE".
    std::string nameText = text.substr(0, text.find('='));
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, nameText.c_str(), text.substr(text.find('=') + 1).c_str());
    // The certificate takes a copy, so the extension is still freed here.
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  // The signature covers every field set above, so signing comes last.
  X509_sign(cert, key, EVP_sha256());
  TestIdentity id;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  // `data` points into the BIO's own memory, so it must be copied before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  id.certPem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  size = BIO_get_mem_data(bio, &data);
  id.keyPem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  id.certDer.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestIdentity& identity)
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(boost::asio::buffer(identity.certPem));
    tls_.use_private_key(boost::asio::buffer(identity.keyPem), boost::asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(tls_.native_handle(), &HttpsTestServer::noteServerName);
    SSL_CTX_set_tlsext_servername_arg(tls_.native_handle(), this);
    // Queued before the thread starts: with no work pending, run() would return at once.
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpsTestServer() {
    // The thread uses the other members, so it is stopped and joined before they are destroyed.
    io_.stop();
    thread_.join();
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  unsigned short port() const { return port_; }
  // The server name the last client sent: "" for none, "<none>" before any.
  std::string serverName() const {
    std::lock_guard<std::mutex> lock(mu_);
    return serverName_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  // Completes with the error code as a value, so a failed operation does not throw inside the
  // coroutines.
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  static int noteServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<HttpsTestServer*>(arg);
    // Null when the client sent no name, as for a numeric address; stored as "".
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->serverName_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // A coroutine per connection lets accepting go on while an earlier handshake is still
      // waiting.
      boost::asio::co_spawn(io_, answer(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> answer(Socket socket) {
    boost::asio::ssl::stream<Socket> stream(std::move(socket), tls_);
    auto [hs] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, kTuple);
    // A failed handshake, such as a client refusing the certificate, ends this connection only.
    if (hs) co_return;
    char buffer[4096];
    co_await stream.async_read_some(boost::asio::buffer(buffer), kTuple);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    co_await boost::asio::async_write(stream, boost::asio::buffer(answer), kTuple);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Port 0 lets the system choose a free port; the real one is read back here, so this must stay
  // declared after acceptor_.
  unsigned short port_ = acceptor_.local_endpoint().port();
  mutable std::mutex mu_;
  std::string serverName_ = "<none>";
  std::thread thread_;
};

}  // namespace kv::transport::testing
