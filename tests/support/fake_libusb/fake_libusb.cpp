#include "fake_libusb.h"

#include "fake_usbbus.h"

#include "vxusb_driver.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

struct libusb_context {
  // The value of initCalls at creation. Contexts are recognised by their address in
  // State::contexts, not by this number.
  int id;
};

struct libusb_device {
  int index;  // into the state's device table
};

struct libusb_device_handle {
  libusb_device* device;
  // It is -1 while nothing is claimed, and stays -1 for scripted devices.
  int channel = -1;  // on the virtual bus: the claimed device's byte channel
};

namespace fakeusb {
namespace {

const uint8_t kSerialIndex = 3;

// The descriptor tree handed out by libusb_get_config_descriptor, kept alive until freed.
struct ConfigImage {
  // The caller gets the address of this member, and the same address is the key in State::configs.
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> settings;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

struct State {
  std::mutex lock;
  std::vector<Device> devices;
  std::deque<libusb_device> deviceRecords;  // stable addresses
  std::vector<bool> present;                // listed by libusb_get_device_list
  std::map<int, int> busIndex;              // virtual bus: bus id -> device index
  std::vector<int> busIds;                  // virtual bus: device index -> bus id
  std::set<libusb_device_handle*> handles;
  std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigImage>> configs;
  std::set<libusb_device**> lists;
  std::set<const libusb_context*> contexts;  // live ones; they survive Reset
  std::deque<Transfer> outQueue, inQueue;
  Transfer defaultOut;
  Transfer defaultIn{LIBUSB_ERROR_TIMEOUT, 0, {}};
  int initResult = 0;
  int listResult = 0;
  int clearHaltResult = 0;
  bool recording = true;
  std::vector<TransferRecord> outRecords, inRecords;
  std::vector<uint8_t> clearedHalts;
  Counters counters;
  uint64_t sequence = 0;
  // Submitted transfers, each run by the thread that submitted it when it handles events.
  struct Pending {
    libusb_transfer* transfer;
    std::thread::id owner;
    bool cancelled = false;
    int wake[2] = {-1, -1};  // on the virtual bus: a cancel writes a byte
  };
  std::list<Pending> pending;
  std::condition_variable inChanged;  // a cancel, or an IN transfer queued
  bool inWaits = false;
};

State& state() {
  // Built on first use, so calls made during static initialisation of other files find it ready.
  static State s;
  return s;
}

// Every exported function takes the lock through this and counts itself.
std::unique_lock<std::mutex> enter() {
  std::unique_lock<std::mutex> guard(state().lock);
  ++state().counters.libraryCalls;
  return guard;
}

// Returns null for a null device or an index outside the table. The index is read from dev itself,
// so dev must still point to a live record.
const Device* deviceOf(libusb_device* dev) {
  State& s = state();
  if (dev == nullptr || dev->index < 0 || dev->index >= static_cast<int>(s.devices.size())) return nullptr;
  return &s.devices[dev->index];
}

const Device* deviceOfHandle(libusb_device_handle* handle) {
  // The set is searched before the handle is dereferenced, so a closed handle gives null here
  // instead of a read of freed memory.
  if (state().handles.count(handle) == 0) return nullptr;
  return deviceOf(handle->device);
}

// Builds the nested C structures libusb callers walk by pointer. The outer vectors get their final
// size first, because the descriptors hold raw pointers into them and a later resize would leave
// those dangling.
std::unique_ptr<ConfigImage> buildConfig(const Device& device) {
  auto image = std::make_unique<ConfigImage>();
  size_t count = device.interfaces.size();
  image->interfaces.resize(count);
  image->settings.resize(count);
  image->endpoints.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const Interface& interface = device.interfaces[i];
    image->settings[i].resize(interface.size());
    image->endpoints[i].resize(interface.size());
    for (size_t a = 0; a < interface.size(); ++a) {
      const Setting& setting = interface[a];
      std::vector<libusb_endpoint_descriptor>& eps = image->endpoints[i][a];
      for (const Endpoint& e : setting.endpoints) {
        libusb_endpoint_descriptor d{};
        d.bEndpointAddress = e.address;
        d.bmAttributes = e.attributes;
        // A negative maxPacket is an error code meant for libusb_get_max_packet_size; the
        // descriptor shows 0 in its place.
        d.wMaxPacketSize = static_cast<uint16_t>(e.maxPacket > 0 ? e.maxPacket : 0);
        eps.push_back(d);
      }
      libusb_interface_descriptor& d = image->settings[i][a];
      d = libusb_interface_descriptor{};
      d.bInterfaceNumber = setting.interfaceNumber;
      d.bAlternateSetting = static_cast<uint8_t>(a);
      d.bNumEndpoints = static_cast<uint8_t>(eps.size());
      d.bInterfaceClass = setting.interfaceClass;
      d.bInterfaceSubClass = setting.interfaceSubclass;
      d.bInterfaceProtocol = setting.interfaceProtocol;
      // Taken only after all endpoints are in, since push_back may move the array.
      d.endpoint = eps.empty() ? nullptr : eps.data();
    }
    image->interfaces[i].altsetting = image->settings[i].empty() ? nullptr : image->settings[i].data();
    image->interfaces[i].num_altsetting = static_cast<int>(image->settings[i].size());
  }
  image->config.bNumInterfaces = static_cast<uint8_t>(count);
  image->config.bConfigurationValue = 1;
  image->config.interface = image->interfaces.empty() ? nullptr : image->interfaces.data();
  return image;
}

// The scripted transfer, else the default; no copy, so the fake itself does not
// allocate per transfer (benchmarks count allocations).
const Transfer& peekTransfer(const std::deque<Transfer>& queue, const Transfer& fallback) {
  return queue.empty() ? fallback : queue.front();
}

// Does nothing on an empty queue, so the default answer is never used up. The reference from
// peekTransfer dies here when it pointed at the front entry.
void popTransfer(std::deque<Transfer>* queue) {
  if (!queue->empty()) queue->pop_front();
}

int outTransfer(uint8_t endpoint, const unsigned char* data, int length, int* moved, unsigned timeout) {
  State& s = state();
  const Transfer& t = peekTransfer(s.outQueue, s.defaultOut);
  int n = t.moved < 0 ? length : std::min(t.moved, length);
  int result = t.result;
  *moved = n;
  if (s.recording)
    s.outRecords.push_back(
        {endpoint, length, timeout, result, std::vector<uint8_t>(data, data + n), ++s.sequence});
  popTransfer(&s.outQueue);
  return result;
}

int inTransfer(uint8_t endpoint, unsigned char* data, int length, int* moved, unsigned timeout) {
  State& s = state();
  const Transfer& t = peekTransfer(s.inQueue, s.defaultIn);
  int n = std::min(static_cast<int>(t.data.size()), length);
  if (n > 0) std::memcpy(data, t.data.data(), static_cast<size_t>(n));
  int result = t.result;
  *moved = n;
  if (s.recording) s.inRecords.push_back({endpoint, length, timeout, result, {}, ++s.sequence});
  popTransfer(&s.inQueue);
  return result;
}

// On the virtual bus the device table follows the bus at each listing; a device keeps its
// index while it comes and goes, so the records handed out stay valid.
bool syncWithBus(State& s) {
  // If the bus can't be asked, the table stays as the last listing left it.
  std::optional<std::vector<bus::Listing>> listing = bus::List();
  if (!listing) return false;
  // All devices count as gone until the listing names them again. Entries are not erased, since
  // that would shift the indexes held in the device records.
  s.present.assign(s.present.size(), false);
  for (const bus::Listing& l : *listing) {
    auto known = s.busIndex.find(l.id);
    // A new bus id gets the next free index: with two devices known, the third goes to index 2 and
    // keeps it.
    int index = known != s.busIndex.end() ? known->second : static_cast<int>(s.devices.size());
    if (known == s.busIndex.end()) {
      s.devices.push_back(l.device);
      s.deviceRecords.push_back(libusb_device{index});
      s.present.push_back(true);
      s.busIds.push_back(l.id);
      s.busIndex[l.id] = index;
    } else {
      // The description is replaced even for a known device, because details such as the busy mark
      // can change between listings.
      s.devices[index] = l.device;
      s.present[index] = true;
    }
  }
  return true;
}

// May be called repeatedly: once the channel is -1 nothing is closed, so a descriptor number
// reused elsewhere is not hit.
void closeChannel(libusb_device_handle* handle) {
  if (handle->channel >= 0) close(handle->channel);
  handle->channel = -1;
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> guard(state().lock);
  State& s = state();
  s.devices.clear();
  s.deviceRecords.clear();
  s.present.clear();
  s.busIndex.clear();
  s.busIds.clear();
  for (libusb_device_handle* h : s.handles) {
    closeChannel(h);
    delete h;
  }
  s.handles.clear();
  s.configs.clear();
  for (libusb_device** list : s.lists) delete[] list;
  s.lists.clear();
  s.outQueue.clear();
  s.inQueue.clear();
  s.defaultOut = Transfer{};
  s.defaultIn = Transfer{LIBUSB_ERROR_TIMEOUT, 0, {}};
  s.initResult = s.listResult = s.clearHaltResult = 0;
  s.recording = true;
  s.inWaits = false;
  s.sequence = 0;
  s.outRecords.clear();
  s.inRecords.clear();
  s.clearedHalts.clear();
  int liveContexts = s.counters.liveContexts;  // contexts survive: the driver may hold one
  s.counters = Counters{};
  s.counters.liveContexts = liveContexts;
}

int AddDevice(const Device& device) {
  std::lock_guard<std::mutex> guard(state().lock);
  State& s = state();
  s.devices.push_back(device);
  s.deviceRecords.push_back(libusb_device{static_cast<int>(s.devices.size() - 1)});
  s.present.push_back(true);
  return static_cast<int>(s.devices.size() - 1);
}

Device FamilyDevice(const std::string& serial, int outMaxPacket, int inMaxPacket) {
  Device d;
  d.vendorId = VXUSB_VENDOR_ID;
  d.serial = serial;
  Setting setting;
  setting.endpoints = {{0x81, 0x02, inMaxPacket}, {0x02, 0x02, outMaxPacket}};
  d.interfaces = {Interface{setting}};
  return d;
}

#define FAKEUSB_SETTER(name, field, type)            \
  void name(type value) {                            \
    std::lock_guard<std::mutex> guard(state().lock); \
    state().field = value;                           \
  }
FAKEUSB_SETTER(SetInitResult, initResult, int)
FAKEUSB_SETTER(SetListResult, listResult, int)
FAKEUSB_SETTER(SetClearHaltResult, clearHaltResult, int)
FAKEUSB_SETTER(SetDefaultOut, defaultOut, const Transfer&)
FAKEUSB_SETTER(SetDefaultIn, defaultIn, const Transfer&)
FAKEUSB_SETTER(SetRecording, recording, bool)
FAKEUSB_SETTER(SetInWaits, inWaits, bool)
#undef FAKEUSB_SETTER

void QueueOut(const Transfer& transfer) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().outQueue.push_back(transfer);
}

void QueueIn(const Transfer& transfer) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().inQueue.push_back(transfer);
  state().inChanged.notify_all();
}

