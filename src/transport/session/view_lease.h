#pragma once

// View leases: the host application asks for a lease by number, and the
// transport obtains the grant over the route the session currently uses.
//
// - ViewLeaseRequester: one route's way of asking. The relay carrier asks in
//   band and reports grants as they arrive; ApiViewLease (here) asks the
//   service API, one HTTP call per request.
// - SessionViewLease: the session's current requester, or none. The
//   supervisor installs one per connected period and removes it afterwards;
//   replacing or removing a requester retires it, so a request still in
//   flight for an old connection never reports a grant or a denial.
//
// Everything here runs on the event loop, which is what serialises access to
// the installed requester; `set` and `supported` never wait for the network,
// because `request` calls the requester without holding anything.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/host_output.h"
#include "transport/service_access.h"

namespace kv::transport {

extern const Error errViewLeaseUnavailable;  // "view lease unavailable"

inline constexpr Clock::duration kViewLeaseCallTimeout = std::chrono::seconds(1);

class ViewLeaseRequester {
 public:
  virtual ~ViewLeaseRequester() = default;
  // Asks for lease `id`. A grant is reported through the requester's own
  // proof callback, not by the result.
  virtual boost::asio::awaitable<Error> request(std::uint64_t id) = 0;
  // Stops acting on any later answer. Never blocks. Requesters whose life
  // ends with their connection anyway need nothing here.
  virtual void retire() {}
};

using ViewLeaseRequesterPtr = std::shared_ptr<ViewLeaseRequester>;

// The service API route: POST {origin}/v1/sessions/{session}/view-lease.
//
// - 200 with a valid answer for the requested id: `proof(id)`.
// - 404 or 405: errUnsupportedViewLease (the service has no such endpoint).
// - 401, 403 or 410: `denied()` (the caller lost its right), then the status
//   error; any other status only returns the status error.
// - An answer that is invalid or names another id: errInvalidViewLeaseAnswer.
// - Each call is limited to one second; transport failures come back as
//   they are.
// After `retire` (or once the parent context ended) neither callback runs.
class ApiViewLease final : public ViewLeaseRequester {
 public:
  using Proof = std::function<void(std::uint64_t)>;
  using Denied = std::function<void()>;

  // Lives under a child of `parent`; shares the session's service access.
  ApiViewLease(const ContextPtr& parent, ServiceAccessPtr access, Proof proof, Denied denied);
  ~ApiViewLease() override;

  boost::asio::awaitable<Error> request(std::uint64_t id) override;
  void retire() override;

 private:
  ContextPtr context_;
  ServiceAccessPtr access_;
  Proof proof_;
  Denied denied_;
};

class SessionViewLease {
 public:
  // `output` hears of a missing endpoint.
  explicit SessionViewLease(HostOutput& output) : output_(output) {}

  // Installs `requester` (or none), retiring the one it replaces.
  void set(ViewLeaseRequesterPtr requester);
  bool supported() const { return requester_ != nullptr; }
  // Asks the installed requester; errViewLeaseUnavailable when there is
  // none. When the endpoint turns out to be missing and the same requester
  // is still installed, it is retired and removed, and the host application
  // gets one "view-lease-disabled" event.
  boost::asio::awaitable<Error> request(std::uint64_t id);

 private:
  HostOutput& output_;
  ViewLeaseRequesterPtr requester_;
};

}  // namespace kv::transport
