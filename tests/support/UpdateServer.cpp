/*
 * Runs an HTTP or HTTPS server on its own thread and answers update queries from tables that the
 * test fills through the setters. A request is recorded first, then its fault, delay and reply are
 * picked together under one mutex, and only afterwards does the handler wait or answer. That mutex
 * guards the tables, the request log and the closing flag, so setters may be called while requests
 * are running. The destructor sets the flag and wakes waiting handlers before it stops and joins
 * the server thread, which would otherwise be held up by them.
 */
#include "UpdateServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base64.h"

namespace vxtest {

namespace {

// Upper bound on how long a hanging request holds its worker, should the test forget it.
constexpr auto kMaxHang = std::chrono::seconds(60);
// How long the constructor waits for the accept loop: 5 s at most.
constexpr auto kStartPoll = std::chrono::milliseconds(1);
constexpr int kStartPolls = 5000;

// Nine characters hold eight digits and the terminator: 0xABCD gives "0000ABCD".
std::string _hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Makes the key of the recoveries table. A "fix" request must send the same text in its decoded
// "fp": upper-case digits and single spaces, as in "00000001 00000002 00000003 000000AB" for {1,
// 2, 3, 0xAB}.
std::string _fingerprint_text(const uint32_t fp[4]) {
  return _hex8(fp[0]) + " " + _hex8(fp[1]) + " " + _hex8(fp[2]) + " " + _hex8(fp[3]);
}

// Holds the image as the text to be sent, so that SetImageText can store something that is not
// base64 at all.
struct Build {
  std::string version;
  std::string imageText;
};

// Setters create an entry on first use, so a device known only from AddBuild still answers "qu",
// with two blank lines after "ok".
struct Device {
  std::string latest;
  std::string firmwareId;
  std::map<std::string, Build> builds;
};

struct Raw {
  int status;
  std::string body;
};

struct Recovery {
  std::string serialLine;
  std::string buildLine;
};

// A throw-away self-signed certificate for 127.0.0.1, made in memory.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The start lies a minute back, so a client whose clock reads slightly earlier still finds the
    // certificate valid; it ends in an hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's size, and 0 means failure.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

struct UpdateServer::Impl {
  Scheme scheme;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Notified once, at destruction; both delayed and hanging requests wait on it.
  std::condition_variable released;
  bool closing = false;
  std::map<uint32_t, Device> devices;
  std::map<std::string, Recovery> recoveries;
  std::map<std::string, Fault> faults;
  std::map<std::string, Raw> raws;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<Request> requests;
  std::string eol = "\n";

  // An op's own entry wins over the catch-all one: with Hang for every op and None for "qu", "qu"
  // is still answered. The result points into the table, so copy the value before releasing the
  // mutex.
  template <typename T>
  const T* ForOp(const std::map<std::string, T>& table, const std::string& op) const {
    auto it = table.find(op);
    if (it == table.end()) it = table.find("");
    return it == table.end() ? nullptr : &it->second;
  }

  // Parses without the lock and takes it only to append. As this runs before any delay or fault, a
  // test can see a request that is still hanging.
  Request Record(const httplib::Request& req) {
    Request r;
    r.target = req.target;
    const size_t q = req.target.find('?');
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.op = req.has_param("op") ? req.get_param_value("op") : "";
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(r);
    return r;
  }

  static std::string Param(const Request& r, const char* key) {
    auto it = r.params.find(key);
    return it == r.params.end() ? "" : it->second;
  }

  // The table's answer; the caller holds the mutex.
  Raw Answer(const Request& r) const {
    // Parsed as hexadecimal, so "ABCD" and "0000abcd" find the same device. Text without
    // hexadecimal digits gives 0.
    const uint32_t serial = static_cast<uint32_t>(std::strtoul(Param(r, "sn").c_str(), nullptr, 16));
    const auto device = devices.find(serial);
    // "hi" and "fix" are handled ahead of the device check because they must work without a known
    // serial.
    if (r.op == "hi") return {200, "ok\n"};
    if (r.op == "fix") {
      const auto it = recoveries.find(Param(r, "fp"));
      if (it == recoveries.end()) return {200, "unknown fingerprint\n"};
      return {200, "ok\n" + it->second.serialLine + "\n" + it->second.buildLine + "\n"};
    }
    if (device == devices.end()) return {200, "unknown device\n"};
    if (r.op == "qu") return {200, "ok\n" + device->second.latest + "\n" + device->second.firmwareId + "\n"};
    if (r.op == "builds") {
      std::string body = "ok\n";
      // Builds come in the map's string order, not in numeric or insertion order: "10" is listed
      // before "9".
      for (const auto& [build, b] : device->second.builds) body += build + ";" + b.version + "\n";
      return {200, body};
    }
    if (r.op == "vrax") {
      const auto b = device->second.builds.find(Param(r, "bld"));
      if (b == device->second.builds.end()) return {200, "unknown build\n"};
      return {200, "ok\n" + b->second.imageText + "\n"};
    }
    // Reached only with a known device; an unknown op for an unknown device gets "unknown device"
    // and status 200 instead.
    return {400, "bad request\n"};
  }

  // The caller holds the mutex.
  std::string WithLineEnding(const std::string& body) const {
    std::string out;
    for (char c : body) {
      // With eol "\r\n", "ok\n7\n" becomes "ok\r\n7\r\n".
      if (c == '\n') {
        out += eol;
      } else {
        out += c;
      }
    }
    return out;
  }

