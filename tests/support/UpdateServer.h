// A real update server for tests: HTTP (or HTTPS with a self-signed certificate) on
// 127.0.0.1 at an ephemeral port, answering "/cgi/u" from a table the test fills in,
// recording every request and failing on demand.
#ifndef UPDATESERVER_H
#define UPDATESERVER_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vxtest {

class UpdateServer {
 public:
  enum class Scheme { Http, Https };
  // How a request may be made to fail.
  enum class Fault {
    None,
    NotFound,     // status 404, body "ok\n"
    ServerError,  // status 500, body "ok\n"
    NoOk,         // status 200, body "error\n"
    Truncated,    // status 200, the connection closes halfway through the promised body
    Hang,         // reads the request and never answers (until the server is destroyed)
  };
  struct Request {
    std::string target;                              // path and query, exactly as received
    std::string query;                               // the part after "?"
    std::multimap<std::string, std::string> params;  // decoded query values
    std::string op;
  };

  explicit UpdateServer(Scheme scheme = Scheme::Http);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int Port() const;
  // Base URL for the tool: "http://127.0.0.1:<port>/cgi/u" (https for Scheme::Https).
  std::string Url() const;

  // A build of a device; image is the VRAX file, served as base64.
  void AddBuild(uint32_t serial, const std::string& build, const std::string& version,
                const std::vector<uint8_t>& image);
  // Serves text in place of the base64 of the image of that build.
  void SetImageText(uint32_t serial, const std::string& build, const std::string& text);
  // The answer to "qu" for a device: latest build and firmware identifier.
  void SetLatest(uint32_t serial, const std::string& build, const std::string& firmwareId);
  // The answer to "fix" for a fingerprint (four words): device serial and build lines.
  void SetRecovery(const uint32_t fingerprint[4], const std::string& serialLine,
                   const std::string& buildLine);

  // For op ("hi", "qu", "vrax", "builds", "fix"; "" for every op): fail as told.
  void SetFault(const std::string& op, Fault fault);
  // For op: answer exactly this status and body instead of the table.
  void SetRawReply(const std::string& op, int status, const std::string& body);
  // Ends every line of the table's answers with eol ("\r\n" for a server that ends its
  // lines with CR LF); raw replies are sent as given.
  void SetLineEnding(const std::string& eol);
  // For op: wait this long before answering.
  void SetDelay(const std::string& op, std::chrono::milliseconds delay);

  std::vector<Request> Requests() const;
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The base64 text of bytes, as the server sends an image.
std::string Base64(const std::vector<uint8_t>& bytes);

}  // namespace vxtest

#endif
