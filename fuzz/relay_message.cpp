// The relay carrier reading whatever an untrusted relay sends after the
// upgrade: the input goes out raw under the relay's WebSocket, so frames of
// every opcode, length, mask and fragmentation, control and close frames all
// reach the carrier. The first byte chooses whether the relay grants view
// leases (bit 0), whether the client wants them (bit 1), into how many
// writes the rest is cut (bits 2-4, one to eight) and when the relay hangs
// up: at once after its last write, or (bit 5) once the client has nothing
// left to do, as a relay whose closing frames the client still answers.
// Properties: the byte stream never yields more bytes than the relay sent;
// the proof callback sees only ids in range, and only on a view-lease
// carrier; the relay hanging up always ends the byte stream, and once it has
// ended the carrier is closed and says why; when the relay sends a close
// frame after nothing but data, its status is that reason (end of stream for
// 1000 and 1001 on the plain carrier), however soon the relay hangs up.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "transport/async/context.h"
#include "transport/async/stream.h"
#include "transport/errors.h"
#include "transport/protocol/view_lease.h"
#include "transport/session/relay_carrier.h"
#include "transport/session/relay_dial.h"
#include "transport/session/relay_websocket.h"

using namespace kv::transport;

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Handlers run per input: far more than the largest input needs, so that
// running out means the carrier stopped making progress.
constexpr int kStepsMax = 200000;

struct Outcome {
  Error opened;
  RelayOpening opening;
  std::vector<std::uint64_t> ids;
  std::size_t bytesRead = 0;
  bool ended = false;
  bool openAtEnd = false;
  Error failureAtEnd;
};

// The status of the relay's close frame when `raw` starts with short binary
// messages, if any, and then a close frame without reason whose status any
// relay may send (1000, 1001, 3000-4999); 0 otherwise.
int closeStatusAfterData(const std::string& raw) {
  std::size_t at = 0;
  while (at + 2 <= raw.size() && raw[at] == '\x82' && static_cast<unsigned char>(raw[at + 1]) < 126) {
    at += 2 + static_cast<unsigned char>(raw[at + 1]);
  }
  if (at + 4 > raw.size() || raw[at] != '\x88' || raw[at + 1] != 2) return 0;
  const int status = (static_cast<unsigned char>(raw[at + 2]) << 8) | static_cast<unsigned char>(raw[at + 3]);
  return status == 1000 || status == 1001 || (status >= 3000 && status <= 4999) ? status : 0;
}

// Reads and drops what the client sends (pongs, close frames) so that its
// writes never wait on the relay.
asio::awaitable<void> drain(std::shared_ptr<RelayWebSocket> relay) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await relay->next_layer().async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

// The relay: accepts the upgrade, writes `raw` under the WebSocket in
// `pieces` writes, then hangs up unless it lingers.
asio::awaitable<void> serve(std::shared_ptr<RelayWebSocket> relay, bool grant, std::string raw, std::size_t pieces,
                            bool linger) {
  if (grant) {
    relay->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set("X-Kestrovane-View-Lease", "1"); }));
  }
  auto [accepted] = co_await relay->async_accept(kTuple);
  if (!accepted) {
    asio::co_spawn(relay->get_executor(), drain(relay), asio::detached);
    const std::size_t piece = std::max<std::size_t>(1, (raw.size() + pieces - 1) / pieces);
    for (std::size_t offset = 0; offset < raw.size(); offset += piece) {
      const std::size_t length = std::min(piece, raw.size() - offset);
      auto [ec, n] = co_await asio::async_write(relay->next_layer(), asio::buffer(raw.data() + offset, length), kTuple);
      if (ec) break;
    }
  }
  if (!linger) relay->next_layer().close();
}

// The client: upgrades, then reads the carrier's byte stream until it fails.
asio::awaitable<void> consume(AnyStream end, ContextPtr root, bool wantLeases, Outcome* out) {
  OpenedConnection connection{std::move(end), "relay.test", "/v1/relay/S1"};
  static const ServiceAccess access{"http://relay.test", "token", "S1"};
  RelayDialOptions options{.deadline = Clock::now() + std::chrono::hours(1),
                           .wantLeases = wantLeases,
                           .proof = [out](std::uint64_t id) { out->ids.push_back(id); }};
  out->opened = co_await upgradeRelay(std::move(connection), root, root, access, std::move(options), &out->opening);
  if (out->opened) co_return;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await out->opening.stream->async_read_some(asio::buffer(buffer), kTuple);
    out->bytesRead += n;
    if (ec) break;
  }
  out->ended = true;
  out->openAtEnd = out->opening.stream->is_open();
  out->failureAtEnd = out->opening.stream->failure();
}

// Runs ready handlers until none is left or the step budget is spent; never
// waits for a timer.
void runBounded(asio::io_context& io) {
  for (int step = 0; step < kStepsMax; ++step) {
    if (io.poll_one() == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool grant = (data[0] & 1) != 0;
  const bool wantLeases = (data[0] & 2) != 0;
  const std::size_t pieces = 1 + ((data[0] >> 2) & 7);
  const bool linger = (data[0] & 0x20) != 0;
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  auto [near, far] = makePipe(io.get_executor());
  auto relay = std::make_shared<RelayWebSocket>(std::move(far));
  Outcome out;
  asio::co_spawn(io, serve(relay, grant, raw, pieces, linger), asio::detached);
  asio::co_spawn(io, consume(std::move(near), root, wantLeases, &out), asio::detached);
  runBounded(io);
  relay->next_layer().close();
  runBounded(io);

  KV_FUZZ_CHECK(!out.opened);
  KV_FUZZ_CHECK(out.ended);
  KV_FUZZ_CHECK(out.bytesRead <= raw.size());
  KV_FUZZ_CHECK(out.opening.viewLeases == (grant && wantLeases));
  if (!out.opening.viewLeases) KV_FUZZ_CHECK(out.ids.empty());
  for (std::uint64_t id : out.ids) KV_FUZZ_CHECK(id >= 1 && id <= kViewLeaseIdMax);
  KV_FUZZ_CHECK(!out.openAtEnd);
  KV_FUZZ_CHECK(static_cast<bool>(out.failureAtEnd));
  if (int status = closeStatusAfterData(raw)) {
    if (!out.opening.viewLeases && (status == 1000 || status == 1001)) {
      KV_FUZZ_CHECK(isEndOfStream(out.failureAtEnd) && !out.failureAtEnd.as<RelayReadError>());
    } else {
      const auto* closed = out.failureAtEnd.as<WebSocketCloseError>();
      KV_FUZZ_CHECK(out.failureAtEnd.as<RelayReadError>() && closed && closed->code == status);
    }
  }

  // Let everything finish so that nothing is left holding the carrier.
  out.opening.carrier->close();
  root->cancel();
  runBounded(io);
  out.opening = RelayOpening{};
  return 0;
}
