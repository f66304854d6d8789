#include "HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Interrupt.h"
#include "Log.h"

namespace {

// Held in milliseconds, while the public constant is in seconds. Atomic, so a request reading a
// limit never sees a half-written value.
std::atomic<long> g_connectTimeoutMs{HTTPRequest::kConnectTimeoutSeconds * 1000};
std::atomic<long> g_lowSpeedTimeSeconds{HTTPRequest::kLowSpeedTimeSeconds};

bool _unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string _build_url(const char* url, const std::map<std::string, std::string>& query) {
  std::string full = url ? url : "";
  if (query.empty()) return full;
  full += "?";
  for (const auto& [key, value] : query) {
    // Only values are encoded. Keys go in as they are, so they must already be fit for a URL; the
    // entry a = "x y" becomes "a=x%20y&".
    full += key;
    full += "=";
    full += HTTPRequest::Encode(value);
    full += "&";
  }
  return full;
}

// An interrupt ends a request within about a second, whatever the server does.
int _progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return Interrupt::Pending() ? 1 : 0; }

// Every option is set only while the previous ones succeeded.
CURLcode _setup(CURL* curl, HTTPResponse& response) {
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _rcv_data);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, response.get_request());
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load());
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, HTTPRequest::kLowSpeedLimitBytes);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_lowSpeedTimeSeconds.load());
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _progress);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  return rc;
}

}  // namespace

HTTPResponse::HTTPResponse(const char* request) : request(request ? request : ""), status(0) {}

void HTTPResponse::set_status(long s) { status = s; }
long HTTPResponse::get_status() const { return status; }
const char* HTTPResponse::get_response() const { return response.c_str(); }
const char* HTTPResponse::get_request() const { return request.c_str(); }
void HTTPResponse::process(const char* data, size_t n) { response.append(data, n); }
size_t HTTPResponse::size() const { return response.size(); }

size_t _rcv_data(void* data, size_t size, size_t count, void* ref) {
  auto* response = static_cast<HTTPResponse*>(ref);
  const size_t n = size * count;
  // The log shows the chunk's first bytes; the chunk itself is not NUL-terminated.
  char head[101];
  const size_t shown = std::min<size_t>(n, 100);
  std::memcpy(head, data, shown);
  head[shown] = '\0';
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", (int)size, (int)count,
           (unsigned)(uint32)(uintptr_t)response, head);
  // Compares with the room left instead of adding n to the size, as that sum could wrap; the
  // minimum keeps the subtraction from going below zero. With 255 MiB held, a chunk of 1 MiB still
  // fits and one byte more is refused.
  if (n > HTTPRequest::kMaxResponseBytes - std::min(response->size(), HTTPRequest::kMaxResponseBytes)) {
    return 0;
  }
  // An exception must not travel through libcurl's C code, so running out of memory becomes the
  // return value that aborts the transfer.
  try {
    response->process(static_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", (int)n);
  return n;
}

std::string HTTPRequest::Encode(const std::string& value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Reading bytes as unsigned keeps the table index within 0 to 15: byte 0xC3 splits into 12 and 3
  // and gives "%C3".
  for (unsigned char c : value) {
    if (_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

void HTTPRequest::SetLimitsForTesting(long connectTimeoutMs, long lowSpeedTimeSeconds) {
  g_connectTimeoutMs = connectTimeoutMs > 0 ? connectTimeoutMs : kConnectTimeoutSeconds * 1000;
  g_lowSpeedTimeSeconds = lowSpeedTimeSeconds > 0 ? lowSpeedTimeSeconds : kLowSpeedTimeSeconds;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& query) {
  CURL* curl = curl_easy_init();
  HTTPResponse response(_build_url(url, query).c_str());
  if (!curl) throw std::runtime_error("Could not create curl instance");

  CURLcode rc = _setup(curl, response);
  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request());
    rc = curl_easy_perform(curl);
  }
  long status = 0;
  // The status has to be read before the cleanup, which destroys the handle.
  if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Cleaning up ahead of the throw below releases the handle on success and on a libcurl error
  // alike.
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  response.set_status(status);
  return response;
}
