#include "transport/session/connect.h"

#include <optional>
#include <set>

#include "common/base64.h"
#include "transport/api.h"
#include "transport/diagnostics.h"
#include "transport/errors.h"
#include "transport/protocol/identity.h"
#include "transport/session/relay.h"

namespace kv::transport {

namespace asio = boost::asio;

const Error errPeerIdentityUnavailable = Error::make("peer identity unavailable");
const Error errDirectRouteUnavailable = Error::make("direct route unavailable");

namespace {

constexpr std::string_view kRelayOnly = "relay-only";

bool decodeCandidates(const json::Value& value, std::vector<Candidate>* out) {
  if (value.isNull()) {
    out->clear();
    return true;
  }
  if (value.kind != json::Kind::Array) return false;
  std::vector<Candidate> list;
  for (const json::Value& item : value.items) {
    Candidate candidate;
    json::Fields fields;
    fields.text("ip", &candidate.IP).int64("port", &candidate.Port);
    if (!fields.decode(item).ok()) return false;
    list.push_back(std::move(candidate));
  }
  *out = std::move(list);
  return true;
}

// A resume is possible while the remembered peer's window is open.
bool resumable(const RoutePlan& plan) {
  return plan.relayPeer.peer.size() == kPublicKeySize && Clock::now() < plan.relayPeer.until;
}

asio::awaitable<ConnectResult> resumeOverRelay(ContextPtr attempt, std::string seed, const Config& cfg, RoutePlan& plan,
                                               HostOutput& output) {
  PhaseFinisher resumePhase = output.phase(phase::kRelayResume);
  const std::string peerKey = plan.relayPeer.peer;
  ConnectResult result = co_await connectRelay(attempt, std::move(seed), peerKey, cfg, output);
  resumePhase(result.err);
  if (!result.err) plan.relayPeer.peer = peerKey;
  co_return result;
}

// POSTs `candidates` (when given) or GETs the session's transport record,
// refreshing `metadata`.
asio::awaitable<Error> exchangeMetadata(ContextPtr context, const Config& cfg, const RoutePlan& plan,
                                        const std::vector<Candidate>* candidates, Metadata* metadata) {
  std::optional<std::string> body;
  if (candidates) body = candidatesBody(*candidates);
  co_return co_await api(
      context, "sessions/" + cfg.Session + "/transport", candidates ? "POST" : "GET", std::move(body), cfg,
      [metadata](const json::Value& value) { return decodeMetadata(value, metadata); }, plan.callLimit());
}

// The direct phase. A channel on success; an error with an empty kind when
// the attempt must end (terminal refusal, attempt over); nothing when the
// relay should follow.
asio::awaitable<std::optional<ConnectResult>> directRoute(ContextPtr attempt, const std::string& seed,
                                                          const std::string& peerKey, const Config& cfg,
                                                          RoutePlan& plan, HostOutput& output, Metadata& metadata,
                                                          std::unique_ptr<DirectListener>& listener) {
  PhaseFinisher directPhase = output.phase(phase::kDirectConnect);
  const bool recoveringDirect = plan.recovery && plan.lastDirect;
  const bool longBudget = metadata.DirectStatus == "pending" || recoveringDirect;
  const Clock::time_point deadline = Clock::now() + (longBudget ? kDirectLongBudget : kDirectBudget);
  ContextPtr direct = Context::withDeadline(attempt, deadline);
  CancelOnExit release(direct);

  auto fail = [&directPhase](const Error& err) {
    directPhase(err);
    return std::optional<ConnectResult>(ConnectResult{.err = err});
  };
  auto succeed = [&](SecurePtr channel) {
    plan.relayPeer.peer = peerKey;
    directPhase();
    return std::optional<ConnectResult>(ConnectResult{.channel = std::move(channel), .route = Route::Direct});
  };

  std::set<std::string> tried;
  bool offered = false;
  while (Clock::now() < deadline) {
    // Reverse offer: a viewer told "relay-only" listens itself.
    if (!cfg.Host && !listener && !offered && metadata.DirectStatus == kRelayOnly) {
      listener = DirectListener::open(attempt, *direct, output);
      if (listener) {
        if (Error err = co_await exchangeMetadata(direct, cfg, plan, &listener->candidates(), &metadata)) {
          if (isTerminal(err)) co_return fail(err);
          break;
        }
      }
      offered = true;
    }
    // A side with a listener never dials.
    if (listener) {
      if (SecurePtr channel = co_await listener->acceptSecure(attempt, deadline, seed, peerKey, cfg)) {
        co_return succeed(std::move(channel));
      }
      break;
    }
    if (!metadata.Candidates.empty()) {
      const std::vector<Candidate> candidates = metadata.Candidates;
      for (const Candidate& candidate : candidates) {
        if (!localCandidate(candidate.IP, candidate.Port)) continue;
        if (!tried.insert(candidate.IP + ":" + std::to_string(candidate.Port)).second) continue;
        if (SecurePtr channel = co_await dialSecure(attempt, direct, deadline, candidate, seed, peerKey, cfg)) {
          co_return succeed(std::move(channel));
        }
      }
      if (!recoveringDirect) break;
    }
    if (metadata.DirectStatus == kRelayOnly && !cfg.Host) break;
    if (Error err = co_await sleepFor(*attempt, kDirectMetadataPause)) co_return fail(err);
    if (Error err = co_await exchangeMetadata(direct, cfg, plan, nullptr, &metadata)) {
      if (isTerminal(err)) co_return fail(err);
      break;
    }
  }
  directPhase(errDirectRouteUnavailable);
  co_return std::nullopt;
}

}  // namespace

Error decodeMetadata(const json::Value& document, Metadata* out) {
  json::Fields fields;
  fields.text("protocol", &out->Protocol)
      .text("directStatus", &out->DirectStatus)
      .text("peerId", &out->PeerID)
      .text("peerPublicKey", &out->PeerPublicKey)
      .custom("candidates", [out](const json::Value& value) { return decodeCandidates(value, &out->Candidates); })
      .boolean("host", &out->Host);
  Status status = fields.decode(document);
  if (!status.ok()) return Error::make("invalid session metadata: " + status.message());
  return {};
}

std::string candidatesBody(const std::vector<Candidate>& candidates) {
  std::string body = R"({"candidates":[)";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"ip":)";
    json::appendQuoted(body, candidates[i].IP);
    body += R"(,"port":)" + std::to_string(candidates[i].Port) + "}";
  }
  return body + "]}";
}

