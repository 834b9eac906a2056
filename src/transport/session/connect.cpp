#include "transport/session/connect.h"

#include <algorithm>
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
  // Collected aside and moved out at the end, so one bad entry leaves the caller's list as it was.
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

// What every step of one attempt works with.
struct Attempt {
  ContextPtr context;  // the attempt's
  SessionIdentityPtr identity;
  ServiceAccessPtr access;
  const RoutePlan& plan;
  HostOutput& output;
};

asio::awaitable<ConnectResult> resumeOverRelay(Attempt& a) {
  PhaseFinisher resumePhase = a.output.phase(phase::kRelayResume);
  const std::string peerKey = a.plan.resumePeer();
  ConnectResult result = co_await connectRelay(a.context, *a.identity, peerKey, *a.access, a.output);
  resumePhase(result.err);
  if (!result.err) result.peer = peerKey;
  co_return result;
}

// POSTs `candidates` (when given) or GETs the session's transport record
// under `context`, refreshing `metadata`.
asio::awaitable<Error> exchangeMetadata(const Attempt& a, ContextPtr context, const std::vector<Candidate>* candidates,
                                        Metadata* metadata) {
  std::optional<std::string> body;
  if (candidates) body = candidatesBody(*candidates);
  co_return co_await api(
      context, "sessions/" + a.access->session + "/transport", candidates ? "POST" : "GET", std::move(body), *a.access,
      [metadata](const json::Value& value) { return decodeMetadata(value, metadata); }, a.plan.callLimit());
}

// The direct phase. A channel on success; an error with an empty kind when
// the attempt must end (terminal refusal, attempt over); nothing when the
// relay should follow.
asio::awaitable<std::optional<ConnectResult>> directRoute(Attempt& a, const std::string& peerKey, Metadata& metadata,
                                                          std::unique_ptr<DirectListener>& listener) {
  const ContextPtr& attempt = a.context;
  const bool host = a.identity->host;
  PhaseFinisher directPhase = a.output.phase(phase::kDirectConnect);
  const Clock::time_point deadline = Clock::now() + a.plan.directBudget(metadata.DirectStatus);
  ContextPtr direct = Context::withDeadline(attempt, deadline);
  CancelOnExit release(direct);

  auto fail = [&directPhase](const Error& err) {
    directPhase(err);
    return std::optional<ConnectResult>(ConnectResult{.err = err});
  };
  auto succeed = [&](SecurePtr channel) {
    directPhase();
    return std::optional<ConnectResult>(
        ConnectResult{.channel = std::move(channel), .route = Route::Direct, .peer = peerKey});
  };

  std::set<std::string> tried;
  bool offered = false;
  while (Clock::now() < deadline) {
    // Reverse offer: a viewer told "relay-only" listens itself.
    if (!host && !listener && !offered && metadata.DirectStatus == kRelayOnly) {
      listener = DirectListener::open(attempt, *direct, a.output);
      if (listener) {
        if (Error err = co_await exchangeMetadata(a, direct, &listener->candidates(), &metadata)) {
          if (isTerminal(err)) co_return fail(err);
          break;
        }
      }
      offered = true;
    }
    // A side with a listener never dials.
    if (listener) {
      if (SecurePtr channel = co_await listener->acceptSecure(attempt, deadline, a.identity, peerKey)) {
        co_return succeed(std::move(channel));
      }
      break;
    }
    if (!metadata.Candidates.empty()) {
      // A publisher lists at most kListenerCandidatesMax addresses; whatever
      // a record lists beyond them is not dialled.
      const std::size_t listed = std::min(metadata.Candidates.size(), kListenerCandidatesMax);
      const std::vector<Candidate> candidates(metadata.Candidates.begin(), metadata.Candidates.begin() + listed);
      for (const Candidate& candidate : candidates) {
        if (!localCandidate(candidate.IP, candidate.Port)) continue;
        if (!tried.insert(candidate.IP + ":" + std::to_string(candidate.Port)).second) continue;
        if (SecurePtr channel = co_await dialSecure(attempt, direct, deadline, candidate, *a.identity, peerKey)) {
          co_return succeed(std::move(channel));
        }
      }
      if (!a.plan.redialDirect()) break;
    }
    if (metadata.DirectStatus == kRelayOnly && !host) break;
    if (Error err = co_await sleepFor(*attempt, kDirectMetadataPause)) co_return fail(err);
    if (Error err = co_await exchangeMetadata(a, direct, nullptr, &metadata)) {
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

asio::awaitable<ConnectResult> connect(ContextPtr attempt, SessionIdentityPtr identity, ServiceAccessPtr access,
                                       const RoutePlan& plan, HostOutput& output) {
  Attempt a{attempt, std::move(identity), std::move(access), plan, output};
  const bool host = a.identity->host;
  // Resume over the relay with the remembered peer.
  bool resumeTried = false;
  if (plan.resumeFirst()) {
    resumeTried = true;
    ConnectResult resumed = co_await resumeOverRelay(a);
    if (!resumed.err || isTerminal(resumed.err) || attempt->done()) co_return resumed;
  }

  // From here on every way out closes the listener (its destructor).
  std::unique_ptr<DirectListener> listener;
  if (plan.listenFirst()) listener = DirectListener::open(attempt, *attempt, output);

  Metadata metadata;
  {
    PhaseFinisher metadataPhase = output.phase(phase::kMetadata);
    const std::vector<Candidate> none;
    Error err = co_await exchangeMetadata(a, attempt, listener ? &listener->candidates() : &none, &metadata);
    metadataPhase(err);
    if (err) {
      if (!isTerminal(err) && !resumeTried && !attempt->done() && plan.resumeWhenRecordFails()) {
        listener.reset();
        co_return co_await resumeOverRelay(a);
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
      if (!err) err = co_await exchangeMetadata(a, attempt, nullptr, &metadata);
      if (err) {
        keyPhase(err);
        co_return ConnectResult{.err = err};
      }
    }
    std::optional<std::string> key = base64::decode(metadata.PeerPublicKey, {.skipLineBreaks = true});
    if (!key || key->size() != kPublicKeySize || metadata.Host != host) {
      keyPhase(errPeerIdentityUnavailable);
      co_return ConnectResult{.err = errPeerIdentityUnavailable};
    }
    peerKey = std::move(*key);
    keyPhase();
    output.candidates(metadata.Candidates.size());
  }

  if (plan.tryDirect()) {
    std::optional<ConnectResult> direct = co_await directRoute(a, peerKey, metadata, listener);
    if (direct) co_return std::move(*direct);
  }

  listener.reset();
  ConnectResult relayed = co_await connectRelay(attempt, *a.identity, peerKey, *a.access, output);
  if (!relayed.err) relayed.peer = peerKey;
  co_return relayed;
}

}  // namespace kv::transport
