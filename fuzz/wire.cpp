// The frame reader of the peer wire (StreamWire) over an in-memory pipe
// whose other end sends the input and closes. Frames are read until the
// reader fails. Properties: each frame is a body of 1 to kPacketMax bytes
// laid out in the input right after its header; the read ends in a clean
// end of stream exactly at the input's end, else as a cut stream or a
// refused length.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/check.h"
#include "transport/async/stream.h"
#include "transport/protocol/wire.h"

using namespace kv::transport;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> sendAndClose(AnyStream& end, std::span<const std::uint8_t> bytes) {
  co_await asio::async_write(end, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  end.close();
}

asio::awaitable<void> readFrames(AnyStream& end, Context& context, std::span<const std::uint8_t> sent, bool* finished) {
  std::size_t offset = 0;
  for (;;) {
    FrameBuffer body;
    const Error err = co_await StreamWire{&end}.read(context, body);
    if (err) {
      if (isEndOfStream(err)) {
        KV_FUZZ_CHECK(offset == sent.size());
      } else {
        KV_FUZZ_CHECK(isUnexpectedEnd(err) || err.is(errInvalidFrameSize));
      }
      break;
    }
    KV_FUZZ_CHECK(body.size() >= 1 && body.size() <= kPacketMax);
    KV_FUZZ_CHECK(offset + kFrameHeaderSize + body.size() <= sent.size());
    KV_FUZZ_CHECK(std::memcmp(body.data(), sent.data() + offset + kFrameHeaderSize, body.size()) == 0);
    offset += kFrameHeaderSize + body.size();
  }
  end.close();
  *finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> sent(data, size);
  asio::io_context io;
  {
    ContextPtr context = Context::background(io.get_executor());
    auto ends = makePipe(io.get_executor());
    bool finished = false;
    asio::co_spawn(io, sendAndClose(ends.second, sent), asio::detached);
    asio::co_spawn(io, readFrames(ends.first, *context, sent, &finished), asio::detached);
    io.run_for(std::chrono::seconds(5));
    KV_FUZZ_CHECK(finished);
  }
  return 0;
}
