#include "transport/session/view_lease.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <vector>

#include "support/devservice_fixture.h"
#include "support/output_capture.h"
#include "transport/errors.h"
#include "transport/http_client.h"
#include "transport/protocol/view_lease.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DevService;
using testing::OutputCapture;
using testing::runOn;

// ---- Records ----

TEST(ViewLeaseRecords, RequestBodiesAndBounds) {
  // The accepted range runs from 1 to 9007199254740991, which is 2^53 - 1. Both neighbours, 0 and
  // the maximum plus one, are refused.
  struct Case {
    std::uint64_t id;
    const char* body;  // nullptr: refused
  } cases[] = {
      {1, R"({"scope":"kestrovane.view-lease/v1","id":1})"},
      {kViewLeaseIdMax, R"({"scope":"kestrovane.view-lease/v1","id":9007199254740991})"},
      {0, nullptr},
      {kViewLeaseIdMax + 1, nullptr},
      {UINT64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    std::string body = "untouched";
    Error err = viewLeaseRequest(c.id, &body);
    if (c.body == nullptr) {
      EXPECT_TRUE(err.is(errInvalidViewLeaseId)) << c.id;
      EXPECT_EQ(err.message(), "invalid view lease id");
    } else {
      EXPECT_FALSE(err) << c.id;
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(ViewLeaseRecords, AnswersFollowTheRules) {
  const std::string grant = R"({"scope":"kestrovane.view-lease/v1","id":7,"ttlMs":2000})";
  // The size limit counts surrounding whitespace: the grant is 56 bytes, so 72 spaces bring it to
  // the accepted 128 and 73 are one too many. The ttl must be exactly 2000, and numbers must be
  // written as plain integers, so 7.0 and 2e3 are refused despite their value. Key order and key
  // case do not matter, but a missing or unknown key does.
  struct Case {
    std::string text;
    std::uint64_t id;  // 0: refused
  } cases[] = {
      {grant, 7},
      {" \t\r\n" + grant + " \n", 7},
      {grant + std::string(128 - grant.size(), ' '), 7},  // exactly 128 bytes
      {grant + std::string(129 - grant.size(), ' '), 0},  // 129 bytes
      {R"({"ttlMs":2000,"id":9007199254740991,"scope":"kestrovane.view-lease/v1"})", 9007199254740991},
      {R"({"SCOPE":"kestrovane.view-lease/v1","Id":7,"TTLMS":2000})", 7},  // keys without case
      {R"({"scope":"kestrovane.view-lease/v1","id":7,"ttlMs":1999})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":7,"ttlMs":2001})", 0},
      {R"({"scope":"kestrovane.view-lease/v2","id":7,"ttlMs":2000})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":0,"ttlMs":2000})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":9007199254740992,"ttlMs":2000})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":-7,"ttlMs":2000})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":7.0,"ttlMs":2000})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":"7","ttlMs":2000})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":7,"ttlMs":2e3})", 0},
      {R"({"scope":"kestrovane.view-lease/v1","id":7})", 0},                     // ttl missing
      {R"({"scope":"kestrovane.view-lease/v1","id":7,"ttlMs":2000,"x":1})", 0},  // unknown key
      {grant + grant, 0},
      {grant + " x", 0},
      {grant.substr(0, grant.size() - 1), 0},
      {"null", 0},
      {"[]", 0},
      {"", 0},
      {std::string("\xff\x00{", 3), 0},
      {std::string(4096, '{'), 0},
  };
  for (const Case& c : cases) {
    // Zero can mark the refused cases because it is outside the id range and no accepted answer
    // carries it.
    std::uint64_t id = 0;
    Error err = parseViewLeaseResponse(c.text, &id);
    if (c.id == 0) {
      EXPECT_TRUE(err.is(errInvalidViewLeaseAnswer)) << c.text;
      EXPECT_EQ(err.message(), "invalid view lease response");
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
}

// ---- The holder ----

// A requester that answers with a fixed result after an optional pause.
class ScriptedRequester final : public ViewLeaseRequester {
 public:
  ScriptedRequester(asio::io_context& io, Error result, Clock::duration pause = 0ms)
      : io_(io), result_(std::move(result)), pause_(pause) {}
  asio::awaitable<Error> request(std::uint64_t id) override {
    // Noted before the pause, so an id counts as asked even while its answer is still out.
    asked.push_back(id);
    if (pause_ > 0ms) co_await sleepFor(*Context::background(io_.get_executor()), pause_);
    co_return result_;
  }
  // Counts the call but does not stop a pending request, which still returns its scripted result.
  // RequesterInstalledMeanwhileStays needs such a late answer from a retired requester.
  void retire() override { ++retired; }
  std::vector<std::uint64_t> asked;
  int retired = 0;

 private:
  asio::io_context& io_;
  Error result_;
  Clock::duration pause_;
};

// Runs holder requests to their end on the test's own loop and captures the output lines. A
// default Error means success.
class SessionViewLeaseTest : public ::testing::Test {
 protected:
  Error ask(SessionViewLease& holder, std::uint64_t id) {
    Error result;
    // The lambda is called in place and its closure lives until the whole runOn expression ends,
    // so the captured references stay valid while the coroutine runs.
    runOn(io, [&]() -> asio::awaitable<void> { result = co_await holder.request(id); }());
    return result;
  }
  asio::io_context io;
  OutputCapture output;
};

TEST_F(SessionViewLeaseTest, SetRetiresWhatItReplaces) {
  SessionViewLease holder(output);
  EXPECT_FALSE(holder.supported());
  EXPECT_TRUE(ask(holder, 1).is(errViewLeaseUnavailable));
  auto first = std::make_shared<ScriptedRequester>(io, Error{});
  auto second = std::make_shared<ScriptedRequester>(io, Error{});
  holder.set(first);
  EXPECT_TRUE(holder.supported());
  EXPECT_FALSE(ask(holder, 5));
  holder.set(second);
  holder.set(nullptr);
  EXPECT_FALSE(holder.supported());
  EXPECT_EQ(first->asked, std::vector<std::uint64_t>{5});
  EXPECT_EQ(first->retired, 1);
  EXPECT_EQ(second->retired, 1);
  EXPECT_TRUE(output.lines().empty());
}

TEST_F(SessionViewLeaseTest, MissingEndpointRemovesTheRequesterOnce) {
  SessionViewLease holder(output);
  auto unsupported = std::make_shared<ScriptedRequester>(io, Error::wrap("wrapped", errUnsupportedViewLease));
  holder.set(unsupported);
  EXPECT_TRUE(ask(holder, 3).is(errUnsupportedViewLease));
  EXPECT_FALSE(holder.supported());
  EXPECT_EQ(unsupported->retired, 1);
  EXPECT_TRUE(ask(holder, 4).is(errViewLeaseUnavailable));
  EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"kind":"view-lease-disabled"})"});

  // Other failures leave the requester in place and say nothing.
  auto failing = std::make_shared<ScriptedRequester>(io, Error::of<StatusError>(500));
  holder.set(failing);
  EXPECT_NE(ask(holder, 5).as<StatusError>(), nullptr);
  EXPECT_TRUE(holder.supported());
  EXPECT_EQ(output.lines().size(), 1u);
}

