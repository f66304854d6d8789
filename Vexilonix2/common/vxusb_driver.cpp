/*
 * Moves bytes to and from a device either through a kernel driver node or through libusb, as the
 * mode given to vxusb_create_usb decides. A device is created, opened by serial text, read byte by
 * byte and written in blocks, then closed and destroyed. On the libusb path a state value gates
 * reads and writes, and a shared failure count moves an open device to the failed state. Reads
 * fill a buffer with one bulk transfer and serve later calls from it; vxusb_wake_reader may end
 * that transfer from another thread.
 */
#include "vxusb_driver.h"

#include "Vexilonix-C.h"
#include "qDebugging.h"
#include "qFile.h"
#include "vxusb_node.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

const uint32 kDebugUSB = 0x400;
const size_t kSerialTextSize = 256;
const size_t kReadBufferSize = 1024;
const int kWriteTimeoutMs = 50;
const int kReadTimeoutMs = 1000;
// Failed transfers allowed in one whole write, not per chunk. With the 50 ms time-out, ten
// transfers that merely time out end the write after about half a second.
const int kWriteFailureBudget = 10;
const uint8 kFailuresTolerated = 4;
const int kKernelWriteCalls = 1000;

const uint8 kInterfaceClass = 0xFF;
const uint8 kInterfaceSubclass = 0x88;
const uint8 kInterfaceProtocol = 0x10;

// In kOpening the handle is open but the interface is not yet claimed; kOpen and kFailed both hold
// the claim. sCloseHandle depends on this difference, and sValidState depends on the values
// running from kCreated to kFailed without a gap.
enum : int32 { kCreated = 1, kClosed = 2, kOpening = 3, kOpen = 4, kFailed = 5 };

}  // namespace

// Owns its node descriptor, libusb handle and read transfer; the context is borrowed. The kernel
// mode uses nodeFd, the libusb mode uses handle and the fields that go with it. vxusb_destroy
// gives the resources back.
struct vxusb_device {
  int32 mode;
  char serialText[kSerialTextSize];
  int nodeFd;  // -1 when no node is open (0 is a valid descriptor)
  libusb_device_handle* handle;
  // Atomic because reads and writes both load it, and a failure in either can set kFailed while
  // the other is running.
  std::atomic<int32> state;
  uint8 interfaceNumber;
  uint8 outEndpoint;
  uint8 inEndpoint;
  uint8 readBuffer[kReadBufferSize];
  // Bytes of readBuffer not yet served; the next one is at position. A new transfer overwrites the
  // buffer, so it may start only when this is 0.
  uint32 unread;
  uint32 position;
  // Device failures since the last reset, shared by reads and writes. A success in either
  // direction sets it back to 0.
  std::atomic<uint8> failures;
  uint16 inMaxPacket;
  uint16 outMaxPacket;
  // The bulk IN read runs as a transfer that another thread may cancel: readLock guards
  // the transfer in flight and a wake that came while none was.
  libusb_context* context;
  libusb_transfer* read;
  std::mutex readLock;
  bool readInFlight;
  bool wakePending;
};

namespace {

bool sDebugOn() { return qDebugging_On(kDebugUSB); }

void sCopySerialText(vxusb_device* device, const char* serialText) {
  std::snprintf(device->serialText, sizeof device->serialText, "%s", serialText);
}

// The endpoints of one interface setting that carries the family's traffic.
struct EndpointChoice {
  uint8 interfaceNumber = 0;
  uint8 inEndpoint = 0;
  uint8 outEndpoint = 0;
  bool found = false;
};

bool sIsFamilySetting(const libusb_interface_descriptor& setting) {
  return setting.bInterfaceClass == kInterfaceClass && setting.bInterfaceSubClass == kInterfaceSubclass &&
         setting.bInterfaceProtocol == kInterfaceProtocol;
}

// Within a setting, and across settings, the last qualifying one wins.
void sConsiderSetting(const libusb_interface_descriptor& setting, EndpointChoice* choice) {
  // A setting without an endpoint array is passed over before the loop reads from it.
  if (!sIsFamilySetting(setting) || setting.endpoint == nullptr) return;
  bool haveIn = false, haveOut = false;
  uint8 in = 0, out = 0;
  for (int e = 0; e < setting.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
    // Control (0) and isochronous (1) endpoints lack this bit of the transfer type and are
    // skipped.
    if (!(endpoint.bmAttributes & 0x02)) continue;
    // Bit 7 of an endpoint address gives the direction: 0x81 is IN, towards the host, and 0x01 is
    // OUT.
    if (endpoint.bEndpointAddress & 0x80) {
      in = endpoint.bEndpointAddress;
      haveIn = true;
    } else {
      out = endpoint.bEndpointAddress;
      haveOut = true;
    }
  }
  // Both directions must come from the same setting. One with an IN endpoint alone leaves an
  // earlier choice untouched.
  if (!haveIn || !haveOut) return;
  *choice = EndpointChoice{setting.bInterfaceNumber, in, out, true};
}

EndpointChoice sChooseEndpoints(const libusb_config_descriptor* config) {
  EndpointChoice choice;
  if (config->interface == nullptr) return choice;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.altsetting == nullptr) continue;
    for (int a = 0; a < interface.num_altsetting; ++a) sConsiderSetting(interface.altsetting[a], &choice);
  }
  return choice;
}

