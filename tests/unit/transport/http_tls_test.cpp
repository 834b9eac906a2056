// The HTTP client's https checks against a local TLS server whose certificate
// is made here and trusted through OpenSSL's SSL_CERT_FILE for this process.
// On Apple platforms the system's trust decides instead, which this
// certificate does not have.

#include <gtest/gtest.h>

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

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "transport/http_client.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// With this token co_await returns the error code as the first tuple element instead of throwing,
// so the server coroutine can leave quietly when accept or handshake fails.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Both halves are kept as PEM text, so no OpenSSL handle outlives makeIdentity and each fetch can
// load them into a fresh server context.
struct Identity {
  std::string certPem, keyPem;
};

// A self-signed certificate for the DNS name "localhost".
Identity makeIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets are in seconds from now: valid from a minute ago until an hour ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is the subject itself and the signature below uses the certificate's own key, so
  // the certificate can serve as its own trust anchor.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const char* ext : {"subjectAltName=DNS:localhost", "basicConstraints=critical,CA:TRUE"}) {
    std::string text = ext;
    // The split is at the first '=': "basicConstraints=critical,CA:TRUE" gives the name
    // "basicConstraints" and the value "critical,CA:TRUE".
    std::string nameText = text.substr(0, text.find('='));
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, nameText.c_str(), text.substr(text.find('=') + 1).c_str());
    // X509_add_ext stores a copy, so the extension made here still has to be freed; -1 appends it.
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions; a field
  // changed afterwards would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  Identity id;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  id.certPem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  size = BIO_get_mem_data(bio, &data);
  id.keyPem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// The suite shares one certificate and one trust file, while each test gets its own io_context, on
// which both the server and the client coroutine run in the test's thread.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity_ = new Identity(makeIdentity());
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kv-https-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string certFile = (dir_ / "trusted.pem").string();
    FILE* f = std::fopen(certFile.c_str(), "w");
    std::fwrite(identity_->certPem.data(), 1, identity_->certPem.size(), f);
    std::fclose(f);
    // Must precede the client's first https request, which loads the store.
    ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir_);
    delete identity_;
  }

  // Serves one https request with "200 {}" and records the SNI name sent.
  Error fetch(const std::string& host, HttpResponse* response) {
    ssl::context serverTls(ssl::context::tls_server);
    serverTls.use_certificate_chain(asio::buffer(identity_->certPem));
    serverTls.use_private_key(asio::buffer(identity_->keyPem), ssl::context::pem);
    // The callback runs while the server handles the client's hello. The unary plus turns the
    // lambda into a plain function pointer, which can capture nothing, so the name goes into a
    // static member.
    SSL_CTX_set_tlsext_servername_callback(
        serverTls.native_handle(), +[](SSL* s, int*, void*) {
          const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
          sni_ = name ? name : "";
          return SSL_TLSEXT_ERR_OK;
        });
    sni_ = "<none>";
    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed,
    // so the client can connect even before the accept coroutine has run.
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(kTuple);
          if (ec) co_return;
          ssl::stream<tcp::socket> stream(std::move(socket), serverTls);
          // A client that refuses the certificate can make this fail; the coroutine then just
          // ends, and the test judges the client's own error.
          auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
          if (hs) co_return;
          char buffer[4096];
          // One read is enough, since the answer does not depend on the request.
          co_await stream.async_read_some(asio::buffer(buffer), kTuple);
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          co_await asio::async_write(stream, asio::buffer(answer), kTuple);
        },
        asio::detached);
    Error result;
    std::string url = "https://" + host + ":" + std::to_string(acceptor.local_endpoint().port()) + "/v1/x";
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // A named request: g++ 12 mis-destroys braced temporaries passed to coroutines.
          HttpRequest request{"GET", url, {}, std::nullopt};
          result = co_await httpClient(io_.get_executor())
                       .send(Context::background(io_.get_executor()), std::move(request), 100, response);
          // Closing cancels an accept that is still pending, for example when the client failed
          // before connecting. The loop then runs out of work and returns early instead of using
          // up its ten seconds.
          acceptor.close();
        },
        asio::detached);
    io_.run_for(std::chrono::seconds(10));
    // A loop that ran out of work counts as stopped and would return at once from the next run
    // without this.
    io_.restart();
    return result;
  }

  static Identity* identity_;
  static std::filesystem::path dir_;
  static std::string sni_;
  asio::io_context io_;
};

Identity* HttpsTest::identity_ = nullptr;
std::filesystem::path HttpsTest::dir_;
std::string HttpsTest::sni_;

TEST_F(HttpsTest, TrustedCertificateForTheNameIsAcceptedWithServerNameSent) {
#if defined(__APPLE__)
  GTEST_SKIP() << "the system's trust decides here; OpenSSL's certificate file is not read";
#endif
  HttpResponse response;
  Error err = fetch("localhost", &response);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{}");
  EXPECT_EQ(sni_, "localhost");
}

TEST_F(HttpsTest, CertificateForAnotherNameIsRefused) {
  // The certificate names only "localhost"; the address is not in it.
  HttpResponse response;
  // The server listens on this very address, so the connection itself succeeds and the refusal
  // comes from checking the certificate.
  Error err = fetch("127.0.0.1", &response);
  EXPECT_TRUE(err);
  // The status is still 0 because no answer was taken from the refused server.
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(sni_, "");  // no server name for an address
}

TEST_F(HttpsTest, OnAppleOnlyTheSystemsTrustCounts) {
#if !defined(__APPLE__)
  GTEST_SKIP() << "OpenSSL's certificate locations are this system's trust";
#endif
  // Named in SSL_CERT_FILE, but in no keychain: refused.
  HttpResponse response;
  Error err = fetch("localhost", &response);
  EXPECT_TRUE(err);
  EXPECT_EQ(response.status, 0);
}

}  // namespace
}  // namespace kv::transport
