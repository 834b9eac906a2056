#include "transport/session/supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base64.h"
#include "common/json.h"
#include "transport/api.h"
#include "transport/async/context.h"
#include "transport/config.h"
#include "transport/diagnostics.h"
#include "transport/errors.h"
#include "transport/host_output.h"
#include "transport/http_client.h"
#include "transport/ipc_input.h"
#include "transport/ipc_reader.h"
#include "transport/network.h"
#include "transport/protocol/identity.h"
#include "transport/proxy_choice.h"
#include "transport/service_access.h"
#include "transport/session/connect.h"
#include "transport/session/exchange.h"
#include "transport/session/view_lease.h"
#include "transport/session_identity.h"

namespace kv::transport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr Clock::duration kNetworkPollPeriod = 250ms;
constexpr std::string_view kKeyRoute = "me/transport-key";

// {"publicKey": standard base64 of the 32-byte Ed25519 public key}, or
// nothing when the seed yields no key.
std::optional<std::string> keyRegistrationBody(const std::string& seed) {
  KeyHandle key;
  PublicKey publicKey{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(seed.data());
  // Both calls report failure as a true value, and the second runs only once the first has
  // produced a key.
  if (ed25519FromSeed({bytes, seed.size()}, key) || ed25519PublicKey(key.get(), publicKey)) return std::nullopt;
  std::string body;
  json::ObjectWriter(body)
      .text("publicKey", base64::encode({reinterpret_cast<const char*>(publicKey.data()), publicKey.size()}))
      .close();
  return body;
}

class Supervisor {
 public:
  Supervisor(const Context::Executor& executor, SessionIdentityPtr identity, ServiceAccessPtr access, RoutePlan plan,
             std::shared_ptr<BufferedReader> reader, HostOutput& output)
      : identity_(std::move(identity)),
        access_(std::move(access)),
        output_(output),
        plan_(std::move(plan)),
        root_(Context::background(executor)),
        changes_(networkChanges(root_, kNetworkPollPeriod, currentNetwork)),
        ipc_(
            executor, std::move(reader), output_.flags().binaryIPC, identity_->host,
            [this](IpcCommand& command) { return accept(command); }, [this](const Error&) { root_->cancel(); }) {}

  // The IPC handlers capture `this`, so the object must stay at one address.
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The attempt loop; returns the terminal refusal that ended it, or nothing.
  asio::awaitable<Error> attempts();

  // Ends every task of the session, reading the host application's input
  // included.
  void stop() {
    root_->cancel();
    ipc_.stop();
  }

 private:
  asio::awaitable<Error> connectAndExchange(const ContextPtr& attempt);
  asio::awaitable<Error> exchangeWhileConnected(const ContextPtr& attempt, const ConnectResult& connection);
  // The wait between attempts. False when the session ended meanwhile.
  asio::awaitable<bool> waitAfter(const std::optional<NetworkState>& change);
  asio::awaitable<bool> awaitUsableNetwork(const NetworkState& from);
  void dropIdleConnections() { httpClient(root_->executor()).closeIdle(); }
  // Reads the proxy settings again (they may have changed since the last
  // attempt) and points the service's connections at the proxy they name.
  asio::awaitable<void> chooseServiceProxy(const ContextPtr& attempt);

  // The IPC reader's handler, on the loop. False ends the transport.
  bool accept(IpcCommand& command);
  void startLeaseRequest(std::uint64_t id);

  const SessionIdentityPtr identity_;
  const ServiceAccessPtr access_;
  HostOutput& output_;
  RoutePlan plan_;  // what each attempt leaves to the next
  // The session's lease requester; shared with the lease request task.
  const std::shared_ptr<SessionViewLease> viewLease_ = std::make_shared<SessionViewLease>(output_);
  ContextPtr root_;
  std::shared_ptr<NetworkChanges> changes_;
  IpcQueue data_{kDataQueueCapacity};
  IpcQueue video_{kVideoQueueCapacity};
  bool connected_ = false;
  const std::shared_ptr<bool> leaseBusy_ = std::make_shared<bool>(false);  // the lease-busy slot
  bool keyRegistered_ = false;
  ProxyDecision proxy_;  // this attempt's
  IpcReader ipc_;        // last: its handler uses the members above
};

asio::awaitable<Error> Supervisor::attempts() {
  std::optional<std::string> keyBody = keyRegistrationBody(identity_->seed);
  if (!keyBody) co_return Error::make("invalid identity");
  while (!root_->done()) {
    plan_.startAttempt();
    NetworkAttempt attempt = networkAttempt(root_, changes_);
    output_.state("connecting");
    co_await chooseServiceProxy(attempt.context);

    Error err;
    if (!keyRegistered_) {
      PhaseFinisher phase = output_.phase(phase::kBindKey);
      err = co_await api(attempt.context, std::string(kKeyRoute), "POST", keyBody, *access_, {}, plan_.callLimit());
      phase(err);
      keyRegistered_ = !err;
    }
    if (keyRegistered_) err = co_await connectAndExchange(attempt.context);

    std::optional<NetworkState> change = co_await attempt.finish();
    if (root_->done()) co_return Error{};
    if (isTerminal(err)) {
      output_.state("ended");
      co_return err;
    }
    output_.state("reconnecting");
    if (!co_await waitAfter(change)) co_return Error{};
  }
  co_return Error{};
}

asio::awaitable<void> Supervisor::chooseServiceProxy(const ContextPtr& attempt) {
  proxy_ = co_await chooseProxy(attempt, *access_);
  if (std::optional<ServiceHost> service = serviceHost(access_->origin)) {
    httpClient(root_->executor()).useProxy(*service, proxy_.server);
  }
}

asio::awaitable<Error> Supervisor::connectAndExchange(const ContextPtr& attempt) {
  viewLease_->set(nullptr);
  ConnectResult connection = co_await connect(attempt, identity_, access_, plan_, output_);
  if (connection.err) {
    plan_.failed(connection.route, connection.err);
    co_return connection.err;
  }
  co_return co_await exchangeWhileConnected(attempt, connection);
}

asio::awaitable<Error> Supervisor::exchangeWhileConnected(const ContextPtr& attempt, const ConnectResult& connection) {
  const bool direct = connection.route == Route::Direct;
  if (direct) {
    // The direct route asks the service API; a denial ends the session.
    std::weak_ptr<Secure> channel = connection.channel;
    HostOutput& output = output_;
    viewLease_->set(std::make_shared<ApiViewLease>(
        attempt, access_, [&output](std::uint64_t id) { output.leaseGranted(id); },
        [channel] {
          if (auto secure = channel.lock()) secure->close();
        }));
  } else {
    viewLease_->set(connection.requester);  // the relay's in-band requester, if it offers one
  }
  plan_.connected(connection.route, connection.peer);
  connected_ = true;

  const bool proxied = connection.route == Route::Relay && proxy_.server;
  output_.connected(routeName(connection.route), viewLease_->supported(), connection.channel->verification(),
                    proxied ? proxy_.server->address() : std::string());

  PhaseFinisher phase = output_.phase(phase::kExchange);
  Error err = co_await exchange(attempt, connection.channel, identity_->host, output_, data_, video_,
                                routeName(connection.route));
  phase(err);

  plan_.sessionEnded();
  connected_ = false;
  data_.clear();
  video_.clear();
  connection.channel->close();
  viewLease_->set(nullptr);
  co_return err;
}

asio::awaitable<bool> Supervisor::waitAfter(const std::optional<NetworkState>& change) {
  if (change) {
    dropIdleConnections();
    PhaseFinisher phase = output_.phase(phase::kNetworkWait);
    Error err = co_await awaitNetwork(*root_, *change, *changes_);
    phase(err);
    if (root_->done()) co_return false;
    dropIdleConnections();
    plan_.networkChanged();
    co_return true;
  }

  PhaseFinisher phase = output_.phase(phase::kRetryWait);
  ContextPtr backoff = Context::withTimeout(root_, plan_.retryDelay());
  CancelOnExit release(backoff);
  co_await changes_->ready(*backoff);
  if (root_->done()) {
    phase(root_->err());
    co_return false;
  }
  phase();
  if (std::optional<NetworkState> seen = changes_->tryPop()) {
    if (!co_await awaitUsableNetwork(*seen)) co_return false;
    plan_.networkChanged();
  }
  co_return true;
}

asio::awaitable<bool> Supervisor::awaitUsableNetwork(const NetworkState& from) {
  dropIdleConnections();
  co_await awaitNetwork(*root_, from, *changes_);
  if (root_->done()) co_return false;
  dropIdleConnections();
  co_return true;
}

bool Supervisor::accept(IpcCommand& command) {
  if (!connected_) return true;  // nobody to send it to: dropped
  switch (command.kind) {
    case CommandKind::Data:
      return command.payload().size() <= kDataPayloadMax && !root_->done() && data_.tryPush(std::move(command));
    case CommandKind::Video:
      return identity_->host && command.payload().size() <= kVideoPayloadMax && command.command.ID != 0 &&
             video_.tryPush(std::move(command));
    case CommandKind::ViewLease:
      if (!*leaseBusy_) startLeaseRequest(command.command.ID);  // one at a time; the rest are dropped
      return true;
  }
  return false;
}

// The slot is taken before the task is spawned, so a second command arriving before the task first
// runs is already dropped. It is freed when the request returns, whatever its outcome.
void Supervisor::startLeaseRequest(std::uint64_t id) {
  *leaseBusy_ = true;
  // The task shares what it touches, so it may outlive the supervisor.
  asio::co_spawn(
      root_->executor(),
      [holder = viewLease_, busy = leaseBusy_, id]() -> asio::awaitable<void> {
        // The outcome shows through the holder's own events, if at all.
        co_await holder->request(id);
        *busy = false;
      },
      asio::detached);
}

}  // namespace