// A maximum packet size of 0 would make the writer spin without sending anything, so
// such an endpoint is not usable.
bool sReadMaxPacketSize(libusb_device* usbDevice, uint8 endpoint, uint16* size) {
  int value = libusb_get_max_packet_size(usbDevice, endpoint);
  // A negative value is a libusb error code. The upper bound keeps the cast to 16 bits from losing
  // anything.
  if (value <= 0 || value > 0xFFFF) return false;
  *size = static_cast<uint16>(value);
  return true;
}

qErr sConfigureInterface(vxusb_device* device) {
  libusb_device* usbDevice = libusb_get_device(device->handle);
  libusb_config_descriptor* config = nullptr;
  if (usbDevice == nullptr || libusb_get_config_descriptor(usbDevice, 0, &config) != LIBUSB_SUCCESS ||
      config == nullptr)
    return qErrConfiguration;
  EndpointChoice choice = sChooseEndpoints(config);
  // The choice holds copies of the numbers, so the descriptor can be freed before they are used,
  // and no return below leaks it.
  libusb_free_config_descriptor(config);
  if (!choice.found || !sReadMaxPacketSize(usbDevice, choice.inEndpoint, &device->inMaxPacket) ||
      !sReadMaxPacketSize(usbDevice, choice.outEndpoint, &device->outMaxPacket))
    return qErrConfiguration;
  device->interfaceNumber = choice.interfaceNumber;
  device->inEndpoint = choice.inEndpoint;
  device->outEndpoint = choice.outEndpoint;
  if (sDebugOn()) {
    std::printf("In Endpoint Max packet: %d\n", device->inMaxPacket);
    std::printf("Out Endpoint Max packet: %d\n", device->outMaxPacket);
  }
  return qErrNone;
}

// An exact, case-sensitive match. A device whose string cannot be read counts as no match, so the
// search goes on to the next one.
bool sSerialMatches(libusb_device_handle* handle, uint8 serialIndex, const char* serialText) {
  unsigned char text[kSerialTextSize] = {0};
  int length = libusb_get_string_descriptor_ascii(handle, serialIndex, text, sizeof text);
  if (length < 0) return false;
  if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
  // Compared by length: a zero character inside the device's string must not cut it short.
  size_t count = static_cast<size_t>(length);
  return count == std::strlen(serialText) && std::memcmp(text, serialText, count) == 0;
}

// On a match the open handle passes to the caller, which must close it. Every other way out leaves
// nothing open.
libusb_device_handle* sOpenIfMatching(libusb_device* usbDevice, const char* serialText) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(usbDevice, &descriptor) != LIBUSB_SUCCESS) return nullptr;
  // Checked before the open, so that devices of other families are never opened just to read their
  // serial number.
  if (!is_vexilonix_device(descriptor.idVendor, descriptor.idProduct)) return nullptr;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(usbDevice, &handle) != LIBUSB_SUCCESS || handle == nullptr) return nullptr;
  if (sSerialMatches(handle, descriptor.iSerialNumber, serialText)) return handle;
  libusb_close(handle);
  return nullptr;
}

libusb_device_handle* sFindDevice(libusb_context* context, const char* serialText) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  libusb_device_handle* handle = nullptr;
  // The first match ends the loop, because a non-null handle fails the condition.
  for (ssize_t i = 0; list != nullptr && i < count && handle == nullptr; ++i)
    if (list[i] != nullptr) handle = sOpenIfMatching(list[i], serialText);
  // The 1 also drops the list's reference to each device. The matched device survives this, since
  // its open handle holds a reference of its own.
  if (list != nullptr) libusb_free_device_list(list, 1);
  return handle;
}

