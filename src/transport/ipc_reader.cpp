#include "transport/ipc_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <system_error>

#include "transport/protocol/secure.h"

namespace kv::transport {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A pipe or a socket can be waited on by the loop; a file or a terminal
// cannot (or should not be switched to non-blocking mode under its owner).
bool loopCanWaitOn(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

// The reading thread's stack, set rather than left to the platform (512 KiB
// on macOS, the shell's stack limit on Linux), so that what a command may
// hold does not depend on where the transport runs. The JSON reader's
// nesting is bounded: the deepest command it accepts needs half of this even
// with the address sanitizer.
constexpr std::size_t kReadingThreadStack = 512 * 1024;

// Starts `body` on a detached thread with a stack of `stackBytes`. Throws
// std::system_error when no thread can be started, as std::thread does.
void startDetached(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    throw std::system_error(err, std::generic_category(), "start the IPC reading thread");
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  int err = pthread_attr_setstacksize(&attr, stackBytes);
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (err == 0) {
    err = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
          (*run)();
          return nullptr;
        },
        owned.get());
  }
  pthread_attr_destroy(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "start the IPC reading thread");
  owned.release();  // the thread owns it now
}

}  // namespace

// Shared by the reading side and the loop side; `attached` is cleared when
// the IpcReader goes away, after which nothing reaches the handlers.
struct IpcReader::Link {
  std::mutex mu;
  bool attached = true;
  Context::Executor executor;
  Handler handle;
  Ended ended;
  // The loop's own view of the input, when it reads it itself.
  std::optional<asio::posix::stream_descriptor> input;

  // Runs `work` on the loop unless detached; false if it could not be posted.
  template <class Work>
  bool post(Work work) {
    std::lock_guard<std::mutex> lock(mu);
    if (!attached) return false;
    asio::post(executor, std::move(work));
    return true;
  }

  bool stillAttached() {
    std::lock_guard<std::mutex> lock(mu);
    return attached;
  }
};

namespace {

// Reading on the loop: each read waits for the input without blocking the
// loop, and asks only for what the command still needs, so a binary payload
// lands straight in its packet as on the thread.
class LoopReading {
 public:
  LoopReading(std::shared_ptr<IpcReader::Link> link, std::shared_ptr<BufferedReader> reader, bool binaryIPC, bool host)
      : link_(std::move(link)), reader_(std::move(reader)), binaryIPC_(binaryIPC), host_(host) {}

  static asio::awaitable<void> run(LoopReading self) {
    for (;;) {
      IpcCommand command;
      Error err = co_await self.readCommand(&command);
      if (!self.link_->stillAttached()) co_return;
      if (err) co_return self.link_->ended(err);
      if (!self.link_->handle(command)) co_return self.link_->ended(Error{});
    }
  }

 private:
  asio::awaitable<Error> readCommand(IpcCommand* out);
  asio::awaitable<Error> readLine(std::string* line);
  asio::awaitable<Error> readPayload(char* out, std::size_t size);

  std::shared_ptr<IpcReader::Link> link_;
  std::shared_ptr<BufferedReader> reader_;
  bool binaryIPC_;
  bool host_;
  std::string line_;
};

asio::awaitable<Error> LoopReading::readCommand(IpcCommand* out) {
  if (Error err = co_await readLine(&line_)) co_return err;
  std::size_t payload = 0;
  if (Error err = parseIPC(line_, binaryIPC_, host_, out, &payload)) co_return err;
  if (payload == 0) co_return Error{};
  Error err = co_await readPayload(reinterpret_cast<char*>(out->packet.data() + kPacketHeadroom), payload);
  if (err) out->packet = {};
  co_return err;
}

asio::awaitable<Error> LoopReading::readLine(std::string* line) {
  line->clear();
  for (;;) {
    std::string_view chunk;
    bool full = false;
    Error err;
    if (!reader_->tryTakeLineChunk(&chunk, &full)) {
      std::size_t size = 0;
      char* room = reader_->room(&size);
      auto [ec, got] = co_await link_->input->async_read_some(asio::buffer(room, size), kTuple);
      if (!ec) {
        reader_->commit(got);
        continue;
      }
      err = Error::fromCode(ec);
      chunk = reader_->takeAll();
    }
    Error result;
    if (addLineChunk(line, ipcLineMax(binaryIPC_), chunk, full, err, &result)) co_return result;
  }
}

asio::awaitable<Error> LoopReading::readPayload(char* out, std::size_t size) {
  std::size_t done = reader_->takeBuffered(out, size);
  while (done < size) {
    auto [ec, got] = co_await link_->input->async_read_some(asio::buffer(out + done, size - done), kTuple);
    if (ec) co_return payloadReadError(Error::fromCode(ec), done);
    done += got;
  }
  co_return Error{};
}

}  // namespace

IpcReader::IpcReader(const Context::Executor& executor, std::shared_ptr<BufferedReader> reader, bool binaryIPC,
                     bool host, Handler handle, Ended ended)
    : link_(std::make_shared<Link>()) {
  link_->executor = executor;
  link_->handle = std::move(handle);
  link_->ended = std::move(ended);
  if (loopCanWaitOn(reader->fd())) {
    int own = ::fcntl(reader->fd(), F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      link_->input.emplace(executor, own);
      asio::co_spawn(executor, LoopReading::run(LoopReading(link_, std::move(reader), binaryIPC, host)),
                     asio::detached);
      return;
    }
  }
  startDetached(kReadingThreadStack, [link = link_, reader = std::move(reader), binaryIPC, host] {
    Error err;
    for (;;) {
      auto command = std::make_shared<IpcCommand>();
      err = readIPC(*reader, binaryIPC, host, command.get());
      if (err) break;
      auto verdict = std::make_shared<std::promise<bool>>();
      std::future<bool> accepted = verdict->get_future();
      bool posted = link->post([link, command, verdict] {
        bool keepReading = link->stillAttached() && link->handle(*command);
        verdict->set_value(keepReading);
      });
      if (!posted) return;
      // A loop that is torn down without running the handler breaks the promise.
      bool keepReading = false;
      try {
        keepReading = accepted.get();
      } catch (const std::future_error&) {
        return;
      }
      if (!keepReading) break;
    }
    link->post([link, err] {
      if (link->stillAttached()) link->ended(err);
    });
  });
}

void IpcReader::stop() {
  std::lock_guard<std::mutex> lock(link_->mu);
  link_->attached = false;
  // The loop's pending read ends with operation_aborted and reports nothing.
  if (link_->input) {
    boost::system::error_code ignored;
    link_->input->close(ignored);
  }
}

}  // namespace kv::transport