// The copy is made before the guard lets go of the lock, so the caller may read it while transfers
// continue.
std::vector<TransferRecord> OutTransfers() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().outRecords;
}

std::vector<TransferRecord> InTransfers() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().inRecords;
}

std::vector<uint8_t> ClearedHalts() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().clearedHalts;
}

Counters GetCounters() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().counters;
}

// One open handle with one claim gives "handles=1 claims=1 ", with a space after each entry. The
// lock is taken inside GetCounters, so the text comes from one consistent snapshot.
std::string LeftOpen(bool withContexts) {
  Counters c = GetCounters();
  std::string open;
  auto note = [&open](const char* what, int count) {
    if (count != 0) open += std::string(what) + "=" + std::to_string(count) + " ";
  };
  note("handles", c.openDevices);
  note("claims", c.claimed);
  note("lists", c.liveLists);
  note("configs", c.liveConfigs);
  if (withContexts) note("contexts", c.liveContexts);
  return open;
}

}  // namespace fakeusb

using fakeusb::enter;
using fakeusb::state;

extern "C" {

int libusb_init(libusb_context** context) {
  auto guard = enter();
  ++state().counters.initCalls;
  // A scripted failure leaves *context untouched and adds no live context, yet the attempt is
  // counted in initCalls.
  if (state().initResult != 0) return state().initResult;
  *context = new libusb_context{state().counters.initCalls};
  state().contexts.insert(*context);
  ++state().counters.liveContexts;
  return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* context) {
  auto guard = enter();
  fakeusb::State& s = state();
  ++s.counters.exitCalls;
  // A null context only raises exitCalls; there is nothing to free.
  if (context == nullptr) return;
  // Checked before the context goes. Handles and lists are not tied to a context, so any that are
  // live count here.
  if (!s.lists.empty() || !s.handles.empty()) ++s.counters.exitsWhileInUse;
  s.contexts.erase(context);
  delete context;
  --state().counters.liveContexts;
}

ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
  auto guard = enter();
  fakeusb::State& s = state();
  if (s.contexts.count(context) == 0) ++s.counters.endedContextCalls;
  // Only negative values count as a failure; a positive listResult is ignored and the listing
  // proceeds.
  if (s.listResult < 0) return s.listResult;
  if (fakeusb::bus::Path() != nullptr && !fakeusb::syncWithBus(s)) return LIBUSB_ERROR_IO;
  // Sized for every known record plus the closing null, as absent devices are only skipped while
  // filling. With three records and the second absent, the array holds records 0 and 2, then null,
  // and the result is 2.
  libusb_device** array = new libusb_device*[s.deviceRecords.size() + 1];
  size_t count = 0;
  for (size_t i = 0; i < s.deviceRecords.size(); ++i)
    if (s.present[i]) array[count++] = &s.deviceRecords[i];
  array[count] = nullptr;
  s.lists.insert(array);
  ++s.counters.liveLists;
  *list = array;
  return static_cast<ssize_t>(count);
}