Error run(int inputFd) {
  auto reader = std::make_shared<BufferedReader>(inputFd);
  Config cfg;
  std::string seed;
  if (Error err = startup(*reader, &cfg, &seed)) return err;
  widenIpcPipe(inputFd);
  widenIpcPipe(STDOUT_FILENO);

  // The configuration is read here, once: who this side is (for the
  // handshake and the routes), how it reaches the service (shared by the API
  // calls, the lease requester and the relay dial), what the output is asked
  // for, and the route preferences it starts from.
  auto identity = std::make_shared<const SessionIdentity>(SessionIdentity{std::move(seed), cfg.Session, cfg.Host});
  auto access = std::make_shared<const ServiceAccess>(ServiceAccess{cfg.Server, cfg.Token, cfg.Session, cfg.Proxy});
  const OutputFlags flags{.diagnostics = cfg.Diagnostics, .binaryIPC = cfg.BinaryIPC, .linkReports = cfg.LinkReports};
  RoutePlan plan(cfg);

  // Declared in the order they are needed: the output outlives the
  // session, and the loop outlives both.
  asio::io_context io;
  HostOutput output(io.get_executor(), STDOUT_FILENO, flags);
  Error result;
  {
    Supervisor supervisor(io.get_executor(), std::move(identity), std::move(access), std::move(plan), reader, output);
    asio::co_spawn(io, supervisor.attempts(), [&](std::exception_ptr failure, Error err) {
      if (failure) std::rethrow_exception(failure);
      result = std::move(err);
      supervisor.stop();
      output.finish();
    });
    io.run();
  }
  return result;
}

}  // namespace kv::transport
