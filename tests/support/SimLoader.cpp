#include "SimLoader.h"

#include <chrono>
#include <optional>

namespace vxsim {

namespace {

// Option values from the second byte of a request; kStatus appears only in replies.
constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6,
                  kStatus = 7, kDataUei = 10;

// Appends the low width bytes, highest first: 0x20000000 with width 4 gives 20 00 00 00.
void putBE(Bytes& out, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t sumOf(const Bytes& b) {
  uint32_t s = 0;
  for (uint8_t x : b) s += x;
  return s;
}

}  // namespace

struct SimLoader::State {
  struct Plan {
    Fault fault;
    int times;
    int after;
    int seen = 0;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  uint16_t blockSize = 256;
  uint32_t loadBase = 0x20000000;
  int absenceMs = 300;
  Drop drop = Drop::Reset;
  std::function<void()> dropHook, comeBackHook;
  std::map<Step, Plan> plans;

  bool loaderRunning = false;  // after LOAD
  uint32_t blockAddress = 0;
  bool prepared = false;
  Bytes pending;             // taken since PREPARE or the last WRITE
  uint32_t writeOffset = 0;  // bytes written into the prepared block
  Bytes lastChunk;
  Bytes ueiIncoming;
  uint8_t ueiSequence = 0;
  std::map<uint32_t, Bytes> loaders, written;
  Counts counts;
  int reboots = 0;
  std::thread comeBack;
  bool gone = false;
  // A re-enumeration after LOAD: the device is leaving (answers nothing more) until it
  // is back; left once its connection was dropped.
  bool leaving = false, left = false;
  int holdAt = 0;  // 0: no hold
  bool held = false, released = false;

  ~State() {
    // Destroying a joinable std::thread would end the program, and joining could make the
    // come-back thread wait for itself if it held the last reference.
    if (comeBack.joinable()) comeBack.detach();  // only when a handler outlived the loader
  }

  // How the device leaves and comes back; an earlier come-back has finished first.
  struct Leave {
    std::function<void()> drop, back;
    int absence;
  };
  Leave leave() {
    Leave l;
    std::thread previous;
    {
      std::lock_guard lock(mutex);
      l = {dropHook, comeBackHook, absenceMs};
      previous = std::move(comeBack);
    }
    if (previous.joinable()) previous.join();
    return l;
  }

  // The fault this request of step gets, if any.
  std::optional<Fault> next(Step step) {
    auto it = plans.find(step);
    if (it == plans.end()) return std::nullopt;
    Plan& p = it->second;
    const int n = p.seen++;
    if (n < p.after) return std::nullopt;
    if (p.times >= 0 && n >= p.after + p.times) return std::nullopt;
    return p.fault;
  }
};

SimLoader::SimLoader(DeviceSimulator& sim, uint8_t address)
    : s_(std::make_shared<State>()), sim_(sim), address_(address) {
  DeviceSimulator* simp = &sim;
  // The hook is stored inside State, so it captures a plain pointer; a shared one would make State
  // keep itself alive.
  s_->dropHook = [simp, s = s_.get()] {
    if (s->drop == Drop::Graceful)
      simp->closeConnectionGracefully();
    else
      simp->closeConnection();
  };
  s_->comeBackHook = [simp] { simp->comeBack(); };
  std::weak_ptr<State> weak = s_;
  auto h = [weak, address](DeviceSimulator& sm, const SimPacket& p) {
    if (auto alive = weak.lock()) handle(alive, address, sm, p);
  };
  if (address == sim.identity().address)
    sim.onCommand(kLoaderCommand, h);
  else
    sim.onAddressCommand(address, kLoaderCommand, h);
}

SimLoader::~SimLoader() {
  // The handlers hold only a weak reference: once s_ goes they answer nothing.
  if (address_ == sim_.identity().address)
    sim_.onCommand(kLoaderCommand, [](DeviceSimulator&, const SimPacket&) {});
  else
    sim_.onAddressCommand(address_, kLoaderCommand, [](DeviceSimulator&, const SimPacket&) {});
  std::thread t;
  {
    // The thread is taken out under the lock but joined outside it, because it needs the same
    // mutex to finish. The join can last as long as the reboot absence.
    std::lock_guard lock(s_->mutex);
    t = std::move(s_->comeBack);
  }
  if (t.joinable()) t.join();
}

void SimLoader::setBlockSize(uint16_t size) {
  std::lock_guard lock(s_->mutex);
  s_->blockSize = size;
}

void SimLoader::setLoadBase(uint32_t base) {
  std::lock_guard lock(s_->mutex);
  s_->loadBase = base;
}

void SimLoader::fault(Step step, Fault fault, int times, int after) {
  std::lock_guard lock(s_->mutex);
  // Replaces any earlier plan for the step and restarts its request count at zero.
  s_->plans[step] = {fault, times, after};
}

void SimLoader::setRebootAbsenceMs(int ms) {
  std::lock_guard lock(s_->mutex);
  s_->absenceMs = ms;
}

void SimLoader::holdDataAt(int n) {
  std::lock_guard lock(s_->mutex);
  s_->holdAt = n;
  s_->held = s_->released = false;
}

bool SimLoader::waitDataHeld(int timeoutMs) const {
  std::unique_lock lock(s_->mutex);
  return s_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s_->held; });
}

void SimLoader::releaseData() {
  std::lock_guard lock(s_->mutex);
  s_->released = true;
  s_->changed.notify_all();
}

void SimLoader::setDrop(Drop drop) {
  std::lock_guard lock(s_->mutex);
  s_->drop = drop;
}

void SimLoader::setTransportHooks(std::function<void()> drop, std::function<void()> comeBack) {
  // A reboot copies both hooks when it begins, so new ones do not affect an absence already under
  // way.
  std::lock_guard lock(s_->mutex);
  s_->dropHook = std::move(drop);
  s_->comeBackHook = std::move(comeBack);
}

std::map<uint32_t, Bytes> SimLoader::loaderImages() const {
  std::lock_guard lock(s_->mutex);
  return s_->loaders;
}

std::map<uint32_t, Bytes> SimLoader::firmware() const {
  std::lock_guard lock(s_->mutex);
  return s_->written;
}

SimLoader::Counts SimLoader::counts() const {
  std::lock_guard lock(s_->mutex);
  return s_->counts;
}

bool SimLoader::waitRebooted(int timeoutMs) const {
  std::unique_lock lock(s_->mutex);
  // The count is never reset, so after one reboot this returns true at once. A vanished device
  // counts as well.
  return s_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s_->reboots > 0; });
}

