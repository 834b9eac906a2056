/*
 * Checks how an Error chain is searched, worded and classified. Errors are built from named
 * values, typed values and system codes, nested with wrap and join, and then asked what they
 * contain. The classifiers, such as isTerminal and isTimeout, have to see through that nesting. An
 * empty Error stands for success throughout.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "transport/async/error.h"
#include "transport/errors.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;

TEST(ErrorChain, FindsNamedValuesTypesAndCodesThroughWrapsAndJoins) {
  Error status = Error::of<StatusError>(404);
  Error code = Error::fromCode(asio::error::eof);
  Error chain = Error::wrap("metadata failed", Error::join({errRelayPeerWait, status, code}));

  EXPECT_TRUE(chain.is(errRelayPeerWait));
  EXPECT_FALSE(chain.is(errInvalidViewLeaseResponse));
  // A value with the same text is still another value.
  EXPECT_FALSE(chain.is(Error::make("relay peer handshake timed out")));
  ASSERT_NE(chain.as<StatusError>(), nullptr);
  EXPECT_EQ(chain.as<StatusError>()->code, 404);
  EXPECT_TRUE(chain.hasCode(asio::error::eof));
  EXPECT_TRUE(isEndOfStream(chain));
  // The 404 sits two levels down, inside a join under a wrap, and still makes the whole chain
  // terminal.
  EXPECT_TRUE(isTerminal(chain));
  EXPECT_EQ(chain.message(), "metadata failed");
  EXPECT_EQ(Error::join({errRelayPeerWait, errTimeout}).message(), "relay peer handshake timed out\ni/o timeout");
  EXPECT_EQ(status.message(), "API status 404");
}

TEST(ErrorChain, EmptyMeansSuccess) {
  EXPECT_TRUE(Error().ok());
  // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts success here. A
  // default error_code has the value 0.
  EXPECT_FALSE(Error::fromCode({}));
  EXPECT_FALSE(Error::join({Error(), Error()}));
  EXPECT_FALSE(Error().is(errCanceled));
  // Wrapping nothing still fails, with the wrapper's message.
  EXPECT_EQ(Error::wrap("x", Error()).message(), "x");
}

TEST(ErrorChain, TerminalStatuses) {
  for (int code : {400, 401, 403, 404, 409, 410, 422}) {
    EXPECT_TRUE(isTerminal(Error::of<StatusError>(code))) << code;
  }
  // Terminal is a matter of listed codes, not of the 4xx range: 405, 408 and 429 stay
  // non-terminal, like the 5xx codes here.
  for (int code : {405, 408, 429, 500, 502, 503}) {
    EXPECT_FALSE(isTerminal(Error::of<StatusError>(code))) << code;
  }
  EXPECT_FALSE(isTerminal(errTimeout));
  EXPECT_TRUE(isTerminal(Error::of<RelayReadError>(Error::of<StatusError>(401))));
}

TEST(ErrorChain, Classification) {
  EXPECT_TRUE(isCanceled(Error::wrap("x", errCanceled)));
  EXPECT_TRUE(isCanceled(Error::fromCode(asio::error::operation_aborted)));
  EXPECT_TRUE(isTimeout(errDeadlineExceeded));
  EXPECT_TRUE(isTimeout(Error::join({errRelayPeerWait, errTimeout})));
  EXPECT_TRUE(isTimeout(Error::fromCode(asio::error::timed_out)));
  EXPECT_FALSE(isTimeout(errCanceled));
  EXPECT_TRUE(isClosedConnection(errClosed));
  EXPECT_TRUE(isUnexpectedEnd(errUnexpectedEof));
  Error ws = Error::of<RelayReadError>(Error::of<WebSocketCloseError>(1009));
  ASSERT_NE(ws.as<WebSocketCloseError>(), nullptr);
  EXPECT_EQ(ws.as<WebSocketCloseError>()->code, 1009);
}

}  // namespace
}  // namespace kv::transport