asio::awaitable<ConnectResult> connect(ContextPtr attempt, std::string seed, const Config& cfg, RoutePlan& plan,
                                       HostOutput& output) {
  // Resume over the relay with the remembered peer.
  bool resumeTried = false;
  if (plan.recovery && plan.preferRelay && resumable(plan)) {
    resumeTried = true;
    ConnectResult resumed = co_await resumeOverRelay(attempt, seed, cfg, plan, output);
    if (!resumed.err) co_return resumed;
    if (isTerminal(resumed.err)) {
      plan.relayPeer.until = {};
      co_return resumed;
    }
    if (attempt->done()) co_return resumed;
  }

  // From here on every way out closes the listener (its destructor).
  std::unique_ptr<DirectListener> listener;
  if (cfg.Host && !cfg.ForceRelay && !plan.preferRelay) listener = DirectListener::open(attempt, *attempt, output);

  Metadata metadata;
  {
    PhaseFinisher metadataPhase = output.phase(phase::kMetadata);
    const std::vector<Candidate> none;
    Error err = co_await exchangeMetadata(attempt, cfg, plan, listener ? &listener->candidates() : &none, &metadata);
    metadataPhase(err);
    if (err) {
      if (isTerminal(err)) {
        plan.relayPeer.until = {};
      } else if (!resumeTried && plan.recovery && !attempt->done() && resumable(plan)) {
        listener.reset();
        co_return co_await resumeOverRelay(attempt, seed, cfg, plan, output);
      }
      co_return ConnectResult{.err = err};
    }
  }
  if (metadata.Protocol != kPeerProtocol) co_return ConnectResult{.err = Error::of<StatusError>(409)};

  std::string peerKey;
  {
    PhaseFinisher keyPhase = output.phase(phase::kPeerKey);
    for (int polls = 0; metadata.PeerPublicKey.empty() && polls < kPeerKeyPolls; ++polls) {
      Error err = co_await sleepFor(*attempt, kPeerKeyPollPause);
      if (!err) err = co_await exchangeMetadata(attempt, cfg, plan, nullptr, &metadata);
      if (err) {
        keyPhase(err);
        co_return ConnectResult{.err = err};
      }
    }
    std::optional<std::string> key = base64::decode(metadata.PeerPublicKey, {.skipLineBreaks = true});
    if (!key || key->size() != kPublicKeySize || metadata.Host != cfg.Host) {
      keyPhase(errPeerIdentityUnavailable);
      co_return ConnectResult{.err = errPeerIdentityUnavailable};
    }
    peerKey = std::move(*key);
    keyPhase();
    output.candidates(metadata.Candidates.size());
  }

  if (!cfg.ForceRelay && !plan.preferRelay) {
    std::optional<ConnectResult> direct =
        co_await directRoute(attempt, seed, peerKey, cfg, plan, output, metadata, listener);
    if (direct) co_return std::move(*direct);
  }

  listener.reset();
  ConnectResult relayed = co_await connectRelay(attempt, std::move(seed), peerKey, cfg, output);
  if (!relayed.err) plan.relayPeer.peer = peerKey;
  co_return relayed;
}

}  // namespace kv::transport
