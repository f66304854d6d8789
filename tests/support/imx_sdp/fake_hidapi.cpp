#include "fake_hidapi.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

struct hid_device_ {
  uint32_t check = 0x48494446;  // "HIDF"
};

namespace fakehid {

namespace {

struct State {
  std::mutex mutex;
  Device device;
  Counters counters;
  std::set<hid_device*> handles;
  std::unique_ptr<vxsim::ImxSdpRom> rom = std::make_unique<vxsim::ImxSdpRom>(vxsim::ImxSdpRom::Transport::Hid);
};

State& sState() {
  static State* state = new State;  // never destroyed: hidapi calls may come from exit handlers
  return *state;
}

bool sKnown(hid_device* dev) {
  State& s = sState();
  std::lock_guard lock(s.mutex);
  return s.handles.count(dev) != 0;
}

}  // namespace

vxsim::ImxSdpRom& Rom() {
  State& s = sState();
  std::lock_guard lock(s.mutex);
  return *s.rom;
}

void Reset() {
  State& s = sState();
  std::lock_guard lock(s.mutex);
  s.rom = std::make_unique<vxsim::ImxSdpRom>(vxsim::ImxSdpRom::Transport::Hid);
  s.device = Device{};
  int open = s.counters.openHandles;
  s.counters = Counters{};
  s.counters.openHandles = open;
}

void SetDevice(const Device& device) {
  State& s = sState();
  std::lock_guard lock(s.mutex);
  s.device = device;
}

Counters GetCounters() {
  State& s = sState();
  std::lock_guard lock(s.mutex);
  return s.counters;
}

}  // namespace fakehid

using fakehid::sState;

extern "C" {

int HID_API_EXPORT hid_init(void) {
  std::lock_guard lock(sState().mutex);
  ++sState().counters.inits;
  return 0;
}

int HID_API_EXPORT hid_exit(void) {
  std::lock_guard lock(sState().mutex);
  ++sState().counters.exits;
  return 0;
}

hid_device* HID_API_EXPORT hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t*) {
  auto& s = sState();
  std::lock_guard lock(s.mutex);
  if (!s.device.present || vendor_id != s.device.vendorId || product_id != s.device.productId) return nullptr;
  hid_device* dev = new hid_device;
  s.handles.insert(dev);
  ++s.counters.opens;
  ++s.counters.openHandles;
  return dev;
}

int HID_API_EXPORT hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (!dev || !data || !fakehid::sKnown(dev)) return -1;
  vxsim::ImxSdpRom& rom = fakehid::Rom();
  if (rom.refusing()) return -1;
  rom.hidWrite(data, length);
  return int(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  if (!dev || !data || !fakehid::sKnown(dev)) return -1;
  vxsim::ImxSdpRom& rom = fakehid::Rom();
  std::optional<vxsim::ImxSdpRom::Bytes> report = rom.hidRead();
  if (!report) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    report = rom.hidRead();
    if (!report) return 0;
  }
  size_t n = std::min(length, report->size());
  std::memcpy(data, report->data(), n);
  return int(n);
}

void HID_API_EXPORT hid_close(hid_device* dev) {
  auto& s = sState();
  std::lock_guard lock(s.mutex);
  if (!s.handles.erase(dev)) return;
  delete dev;
  ++s.counters.closes;
  --s.counters.openHandles;
}

}  // extern "C"