void libusb_free_device_list(libusb_device** list, int) {
  auto guard = enter();
  // A list that is not in the set, null included, is ignored, so neither the memory nor the
  // counter is touched twice.
  if (state().lists.erase(list) == 0) return;
  delete[] list;
  --state().counters.liveLists;
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* descriptor) {
  auto guard = enter();
  const fakeusb::Device* d = fakeusb::deviceOf(dev);
  if (d == nullptr || d->descriptorFails) return LIBUSB_ERROR_IO;
  *descriptor = libusb_device_descriptor{};
  descriptor->idVendor = d->vendorId;
  descriptor->idProduct = d->productId;
  // Index 0 is the USB convention for having no such string.
  descriptor->iSerialNumber = d->hasSerial ? fakeusb::kSerialIndex : 0;
  descriptor->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, libusb_config_descriptor** config) {
  auto guard = enter();
  const fakeusb::Device* d = fakeusb::deviceOf(dev);
  // The device descriptor announces one configuration, so 0 is the only valid index.
  if (d == nullptr || index != 0) return LIBUSB_ERROR_NOT_FOUND;
  if (d->configFails) return LIBUSB_ERROR_IO;
  std::unique_ptr<fakeusb::ConfigImage> image = fakeusb::buildConfig(*d);
  *config = &image->config;
  // Moving the unique_ptr doesn't move the image it owns, so the address already stored in *config
  // stays valid until the entry is erased.
  state().configs[*config] = std::move(image);
  ++state().counters.liveConfigs;
  return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  auto guard = enter();
  // Erasing the entry destroys the image with its interface, setting and endpoint arrays, so
  // pointers read from the descriptor end with it.
  if (state().configs.erase(config) > 0) --state().counters.liveConfigs;
}