TEST_F(SessionViewLeaseTest, RequesterInstalledMeanwhileStays) {
  SessionViewLease holder(output);
  auto old = std::make_shared<ScriptedRequester>(io, errUnsupportedViewLease, 100ms);
  auto fresh = std::make_shared<ScriptedRequester>(io, Error{});
  holder.set(old);
  Error result;
  runOn(io, [&]() -> asio::awaitable<void> {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await holder.request(9);
          done = true;
        },
        asio::detached);
    co_await sleepFor(*Context::background(io.get_executor()), 20ms);
    holder.set(fresh);  // a new connection, while the old request is out
    for (int i = 0; i < 100 && !done; ++i) co_await sleepFor(*Context::background(io.get_executor()), 10ms);
  }());
  EXPECT_TRUE(result.is(errUnsupportedViewLease));
  EXPECT_TRUE(holder.supported());
  EXPECT_EQ(fresh->retired, 0);
  EXPECT_TRUE(output.lines().empty());
}

// ---- The API route against the development service ----

const std::string kHostToken = "kvd_" + std::string(48, 'h');
const std::string kViewerToken = "kvd_" + std::string(48, 'v');
const std::string kSession = "ses_" + std::string(48, 'l');

class ApiViewLeaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new DevService({kSession + ":" + kHostToken + ":" + kViewerToken}); }
  static void TearDownTestSuite() { delete service_; }
  void SetUp() override {
    ASSERT_TRUE(service_->running());
    behave("{}");
    // Clears the log, so a test that reads it sees its own lease requests. The control requests
    // themselves are not expected in it, as OutOfRangeIdsNeverLeave compares it with an empty
    // list.
    control("DELETE", "/_control/requests", "");
  }
  // Idle connections belong to this test's loop, so they are closed here, while `io` still exists.
  void TearDown() override { httpClient(io.get_executor()).closeIdle(); }

  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    std::string answer;
    runOn(io, [&]() -> asio::awaitable<void> {
      HttpRequest request{method, service_->origin() + path, {}, std::nullopt};
      // An empty string leaves the body unset, so GET and DELETE go out without one.
      if (!body.empty()) request.body = body;
      HttpResponse response;
      Error err = co_await httpClient(io.get_executor()).send(background, request, 1 << 20, &response);
      EXPECT_FALSE(err) << err.message();
      answer = response.body;
    }());
    return answer;
  }
  void behave(const std::string& behaviour) { control("POST", "/_control/view-lease", behaviour); }

  ServiceAccessPtr hostAccess() const {
    return std::make_shared<const ServiceAccess>(ServiceAccess{service_->origin() + "//", kHostToken, kSession});
  }

  std::shared_ptr<ApiViewLease> requester() {
    return std::make_shared<ApiViewLease>(
        attempt, hostAccess(), [this](std::uint64_t id) { proofs.push_back(id); }, [this] { ++denials; });
  }

  Error ask(ViewLeaseRequester& lease, std::uint64_t id) {
    Error result;
    runOn(io, [&]() -> asio::awaitable<void> { result = co_await lease.request(id); }());
    return result;
  }

  static DevService* service_;
  asio::io_context io;
  ContextPtr background = Context::background(io.get_executor());
  ContextPtr attempt = Context::child(background);
  std::vector<std::uint64_t> proofs;
  int denials = 0;
  OutputCapture output;
};

