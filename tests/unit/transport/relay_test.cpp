// The relay route against the development service's relay on loopback: two
// carriers of one session, secured end to end, and what each way the relay
// can end or refuse does to the stream above. Races the service cannot stage
// are played by a scripted relay on an in-memory pipe.

#include "transport/session/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/devservice_fixture.h"
#include "support/output_capture.h"
#include "support/session_fixture.h"
#include "transport/diagnostics.h"
#include "transport/errors.h"
#include "transport/session/relay_carrier.h"
#include "transport/session/relay_dial.h"
#include "transport/session/relay_websocket.h"
#include "transport/session/view_lease.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace testing;

class RelayRoute : public ServiceTest {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<DevService>(std::vector{sessionSpec()}); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    if (!service_->running()) GTEST_SKIP() << "development service unavailable";
  }
  DevService& service() override { return *service_; }

  void run(std::function<asio::awaitable<void>()> body) { ServiceTest::run(body, 30s); }

  asio::awaitable<void> act(const std::string& side, const std::string& fields) {
    co_await control("POST", "/_control/relay/act",
                     R"({"session":")" + kSessionId + R"(","side":")" + side + R"(",)" + fields + "}");
  }

  // Waits (at most 2 s) until `output` holds `line`.
  asio::awaitable<bool> emitted(const OutputCapture& output, const std::string& line) {
    for (int i = 0; i < 100; ++i) {
      for (const std::string& written : output.lines()) {
        if (written == line) co_return true;
      }
      co_await sleepFor(*root_, 20ms);
    }
    co_return false;
  }

  // One side through the relay under `context`, pinning the other's key; the
  // relay's in-band view leases taken with `leases`, as the transport does.
  asio::awaitable<ConnectResult> relaySide(ContextPtr context, bool host, bool leases = true) {
    co_return co_await connectRelay(std::move(context), *identity(host), publicKeyOf(host ? kViewerSeed : kHostSeed),
                                    *access(host), output(host), leases);
  }

  // Host and viewer through the relay at once, each pinning the other; with
  // `leases` both take the relay's in-band view leases.
  asio::awaitable<std::pair<ConnectResult, ConnectResult>> connectPair(bool leases = false) {
    auto [h, v] = co_await (relaySide(root_, true, leases) && relaySide(root_, false, leases));
    co_return std::pair{h, v};
  }

  static asio::awaitable<void> expectDelivery(Secure& from, Secure& to, Context& ctx, std::string text) {
    std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto kind = text.size() > kDataPayloadMax ? PacketKind::Video : PacketKind::Data;
    Error sent = co_await from.send(ctx, kind, payload);
    EXPECT_FALSE(sent) << sent.message();
    Packet packet;
    Error err = co_await to.receive(ctx, packet);
    EXPECT_FALSE(err) << err.message();
    if (err) co_return;
    EXPECT_EQ(packet.kind, kind);
    EXPECT_TRUE(std::equal(packet.payload().begin(), packet.payload().end(), text.begin(), text.end()));
  }

  // The close codes the relay saw on each of its sockets, in order.
  asio::awaitable<std::string> relayCloses() { co_return co_await control("GET", "/_control/relay/closes"); }

  static inline std::unique_ptr<DevService> service_;
};

TEST(RelayEndpoint, FollowsTheOrigin) {
  struct Case {
    std::string origin, expected;
  } cases[] = {
      {"https://relay.example.test:8443", "wss://relay.example.test:8443/v1/relay/S1"},
      {"https://relay.example.test/", "wss://relay.example.test/v1/relay/S1"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/relay/S1"},
      {"http://localhost:9000/", "ws://localhost:9000/v1/relay/S1"},
      {"http://[::1]:9000", "ws://[::1]:9000/v1/relay/S1"},
  };
  for (const Case& c : cases) EXPECT_EQ(relayEndpoint(c.origin, "S1"), c.expected) << c.origin;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the scripted relay's carriers dial with.
const ServiceAccess kScriptedAccess{"http://relay.test", "token", "S1"};

RelayDialOptions scriptedDial(bool leases) {
  return {.deadline = Clock::now() + 5s, .wantLeases = leases, .proof = [](std::uint64_t) {}};
}

// A relay that accepts the upgrade (granting leases when asked), sends
// `frames` raw under its WebSocket and hangs up at once, without waiting for
// an answer.
asio::awaitable<void> sendAndHangUp(RelayWebSocket* relay, bool grant, std::string frames) {
  namespace websocket = boost::beast::websocket;
  if (grant) {
    relay->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set("X-Kestrovane-View-Lease", "1"); }));
  }
  auto [refused] = co_await relay->async_accept(kTuple);
  if (!refused) co_await asio::async_write(relay->next_layer(), asio::buffer(frames), kTuple);
  relay->next_layer().close();
}

