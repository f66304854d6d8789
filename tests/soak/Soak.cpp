// The link lifecycle run for long against the device simulator: engine links opened and
// closed, Link objects connected and dropped, and the device killed and restarted under
// an open link. Every call runs under a watchdog that ends the process when it hangs.
// Threads, descriptors and RSS are taken after a warm-up and again at the end; the run
// fails when they have not come back to that baseline (RSS within kRssSlackKb, for the
// allocator's caches).
#include <arpa/inet.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "ModuleFixtures.h"
#include "qLink.h"

namespace {

// Counts and bounds of the run.
constexpr int kEngineLinks = 10000;
constexpr int kLinkObjects = 1000;
constexpr int kDeviceRestarts = 200;
constexpr int kWarmUp = 20;          // cycles of each kind before the baseline is taken
constexpr int kCallLimitS = 30;      // the longest any one call may take
constexpr long kRssSlackKb = 8192;   // allocator caches
constexpr int kSettleMs = 3000;      // for threads that end after the call that stops them
constexpr int kReconnectTries = 50;  // after a restart, 100 ms apart
constexpr int kReconnectPauseMs = 100;

struct Figures {
  long threads = 0;
  long descriptors = 0;
  long rssKb = 0;
};

long _status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

long _descriptors() {
  long n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

Figures _figures() { return {_status("Threads:"), _descriptors(), _status("VmRSS:")}; }

void _print(const char* when, const Figures& f) {
  std::printf("%-9s threads %ld, descriptors %ld, RSS %ld kB\n", when, f.threads, f.descriptors, f.rssKb);
  std::fflush(stdout);
}

// Ends the process when a call runs past its limit.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  template <typename F>
  auto bounded(const char* what, F&& call) {
    arm(what);
    auto result = call();
    arm(nullptr);
    return result;
  }

 private:
  void arm(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kCallLimitS);
    changed_.notify_all();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (what_ != nullptr && std::chrono::steady_clock::now() > deadline_) {
        std::fprintf(stderr, "soak: %s did not return within %d s\n", what_, kCallLimitS);
        std::_Exit(3);
      }
      changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* what_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  bool stop_ = false;
  std::thread thread_;
};

[[noreturn]] void _fail(const char* what, int round) {
  std::fprintf(stderr, "soak: %s failed in round %d\n", what, round);
  std::exit(2);
}

void _engineLinks(Watchdog& dog, vxsim::SimDevice& device, int from, int to) {
  const uint32 address = htonl(0x7F000001);
  for (int i = from; i < to; i++) {
    qLinkRef id = dog.bounded("qLink_CreateTCPIP", [&] { return qLink_CreateTCPIP(address, device.port); });
    if (id == 0) _fail("qLink_CreateTCPIP", i);
    if (dog.bounded("qLink_Destroy", [&] { return qLink_Destroy(&id); }) != qErrNone)
      _fail("qLink_Destroy", i);
  }
}

void _linkObjects(Watchdog& dog, vxsim::SimDevice& device, int from, int to) {
  for (int i = from; i < to; i++) {
    Quendrix::Vexilonix::Link link(device.spec(), "soak");
    link.setConfig(vxsim::plainConfig());
    if (dog.bounded("Link::connect", [&] { return link.connect(); }) != qErrNone) _fail("Link::connect", i);
    uint8 address = 0;
    if (dog.bounded("Link::getModuleAddress", [&] { return link.getModuleAddress(&address); }) != qErrNone)
      _fail("Link::getModuleAddress", i);
    if (dog.bounded("Link::disconnect", [&] { return link.disconnect(); }) != qErrNone)
      _fail("Link::disconnect", i);
  }
}

// The device goes away under a connected Link and comes back; the Link must answer
// again after a reset.
void _restarts(Watchdog& dog, vxsim::SimDevice& device, int from, int to) {
  Quendrix::Vexilonix::Link link(device.spec(), "soak");
  link.setConfig(vxsim::plainConfig());
  if (dog.bounded("Link::connect", [&] { return link.connect(); }) != qErrNone) _fail("Link::connect", from);
  for (int i = from; i < to; i++) {
    device.sim.closeConnection();
    uint8 address = 0;
    dog.bounded("Link::getModuleAddress (device gone)", [&] { return link.getModuleAddress(&address); });
    device.sim.comeBack();
    bool back = false;
    for (int t = 0; t < kReconnectTries && !back; t++) {
      dog.bounded("Link::reset", [&] { return link.reset(); });
      back =
          dog.bounded("Link::getModuleAddress", [&] { return link.getModuleAddress(&address); }) == qErrNone;
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPauseMs));
    }
    if (!back) _fail("the Link after a restart", i);
  }
  dog.bounded("Link::disconnect", [&] { return link.disconnect(); });
}

}  // namespace

int main() {
  Watchdog dog;
  vxsim::SimDevice device(vxsim::Transport::Tcp);
  const auto start = std::chrono::steady_clock::now();

  // Warm-up: the library's, the messaging library's and the allocator's first use.
  _engineLinks(dog, device, 0, kWarmUp);
  _linkObjects(dog, device, 0, kWarmUp);
  _restarts(dog, device, 0, kWarmUp);
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Figures before = _figures();
  _print("baseline", before);

  _engineLinks(dog, device, kWarmUp, kEngineLinks);
  _print("links", _figures());
  _linkObjects(dog, device, kWarmUp, kLinkObjects);
  _print("Links", _figures());
  _restarts(dog, device, kWarmUp, kDeviceRestarts);
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Figures after = _figures();
  _print("after", after);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d engine links, %d Link objects, %d device restarts in %.1f s (RSS slack %ld kB)\n",
              kEngineLinks, kLinkObjects, kDeviceRestarts, seconds, kRssSlackKb);
  const bool ok = after.threads <= before.threads && after.descriptors <= before.descriptors &&
                  after.rssKb <= before.rssKb + kRssSlackKb;
  std::printf("%s\n", ok ? "soak: back to baseline" : "soak: NOT back to baseline");
  return ok ? 0 : 1;
}
