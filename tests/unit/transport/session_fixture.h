#pragma once

// What the session-layer tests share: two identities of one session, their
// configurations against the development service, and calls of its control
// routes.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <string>

#include "transport/async/context.h"
#include "transport/config.h"
#include "transport/http_client.h"
#include "transport/protocol/identity.h"

namespace kv::transport::testing {

inline const std::string kSessionId = "ses_" + std::string(48, 's');
inline const std::string kHostToken = "kvd_" + std::string(48, 'h');
inline const std::string kViewerToken = "kvd_" + std::string(48, 'v');
inline const std::string kHostSeed(32, '\x41');
inline const std::string kViewerSeed(32, '\x42');

inline std::string sessionSpec() { return kSessionId + ":" + kHostToken + ":" + kViewerToken; }

inline std::string publicKeyOf(const std::string& seed) {
  KeyHandle key;
  PublicKey raw{};
  EXPECT_FALSE(ed25519FromSeed({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}, key));
  EXPECT_FALSE(ed25519PublicKey(key.get(), raw));
  return std::string(raw.begin(), raw.end());
}

inline Config sideConfig(const std::string& origin, bool host) {
  Config cfg;
  cfg.Server = origin;
  cfg.Token = host ? kHostToken : kViewerToken;
  cfg.Session = kSessionId;
  cfg.Host = host;
  return cfg;
}

// One call of a control route; fails the test on a transport error or a
// non-2xx status. Returns the answer's body.
inline boost::asio::awaitable<std::string> control(ContextPtr ctx, const std::string& origin, std::string method,
                                                   const std::string& path, std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = origin + path;
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  HttpResponse response;
  Error err = co_await httpClient(ctx->executor()).send(ctx, std::move(request), 1 << 20, &response);
  EXPECT_FALSE(err) << path << ": " << err.message();
  EXPECT_TRUE(response.status >= 200 && response.status < 300) << path << ": " << response.status;
  co_return response.body;
}

}  // namespace kv::transport::testing