// Upgrades a carrier on `stream` and reads its byte stream until it ends;
// `end` is what the stream then reports.
asio::awaitable<void> readUntilEnd(AnyStream stream, ContextPtr root, bool leases, Error* end) {
  OpenedConnection connection{std::move(stream), "relay.test", "/v1/relay/S1"};
  RelayOpening opening;
  Error opened =
      co_await upgradeRelay(std::move(connection), root, root, kScriptedAccess, scriptedDial(leases), &opening);
  if (opened) {
    *end = opened;
    co_return;
  }
  EXPECT_EQ(opening.viewLeases, leases);
  std::array<char, 64> buffer;
  for (int i = 0; i < 100; ++i) {
    auto [ec, n] = co_await opening.stream->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      *end = streamFailure(*opening.stream, Error::fromCode(ec));
      break;
    }
  }
  opening.carrier->close();
}

Error streamEndAfterRelaySends(const std::string& frames, bool leases) {
  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  auto [near, far] = makePipe(io.get_executor());
  RelayWebSocket relay(std::move(far));
  Error end;
  asio::co_spawn(io, sendAndHangUp(&relay, leases, frames), asio::detached);
  asio::co_spawn(io, readUntilEnd(std::move(near), root, leases, &end), asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(end) << "the stream did not end";
  return end;
}

// The relay's close status is the reason even when the relay is gone
// before the carrier could answer its close.
TEST(RelayCarrier, RelayCloseStatusOutlivesAFailedAnswer) {
  struct Case {
    bool leases;
    int code;
    bool endOfStream;
  } cases[] = {
      {false, 1000, true}, {false, 1001, true}, {false, 4403, false}, {true, 1000, false}, {true, 4403, false},
  };
  for (const Case& c : cases) {
    // One binary message "x", then a close frame with the status.
    const std::string frames = {
        '\x82', 1, 'x', '\x88', 2, static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)};
    Error end = streamEndAfterRelaySends(frames, c.leases);
    SCOPED_TRACE(std::to_string(c.code) + (c.leases ? " on the view-lease carrier: " : " on the plain carrier: ") +
                 end.message());
    if (c.endOfStream) {
      EXPECT_TRUE(isEndOfStream(end));
      EXPECT_EQ(end.as<RelayReadError>(), nullptr);
    } else {
      EXPECT_NE(end.as<RelayReadError>(), nullptr);
      const auto* closed = end.as<WebSocketCloseError>();
      EXPECT_TRUE(closed != nullptr && closed->code == c.code);
    }
  }
}

// The carrier's side of a relay on an in-memory pipe, and what the relay
// saw of it.
struct ScriptedRelay {
  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  std::unique_ptr<RelayWebSocket> relay;
  RelayOpening opening;
  std::string received;  // raw bytes the carrier sent after the upgrade
  bool relayDone = false;

  ~ScriptedRelay() {
    if (opening.carrier) opening.carrier->close();
    if (relay) relay->next_layer().close();
  }

