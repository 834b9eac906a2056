#include "transport/api.h"

#include "transport/errors.h"
#include "transport/http_client.h"

namespace kv::transport {

std::string apiURL(const std::string& server, const std::string& route) {
  std::size_t end = server.find_last_not_of('/');
  // An origin that is empty or only slashes leaves an empty prefix; "a//" with route "x" gives
  // "a/v1/x".
  std::string url = end == std::string::npos ? std::string() : server.substr(0, end + 1);
  return url + "/v1/" + route;
}

HttpRequest apiRequest(const std::string& route, std::string method, std::optional<std::string> body,
                       const ServiceAccess& access) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = apiURL(access.origin, route);
  request.headers.emplace_back("Authorization", "Bearer " + access.token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  return request;
}

boost::asio::awaitable<Error> api(ContextPtr context, std::string route, std::string method,
                                  std::optional<std::string> body, const ServiceAccess& access, ResultTarget target,
                                  std::optional<Clock::duration> limit) {
  ContextPtr callContext = limit ? Context::withTimeout(context, *limit) : context;
  CancelOnExit release(limit ? callContext : nullptr);

  HttpResponse response;
  if (Error err = co_await httpClient(callContext->executor())
                      .send(callContext, apiRequest(route, std::move(method), std::move(body), access),
                            target ? kApiResultMax : 0, &response)) {
    co_return err;
  }
  if (response.status < 200 || response.status > 299) co_return Error::of<StatusError>(response.status);
  if (!target) co_return Error{};

  json::Value value;
  Status parsed = json::parseFirst(response.body, &value);
  if (!parsed.ok()) co_return Error::make(response.body.empty() ? "empty API response" : "invalid API response");
  co_return target(value);
}

}  // namespace kv::transport