DevService* ApiViewLeaseTest::service_ = nullptr;

TEST_F(ApiViewLeaseTest, GrantReachesProof) {
  auto lease = requester();
  EXPECT_FALSE(ask(*lease, 7));
  EXPECT_EQ(proofs, std::vector<std::uint64_t>{7});
  EXPECT_EQ(denials, 0);

  json::Value log;
  ASSERT_TRUE(json::parse(control("GET", "/_control/requests", ""), &log).ok());
  ASSERT_EQ(log.items.size(), 1u);
  // Members are read by position, not by key: method, path, headers as name and value pairs, then
  // body. A service that wrote them in another order would break these checks.
  const json::Value& post = log.items[0];
  EXPECT_EQ(post.members[0].second.text, "POST");
  EXPECT_EQ(post.members[1].second.text, "/v1/sessions/" + kSession + "/view-lease");
  std::vector<std::string> headers;
  for (const json::Value& pair : post.members[2].second.items) {
    headers.push_back(pair.items[0].text + ": " + pair.items[1].text);
  }
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Authorization: Bearer " + kHostToken), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Content-Type: application/json"), headers.end());
  EXPECT_EQ(post.members[3].second.text, R"({"scope":"kestrovane.view-lease/v1","id":7})");
}

TEST_F(ApiViewLeaseTest, EveryStatusHasItsOutcome) {
  // Three outcomes: 404 and 405 mean the endpoint is missing, 401, 403 and 410 call the denial
  // callback, and the rest are plain status errors. A denial still returns its StatusError, and
  // 201 does not count as a grant.
  struct Case {
    int status;
    bool unsupported;
    bool denied;
  } cases[] = {{404, true, false}, {405, true, false},  {401, false, true},  {403, false, true},
               {410, false, true}, {400, false, false}, {500, false, false}, {201, false, false}};
  for (const Case& c : cases) {
    behave(R"({"status":)" + std::to_string(c.status) + "}");
    // The counter is shared by the whole loop, so it restarts for each status to make 1 or 0
    // exact.
    denials = 0;
    auto lease = requester();
    Error err = ask(*lease, 7);
    if (c.unsupported) {
      EXPECT_TRUE(err.is(errUnsupportedViewLease)) << c.status << ": " << err.message();
      EXPECT_EQ(err.message(), "view lease endpoint unavailable");
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences the pointer.
      ASSERT_NE(err.as<StatusError>(), nullptr) << c.status << ": " << err.message();
      EXPECT_EQ(err.as<StatusError>()->code, c.status);
    }
    EXPECT_EQ(denials, c.denied ? 1 : 0) << c.status;
  }
  EXPECT_TRUE(proofs.empty());
}

TEST_F(ApiViewLeaseTest, BadAnswersGrantNothing) {
  // An unacceptable answer is neither a grant nor a denial: the caller gets the error and neither
  // callback runs.
  for (const char* behaviour : {R"({"answer":"wrong-id"})", R"({"answer":"bad-ttl"})", R"({"answer":"oversized"})"}) {
    behave(behaviour);
    auto lease = requester();
    EXPECT_TRUE(ask(*lease, 7).is(errInvalidViewLeaseAnswer)) << behaviour;
  }
  EXPECT_TRUE(proofs.empty());
  EXPECT_EQ(denials, 0);
}

