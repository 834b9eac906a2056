// The HTTP client's https checks against a local TLS server whose certificate
// is made here. OpenSSL's own chain building trusts it through SSL_CERT_FILE
// for this process; on Apple platforms the system's trust decides instead,
// which this certificate does not have. Trust decisions installed here stand
// in for the system's, as the Apple build uses them: judged off the loop,
// with the host name checked after the verdict.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "https_test_server.h"
#include "transport/http_client.h"
#include "transport/http_trust.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::TestIdentity;

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity_ = new TestIdentity(testing::localhostIdentity());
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
  void TearDown() override { setTrustDecision(platformTrustDecision()); }

  // One https request to the server as `host`, on a loop of its own, within
  // `limit`.
  Error fetch(const std::string& host, HttpResponse* response, Clock::duration limit = 10s) {
    Error result;
    std::string url = "https://" + host + ":" + std::to_string(server_.port()) + "/v1/x";
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // A named request: g++ 12 mis-destroys braced temporaries passed to coroutines.
          HttpRequest request{"GET", url, {}, std::nullopt};
          ContextPtr context = Context::withTimeout(Context::background(io_.get_executor()), limit);
          result = co_await httpClient(io_.get_executor()).send(context, std::move(request), 100, response);
          context->cancel();
          io_.stop();
        },
        asio::detached);
    io_.run_for(15s);
    io_.restart();
    return result;
  }

  static TestIdentity* identity_;
  static std::filesystem::path dir_;
  HttpsTestServer server_{*identity_};
  asio::io_context io_;
};

TestIdentity* HttpsTest::identity_ = nullptr;
std::filesystem::path HttpsTest::dir_;

TEST_F(HttpsTest, TrustedCertificateForTheNameIsAcceptedWithServerNameSent) {
#if defined(__APPLE__)
  GTEST_SKIP() << "the system's trust decides here; OpenSSL's certificate file is not read";
#endif
  HttpResponse response;
  Error err = fetch("localhost", &response);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{}");
  EXPECT_EQ(server_.serverName(), "localhost");
}

TEST_F(HttpsTest, CertificateForAnotherNameIsRefused) {
  // The certificate names only "localhost"; the address is not in it.
  HttpResponse response;
  Error err = fetch("127.0.0.1", &response);
  EXPECT_TRUE(err);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(server_.serverName(), "");  // no server name for an address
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

// A decision that trusts every chain still leaves the host name to the
// connection: the address is refused, the name the certificate carries is
// accepted. The decision gets the chain as sent, leaf first, on a thread
// other than the loop's.
TEST_F(HttpsTest, TheHostNameIsCheckedAfterATrustingVerdict) {
  std::atomic<int> asked = 0;
  std::atomic<bool> offTheLoop = true;
  const std::thread::id loop = std::this_thread::get_id();
  const std::string leaf = identity_->certDer;
  setTrustDecision([&, leaf](const std::vector<std::string>& chain) {
    ++asked;
    if (std::this_thread::get_id() == loop) offTheLoop = false;
    return !chain.empty() && chain[0] == leaf ? X509_V_OK : X509_V_ERR_UNSPECIFIED;
  });
  HttpResponse response;
  Error refused = fetch("127.0.0.1", &response);
  ASSERT_TRUE(refused);
  ASSERT_NE(refused.as<CertificateRefused>(), nullptr) << refused.message();
  EXPECT_EQ(refused.as<CertificateRefused>()->verifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(response.status, 0);

  Error accepted = fetch("localhost", &response);
  ASSERT_FALSE(accepted) << accepted.message();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{}");
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(offTheLoop);
}

// A refusal keeps the system's reason as OpenSSL's verify result.
TEST_F(HttpsTest, ARefusingVerdictKeepsItsReason) {
  struct Case {
    int verdict;
    const char* text;
  } cases[] = {
      {X509_V_ERR_CERT_HAS_EXPIRED, "server certificate refused: certificate has expired"},
      {X509_V_ERR_CERT_NOT_YET_VALID, "server certificate refused: certificate is not yet valid"},
      {X509_V_ERR_CERT_REVOKED, "server certificate refused: certificate revoked"},
      {X509_V_ERR_CERT_UNTRUSTED, "server certificate refused: certificate not trusted"},
  };
  for (const Case& c : cases) {
    setTrustDecision([&c](const std::vector<std::string>&) { return c.verdict; });
    HttpResponse response;
    Error err = fetch("localhost", &response);
    ASSERT_NE(err.as<CertificateRefused>(), nullptr) << c.text << ": " << err.message();
    EXPECT_EQ(err.as<CertificateRefused>()->verifyResult, c.verdict);
    EXPECT_EQ(err.message().substr(0, err.message().find('\n')), c.text);
    EXPECT_EQ(response.status, 0);
  }
}

// A verdict later than the call's limit fails the call when the limit
// passes, while the loop goes on; the worker's late result then changes
// nothing, and the client serves the next call.
TEST_F(HttpsTest, AVerdictAfterTheLimitFailsTheCallAndIsDropped) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  setTrustDecision([finished](const std::vector<std::string>&) {
    std::this_thread::sleep_for(1500ms);
    *finished = true;
    return X509_V_OK;
  });
  int ticks = 0;
  asio::steady_timer ticker(io_);
  std::function<void()> tick = [&] {
    ticker.expires_after(20ms);
    ticker.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      ++ticks;
      tick();
    });
  };
  tick();
  const auto start = Clock::now();
  HttpResponse response;
  Error err = fetch("localhost", &response, 300ms);
  const auto took = Clock::now() - start;
  ticker.cancel();
  EXPECT_TRUE(isTimeout(err)) << err.message();
  EXPECT_LT(took, 1s);
  EXPECT_GE(ticks, 8);  // the loop kept turning while the verdict was out

  for (int i = 0; i < 300 && !*finished; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*finished);
  io_.run_for(100ms);  // whatever the worker left for the loop
  io_.restart();
  setTrustDecision([](const std::vector<std::string>&) { return X509_V_OK; });
  Error again = fetch("localhost", &response);
  EXPECT_FALSE(again) << again.message();
  EXPECT_EQ(response.status, 200);
}

}  // namespace
}  // namespace kv::transport