qErr sMapClaimError(int code) {
  switch (code) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE: return qErrBusy;
    case LIBUSB_ERROR_ACCESS: return qErrPermission;
    default: return qErrUnknown;
  }
}

void sClearEndpoints(vxusb_device* device) {
  device->interfaceNumber = 0;
  device->inEndpoint = 0;
  device->outEndpoint = 0;
  device->unread = 0;
  device->position = 0;
}

// The interface is claimed from the open state on (a failed device keeps its claim).
void sCloseHandle(vxusb_device* device) {
  int32 state = device->state.load();
  // The release needs a live handle and the interface number, so it comes before the close and
  // before sClearEndpoints sets the number to 0.
  if (state == kOpen || state == kFailed) libusb_release_interface(device->handle, device->interfaceNumber);
  libusb_close(device->handle);
  device->handle = nullptr;
  device->state = kClosed;
  // Unread bytes are dropped too, so a later open cannot serve data from the earlier session.
  sClearEndpoints(device);
}

// The context cannot end while the devices are enumerated and one is opened.
qErr sOpenWithLibrary(vxusb_device* device, const char* serialText) {
  // Opening again first gives up the earlier handle and its claim. This is also how a device
  // leaves the failed state.
  if (device->handle != nullptr) sCloseHandle(device);
  VexilonixLibusbUse usb;
  // If no context or no matching device is found, the state stays closed, and reads and writes
  // then answer qErrConnection.
  device->state = kClosed;
  if (usb.context() == nullptr) return qErrInitialization;
  device->context = usb.context();  // no exit ends it while a device is open
  device->handle = sFindDevice(usb.context(), serialText);
  if (device->handle == nullptr) return qErrNotFound;
  sCopySerialText(device, serialText);
  // From here sCloseHandle closes the handle without releasing an interface that was never
  // claimed.
  device->state = kOpening;
  if (sConfigureInterface(device) != qErrNone) {
    sCloseHandle(device);
    return qErrConfiguration;
  }
  int claim = libusb_claim_interface(device->handle, device->interfaceNumber);
  if (claim != LIBUSB_SUCCESS) {
    sCloseHandle(device);
    return sMapClaimError(claim);
  }
  device->failures = 0;
  device->unread = 0;
  device->position = 0;
  // Set last, after the endpoints, counters and claim are ready, because this value is what lets
  // reads and writes through.
  device->state = kOpen;
  return qErrNone;
}

void sCloseNode(vxusb_device* device) {
  if (device->nodeFd >= 0) vxusb_node_close(device->nodeFd);
  device->nodeFd = -1;
}

qErr sOpenNode(vxusb_device* device, const char* serialText) {
  // Opening again would otherwise overwrite nodeFd and leak the earlier descriptor.
  sCloseNode(device);
  sCopySerialText(device, serialText);
  // The longest path takes 15 characters of prefix, 255 of serial text and a terminator, 271
  // bytes, and the array has 288.
  char path[sizeof device->serialText + 32];
  std::snprintf(path, sizeof path, "/dev/vexilonix.%s", device->serialText);
  vxusb_node_opened opened = vxusb_node_open(path);
  device->nodeFd = opened.node;
  return opened.result;
}

// Every byte served resets the count: skip the locked store when it is 0 already.
void sResetFailures(vxusb_device* device) {
  if (device->failures.load(std::memory_order_relaxed) != 0) device->failures.store(0);
}

bool sValidState(int32 state) { return state >= kCreated && state <= kFailed; }

// Answer of a read or write outside the open state; the failure count restarts except
// on a failed device.
qErr sNotOpenResult(vxusb_device* device, int32 state) {
  // The failed state lasts until the device is closed or opened again; until then each read or
  // write gets this answer without touching the bus.
  if (state == kFailed) return qErrIO;
  sResetFailures(device);
  // The created and opening states give qErrNotReady.
  return state == kClosed ? qErrConnection : qErrNotReady;
}

// Counts one device failure: the first four are tolerated, the fifth gives up the device.
qErr sDeviceFailure(vxusb_device* device, qErr tolerated) {
  // fetch_add returns the count before the addition, hence the + 1. An old count of 3 gives 4 and
  // is tolerated; an old count of 4 gives 5 and fails the device.
  uint8 count = static_cast<uint8>(device->failures.fetch_add(1) + 1);
  if (count <= kFailuresTolerated) return tolerated;
  device->state = kFailed;
  return qErrIO;
}

