#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "common/base64.h"
#include "support/devservice_fixture.h"
#include "transport/api.h"
#include "transport/errors.h"
#include "transport/http_client.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using testing::DevService;
using testing::runOn;

// Each credential repeats a different letter, so a mix-up between host and viewer shows at once in
// a failed comparison.
const std::string kHostToken = "kvd_" + std::string(48, 'h');
const std::string kViewerToken = "kvd_" + std::string(48, 'v');
const std::string kSession = "ses_" + std::string(48, 's');

class ApiTest : public ::testing::Test {
 protected:
  // Registers one session as session, host token and viewer token joined by colons. The calls
  // below are accepted only with these values.
  static void SetUpTestSuite() { service_ = new DevService({kSession + ":" + kHostToken + ":" + kViewerToken}); }
  static void TearDownTestSuite() { delete service_; }
  // Rules and log entries left by an earlier test would change answers and request counts. The
  // running check comes first because the control calls need the service.
  void SetUp() override {
    ASSERT_TRUE(service_->running());
    control("DELETE", "/_control/routes");
    control("DELETE", "/_control/requests");
  }

  ServiceAccess hostAccess() const { return {service_->origin(), kHostToken, kSession}; }

  // A control call to the service; returns the answer's body.
  std::string control(const std::string& method, const std::string& path, std::string body = "") {
    std::string answer;
    // The answer is read as soon as runOn returns, so the coroutine, which captures locals by
    // reference, has to be finished by then.
    runOn(io_, [&]() -> boost::asio::awaitable<void> {
      HttpRequest request{method, service_->origin() + path, {}, std::nullopt};
      // An empty body leaves the request without one, which differs from sending a body of zero
      // length.
      if (!body.empty()) request.body = body;
      HttpResponse response;
      Error err = co_await httpClient(io_.get_executor())
                      .send(Context::background(io_.get_executor()), request, 1 << 20, &response);
      EXPECT_FALSE(err) << err.message();
      answer = response.body;
    }());
    return answer;
  }

  // A rule is JSON naming a path plus what to change: status, body, redirect or delay. Posting
  // another rule for the same path takes over from the earlier one, which the loops below rely on.
  void override(const std::string& rule) { control("POST", "/_control/route", rule); }

  // The requests the service received, as parsed JSON.
  json::Value received() {
    // Each logged request is an object read by position: method, path, headers as name and value
    // pairs, then body.
    std::string text = control("GET", "/_control/requests");
    json::Value value;
    EXPECT_TRUE(json::parse(text, &value).ok());
    // The control calls themselves are not logged.
    return value;
  }

  Error call(const std::string& route, const std::string& method, std::optional<std::string> body,
             const ServiceAccess& access, ResultTarget target = {}, ContextPtr ctx = nullptr,
             std::optional<Clock::duration> limit = std::nullopt) {
    Error result;
    runOn(io_, [&]() -> boost::asio::awaitable<void> {
      ContextPtr context = ctx ? ctx : Context::background(io_.get_executor());
      result = co_await api(context, route, method, body, access, target, limit);
    }());
    return result;
  }

  // Static because the suite-level setup creates it, whereas the loop below is a plain member and
  // is rebuilt with each test's fixture.
  static DevService* service_;
  boost::asio::io_context io_;
};

DevService* ApiTest::service_ = nullptr;

const std::string kKeyRoute = "me/transport-key";
// The key is the base64 form of exactly 32 bytes.
const std::string kKeyBody = R"({"publicKey":")" + base64::encode(std::string(32, 'k')) + R"("})";

std::string headerValue(const json::Value& request, const std::string& name) {
  // Names are compared without regard to case. The marker returned below keeps a missing header
  // apart from one sent with an empty value.
  for (const json::Value& pair : request.members.at(2).second.items) {
    if (json::keyEqualFold(pair.items[0].text, name)) return pair.items[1].text;
  }
  return "<absent>";
}

TEST_F(ApiTest, SendsExactlyTheUrlAndHeaders) {
  ServiceAccess access = hostAccess();
  access.origin += "/";  // a trailing slash does not double
  ASSERT_FALSE(call(kKeyRoute, "POST", kKeyBody, access));
  ASSERT_FALSE(call("sessions/" + kSession + "/transport", "GET", std::nullopt, access,
                    [](const json::Value&) { return Error(); }));
  json::Value log = received();
  ASSERT_EQ(log.items.size(), 2u);

  const json::Value& post = log.items[0];
  EXPECT_EQ(post.members[0].second.text, "POST");
  EXPECT_EQ(post.members[1].second.text, "/v1/me/transport-key");
  EXPECT_EQ(headerValue(post, "Authorization"), "Bearer " + kHostToken);
  EXPECT_EQ(headerValue(post, "Content-Type"), "application/json");
  EXPECT_EQ(post.members[3].second.text, kKeyBody);
  std::vector<std::string> names;
  for (const json::Value& pair : post.members[2].second.items) names.push_back(pair.items[0].text);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));

  const json::Value& get = log.items[1];
  EXPECT_EQ(get.members[1].second.text, "/v1/sessions/" + kSession + "/transport");
  EXPECT_EQ(headerValue(get, "Content-Type"), "<absent>");
  EXPECT_EQ(headerValue(get, "Content-Length"), "<absent>");
  EXPECT_EQ(get.members[3].second.text, "");
}