  // Runs the loop until `done` holds, at most for `limit`.
  template <class Done>
  void runUntil(Done done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) io.run_one_for(10ms);
  }

  // Upgrades a plain carrier over `near`, with the relay on `far`.
  bool open(AnyStream near, AnyStream far) {
    relay = std::make_unique<RelayWebSocket>(std::move(far));
    asio::co_spawn(io, relay->async_accept(kTuple), asio::detached);
    Error opened;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          OpenedConnection connection{std::move(near), "relay.test", "/v1/relay/S1"};
          opened =
              co_await upgradeRelay(std::move(connection), root, root, kScriptedAccess, scriptedDial(false), &opening);
          finished = true;
        },
        asio::detached);
    runUntil([&] { return finished; }, 5s);
    EXPECT_TRUE(finished && !opened) << opened.message();
    return finished && !opened;
  }

  // The relay reads what the carrier sends, raw, and never answers.
  void keepReading() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          std::array<char, 4096> chunk;
          for (int i = 0; i < 10000; ++i) {
            auto [ec, n] = co_await relay->next_layer().async_read_some(asio::buffer(chunk), kTuple);
            if (ec) break;
            received.append(chunk.data(), n);
          }
          relayDone = true;
        },
        asio::detached);
  }

  // The close frames in `received` (client frames are masked), as status
  // codes.
  std::vector<int> closeCodes() const {
    std::vector<int> codes;
    std::size_t at = 0;
    while (at + 2 <= received.size()) {
      const auto op = static_cast<unsigned char>(received[at]) & 0x0f;
      std::size_t length = static_cast<unsigned char>(received[at + 1]) & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        length = (static_cast<unsigned char>(received[at + 2]) << 8) | static_cast<unsigned char>(received[at + 3]);
        header = 4;
      }
      if (length == 127) break;  // nothing here sends that much
      const std::size_t payload = at + header + 4;
      if (payload + length > received.size()) break;
      if (op == 0x8 && length >= 2) {
        const char* mask = &received[at + header];
        codes.push_back((static_cast<unsigned char>(received[payload] ^ mask[0]) << 8) |
                        static_cast<unsigned char>(received[payload + 1] ^ mask[1]));
      }
      at = payload + length;
    }
    return codes;
  }
};

// The relay is in the middle of a fragmented message when the carrier
// closes, and never answers the close: the carrier still says goodbye with
// 1000, gives up waiting for the answer, and ends.
TEST(RelayCarrier, ClosesWhileTheRelayIsInsideAFragmentedMessage) {
  ScriptedRelay s;
  auto [near, far] = makePipe(s.io.get_executor());
  ASSERT_TRUE(s.open(std::move(near), std::move(far)));
  // One whole binary message of 16 bytes, then "b" in a binary frame without
  // FIN and "c" in its final continuation frame.
  const std::string frames =
      std::string{'\x82', '\x10'} + std::string(16, 'a') + std::string{'\x02', '\x01', 'b', '\x80', '\x01', 'c'};
  Error afterClose;
  bool closed = false;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        auto [written, n] = co_await asio::async_write(s.relay->next_layer(), asio::buffer(frames), kTuple);
        EXPECT_FALSE(written) << written.message();
        s.keepReading();
      },
      asio::detached);
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        std::array<char, 16> first;
        auto [ec, n] = co_await asio::async_read(*s.opening.stream, asio::buffer(first), kTuple);
        EXPECT_FALSE(ec) << ec.message();
        s.opening.carrier->close();
        std::array<char, 16> more;
        auto [again, m] = co_await s.opening.stream->async_read_some(asio::buffer(more), kTuple);
        afterClose = streamFailure(*s.opening.stream, Error::fromCode(again));
        closed = true;
      },
      asio::detached);
  auto start = Clock::now();
  s.runUntil([&] { return s.relayDone; }, 5s);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(isClosedConnection(afterClose)) << afterClose.message();
  // The relay saw the goodbye, and the connection ended once the wait for
  // its answer ran out.
  EXPECT_EQ(s.closeCodes(), std::vector<int>{1000});
  EXPECT_TRUE(s.relayDone);
  EXPECT_LT(Clock::now() - start, 4s);
}

