#pragma once

// The holder of the session's current view-lease requester, shared by every
// copy of the configuration. The requesters and the holder's operations are
// built on top of it; start-up only creates it empty.

#include <memory>

namespace kv::transport {

class viewLeaseRequester;

class sessionViewLease {
 public:
  std::shared_ptr<viewLeaseRequester> socket;  // the current requester, or none
};

}  // namespace kv::transport