// Precondition: remaining is above 0 and outMaxPacket is not 0, else the chunk is empty. With
// outMaxPacket 512, a write of 1024 bytes goes out as 511, 511 and 2.
size_t sChunkSize(const vxusb_device* device, size_t remaining) {
  size_t chunk = remaining < device->outMaxPacket ? remaining : device->outMaxPacket;
  return chunk == 512 ? 511 : chunk;
}

// Bytes a transfer did move are never sent again, even when it ended in an error.
qErr sWriteWithLibrary(vxusb_device* device, const uint8* data, size_t length) {
  int32 state = device->state.load();
  if (state != kOpen) {
    if (sDebugOn()) std::printf("libusb WRITE error dev state: %d\n", state);
    return sNotOpenResult(device, state);
  }
  if (length == 0) return qErrNone;
  size_t sent = 0;
  int failed = 0;
  bool damaged = false;
  // Progress does not restore the budget: failures add up over all chunks, so the loop ends even
  // if the device accepts a byte now and then.
  while (sent < length && failed < kWriteFailureBudget) {
    size_t chunk = sChunkSize(device, length - sent);
    int moved = 0;
    int rc = libusb_bulk_transfer(device->handle, device->outEndpoint, const_cast<uint8*>(data + sent),
                                  static_cast<int>(chunk), &moved, kWriteTimeoutMs);
    if (sDebugOn()) std::printf("libusb lenSent: %d - nSize: %d\n", moved, static_cast<int>(chunk));
    // A transfer that times out may still have moved part of its chunk. If 20 of 64 bytes went
    // out, the next round starts 20 bytes further on.
    if (moved > 0) sent += static_cast<size_t>(moved) < chunk ? static_cast<size_t>(moved) : chunk;
    // A transfer reported as successful that moved nothing counts as a failure, or the loop could
    // run forever.
    if (rc == LIBUSB_SUCCESS && moved > 0) continue;
    ++failed;
    if (sDebugOn()) std::printf("libusb error: %d\n", rc);
    // A stalled endpoint refuses transfers until its halt is cleared, so the retry would be
    // pointless without this.
    if (rc == LIBUSB_ERROR_PIPE) {
      int cleared = libusb_clear_halt(device->handle, device->outEndpoint);
      if (cleared != LIBUSB_SUCCESS) {
        damaged = true;
        if (sDebugOn()) std::printf("libusb WRITE error clearing halt: %d\n", cleared);
      }
    }
  }
  if (sent < length) {
    sResetFailures(device);
    return qErrWrite;
  }
  // Every byte went out, but a halt could not be cleared on the way. The write still succeeds for
  // the first four such failures and gives qErrIO on the fifth.
  if (damaged) return sDeviceFailure(device, qErrNone);
  sResetFailures(device);
  return qErrNone;
}

// Precondition: unread is above 0. Both callers make sure of it, one by testing the count and the
// other after filling the buffer.
qErr sTakeBuffered(vxusb_device* device, uint8* byte) {
  *byte = device->readBuffer[device->position++];
  --device->unread;
  sResetFailures(device);
  return qErrNone;
}

// Runs inside libusb's event handling. user_data points to the flag on sTransferIn's stack, which
// is why that function may not return while the transfer is in flight.
void LIBUSB_CALL sReadDone(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

struct ReadOutcome {
  int result;  // libusb's code, as a synchronous transfer gives it
  int received;
};

int sStatusCode(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    // Stands for a read ended by a wake; with no data received, sReadWithLibrary turns it into
    // qErrCancel.
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    default: return LIBUSB_ERROR_IO;
  }
}

