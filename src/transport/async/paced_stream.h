#pragma once

// A connected TCP connection as an AnyStream, paced to its path.
//
// A peer session mixes urgent small packets with bulk video on one
// connection, and what waits in the kernel or in a router's queue cannot be
// overtaken, while what waits in the pump can: the connection is paced to
// its path (link_pacer.h), which its drainDelay reports; its linkFigures
// are the pacer's figures of the path, for the host application.
//
// One implementation serves every layer that runs over a TCP socket: the
// socket itself (the direct route) and a TLS stream over it (the relay's
// https connection). `Next` is that layer: asio's async_read_some and
// async_write_some, and lowest_layer() the TCP socket. Over TLS the pacer
// counts plain text, not the records below: the rate it measures is off by
// the records' overhead, a fraction of a percent.
//
// Loop-thread only, like the socket.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <type_traits>

#include "transport/async/link_pacer.h"
#include "transport/async/stream.h"

namespace kv::transport {

// An endpoint as "host:port", an IPv6 host in brackets ("[::1]:8443").
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// Sends what `socket` takes at once, without waiting and without a signal
// for a closed peer; would_block when it takes nothing.
std::size_t sendWithoutWaiting(int socket, boost::asio::const_buffer buffer, boost::system::error_code& ec);

template <class Next>
class PacedStream final : public StreamImpl {
 public:
  // The receive buffer is left to the kernel's autotuning: a fixed one would
  // cap the window below what a long fast path needs.
  explicit PacedStream(Next next)
      : next_(std::move(next)), pacer_(std::make_shared<LinkPacer>(socket().native_handle())) {
    boost::system::error_code ignored;
    local_ = socket().local_endpoint(ignored);
    remote_ = socket().remote_endpoint(ignored);
  }

  void readSome(boost::asio::mutable_buffer buffer, boost::asio::cancellation_slot slot, IoHandler handler) override {
    next_.async_read_some(buffer, boost::asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void writeSome(boost::asio::const_buffer buffer, boost::asio::cancellation_slot slot, IoHandler handler) override {
    // The pacer is shared with the write under way: the stream may be gone
    // when it completes.
    next_.async_write_some(buffer, boost::asio::bind_cancellation_slot(
                                       slot, [pacer = pacer_, handler = std::move(handler)](
                                                 const boost::system::error_code& ec, std::size_t bytes) mutable {
                                         pacer->wrote(bytes);
                                         handler(ec, bytes);
                                       }));
  }
  Clock::duration drainDelay(std::size_t next) override { return pacer_->drainDelay(next); }
  bool linkFigures(LinkFigures& out) override { return pacer_->figures(out); }
  // A send that does not wait, straight on the socket (so only where the
  // socket is the layer written to); the caller makes sure that no
  // asynchronous write is under way at the same time.
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec) override {
    if constexpr (std::is_same_v<Next, boost::asio::ip::tcp::socket>) {
      std::size_t n = sendWithoutWaiting(socket().native_handle(), buffer, ec);
      pacer_->wrote(n);
      return n;
    } else {
      return StreamImpl::writeNow(buffer, ec);
    }
  }
  void close() override {
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
  bool isOpen() const override { return socket().is_open(); }
  std::string localAddress() const override { return endpointText(local_); }
  std::string remoteAddress() const override { return endpointText(remote_); }

 private:
  auto& socket() { return next_.lowest_layer(); }
  const auto& socket() const { return next_.lowest_layer(); }

  Next next_;
  std::shared_ptr<LinkPacer> pacer_;  // shared with writes under way
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
};

}  // namespace kv::transport