void SimLoader::handle(const std::shared_ptr<State>& state, uint8_t address, DeviceSimulator& sim,
                       const SimPacket& p) {
  const Bytes& d = p.data;
  if (d.size() < 2) return;
  State& s = *state;
  std::vector<Bytes> replies;
  bool vanish = false, reboot = false, reenumerate = false;
  std::function<void()> dropNow;
  {
    std::unique_lock lock(s.mutex);
    if (s.gone) return;
    if (s.leaving) {
      // Gone already: a request that still arrives is never answered.
      if (!s.left) dropNow = s.dropHook;
      s.left = true;
    }
  }
  if (dropNow) dropNow();
  {
    std::unique_lock lock(s.mutex);
    if (s.leaving) return;
    const uint8_t option = d[1];
    auto status = [&](uint8_t st, std::initializer_list<uint8_t> more = {}) {
      Bytes r;
      r.reserve(3 + more.size());
      r.push_back(kLoaderCommand);
      r.push_back(kStatus);
      r.push_back(st);
      for (uint8_t b : more) r.push_back(b);
      return r;
    };
    // Applies a fault common to every step; true when the reply is decided.
    auto common = [&](std::optional<Fault> f, uint8_t replyOption) {
      if (!f) return false;
      if (*f == Fault::Silent) return true;
      if (*f == Fault::Short) {
        replies.push_back({kLoaderCommand, replyOption});
        return true;
      }
      if (*f == Fault::Vanish) {
        vanish = true;
        return true;
      }
      return false;
    };
    if (option == kInit) {
      ++s.counts.init;
      if (common(s.next(Step::Init), kInit)) {
      } else {
        Bytes r{kLoaderCommand, kInit};
        putBE(r, s.loadBase, 4);
        replies.push_back(r);
      }
    } else if (option == kPrepare && d.size() >= 7) {
      ++s.counts.prepare;
      auto f = s.next(Step::Prepare);
      if (!common(f, kStatus)) {
        if (f == Fault::Refuse) {
          replies.push_back(status(1));
        } else {
          s.blockAddress = (uint32_t{d[3]} << 24) | (uint32_t{d[4]} << 16) | (uint32_t{d[5]} << 8) | d[6];
          s.prepared = true;
          s.pending.clear();
          s.writeOffset = 0;
          s.lastChunk.clear();
          // A firmware block starts afresh with each PREPARE, as a retried block does.
          if (s.loaderRunning) s.written[s.blockAddress].clear();
          const uint16_t size = f == Fault::ZeroBlock ? 0 : s.blockSize;
          replies.push_back(status(0, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}));
        }
      }
    } else if (option == kData) {
      ++s.counts.data;
      if (s.holdAt > 0 && s.counts.data >= s.holdAt) {
        s.held = true;
        s.changed.notify_all();
        // Bounded: a test that forgets to release still ends.
        s.changed.wait_for(lock, std::chrono::seconds(30), [&] { return s.released; });
      }
      const Bytes chunk(d.begin() + 2, d.end());
      auto f = s.next(Step::Data);
      if (chunk == s.lastChunk && !chunk.empty()) ++s.counts.resentChunks;
      s.lastChunk = chunk;
      if (!common(f, kData)) {
        if (f == Fault::Miscount) {
          replies.push_back({kLoaderCommand, kData, static_cast<uint8_t>(chunk.size() - 1)});
        } else {
          s.pending.insert(s.pending.end(), chunk.begin(), chunk.end());
          replies.push_back({kLoaderCommand, kData, static_cast<uint8_t>(chunk.size())});
        }
      }
    } else if ((option & 0x3F) == kDataUei && (option & 0x80) && d.size() >= 4) {
      // [95, 0x8A, 0x20, chunk..., trailer]
      const uint8_t trailer = d.back();
      if ((trailer & 0x7F) != s.ueiSequence) {
        s.ueiIncoming.clear();
        s.ueiSequence = 0;
        replies.push_back({kLoaderCommand, static_cast<uint8_t>(kDataUei | 0xC0), 0x80, 23});
      } else {
        s.ueiIncoming.insert(s.ueiIncoming.end(), d.begin() + 3, d.end() - 1);
        s.ueiSequence = (s.ueiSequence + 1) & 0x7F;
        if ((trailer & 0x80) == 0) {
          ++s.counts.dataUei;
          Bytes whole = std::move(s.ueiIncoming);
          s.ueiIncoming.clear();
          s.ueiSequence = 0;
          auto f = s.next(Step::DataUei);
          if (!common(f, static_cast<uint8_t>(kDataUei | 0xC0))) {
            if (f == Fault::Refuse) {
              replies.push_back({kLoaderCommand, static_cast<uint8_t>(kDataUei | 0xC0), 0x80, 29});
            } else {
              s.pending.insert(s.pending.end(), whole.begin(), whole.end());
              replies.push_back({kLoaderCommand, static_cast<uint8_t>(kDataUei | 0xC0), 0x00});
            }
          }
        }
      }
    } else if (option == kSum) {
      ++s.counts.sum;
      auto f = s.next(Step::Sum);
      if (!common(f, kStatus)) {
        uint32_t sum = sumOf(s.pending);
        uint8_t st = 0;
        if (f == Fault::Refuse) st = 1;
        if (f == Fault::WrongSum) sum += 1;
        Bytes r = status(st);
        putBE(r, sum, 4);
        replies.push_back(r);
      }
      // A loader block is complete once validated: keep it.
      if (!s.loaderRunning && s.prepared) s.loaders[s.blockAddress] = s.pending;
    } else if (option == kWrite && d.size() >= 4) {
      ++s.counts.write;
      const uint16_t count = static_cast<uint16_t>((d[2] << 8) | d[3]);
      auto f = s.next(Step::Write);
      if (!common(f, kStatus)) {
        if (f == Fault::Refuse || !s.prepared || count != (s.pending.size() & 0xFFFF)) {
          replies.push_back(status(1));
        } else {
          Bytes& block = s.written[s.blockAddress];
          block.insert(block.end(), s.pending.begin(), s.pending.end());
          s.writeOffset += static_cast<uint32_t>(s.pending.size());
          s.pending.clear();
          s.lastChunk.clear();
          replies.push_back(status(0));
        }
      }
    } else if (option == kLoad) {
      ++s.counts.load;
      if (!s.loaderRunning && s.prepared) s.loaders[s.blockAddress] = s.pending;
      const std::optional<Fault> f = s.next(Step::Load);
      if (f == Fault::Reenumerate) {
        replies.push_back({kLoaderCommand, kLoad});
        reenumerate = true;
        s.leaving = true;
        s.left = false;
      } else if (!common(f, kLoad)) {
        replies.push_back({kLoaderCommand, kLoad});
      }
      s.loaderRunning = true;
      s.prepared = false;
    } else if (option == kReboot) {
      ++s.counts.reboot;
      auto f = s.next(Step::Reboot);
      if (f == Fault::Vanish) {
        vanish = true;
      } else if (f != Fault::Silent) {
        reboot = true;
      }
    }
  }
  for (const Bytes& r : replies) sim.send(SimPacket{address, r});
  if (vanish) {
    std::function<void()> drop;
    {
      std::lock_guard lock(s.mutex);
      s.gone = true;
      s.reboots++;
      drop = s.dropHook;
      s.changed.notify_all();
    }
    drop();
  }
  if (reenumerate) {
    const auto [drop, back, absence] = s.leave();
    std::weak_ptr<State> weak = state;
    std::thread t([weak, drop, back, absence] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      {
        auto st = weak.lock();
        if (!st) return;
        bool first = false;
        {
          std::lock_guard lock(st->mutex);
          first = !st->left;
          st->left = true;
        }
        if (first) drop();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(absence));
      auto st = weak.lock();
      if (!st) return;
      back();
      std::lock_guard lock(st->mutex);
      st->leaving = false;
      st->left = false;
    });
    std::lock_guard lock(s.mutex);
    s.comeBack = std::move(t);
  }
  if (reboot) {
    const auto [drop, back, absence] = s.leave();
    drop();
    std::weak_ptr<State> weak = state;
    std::thread t([weak, back, absence] {
      std::this_thread::sleep_for(std::chrono::milliseconds(absence));
      auto st = weak.lock();
      if (!st) return;
      back();
      std::lock_guard lock(st->mutex);
      st->loaderRunning = false;
      st->prepared = false;
      st->reboots++;
      st->changed.notify_all();
    });
    std::lock_guard lock(s.mutex);
    s.comeBack = std::move(t);
  }
}

}  // namespace vxsim