// A write that the relay never takes is cut off by its deadline: the write
// fails, the carrier ends at once (a read waiting on it fails too), and the
// write's bytes are no longer in the hands of the layers below when its
// caller learns that it failed.
TEST(RelayCarrier, WriteCutOffByItsDeadlineEndsTheCarrier) {
  // The connection below the WebSocket, counting the writes it has not
  // finished yet.
  class CountingStream final : public StreamImpl {
   public:
    explicit CountingStream(AnyStream inner) : inner_(std::move(inner)) {}
    void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
      inner_.async_read_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
    }
    void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
      ++unfinishedWrites;
      inner_.async_write_some(buffer, asio::bind_cancellation_slot(
                                          slot, [this, handler = std::move(handler)](auto ec, std::size_t n) mutable {
                                            --unfinishedWrites;
                                            handler(ec, n);
                                          }));
    }
    void close() override { inner_.close(); }
    bool isOpen() const override { return inner_.is_open(); }
    std::string localAddress() const override { return "counted"; }
    std::string remoteAddress() const override { return "counted"; }
    int unfinishedWrites = 0;

   private:
    AnyStream inner_;
  };

  ScriptedRelay s;
  auto [near, far] = makePipe(s.io.get_executor());
  auto counted = std::make_shared<CountingStream>(std::move(near));
  ASSERT_TRUE(s.open(AnyStream(s.io.get_executor(), counted), std::move(far)));
  // Larger than the WebSocket's own write buffer, so that it goes back to
  // the caller's bytes while sending.
  auto payload = std::make_unique<std::string>(400 * 1024, 'p');
  Error writeResult, readResult;
  int unfinishedAtFailure = -1;
  Clock::time_point writeFailed{}, readFailed{};
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        std::array<char, 16> buffer;
        auto [ec, n] = co_await s.opening.stream->async_read_some(asio::buffer(buffer), kTuple);
        readResult = streamFailure(*s.opening.stream, Error::fromCode(ec));
        readFailed = Clock::now();
      },
      asio::detached);
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        OperationGuard guard(*s.root, Clock::now() + 200ms);
        auto [ec, n] = co_await asio::async_write(*s.opening.stream, asio::buffer(*payload), guard.bind(kTuple));
        writeResult = guard.result(ec);
        writeFailed = Clock::now();
        unfinishedAtFailure = counted->unfinishedWrites;
        payload.reset();  // the caller's buffer is gone
      },
      asio::detached);
  s.runUntil([&] { return readFailed != Clock::time_point{} && writeFailed != Clock::time_point{}; }, 3s);
  ASSERT_NE(writeFailed, Clock::time_point{}) << "the write never failed";
  EXPECT_TRUE(isTimeout(writeResult)) << writeResult.message();
  EXPECT_EQ(unfinishedAtFailure, 0);
  ASSERT_NE(readFailed, Clock::time_point{}) << "the pending read did not end";
  EXPECT_LT(readFailed - writeFailed, 100ms);
  EXPECT_TRUE(isClosedConnection(readResult)) << readResult.message();
  EXPECT_FALSE(s.opening.stream->is_open());
}

