#pragma once

// The exchange pump: moves traffic over one secure channel until something
// fails, and returns what ended it (never success).
//
// - Pump (the caller's task): sends queued data, video, pings and pongs.
//   Data always goes first: the data queue is looked at before every wait,
//   so a steady video stream cannot hold it back. Pings leave every second
//   carrying this side's wall clock (nanoseconds since 1970, signed,
//   big-endian). A sent video packet is acknowledged to the host
//   application with "sent" only after its send succeeded and the link has
//   drained it far enough that the next one will not queue in the path
//   (AnyStream::drainDelay; at most the send limit): the application writes
//   its next packet on that "sent", so it is paced to the link. Data, pings
//   and pongs keep going out while "sent" waits. With link reports on, the
//   pump also looks at the connection's figures every 100 ms and tells the
//   host application what the path carries (link_report.h), and notes when
//   it waits for the application, which makes a rate application-limited.
// - Receiver (a task per call): passes the peer's data and video to the host
//   application, answers pings through a one-slot queue (a ping that finds a
//   pong waiting gets no answer, so a slow link never builds a backlog of
//   echoes), turns 8-byte pongs into round-trip traces (0 to 15 s) and
//   reports "peerAlive" at most every 900 ms. It reports its one failure
//   through a one-slot queue, so it never blocks, even after the pump has
//   returned.
//
// Every send is limited to 3 s and every receive to 15 s; transfer failures
// come back as ExchangeIoError ("write" or "read") around the cause. Video
// from the peer on the host side ends the exchange with errViewerSentVideo.
// When the attempt's context ends, the pump returns its error at once (a
// send cut short leaves the channel unusable, which is fine: the session is
// over). The channel is never closed here; the caller closes it, which also
// ends a receiver still waiting.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "transport/async/context.h"
#include "transport/async/queue.h"
#include "transport/host_output.h"
#include "transport/ipc_input.h"
#include "transport/protocol/secure.h"

namespace kv::transport {

inline constexpr Clock::duration kPingInterval = std::chrono::seconds(1);
inline constexpr Clock::duration kPacketSendTimeout = std::chrono::seconds(3);
inline constexpr Clock::duration kPeerIdleTimeout = std::chrono::seconds(15);
inline constexpr Clock::duration kPeerAliveSpacing = std::chrono::milliseconds(900);
inline constexpr std::chrono::nanoseconds kRoundTripMax = std::chrono::seconds(15);

inline constexpr std::size_t kDataQueueCapacity = 64;
inline constexpr std::size_t kVideoQueueCapacity = 1;

extern const Error errViewerSentVideo;  // "viewer cannot send video"

using IpcQueue = BoundedQueue<IpcCommand>;

// `data` holds "data" commands and `video` "video" commands (host side
// only), both filled by the IPC reader; the pump is their only consumer.
// `host` is this side's role; what the peer sends goes to `output`. With
// the output's linkReports flag the pump also reports the path's figures
// ("link"), naming `route`.
boost::asio::awaitable<Error> exchange(ContextPtr attempt, SecurePtr secure, bool host, HostOutput& output,
                                       IpcQueue& data, IpcQueue& video, std::string_view route);

}  // namespace kv::transport