TEST_F(ApiTest, StatusesBecomeStatusErrors) {
  struct Case {
    int status;
    bool terminal;
  } cases[] = {{400, true}, {401, true},  {404, true},  {409, true},  {410, true},
               {422, true}, {408, false}, {429, false}, {500, false}, {503, false}};
  for (const Case& c : cases) {
    override(R"({"path":"/v1/me/transport-key","status":)" + std::to_string(c.status) + "}");
    Error err = call(kKeyRoute, "POST", kKeyBody, hostAccess());
    ASSERT_NE(err.as<StatusError>(), nullptr) << c.status << ": " << err.message();
    EXPECT_EQ(err.as<StatusError>()->code, c.status);
    EXPECT_EQ(err.message(), "API status " + std::to_string(c.status));
    EXPECT_EQ(isTerminal(err), c.terminal) << c.status;
  }
}

TEST_F(ApiTest, RedirectsAreRefusedNotFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    control("DELETE", "/_control/requests");
    override(R"({"path":"/v1/me/transport-key","status":)" + std::to_string(status) + R"(,"redirect":")" +
             service_->origin() + R"(/v1/sessions/x/transport"})");
    Error err = call(kKeyRoute, "POST", kKeyBody, hostAccess());
    EXPECT_TRUE(err.is(errRedirectDenied)) << status;
    EXPECT_NE(err.message().find("redirect denied"), std::string::npos);
    EXPECT_FALSE(isTerminal(err));
    EXPECT_EQ(received().items.size(), 1u) << "the redirect was followed";
  }
}

TEST_F(ApiTest, ResultsComeFromTheFirstJsonValueOfTheBody) {
  std::string seen;
  ResultTarget capture = [&seen](const json::Value& v) {
    seen = std::string(v.raw);
    return Error();
  };
  const std::string route = "sessions/" + kSession + "/transport";
  const std::string path = "/v1/" + route;
  // An empty 2xx body fails a call that wants a result, and passes one that does not.
  override(R"({"path":")" + path + R"(","status":200,"body":""})");
  EXPECT_TRUE(call(route, "GET", std::nullopt, hostAccess(), capture));
  EXPECT_FALSE(call(route, "GET", std::nullopt, hostAccess()));
  // Bytes after the first value are ignored, even far beyond the read limit.
  override(R"({"path":")" + path + R"(","body":"{\"a\":1} trailing)" + std::string(200000, 'x') + R"("})");
  EXPECT_FALSE(call(route, "GET", std::nullopt, hostAccess(), capture));
  EXPECT_EQ(seen, R"({"a":1})");
  // A value that does not end within 98,304 bytes fails; one that just fits passes.
  auto valueOfSize = [](std::size_t size) {
    return "\\\"" + std::string(size - 2, 'y') + "\\\"";  // a JSON string literal, escaped for the rule
  };
  override(R"({"path":")" + path + R"(","body":")" + valueOfSize(98305) + R"("})");
  EXPECT_TRUE(call(route, "GET", std::nullopt, hostAccess(), capture));
  override(R"({"path":")" + path + R"(","body":")" + valueOfSize(98304) + R"("})");
  EXPECT_FALSE(call(route, "GET", std::nullopt, hostAccess(), capture));
  EXPECT_EQ(seen.size(), 98304u);
  // Malformed JSON fails; the target's own verdict is returned.
  override(R"({"path":")" + path + R"(","body":"{\"a\":"})");
  EXPECT_TRUE(call(route, "GET", std::nullopt, hostAccess(), capture));
  control("DELETE", "/_control/routes");
  Error refused = Error::make("target refused");
  EXPECT_TRUE(call(route, "GET", std::nullopt, hostAccess(), [&](const json::Value&) { return refused; }).is(refused));
}