TEST_F(RelayRoute, CarriesBytesBothWaysAndSendsItsHeaders) {
  run([&]() -> asio::awaitable<void> {
    co_await control("DELETE", "/_control/requests");
    auto [host, viewer] = co_await connectPair();
    EXPECT_FALSE(host.err) << host.err.message();
    EXPECT_FALSE(viewer.err) << viewer.err.message();
    if (!host.channel || !viewer.channel) co_return;
    co_await expectDelivery(*host.channel, *viewer.channel, *root_, "from the host");
    co_await expectDelivery(*viewer.channel, *host.channel, *root_, "from the viewer");
    // A run of packets larger than one TLS record arrives whole and in order.
    std::string big(120000, 'x');
    for (int i = 0; i < 3; ++i) {
      big[0] = static_cast<char>('a' + i);
      co_await expectDelivery(*host.channel, *viewer.channel, *root_, big);
    }
    host.channel->close();
    viewer.channel->close();

    std::string requests = co_await control("GET", "/_control/requests");
    EXPECT_NE(requests.find(R"("path": "/v1/relay/)" + kSessionId + R"(")"), std::string::npos);
    EXPECT_NE(requests.find(R"(["Authorization", "Bearer )" + kHostToken + R"("])"), std::string::npos);
    EXPECT_NE(requests.find(R"(["X-Kestrovane-View-Lease", "1"])"), std::string::npos);
    EXPECT_EQ(requests.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(requests.find("permessage-deflate"), std::string::npos);
  });
}

// Each way the relay ends the host's socket, as the reason code the phase
// diagnostics report for the host's next read.
TEST_F(RelayRoute, RelayClosesReadAsTheirReasonCodes) {
  struct Case {
    std::string action;
    std::string reason;
  } cases[] = {
      {R"("action":"close","code":1000)", "peer-closed"},
      {R"("action":"close","code":1001)", "peer-closed"},
      {R"("action":"drop")", "relay-abnormal-closed"},
      {R"("action":"close","code":1008)", "relay-policy-closed"},
      {R"("action":"oversize","size":786433)", "relay-message-too-big"},
      {R"("action":"close","code":4001)", "relay-closed"},
      {R"("action":"text","data":"hello")", "relay-closed"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      auto [host, viewer] = co_await connectPair();
      if (!host.channel || !viewer.channel) {
        ADD_FAILURE() << c.action << ": no channel";
        co_return;
      }
      co_await expectDelivery(*host.channel, *viewer.channel, *root_, "before");
      co_await act("host", c.action);
      Packet packet;
      Error err = co_await host.channel->receive(*root_, packet);
      EXPECT_EQ(phaseFailure(err), c.reason) << c.action << ": " << err.message();
      if (c.reason == "peer-closed") {
        EXPECT_TRUE(isEndOfStream(err)) << c.action;
      }
      host.channel->close();
      viewer.channel->close();
    }
    // The plain carrier refuses text with 1003, and the relay saw it (its
    // answers are written with spaces). An oversized message is refused from
    // its header with 1009 (message_too_big above) while the relay may still
    // be sending, so whether the relay reads that close is a race.
    std::string closes = co_await relayCloses();
    EXPECT_NE(closes.find(R"("side": "host", "code": 1003)"), std::string::npos) << closes;
  });
}

TEST_F(RelayRoute, LeaseCarrierGrantsInBandAndKeepsTheStream) {
  OutputCapture& output = hostOutput_;
  run([&]() -> asio::awaitable<void> {
    co_await control("POST", "/_control/relay/lease", R"({"answer":"valid"})");
    auto [host, viewer] = co_await connectPair(true);
    SessionViewLease holder(hostOutput_);  // as the supervisor installs the relay's requester
    holder.set(host.requester);
    if (!host.channel || !viewer.channel) {
      ADD_FAILURE() << "no channel: " << host.err.message() << " / " << viewer.err.message();
      co_return;
    }
    EXPECT_TRUE(holder.supported());
    Error requested = co_await holder.request(7);
    EXPECT_FALSE(requested) << requested.message();
    EXPECT_TRUE(co_await emitted(output, R"({"id":7,"kind":"view-lease"})")) << output.text();
    co_await expectDelivery(*host.channel, *viewer.channel, *root_, "after the lease");
    co_await expectDelivery(*viewer.channel, *host.channel, *root_, "and back");

    // A grant for an id nobody asked for is reported all the same.
    co_await control("POST", "/_control/relay/lease", R"({"answer":"unknown-id"})");
    EXPECT_FALSE(co_await holder.request(8));
    EXPECT_TRUE(co_await emitted(output, R"({"id":1008,"kind":"view-lease"})")) << output.text();

    // An invalid answer ends the carrier; the next read says why.
    co_await control("POST", "/_control/relay/lease", R"({"answer":"wrong-ttl"})");
    EXPECT_FALSE(co_await holder.request(9));
    Packet packet;
    Error err = co_await host.channel->receive(*root_, packet);
    EXPECT_TRUE(err.is(errInvalidViewLeaseResponse)) << err.message();
    EXPECT_EQ(err.message(), "invalid server image proof");
    EXPECT_EQ(phaseFailure(err), "relay-proof-invalid");
    host.channel->close();
    viewer.channel->close();
    co_await control("POST", "/_control/relay/lease", R"({"answer":"valid"})");
  });
}

