/*
 * Sends real GET requests to servers on the loopback address and compares what the client returns
 * or throws with what the server recorded. A finished exchange gives an HTTPResponse whatever its
 * status, while a transfer that breaks off ends in a std::runtime_error carrying libcurl's own
 * text. Two tests shorten the shared time limits and set them back afterwards; the last two call
 * the receive callback directly, without a network.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "HTTPRequest.h"
#include "LogCapture.h"
#include "UpdateServer.h"
#include "UpdaterProcess.h"
#include "loopback.h"

namespace {

using vxtest::UpdateServer;
using Query = std::map<std::string, std::string>;

// A request that succeeds returns the marker text, which equals none of libcurl's messages, so the
// caller's comparison fails and prints it.
std::string TransportError(const std::string& url, Query query = {{"op", "hi"}}) {
  try {
    HTTPRequest::GET(url.c_str(), query);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(HTTPRequest, QueryKeysSortedValuesEncodedTrailingAmpersand) {
  UpdateServer server;
  // "op" is given first but sent last because std::map orders the keys. The two bytes C3 A9 are
  // escaped one by one, giving %C3%A9.
  Query query{{"op", "hi"}, {"b", "x&y#z=w v"}, {"a", "A-z.0_9~"}, {"c", "%/?+\xC3\xA9"}, {"d", ""}};
  HTTPResponse r = HTTPRequest::GET(server.Url().c_str(), query);
  const std::string expected = "/cgi/u?a=A-z.0_9~&b=x%26y%23z%3Dw%20v&c=%25%2F%3F%2B%C3%A9&d=&op=hi&";
  ASSERT_EQ(server.Targets().size(), 1u);
  EXPECT_EQ(server.Targets()[0], expected);
  EXPECT_EQ(std::string(r.get_request()), "http://127.0.0.1:" + std::to_string(server.Port()) + expected);
  EXPECT_EQ(r.get_status(), 200);
  EXPECT_STREQ(r.get_response(), "ok\n");
  // The server decodes each value back to the text given.
  EXPECT_EQ(server.Requests()[0].params.find("b")->second, "x&y#z=w v");
}

TEST(HTTPRequest, EmptyQueryLeavesTheUrlAlone) {
  UpdateServer server;
  Query none;
  HTTPResponse r = HTTPRequest::GET(server.Url().c_str(), none);
  EXPECT_EQ(std::string(r.get_request()), server.Url());
  ASSERT_EQ(server.Targets().size(), 1u);
  EXPECT_EQ(server.Targets()[0], "/cgi/u");
}

TEST(HTTPRequest, StatusIsAResultNotAFailure) {
  UpdateServer server;
  server.SetFault("", UpdateServer::Fault::NotFound);
  Query query{{"op", "hi"}};
  HTTPResponse r = HTTPRequest::GET(server.Url().c_str(), query);
  // A 404 arrives with its body and without an exception, so callers have to look at the status
  // themselves.
  EXPECT_EQ(r.get_status(), 404);
  EXPECT_STREQ(r.get_response(), "ok\n");
}

TEST(HTTPRequest, TransportFailuresThrowLibcurlsText) {
  UpdateServer truncating;
  truncating.SetFault("", UpdateServer::Fault::Truncated);
  EXPECT_EQ(TransportError(truncating.Url()), curl_easy_strerror(CURLE_PARTIAL_FILE));
  vxtest::ClosedPort closed;
  ASSERT_NE(closed.port(), 0u);
  EXPECT_EQ(TransportError("http://127.0.0.1:" + std::to_string(closed.port()) + "/cgi/u"),
            curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST(HTTPRequest, SelfSignedCertificateIsRefused) {
  UpdateServer server(UpdateServer::Scheme::Https);
  EXPECT_EQ(TransportError(server.Url()), curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_TRUE(server.Requests().empty()) << "nothing may be sent to an unverified peer";
}

TEST(HTTPRequest, SilentServerFailsAtTheLowSpeedLimit) {
  UpdateServer server;
  server.SetFault("", UpdateServer::Fault::Hang);
  HTTPRequest::SetLimitsForTesting(2000, 1);
  const std::string error = TransportError(server.Url());
  // The limits are set by a static call and would stay in force for later tests, so they go back
  // before this one ends.
  HTTPRequest::SetLimitsForTesting(0, 0);
  EXPECT_EQ(error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  // The connect limit gives the same error text; the one recorded request shows that this transfer
  // got past connecting.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HTTPRequest, StalledTlsHandshakeFailsAtTheConnectTimeout) {
  // The kernel accepts the connection; nobody ever answers the client's hello, so the
  // transfer never starts and only the connect time-out can end it.
  vxtest::Listener silent;
  ASSERT_TRUE(silent.ok());
  HTTPRequest::SetLimitsForTesting(300, 0);
  const std::string error = TransportError("https://127.0.0.1:" + std::to_string(silent.port()) + "/cgi/u");
  HTTPRequest::SetLimitsForTesting(0, 0);
  EXPECT_EQ(error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

TEST(HTTPRequest, LimitsAreNamedAndBounded) {
  EXPECT_GT(HTTPRequest::kConnectTimeoutSeconds, 0);
  EXPECT_EQ(HTTPRequest::kLowSpeedLimitBytes, 1);
  EXPECT_EQ(HTTPRequest::kLowSpeedTimeSeconds, 60);
}

TEST(HTTPRequest, ReceiveCallbackAppendsAndLogsOnlyTheChunk) {
  vxtest::LogCapture log(0x20);
  HTTPResponse r("u");
  const char chunk[3] = {'a', 'b', 'c'};  // not NUL-terminated
  // Size and count are swapped between the two calls, and both must yield 3, as libcurl takes a
  // result other than the product as a failed write.
  EXPECT_EQ(_rcv_data(const_cast<char*>(chunk), 1, 3, &r), 3u);
  EXPECT_EQ(_rcv_data(const_cast<char*>(chunk), 3, 1, &r), 3u);
  EXPECT_STREQ(r.get_response(), "abcabc");
  EXPECT_NE(log.Text().find("rcv_data called (..., 1, 3, "), std::string::npos);
  // The chunk is padded on the left to 100 characters: 97 blanks and 3 letters.
  EXPECT_NE(log.Text().find("[" + std::string(97, ' ') + "abc]\n"), std::string::npos);
  EXPECT_EQ(Occurrences(log.Text(), "rcv_data returns 3\n"), 2u);
}

TEST(HTTPRequest, ReceiveCallbackRefusesABodyPastTheCap) {
  HTTPResponse r("u");
  char chunk[100] = {};
  // Only the 100 bytes shown in the log are read before the count is refused.
  EXPECT_EQ(_rcv_data(chunk, 1, HTTPRequest::kMaxResponseBytes + 1, &r), 0u);
  // Returning 0 for a non-empty chunk makes libcurl abort the transfer, and nothing of the refused
  // chunk is kept.
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