// Searches all interfaces and alternate settings and answers with the first match. A negative
// maxPacket is returned as it is, which lets a test script an error.
int libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
  auto guard = enter();
  const fakeusb::Device* d = fakeusb::deviceOf(dev);
  if (d == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  int found = LIBUSB_ERROR_NOT_FOUND;
  for (const fakeusb::Interface& interface : d->interfaces)
    for (const fakeusb::Setting& setting : interface)
      for (const fakeusb::Endpoint& e : setting.endpoints)
        if (e.address == endpoint && found == LIBUSB_ERROR_NOT_FOUND) found = e.maxPacket;
  return found;
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  auto guard = enter();
  const fakeusb::Device* d = fakeusb::deviceOf(dev);
  if (d == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  // Checked before a handle exists, so a scripted open failure leaves nothing to close.
  if (d->openResult != 0) return d->openResult;
  *handle = new libusb_device_handle{dev};
  state().handles.insert(*handle);
  ++state().counters.opens;
  ++state().counters.openDevices;
  return LIBUSB_SUCCESS;
}

// Closes the byte channel too, but leaves the claimed counter alone: a claim not released
// beforehand still shows up in LeftOpen.
void libusb_close(libusb_device_handle* handle) {
  auto guard = enter();
  if (state().handles.erase(handle) == 0) return;
  fakeusb::closeChannel(handle);
  delete handle;
  --state().counters.openDevices;
}

libusb_device* libusb_get_device(libusb_device_handle* handle) {
  auto guard = enter();
  return state().handles.count(handle) ? handle->device : nullptr;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                       int length) {
  auto guard = enter();
  const fakeusb::Device* d = fakeusb::deviceOfHandle(handle);
  if (d == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  if (index == 0 || index != fakeusb::kSerialIndex || !d->hasSerial) return LIBUSB_ERROR_INVALID_PARAM;
  if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // One byte is kept for the terminator. An 8-character serial with length 5 gives 4 characters
  // and a zero, and returns 4; length 1 gives just the zero.
  int n = std::min(static_cast<int>(d->serial.size()), length - 1);
  std::memcpy(data, d->serial.data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

int libusb_claim_interface(libusb_device_handle* handle, int interface) {
  auto guard = enter();
  const fakeusb::Device* d = fakeusb::deviceOfHandle(handle);
  if (d == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  // A scripted refusal, such as a device the bus lists as busy, returns before the bus is
  // contacted.
  if (d->claimResult != 0) return d->claimResult;
  if (fakeusb::bus::Path() != nullptr) {
    // The device is put to use when its interface is claimed, not when it is opened:
    // enumeration opens devices only to read their serial strings.
    fakeusb::closeChannel(handle);
    // A refused claim leaves channel at -1 and the claimed counter unchanged.
    handle->channel = fakeusb::bus::Claim(state().busIds[handle->device->index]);
    if (handle->channel < 0) return LIBUSB_ERROR_NO_DEVICE;
  }
  ++state().counters.claimed;
  state().counters.lastClaimed = interface;
  return LIBUSB_SUCCESS;
}

// Ignores the interface number. On the bus this closes the channel, so transfers fail until the
// next claim.
int libusb_release_interface(libusb_device_handle* handle, int) {
  auto guard = enter();
  if (fakeusb::deviceOfHandle(handle) == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  fakeusb::closeChannel(handle);
  --state().counters.claimed;
  return LIBUSB_SUCCESS;
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
  auto guard = enter();
  if (fakeusb::deviceOfHandle(handle) == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  // Recorded even when the scripted result is an error, so a test sees the attempt.
  state().clearedHalts.push_back(endpoint);
  return state().clearHaltResult;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
  auto guard = enter();
  *transferred = 0;
  if (fakeusb::deviceOfHandle(handle) == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  if (fakeusb::bus::Path() != nullptr) {
    // The transfer waits on the channel without the lock, so the other direction runs.
    int channel = handle->channel;
    guard.unlock();
    if (channel < 0) return LIBUSB_ERROR_IO;
    if (endpoint & 0x80) return fakeusb::bus::In(channel, data, length, transferred, timeout);
    return fakeusb::bus::Out(channel, data, length, transferred, timeout);
  }
  if (endpoint & 0x80) {
    fakeusb::State& s = state();
    if (s.inWaits && s.inQueue.empty()) {
      ++s.counters.waitingIn;
      s.inChanged.wait_for(guard, std::chrono::milliseconds(timeout), [&] { return !s.inQueue.empty(); });
      --s.counters.waitingIn;
    }
    return fakeusb::inTransfer(endpoint, data, length, transferred, timeout);
  }
  return fakeusb::outTransfer(endpoint, data, length, transferred, timeout);
}

libusb_transfer* libusb_alloc_transfer(int isoPackets) {
  auto guard = enter();
  if (isoPackets != 0) return nullptr;  // the driver uses bulk transfers only
  return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
}

void libusb_free_transfer(libusb_transfer* transfer) {
  auto guard = enter();
  std::free(transfer);
}

int libusb_submit_transfer(libusb_transfer* transfer) {
  auto guard = enter();
  fakeusb::State& s = state();
  if (fakeusb::deviceOfHandle(transfer->dev_handle) == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  fakeusb::State::Pending p{transfer, std::this_thread::get_id()};
  if (fakeusb::bus::Path() != nullptr && pipe2(p.wake, O_CLOEXEC) != 0) return LIBUSB_ERROR_NO_MEM;
  s.pending.push_back(p);
  return LIBUSB_SUCCESS;
}

int libusb_cancel_transfer(libusb_transfer* transfer) {
  auto guard = enter();
  for (fakeusb::State::Pending& p : state().pending) {
    if (p.transfer != transfer) continue;
    p.cancelled = true;
    if (p.wake[1] >= 0 && write(p.wake[1], "x", 1) < 0) {
    }
    state().inChanged.notify_all();
    return LIBUSB_SUCCESS;
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

namespace {

libusb_transfer_status sStatusOf(int result) {
  switch (result) {
    case LIBUSB_SUCCESS: return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
    case LIBUSB_ERROR_INTERRUPTED: return LIBUSB_TRANSFER_CANCELLED;
    default: return LIBUSB_TRANSFER_ERROR;
  }
}

// Runs one pending IN transfer of the calling thread; the lock is held on entry and exit.
int sRunIn(std::unique_lock<std::mutex>& guard, fakeusb::State::Pending& p, int* moved) {
  fakeusb::State& s = state();
  libusb_transfer* t = p.transfer;
  if (fakeusb::bus::Path() != nullptr) {
    int channel = t->dev_handle->channel;
    guard.unlock();
    int rc = channel < 0 ? LIBUSB_ERROR_IO
                         : fakeusb::bus::In(channel, t->buffer, t->length, moved, t->timeout, p.wake[0]);
    guard.lock();
    return p.cancelled && *moved == 0 ? LIBUSB_ERROR_INTERRUPTED : rc;
  }
  if (s.inWaits && s.inQueue.empty()) {
    ++s.counters.waitingIn;
    s.inChanged.wait_for(guard, std::chrono::milliseconds(t->timeout),
                         [&] { return p.cancelled || !s.inQueue.empty(); });
    --s.counters.waitingIn;
  }
  if (p.cancelled) {
    if (s.recording)
      s.inRecords.push_back({t->endpoint, t->length, t->timeout, LIBUSB_ERROR_INTERRUPTED, {}, ++s.sequence});
    return LIBUSB_ERROR_INTERRUPTED;
  }
  return fakeusb::inTransfer(t->endpoint, t->buffer, t->length, moved, t->timeout);
}

}  // namespace

int libusb_handle_events_completed(libusb_context*, int* completed) {
  auto guard = enter();
  fakeusb::State& s = state();
  auto p = std::find_if(s.pending.begin(), s.pending.end(), [](const fakeusb::State::Pending& q) {
    return q.owner == std::this_thread::get_id();
  });
  if (p == s.pending.end()) return completed != nullptr && *completed ? 0 : LIBUSB_ERROR_NOT_FOUND;
  libusb_transfer* t = p->transfer;
  int moved = 0;
  int rc = p->cancelled ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_SUCCESS;
  if (rc == LIBUSB_SUCCESS && (t->endpoint & 0x80)) {
    rc = sRunIn(guard, *p, &moved);
  } else if (rc == LIBUSB_SUCCESS) {
    rc = fakeusb::outTransfer(t->endpoint, t->buffer, t->length, &moved, t->timeout);
  }
  for (int fd : p->wake)
    if (fd >= 0) close(fd);
  s.pending.erase(p);
  t->actual_length = moved;
  t->status = sStatusOf(rc);
  guard.unlock();
  t->callback(t);
  return 0;
}

}  // extern "C"
