#include "transport/ipc_reader.h"

#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace kv::transport {

namespace asio = boost::asio;

// Shared by the reading thread and the loop side; `attached` is cleared when
// the IpcReader goes away, after which the thread posts nothing.
struct IpcReader::Link {
  std::mutex mu;
  bool attached = true;
  Context::Executor executor;
  Handler handle;
  Ended ended;

  // Runs `work` on the loop unless detached; false if it could not be posted.
  template <class Work>
  bool post(Work work) {
    std::lock_guard<std::mutex> lock(mu);
    if (!attached) return false;
    asio::post(executor, std::move(work));
    return true;
  }
};

IpcReader::IpcReader(const Context::Executor& executor, std::shared_ptr<BufferedReader> reader, bool binaryIPC,
                     bool host, Handler handle, Ended ended)
    : link_(std::make_shared<Link>()) {
  link_->executor = executor;
  link_->handle = std::move(handle);
  link_->ended = std::move(ended);
  std::thread([link = link_, reader = std::move(reader), binaryIPC, host] {
    Error err;
    for (;;) {
      auto command = std::make_shared<IpcCommand>();
      err = readIPC(*reader, binaryIPC, host, command.get());
      if (err) break;
      auto verdict = std::make_shared<std::promise<bool>>();
      std::future<bool> accepted = verdict->get_future();
      bool posted = link->post([link, command, verdict] {
        bool keepReading = false;
        {
          std::lock_guard<std::mutex> lock(link->mu);
          keepReading = link->attached;
        }
        if (keepReading) keepReading = link->handle(*command);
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
      Ended report;
      {
        std::lock_guard<std::mutex> lock(link->mu);
        if (!link->attached) return;
        report = link->ended;
      }
      report(err);
    });
  }).detach();
}

IpcReader::~IpcReader() {
  std::lock_guard<std::mutex> lock(link_->mu);
  link_->attached = false;
}

}  // namespace kv::transport
