#include "transport/async/tcp_stream.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>

#include <cerrno>

// Some macOS SDKs lack the flag; there SIGPIPE is already off for the socket
// (Asio sets SO_NOSIGPIPE on every socket it opens or accepts on Apple).
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace kv::transport {

namespace asio = boost::asio;

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

namespace {

class TcpStream final : public StreamImpl {
 public:
  // The receive buffer is left to the kernel's autotuning: a fixed one would
  // cap the window below what a long fast path needs.
  explicit TcpStream(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), pacer_(std::make_shared<LinkPacer>(socket_.native_handle())) {
    boost::system::error_code ignored;
    local_ = socket_.local_endpoint(ignored);
    remote_ = socket_.remote_endpoint(ignored);
  }

  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    socket_.async_read_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    socket_.async_write_some(buffer, asio::bind_cancellation_slot(slot, countedWrite(pacer_, std::move(handler))));
  }
  Clock::duration drainDelay(std::size_t next) override { return pacer_->drainDelay(next); }
  bool linkFigures(LinkFigures& out) override { return pacer_->figures(out); }
  // A send that does not wait; the caller makes sure that no asynchronous
  // write is under way at the same time.
  std::size_t writeNow(asio::const_buffer buffer, boost::system::error_code& ec) override {
    for (;;) {
      ssize_t n = ::send(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        pacer_->wrote(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      ec = errno == EAGAIN || errno == EWOULDBLOCK ? boost::system::error_code(asio::error::would_block)
                                                   : boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  bool isOpen() const override { return socket_.is_open(); }
  std::string localAddress() const override { return endpointText(local_); }
  std::string remoteAddress() const override { return endpointText(remote_); }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<LinkPacer> pacer_;  // shared with writes under way
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
};

}  // namespace

AnyStream tcpStream(asio::ip::tcp::socket socket) {
  auto executor = socket.get_executor();
  return AnyStream(executor, std::make_shared<TcpStream>(std::move(socket)));
}

}  // namespace kv::transport
