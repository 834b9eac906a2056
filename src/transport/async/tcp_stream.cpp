#include "transport/async/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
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

constexpr std::size_t kUnsentLimit = 128 * 1024;
constexpr std::size_t kReceiveBuffer = 512 * 1024;

class TcpStream final : public StreamImpl {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    local_ = socket_.local_endpoint(ignored);
    remote_ = socket_.remote_endpoint(ignored);
    // A peer session multiplexes small urgent packets (data, pings) with
    // bulk video on one connection. Bytes queued in the kernel cannot be
    // overtaken, so keep that queue short: the sender's unsent bytes and the
    // receiver's buffer are capped near a few video packets, and the rest
    // waits in the pump, where data goes first.
    const int unsent = static_cast<int>(kUnsentLimit);
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    socket_.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(kReceiveBuffer)), ignored);
  }

  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    socket_.async_read_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    socket_.async_write_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  // A send that does not wait; the caller makes sure that no asynchronous
  // write is under way at the same time.
  std::size_t writeNow(asio::const_buffer buffer, boost::system::error_code& ec) override {
    for (;;) {
      ssize_t n = ::send(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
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
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
};

}  // namespace

AnyStream tcpStream(asio::ip::tcp::socket socket) {
  auto executor = socket.get_executor();
  return AnyStream(executor, std::make_shared<TcpStream>(std::move(socket)));
}

}  // namespace kv::transport