TEST_F(ApiViewLeaseTest, OutOfRangeIdsNeverLeave) {
  auto lease = requester();
  EXPECT_TRUE(ask(*lease, 0).is(errInvalidViewLeaseId));
  EXPECT_TRUE(ask(*lease, kViewLeaseIdMax + 1).is(errInvalidViewLeaseId));
  // The empty log shows that the id is checked before anything is sent.
  EXPECT_EQ(control("GET", "/_control/requests", ""), "[]");
}

TEST_F(ApiViewLeaseTest, AnswersWithinOneSecond) {
  behave(R"({"stall":true})");
  auto lease = requester();
  // Taken after behave(), so the control request does not count towards the measured time.
  auto start = Clock::now();
  Error err = ask(*lease, 7);
  auto took = Clock::now() - start;
  EXPECT_TRUE(isTimeout(err)) << err.message();
  // The lower bound catches a limit that fires too early; the upper one leaves 800 ms beyond the
  // second for a slow machine.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1800ms);
  EXPECT_TRUE(proofs.empty());
}

// A requester replaced while its POST is out acts on neither a grant nor a
// refusal that arrives afterwards.
TEST_F(ApiViewLeaseTest, ReplacedWhileInFlightStaysSilent) {
  for (const char* behaviour : {R"({"delayMs":300})", R"({"delayMs":300,"status":403})"}) {
    behave(behaviour);
    SessionViewLease holder(output);
    holder.set(requester());
    Error result;
    bool done = false;
    runOn(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            result = co_await holder.request(7);
            done = true;
          },
          asio::detached);
      co_await sleepFor(*background, 100ms);
      holder.set(requester());
      for (int i = 0; i < 200 && !done; ++i) co_await sleepFor(*background, 10ms);
    }());
    ASSERT_TRUE(done) << behaviour;
    EXPECT_TRUE(isCanceled(result)) << behaviour << ": " << result.message();
    EXPECT_TRUE(holder.supported());
  }
  EXPECT_TRUE(proofs.empty());
  EXPECT_EQ(denials, 0);
}

// A 2xx answer other than 200 is refused by its status alone: a body cut
// short or one that trickles in is never waited for (the host application's
// single lease slot would be held meanwhile).
TEST(ApiViewLeaseAnswers, OtherSuccessStatusesAreRefusedBeforeTheirBody) {
  namespace ip = asio::ip;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  struct Case {
    int status;
    bool trickle;  // else the body is cut short
  } cases[] = {{201, false}, {299, false}, {202, true}};
  for (const Case& c : cases) {
    asio::io_context io;
    ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
    // One answer on one connection: the head, two of its 64 body bytes, then
    // either the end of the connection or a byte every 100 ms.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [accepted, socket] = co_await acceptor.async_accept(kTuple);
          if (accepted) co_return;
          std::string request;
          std::array<char, 1024> chunk;
          while (request.find("\r\n\r\n") == std::string::npos || !request.ends_with("}")) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
            if (ec) co_return;
            request.append(chunk.data(), n);
          }
          std::string head = "HTTP/1.1 " + std::to_string(c.status) + " Fine\r\nContent-Length: 64\r\n\r\n{}";
          co_await asio::async_write(socket, asio::buffer(head), kTuple);
          asio::steady_timer pause(io);
          for (int i = 0; c.trickle && i < 62; ++i) {
            pause.expires_after(100ms);
            co_await pause.async_wait(kTuple);
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(" ", 1), kTuple);
            if (ec) break;
          }
        },
        asio::detached);

    auto access = std::make_shared<const ServiceAccess>(
        ServiceAccess{"http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), kHostToken, kSession});
    int calls = 0;
    auto lease = std::make_shared<ApiViewLease>(
        Context::background(io.get_executor()), access, [&](std::uint64_t) { ++calls; }, [&] { ++calls; });
    Error result;
    Clock::duration took{};
    runOn(io, [&]() -> asio::awaitable<void> {
      auto start = Clock::now();
      result = co_await lease->request(7);
      took = Clock::now() - start;
      acceptor.close();
    }());
    const auto* status = result.as<StatusError>();
    EXPECT_TRUE(status != nullptr && status->code == c.status) << c.status << ": " << result.message();
    EXPECT_EQ(result.message(), "API status " + std::to_string(c.status));
    EXPECT_LT(took, 300ms) << c.status;
    EXPECT_EQ(calls, 0);
    httpClient(io.get_executor()).closeIdle();
  }
}

TEST_F(ApiViewLeaseTest, EndOfTheAttemptEndsTheRequester) {
  auto lease = requester();
  // Cancelled before the request starts, so the requester has to notice a context that has already
  // ended, not just one that ends while it waits.
  attempt->cancel();
  EXPECT_TRUE(isCanceled(ask(*lease, 7)));
  EXPECT_TRUE(proofs.empty());
}

}  // namespace
}  // namespace kv::transport
