#include "transport/session/view_lease.h"

#include "transport/api.h"
#include "transport/errors.h"
#include "transport/http_client.h"
#include "transport/protocol/view_lease.h"

namespace kv::transport {

const Error errViewLeaseUnavailable = Error::make("view lease unavailable");

namespace {

// Only a 200 answer carries a grant; any other status is refused by itself,
// without waiting for a body that may never come whole.
constexpr StatusRange kGrantStatus{200, 200};

}  // namespace

ApiViewLease::ApiViewLease(const ContextPtr& parent, ServiceAccessPtr access, Proof proof, Denied denied)
    : context_(Context::child(parent)),
      access_(std::move(access)),
      proof_(std::move(proof)),
      denied_(std::move(denied)) {}

ApiViewLease::~ApiViewLease() { context_->cancel(); }

void ApiViewLease::retire() { context_->cancel(); }

boost::asio::awaitable<Error> ApiViewLease::request(std::uint64_t id) {
  std::string body;
  if (Error err = viewLeaseRequest(id, &body)) co_return err;
  // The caller may drop this requester while the call is out.
  ContextPtr context = context_;
  ContextPtr limited = Context::withTimeout(context, kViewLeaseCallTimeout);
  CancelOnExit release(limited);

  // One byte more than an answer may have, so that an oversized one is seen.
  HttpResponse response;
  if (Error err =
          co_await httpClient(limited->executor())
              .send(limited,
                    apiRequest("sessions/" + access_->session + "/view-lease", "POST", std::move(body), *access_),
                    kViewLeaseAnswerMax + 1, &response, kGrantStatus)) {
    co_return err;
  }
  if (response.status == 404 || response.status == 405) co_return errUnsupportedViewLease;
  if (response.status == 200) {
    std::uint64_t granted = 0;
    if (parseViewLeaseResponse(response.body, &granted) || granted != id) co_return errInvalidViewLeaseAnswer;
    // Retired (or the attempt ended) while the answer was on its way.
    if (context->done()) co_return context->err();
    proof_(granted);
    co_return Error{};
  }
  const bool refused = response.status == 401 || response.status == 403 || response.status == 410;
  if (refused && !context->done()) denied_();
  co_return Error::of<StatusError>(response.status);
}

void SessionViewLease::set(ViewLeaseRequesterPtr requester) {
  if (requester_) requester_->retire();
  requester_ = std::move(requester);
}

boost::asio::awaitable<Error> SessionViewLease::request(std::uint64_t id) {
  ViewLeaseRequesterPtr requester = requester_;
  if (!requester) co_return errViewLeaseUnavailable;
  Error result = co_await requester->request(id);
  if (result.is(errUnsupportedViewLease) && requester_ == requester) {
    requester->retire();
    requester_.reset();
    output_.leaseDisabled();
  }
  co_return result;
}

}  // namespace kv::transport
