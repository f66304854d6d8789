// Update-server replies as the tool receives them: a real HTTP exchange with a server
// on 127.0.0.1 that answers with the input, read by each request the tool makes, and
// the results passed on as the tool does (a build list sorted for display, a build's
// text decoded and checked as an image).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzInput.h"
#include "UpdateServerRequest.h"
#include "VraxFile.h"
#include "base64.h"

namespace {

// Answers every connection with the reply set last: one request, one answer, closed.
class ReplyServer {
 public:
  ReplyServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u";
    std::thread([this] { Serve(); }).detach();
  }
  void Answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
  }
  const char* Url() const { return url_.c_str(); }

 private:
  void Serve() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char chunk[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = reply_;
      }
      size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      shutdown(client, SHUT_WR);
      close(client);
    }
  }

  int listener_ = -1;
  std::string url_;
  std::mutex mutex_;
  std::string reply_;
};

ReplyServer& _server() {
  static ReplyServer* server = new ReplyServer;  // lives as long as the process
  return *server;
}

void _check_failure_text(bool ok) { FUZZ_CHECK(ok == (*UpdateServerRequest::LastFailure() == '\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 picks the request (and the status: mostly 200), the rest is the body.
  FuzzInput in(data, size);
  const uint8_t pick = in.Byte();
  const std::vector<uint8_t> rest = in.Rest();
  const std::string body(rest.begin(), rest.end());
  static const int kStatus[] = {200, 200, 200, 404, 500, 302};
  _server().Answer(kStatus[(pick >> 3) % 6], body);
  const char* url = _server().Url();

  switch (pick % 5) {
    case 0: _check_failure_text(UpdateServerRequest::ping(url)); break;
    case 1: {
      std::string build = "b", firmwareId = "f";
      _check_failure_text(UpdateServerRequest::QueryBuild(0x12345678, build, firmwareId, url));
      break;
    }
    case 2: {
      std::string text = "old";
      const bool ok = UpdateServerRequest::GetBuild(0x12345678, "fw", "100", text, url, false);
      _check_failure_text(ok);
      if (!ok) FUZZ_CHECK(text.empty());
      // The download's next steps: the text decoded, the image checked.
      size_t length = 0;
      uint8_t* image = base64_decode(text.c_str(), text.size(), &length);
      if (image != nullptr) VraxFile::VerifyImage(image, length);
      std::free(image);
      break;
    }
    case 3: {
      BuildList builds{{"stale", "1.0.0"}};
      const bool ok = UpdateServerRequest::GetBuildList(0x12345678, builds, url);
      _check_failure_text(ok);
      if (!ok) break;
      FUZZ_CHECK(builds.count("stale") == 0 || body.find("stale") != std::string::npos);
      FUZZ_CHECK(SortBuildsByVersion(builds).size() == builds.size());
      break;
    }
    default: {
      const uint32_t fingerprint[4] = {1, 2, 3, 4};
      uint32_t serial = 0, build = 0;
      _check_failure_text(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, url));
      break;
    }
  }
  return 0;
}
