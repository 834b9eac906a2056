/*
 * Reduces a URL to its origin or says why it cannot. check() tests the shape first, then the host,
 * then the scheme, and returns at the first failure, so a URL with several faults reports the
 * earliest one.
 */
#include "common/origin.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

namespace kv::origin {

namespace {

// Expects an IPv6 address without its brackets, which is how encoded_host_address() gives it.
bool isLoopbackName(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace

Checked check(std::string_view text) {
  Checked out;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return out;
  const boost::urls::url_view& url = *parsed;
  const std::string_view path = url.encoded_path();
  if (url.has_userinfo() || url.has_query() || url.has_fragment() || !(path.empty() || path == "/")) return out;
  if (!url.has_authority() || url.encoded_host().empty()) {
    out.verdict = Verdict::NoHost;
    return out;
  }
  const char* scheme = nullptr;
  if (url.scheme_id() == boost::urls::scheme::https) {
    scheme = "https";
  } else if (url.scheme_id() == boost::urls::scheme::http && isLoopbackName(url.encoded_host_address())) {
    scheme = "http";  // plain HTTP never leaves this machine
  } else {
    out.verdict = Verdict::NotSecure;
    return out;
  }
  out.verdict = Verdict::Ok;
  out.normalized = std::string(scheme) + "://" + std::string(url.encoded_host_and_port());
  return out;
}

}  // namespace kv::origin
