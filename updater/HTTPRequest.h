// One blocking HTTP GET per update-server question, over libcurl's easy interface.
#ifndef HTTPREQUEST_H
#define HTTPREQUEST_H

#include <cstddef>
#include <map>
#include <string>

// What came back from one GET: the URL as sent, the HTTP status and the body.
class HTTPResponse {
 public:
  // The URL is copied; status starts at 0 and the body empty.
  explicit HTTPResponse(const char* request);

  void set_status(long status);
  long get_status() const;
  // The body as a NUL-terminated text (bytes after an embedded NUL are not seen).
  const char* get_response() const;
  // The URL as sent.
  const char* get_request() const;
  // Appends n bytes to the body.
  void process(const char* data, size_t n);
  // Bytes received so far.
  size_t size() const;

 private:
  std::string request;
  long status;
  std::string response;
};

// libcurl write callback: appends size x count bytes to the HTTPResponse given as reference
// and returns size x count. Returns 0 (libcurl then aborts the transfer) when the body would
// grow past HTTPRequest::kMaxResponseBytes or memory runs out.
size_t _rcv_data(void* data, size_t size, size_t count, void* response);

class HTTPRequest {
 public:
  // A connection that is not made within this time fails.
  static constexpr long kConnectTimeoutSeconds = 30;
  // A transfer slower than kLowSpeedLimitBytes per second for kLowSpeedTimeSeconds fails,
  // so a server that accepts and never answers cannot hang the tool.
  static constexpr long kLowSpeedLimitBytes = 1;
  static constexpr long kLowSpeedTimeSeconds = 60;
  // Largest body accepted; a longer one fails the request like a transport error.
  static constexpr size_t kMaxResponseBytes = size_t(256) << 20;

  // GETs url with the query appended as "?key=value&key=value&" (keys in map order, every
  // value percent-encoded, RFC 3986 unreserved characters kept). TLS peer and host name are
  // verified. Throws std::runtime_error with libcurl's text on any transport failure; any
  // HTTP status is a result, not a failure.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& query);

  // Percent-encoding used for the query values.
  static std::string Encode(const std::string& value);

  // Test-only: shorter limits so that a silent server fails quickly. Values of 0 or less
  // restore the defaults. Call before any request is under way.
  static void SetLimitsForTesting(long connectTimeoutMs, long lowSpeedTimeSeconds);
};

#endif