TEST_F(RelayRoute, LeaseCarrierOnlyWhenTakenAndGranted) {
  run([&]() -> asio::awaitable<void> {
    // Leases not taken: the plain carrier (text is refused with 1003).
    {
      auto [host, viewer] = co_await connectPair();
      if (!host.channel || !viewer.channel) co_return ADD_FAILURE() << "no channel";
      co_await act("host", R"("action":"text","data":"{}")");
      Packet packet;
      Error err = co_await host.channel->receive(*root_, packet);
      const auto* closed = err.as<WebSocketCloseError>();
      EXPECT_TRUE(closed != nullptr && closed->code == 1003) << err.message();
      host.channel->close();
      viewer.channel->close();
    }
    // A relay that grants nothing: no requester to install.
    co_await control("POST", "/_control/relay", R"({"viewLease":false})");
    {
      auto [host, viewer] = co_await connectPair(true);
      if (!host.channel || !viewer.channel) co_return ADD_FAILURE() << "no channel";
      EXPECT_EQ(host.requester, nullptr);
      SessionViewLease holder(hostOutput_);
      holder.set(host.requester);
      EXPECT_FALSE(holder.supported());
      EXPECT_TRUE((co_await holder.request(3)).is(errViewLeaseUnavailable));
      host.channel->close();
      viewer.channel->close();
    }
    co_await control("POST", "/_control/relay", R"({"viewLease":true})");
  });
}

// On the view-lease carrier every relay close is a read failure that wraps
// the status; the end of the attempt shows as the context's cancellation.
TEST_F(RelayRoute, LeaseCarrierReportsClosesAndCancellation) {
  run([&]() -> asio::awaitable<void> {
    {
      auto [host, viewer] = co_await connectPair(true);
      if (!host.channel || !viewer.channel) co_return ADD_FAILURE() << "no channel";
      co_await act("host", R"("action":"close","code":1008)");
      Packet packet;
      Error err = co_await host.channel->receive(*root_, packet);
      EXPECT_NE(err.as<RelayReadError>(), nullptr) << err.message();
      EXPECT_EQ(phaseFailure(err), "relay-policy-closed") << err.message();
      host.channel->close();
      viewer.channel->close();
    }
    ContextPtr attempt = Context::child(root_);
    auto [host, viewer] = co_await (relaySide(attempt, true) && relaySide(root_, false));
    if (!host.channel || !viewer.channel) co_return ADD_FAILURE() << "no channel";
    asio::steady_timer later(root_->executor(), 100ms);
    later.async_wait([attempt](boost::system::error_code) { attempt->cancel(); });
    Packet packet;
    Error err = co_await host.channel->receive(*root_, packet);
    EXPECT_TRUE(isCanceled(err)) << err.message();
    host.channel->close();
    viewer.channel->close();
  });
}

TEST_F(RelayRoute, UpgradeRefusalsKeepTheirMeaning) {
  run([&]() -> asio::awaitable<void> {
    std::string path = "/v1/relay/" + kSessionId;
    for (int status : {403, 502}) {
      co_await control(
          "POST", "/_control/route",
          R"({"method":"GET","path":")" + path + R"(","status":)" + std::to_string(status) + R"(,"times":1})");
      auto [channel, route, peer, requester, err] = co_await relaySide(root_, true);
      EXPECT_FALSE(channel);
      EXPECT_EQ(route, Route::Relay);
      const auto* status_ = err.as<StatusError>();
      if (status == 403) {
        EXPECT_TRUE(isTerminal(err)) << err.message();
        EXPECT_TRUE(status_ != nullptr && status_->code == 403) << err.message();
      } else {
        EXPECT_FALSE(isTerminal(err)) << err.message();
        EXPECT_TRUE(err.hasCode(boost::beast::websocket::error::upgrade_declined)) << err.message();
      }
    }
    co_await control("DELETE", "/_control/routes");
  });
}

TEST_F(RelayRoute, SilentPeerEndsWithPeerWaitAfterEightSeconds) {
  run([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    auto [channel, route, peer, requester, err] = co_await relaySide(root_, true);
    auto elapsed = Clock::now() - start;
    EXPECT_FALSE(channel);
    EXPECT_TRUE(err.is(errRelayPeerWait)) << err.message();
    EXPECT_TRUE(isTimeout(err)) << err.message();
    EXPECT_NE(err.message().find('\n'), std::string::npos);
    EXPECT_GE(elapsed, 8s);
    EXPECT_LT(elapsed, 10s);
  });
}

}  // namespace
}  // namespace kv::transport