// One bulk IN transfer into the read buffer, ended early by a wake.
ReadOutcome sTransferIn(vxusb_device* device) {
  // Allocated at the first read and used again for later ones; vxusb_destroy frees it.
  if (device->read == nullptr) device->read = libusb_alloc_transfer(0);
  if (device->read == nullptr) return {LIBUSB_ERROR_NO_MEM, 0};
  int done = 0;
  libusb_fill_bulk_transfer(device->read, device->handle, device->inEndpoint, device->readBuffer,
                            static_cast<int>(kReadBufferSize), sReadDone, &done, kReadTimeoutMs);
  {
    // Testing wakePending and submitting under one lock leaves no gap for a wake: it either comes
    // before and is seen here, or comes after and finds readInFlight set, so it cancels the
    // transfer.
    std::lock_guard<std::mutex> held(device->readLock);
    if (device->wakePending) {
      device->wakePending = false;
      return {LIBUSB_ERROR_INTERRUPTED, 0};
    }
    int rc = libusb_submit_transfer(device->read);
    if (rc != LIBUSB_SUCCESS) return {rc, 0};
    device->readInFlight = true;
  }
  // The lock is not held while waiting, otherwise vxusb_wake_reader could not get in to cancel.
  while (done == 0) {
    int rc = libusb_handle_events_completed(device->context, &done);
    // An interrupted wait is no error and simply goes round again. For other errors the transfer
    // must still be cancelled and waited for, since libusb goes on using the buffer and the flag
    // until the callback has run.
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED && done == 0) {
      libusb_cancel_transfer(device->read);  // as a synchronous transfer ends on it
      while (done == 0) libusb_handle_events_completed(device->context, &done);
    }
  }
  std::lock_guard<std::mutex> held(device->readLock);
  device->readInFlight = false;
  device->wakePending = false;  // this read was the one to wake
  // The length is passed on whatever the status, because a timed-out or cancelled transfer may
  // have received data.
  return {sStatusCode(device->read->status), device->read->actual_length};
}

qErr sReadWithLibrary(vxusb_device* device, uint8* byte) {
  int32 state = device->state.load();
  if (state != kOpen) {
    if (sDebugOn()) std::printf("libusb READ error dev state: %d\n", state);
    return sNotOpenResult(device, state);
  }
  // Buffered bytes come before any transfer, so a pending wake does not take effect until they are
  // used up.
  if (device->unread > 0) return sTakeBuffered(device, byte);
  ReadOutcome read = sTransferIn(device);
  int rc = read.result;
  if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED) {
    sResetFailures(device);
    // Silence for the whole 1000 ms gives qErrNotReady, which is not a failure of the device; a
    // wake gives qErrCancel.
    if (read.received <= 0) return rc == LIBUSB_ERROR_INTERRUPTED ? qErrCancel : qErrNotReady;
    size_t count = static_cast<size_t>(read.received);
    // If 3 bytes arrived, this call returns the first and leaves unread 2 and position 1; the next
    // two calls need no transfer.
    device->unread = static_cast<uint32>(count < kReadBufferSize ? count : kReadBufferSize);
    device->position = 0;
    return sTakeBuffered(device, byte);
  }
  // A stall on the IN endpoint is cleared and does not count as a device failure. The caller just
  // reads again.
  if (rc == LIBUSB_ERROR_PIPE) {
    libusb_clear_halt(device->handle, device->inEndpoint);
    sResetFailures(device);
    return qErrNotReady;
  }
  if (sDebugOn()) std::printf("libusb READ error bulk transfer: %d\n", rc);
  // Other errors, such as a device that was unplugged, give qErrNotReady four times and then
  // qErrIO, unless a success in between resets the count.
  return sDeviceFailure(device, qErrNotReady);
}

qErr sReadNode(vxusb_device* device, uint8* byte) {
  if (device->nodeFd < 0) return qErrMode;
  return vxusb_node_read_byte(device->nodeFd, byte);
}

}  // namespace

bool is_vexilonix_device(uint16 vendorId, uint16 productId) {
  return vendorId == VXUSB_VENDOR_ID && productId < VXUSB_PRODUCT_ID_LIMIT;
}

bool vxusb_is_kernel_driver_installed(uint32 serial) {
  char path[64];
  // Must give the same name as sOpenNode builds from the serial text, or the mode would be chosen
  // for one path and another opened. Serial 0x1A gives /dev/vexilonix.0000001A.
  std::snprintf(path, sizeof path, "/dev/vexilonix.%08X", serial);
  return qFile_Exists(path);
}

vxusb_device* vxusb_create_usb(int32 mode) {
  // The empty parentheses zero the plain members, so endpoints, counters and buffer start at 0.
  vxusb_device* device = new (std::nothrow) vxusb_device();
  if (device == nullptr) return nullptr;
  device->mode = mode;
  // Zero is a valid descriptor, so a zeroed field would look like an open node and sCloseNode
  // would close it.
  device->nodeFd = -1;
  device->handle = nullptr;
  device->state = kCreated;
  device->context = nullptr;
  device->read = nullptr;
  device->readInFlight = false;
  device->wakePending = false;
  sResetFailures(device);
  // The result is not needed here: an open without a context reports qErrInitialization.
  if (mode == VXUSB_MODE_LIBUSB) Vexilonix_libusb_context();
  return device;
}

