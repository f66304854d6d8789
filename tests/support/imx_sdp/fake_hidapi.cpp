/*
 * The exported hid_ functions turn a host's HID calls into calls on one simulated ROM: opening
 * yields a handle, writing records the report and passes it on, and reading fetches the ROM's next
 * input report. A single State, built on first use with the environment's faults applied, holds
 * the ROM, device settings, counters and open handles under one mutex. Tests in the same process
 * steer it through Rom, Reset and SetDevice. For another process, ReadRecord and ReplayRecord
 * rebuild what it sent from the record file.
 */
#include "fake_hidapi.h"

#include <hidapi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// A handle is only an identity: calls check its address against State::handles, and every handle
// reaches the same ROM.
struct hid_device_ {
  uint32_t check = 0x48494446;  // "HIDF"
};

namespace fakehid {

namespace {

// The mutex covers the handles, counters, device and the pointer to the ROM; the ROM locks its own
// contents.
struct State {
  std::mutex mutex;
  Device device;
  Counters counters;
  std::set<hid_device*> handles;
  std::unique_ptr<vxsim::ImxSdpRom> rom =
      std::make_unique<vxsim::ImxSdpRom>(vxsim::ImxSdpRom::Transport::Hid);
};

// The faults named in the environment, applied to a fresh ROM and device.
void sApplyEnvironment(State& s) {
  const char* text = std::getenv(kFaultsVariable);
  if (text == nullptr) return;
  vxsim::ImxSdpRom::Faults faults = s.rom->faults();
  std::stringstream list(text);
  std::string word;
  // Words must match exactly, without spaces, and unknown ones are ignored.
  // "silent,status=33333333" sets both the silence and the write status.
  while (std::getline(list, word, ',')) {
    if (word == "silent") faults.silent = true;
    if (word == "flood") faults.flood = true;
    if (word == "speak") faults.speakDuringData = true;
    if (word == "absent") s.device.present = false;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test; 7
    // is the length of "status=".
    if (word.rfind("status=", 0) == 0)
      faults.writeStatus = uint32_t(std::strtoul(word.c_str() + 7, nullptr, 16));
  }
  s.rom->setFaults(faults);
}

// The language runs a static's initialiser once even with several threads calling, so the
// environment is applied without taking the mutex.
State& sState() {
  static State* state = [] {
    State* s = new State;  // never destroyed: hidapi calls may come from exit handlers
    sApplyEnvironment(*s);
    return s;
  }();
  return *state;
}

// Appends one report to the record file, when the environment names one.
void sRecord(const unsigned char* data, size_t length) {
  const char* path = std::getenv(kRecordVariable);
  if (path == nullptr) return;
  // A record is the report's length in four bytes, low byte first, then the report: one of 65
  // bytes begins 41 00 00 00.
  std::vector<unsigned char> entry(4 + length);
  for (int i = 0; i < 4; ++i) entry[size_t(i)] = static_cast<unsigned char>(length >> (8 * i));
  std::memcpy(entry.data() + 4, data, length);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, entry.data(), entry.size());  // one write: a reader sees whole records
  (void)ignored;
  close(fd);
}

// Releases the mutex before returning, so callers can go on to Rom(), which takes it again.
bool sKnown(hid_device* dev) {
  State& s = sState();
  std::lock_guard lock(s.mutex);
  return s.handles.count(dev) != 0;
}

}  // namespace

// Reset replaces the object behind this reference, so fetch it again after a Reset.
vxsim::ImxSdpRom& Rom() {
  State& s = sState();
  std::lock_guard lock(s.mutex);
  return *s.rom;
}

// The new ROM starts without faults, as the environment is not applied again. The open-handle
// count survives because those handles stay valid and their later hid_close calls will decrement
// it.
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

std::vector<vxsim::ImxSdpRom::Bytes> ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<vxsim::ImxSdpRom::Bytes> reports;
  size_t at = 0;
  // at never passes the end, so the unsigned subtraction cannot wrap. A missing file reads as
  // empty and gives no reports.
  while (all.size() - at >= 4) {
    size_t length = 0;
    for (int i = 0; i < 4; ++i) length |= size_t(uint8_t(all[at + size_t(i)])) << (8 * i);
    // The length promises more than the file holds: 69 bytes of a whole record followed by 10 of
    // another yield one report.
    if (all.size() - at - 4 < length) break;
    reports.emplace_back(all.begin() + long(at + 4), all.begin() + long(at + 4 + length));
    at += 4 + length;
  }
  return reports;
}

// Goes straight to the ROM, past hid_write, so nothing is recorded again and the refusal fault is
// not consulted.
size_t ReplayRecord(const std::string& path, vxsim::ImxSdpRom& rom) {
  const std::vector<vxsim::ImxSdpRom::Bytes> reports = ReadRecord(path);
  for (const vxsim::ImxSdpRom::Bytes& report : reports) rom.hidWrite(report.data(), report.size());
  return reports.size();
}

}  // namespace fakehid

using fakehid::sState;

extern "C" {

// Only counts the call; hid_open works without it.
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

// The serial number is ignored, and several handles may be open at once.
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
  // Refusal is tested before recording, so the record file leaves out the reports the host was
  // told had failed.
  if (rom.refusing()) return -1;
  fakehid::sRecord(data, length);
  rom.hidWrite(data, length);
  return int(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  if (!dev || !data || !fakehid::sKnown(dev)) return -1;
  vxsim::ImxSdpRom& rom = fakehid::Rom();
  std::optional<vxsim::ImxSdpRom::Bytes> report = rom.hidRead();
  if (!report) {
    // Sleeps the whole time-out and then looks once more, so an answer queued meanwhile is
    // delivered only at the end of the wait.
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    report = rom.hidRead();
    if (!report) return 0;
  }
  // A buffer shorter than the report gets its beginning; the rest is lost, since hidRead has
  // already removed the report.
  size_t n = std::min(length, report->size());
  std::memcpy(data, report->data(), n);
  return int(n);
}

void HID_API_EXPORT hid_close(hid_device* dev) {
  auto& s = sState();
  std::lock_guard lock(s.mutex);
  // Erasing first makes a null, unknown or already closed handle a no-op and prevents a second
  // delete.
  if (!s.handles.erase(dev)) return;
  delete dev;
  ++s.counters.closes;
  --s.counters.openHandles;
}

}  // extern "C"