TEST_F(ApiTest, PairsBothSidesOfASession) {
  ServiceAccess host = hostAccess();
  ServiceAccess viewer = hostAccess();
  viewer.token = kViewerToken;
  std::string viewerKey = base64::encode(std::string(32, 'v'));
  ASSERT_FALSE(call(kKeyRoute, "POST", R"({"publicKey":")" + viewerKey + "\"}", viewer));
  ASSERT_FALSE(call("sessions/" + kSession + "/transport", "POST", R"({"candidates":[{"ip":"10.1.2.3","port":4567}]})",
                    host, [](const json::Value&) { return Error(); }));
  std::string hostView, viewerView;
  ASSERT_FALSE(call("sessions/" + kSession + "/transport", "GET", std::nullopt, host, [&](const json::Value& v) {
    hostView = std::string(v.raw);
    return Error();
  }));
  ASSERT_FALSE(call("sessions/" + kSession + "/transport", "GET", std::nullopt, viewer, [&](const json::Value& v) {
    viewerView = std::string(v.raw);
    return Error();
  }));
  EXPECT_NE(hostView.find(R"("peerPublicKey":")" + viewerKey + "\""), std::string::npos) << hostView;
  EXPECT_NE(hostView.find(R"("host":true)"), std::string::npos);
  EXPECT_NE(hostView.find(R"("protocol":"native-v2")"), std::string::npos);
  EXPECT_NE(viewerView.find(R"("candidates":[{"ip":"10.1.2.3","port":4567}])"), std::string::npos) << viewerView;
  EXPECT_NE(viewerView.find(R"("host":false)"), std::string::npos);
  // An unknown credential is refused for good.
  ServiceAccess stranger = hostAccess();
  stranger.token = "kvd_" + std::string(48, 'z');
  EXPECT_TRUE(isTerminal(call(kKeyRoute, "POST", kKeyBody, stranger)));
}

TEST_F(ApiTest, IdleConnectionsArePooledAndCanBeDropped) {
  ASSERT_FALSE(call(kKeyRoute, "POST", kKeyBody, hostAccess()));
  ASSERT_FALSE(call(kKeyRoute, "POST", kKeyBody, hostAccess()));
  HttpClient& pool = httpClient(io_.get_executor());
  EXPECT_EQ(pool.idleCount(), 1u);
  pool.closeIdle();
  EXPECT_EQ(pool.idleCount(), 0u);
  ASSERT_FALSE(call(kKeyRoute, "POST", kKeyBody, hostAccess()));
}

TEST_F(ApiTest, CancellationEndsACallAtOnce) {
  override(R"({"path":"/v1/me/transport-key","delayMs":5000})");
  ContextPtr ctx = Context::background(io_.get_executor());
  boost::asio::steady_timer stop(io_, 100ms);
  stop.async_wait([ctx](auto) { ctx->cancel(); });
  auto start = Clock::now();
  Error err = call(kKeyRoute, "POST", kKeyBody, hostAccess(), {}, ctx);
  EXPECT_TRUE(isCanceled(err)) << err.message();
  EXPECT_LT(Clock::now() - start, 2s);
}

// A call's own limit (what recovering attempts use) bounds it below the
// client's 5 seconds.
TEST_F(ApiTest, ACallLimitBoundsTheCall) {
  override(R"({"path":"/v1/me/transport-key","delayMs":8000})");
  struct Case {
    std::optional<Clock::duration> limit;
    std::chrono::milliseconds expected;
  } cases[] = {{kRecoveryCallTimeout, 2000ms}, {std::nullopt, 5000ms}};
  for (const Case& c : cases) {
    auto start = Clock::now();
    Error err = call(kKeyRoute, "POST", kKeyBody, hostAccess(), {}, nullptr, c.limit);
    auto took = Clock::now() - start;
    EXPECT_TRUE(isTimeout(err)) << err.message();
    EXPECT_GE(took, c.expected - 50ms) << c.expected.count();
    EXPECT_LT(took, c.expected + 1000ms) << c.expected.count();
  }
}

// Each event loop has its own client, and the pooled connections go with the
// loop: destroying a loop that still pools one must not touch freed memory
// (the sanitizer build checks it), and the next loop starts with an empty pool.
TEST_F(ApiTest, PooledConnectionsEndWithTheirLoop) {
  for (int round = 0; round < 2; ++round) {
    auto loop = std::make_unique<boost::asio::io_context>();
    Error result;
    runOn(*loop, [&]() -> boost::asio::awaitable<void> {
      result = co_await api(Context::background(loop->get_executor()), kKeyRoute, "POST", kKeyBody, hostAccess(), {});
    }());
    ASSERT_FALSE(result) << result.message();
    HttpClient& pool = httpClient(loop->get_executor());
    EXPECT_EQ(pool.idleCount(), 1u) << "round " << round;
    EXPECT_NE(&pool, &httpClient(io_.get_executor()));
    loop.reset();
  }
}

}  // namespace
}  // namespace kv::transport