  void Hang() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers spurious wake-ups and a flag that was set before the wait began.
    released.wait_for(lock, kMaxHang, [this] { return closing; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    const Request r = Record(req);
    Fault fault = Fault::None;
    Raw reply;
    std::chrono::milliseconds delay{0};
    {
      // One lock for all choices keeps a setter from changing them halfway. Everything is copied
      // out, so the lock is free again before the waits below.
      std::lock_guard<std::mutex> lock(mutex);
      if (const Fault* f = ForOp(faults, r.op)) fault = *f;
      if (const auto* d = ForOp(delays, r.op)) delay = *d;
      const Raw* raw = ForOp(raws, r.op);
      // A raw reply bypasses both the table and the line-ending conversion.
      reply = raw ? *raw : Answer(r);
      if (!raw && eol != "\n") reply.body = WithLineEnding(reply.body);
    }
    // The delay precedes the fault, so the two can be combined. Destruction cuts the wait short,
    // and the request then goes on to its answer.
    if (delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      released.wait_for(lock, delay, [this] { return closing; });
    }
    switch (fault) {
      case Fault::None: break;
      // Faults replace raw replies too. The body still says "ok", so only the status tells the
      // client of the failure.
      case Fault::NotFound: reply = {404, "ok\n"}; break;
      case Fault::ServerError: reply = {500, "ok\n"}; break;
      case Fault::NoOk: reply = {200, "error\n"}; break;
      case Fault::Hang: Hang(); return;
      case Fault::Truncated: {
        // The provider runs after this function has returned, so it needs its own copy of the
        // body. For "ok\n" the promised length is 67 bytes and 1 is sent; returning false then
        // makes the library drop the connection.
        const std::string body = reply.body;
        res.status = 200;
        res.set_content_provider(body.size() + 64, "text/plain",
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size() / 2);
                                   return false;
                                 });
        return;
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, "text/plain");
  }
};

UpdateServer::UpdateServer(Scheme scheme) : impl(std::make_unique<Impl>()) {
  impl->scheme = scheme;
  if (scheme == Scheme::Https) {
    SelfSigned identity;  // the server takes its own references
    impl->server = std::make_unique<httplib::SSLServer>(identity.cert, identity.key);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  if (!impl->server->is_valid()) throw std::runtime_error("test server cannot start");
  impl->server->Get("/cgi/u",
                    [this](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); });
  // Binding on the caller's thread fixes the port before the server thread starts, so Port() and
  // Url() need no lock.
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("test server cannot bind");
  impl->thread = std::thread([this] { impl->server->listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not started yet.
  for (int i = 0; i < kStartPolls && !impl->server->is_running(); i++)
    std::this_thread::sleep_for(kStartPoll);
  if (!impl->server->is_running()) throw std::runtime_error("test server did not start");
}

UpdateServer::~UpdateServer() {
  {
    // Setting the flag under the mutex keeps a handler from testing it just before and then
    // missing the notification.
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->closing = true;
  }
  impl->released.notify_all();
  impl->server->stop();
  impl->thread.join();
}

int UpdateServer::Port() const { return impl->port; }

std::string UpdateServer::Url() const {
  return std::string(impl->scheme == Scheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl->port) + "/cgi/u";
}

void UpdateServer::AddBuild(uint32_t serial, const std::string& build, const std::string& version,
                            const std::vector<uint8_t>& image) {
  const std::string text = Base64(image);
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Adding the same build again replaces both its version and its image.
  impl->devices[serial].builds[build] = {version, text};
}

void UpdateServer::SetImageText(uint32_t serial, const std::string& build, const std::string& text) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Call this after AddBuild, which would overwrite the text. Without an earlier AddBuild the
  // build is created with a blank version.
  impl->devices[serial].builds[build].imageText = text;
}

void UpdateServer::SetLatest(uint32_t serial, const std::string& build, const std::string& firmwareId) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->devices[serial].latest = build;
  impl->devices[serial].firmwareId = firmwareId;
}

void UpdateServer::SetRecovery(const uint32_t fingerprint[4], const std::string& serialLine,
                               const std::string& buildLine) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->recoveries[_fingerprint_text(fingerprint)] = {serialLine, buildLine};
}

void UpdateServer::SetFault(const std::string& op, Fault fault) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Stays in force for later requests until it is set again; Fault::None restores normal answers
  // for that op.
  impl->faults[op] = fault;
}

void UpdateServer::SetRawReply(const std::string& op, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->raws[op] = {status, body};
}

void UpdateServer::SetLineEnding(const std::string& eol) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->eol = eol;
}

void UpdateServer::SetDelay(const std::string& op, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->delays[op] = delay;
}

std::vector<UpdateServer::Request> UpdateServer::Requests() const {
  // Returns a snapshot, so the caller can walk it while requests keep arriving.
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->requests;
}

std::vector<std::string> UpdateServer::Targets() const {
  std::vector<std::string> targets;
  // Requests() takes the mutex itself, so it must not be held here.
  for (const auto& r : Requests()) targets.push_back(r.target);
  return targets;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  size_t n = 0;
  // The encoder hands over a buffer that is released with free; its length comes back in n.
  char* text = base64_encode(bytes.data(), bytes.size(), &n);
  if (!text) throw std::runtime_error("out of memory");
  std::string out(text, n);
  std::free(text);
  return out;
}

}  // namespace vxtest