int32 vxusb_mode(const vxusb_device* device) { return device != nullptr ? device->mode : -1; }

qErr vxusb_open_vexilonix_device(vxusb_device* device, const char* serialText) {
  if (device == nullptr || serialText == nullptr) return qErrParam;
  if (device->mode == VXUSB_MODE_KERNEL) return sOpenNode(device, serialText);
  if (device->mode != VXUSB_MODE_LIBUSB) return qErrMode;
  if (!sValidState(device->state.load())) return qErrResource;
  return sOpenWithLibrary(device, serialText);
}

// A null data pointer is accepted with length 0; the libusb path then returns qErrNone if the
// device is open.
qErr vxusb_write_to_device(vxusb_device* device, const uint8* data, size_t length) {
  if (device == nullptr || (data == nullptr && length > 0)) return qErrParam;
  if (device->mode == VXUSB_MODE_KERNEL) return vxusb_write_to_kernel_device(device, data, length);
  if (device->mode != VXUSB_MODE_LIBUSB) return qErrMode;
  return sWriteWithLibrary(device, data, length);
}

qErr vxusb_write_to_kernel_device(vxusb_device* device, const uint8* data, size_t length) {
  if (device == nullptr || (data == nullptr && length > 0)) return qErrParam;
  if (device->mode != VXUSB_MODE_KERNEL || device->nodeFd < 0) return qErrMode;
  size_t sent = 0;
  // A node may take part of the data per call, so the rest is offered again. A call that accepts 0
  // bytes uses up one of the 1000 rounds, which bounds the loop.
  for (int call = 0; call < kKernelWriteCalls && sent < length; ++call) {
    vxusb_node_written wrote = vxusb_node_write(device->nodeFd, data + sent, length - sent);
    if (wrote.result != qErrNone) return wrote.result;
    sent += wrote.count;
  }
  return sent < length ? qErrIO : qErrNone;
}

qErr vxusb_get_from_device(vxusb_device* device, uint8* byte) {
  if (device == nullptr || byte == nullptr) return qErrParam;
  if (device->mode == VXUSB_MODE_KERNEL) return sReadNode(device, byte);
  if (device->mode != VXUSB_MODE_LIBUSB) return qErrMode;
  return sReadWithLibrary(device, byte);
}

// Has no effect on a kernel node, whose reads do not go through the transfer guarded here.
void vxusb_wake_reader(vxusb_device* device) {
  if (device == nullptr || device->mode != VXUSB_MODE_LIBUSB) return;
  std::lock_guard<std::mutex> held(device->readLock);
  // Set even when a transfer is in flight; sTransferIn clears it when that read ends. With none in
  // flight it stays set and ends the next transfer before it is submitted.
  device->wakePending = true;
  if (device->readInFlight) libusb_cancel_transfer(device->read);
}

qErr vxusb_close_vexilonix_device(vxusb_device* device) {
  if (device == nullptr) return qErrParam;
  if (device->mode == VXUSB_MODE_KERNEL) {
    // Closing a node that is not open succeeds, whereas the libusb branch below answers qErrMode
    // without a handle.
    if (device->nodeFd < 0) return qErrNone;
    qErr result = vxusb_node_close(device->nodeFd);
    device->nodeFd = -1;
    device->state = kClosed;
    return result;
  }
  if (device->mode != VXUSB_MODE_LIBUSB || device->handle == nullptr) return qErrMode;
  sCloseHandle(device);
  return qErrNone;
}

// No other thread may still be reading, writing or waking: the record, its lock and its buffer are
// gone afterwards. Works on open and closed devices alike, since closing resets the handle to null
// and nodeFd to -1.
qErr vxusb_destroy(vxusb_device** device) {
  if (device == nullptr || *device == nullptr) return qErrParam;
  vxusb_device* record = *device;
  if (record->handle != nullptr) sCloseHandle(record);
  sCloseNode(record);
  // Comes after the handle is closed and requires that no read is in flight, because libusb
  // forbids freeing an active transfer.
  if (record->read != nullptr) libusb_free_transfer(record->read);
  delete record;
  *device = nullptr;
  return qErrNone;
}
