#include "Vexilonix-C.h"

#include <libusb.h>

#include <condition_variable>
#include <mutex>

namespace {

std::mutex _libusbContextLock;
std::condition_variable _libusbContextChanged;  // a use ended, or an exit did
libusb_context* _libusbContext = nullptr;
int _libusbContextUses = 0;
int _libusbContextExits = 0;  // exits waiting for the uses to end
// Uses this thread holds: a nested use (a discovery callback opening the device it was
// offered) must not wait for an exit that waits for the outer use.
thread_local int _libusbUsesHere = 0;

// Called with the lock held.
libusb_context* sContextLocked() {
  if (_libusbContext == nullptr) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) == LIBUSB_SUCCESS) _libusbContext = context;
  }
  return _libusbContext;
}

}  // namespace

libusb_context* Vexilonix_libusb_context(void) {
  std::lock_guard<std::mutex> guard(_libusbContextLock);
  return sContextLocked();
}

libusb_context* Vexilonix_libusb_init(void) { return Vexilonix_libusb_context(); }

void Vexilonix_libusb_exit(void) {
  std::unique_lock<std::mutex> guard(_libusbContextLock);
  ++_libusbContextExits;
  _libusbContextChanged.wait(guard, [] { return _libusbContextUses == 0; });
  --_libusbContextExits;
  if (_libusbContext != nullptr) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
  _libusbContextChanged.notify_all();
}

// An exit that waits goes first, so that a stream of uses cannot hold it off.
VexilonixLibusbUse::VexilonixLibusbUse() {
  std::unique_lock<std::mutex> guard(_libusbContextLock);
  if (_libusbUsesHere == 0) _libusbContextChanged.wait(guard, [] { return _libusbContextExits == 0; });
  context_ = sContextLocked();
  if (context_ == nullptr) return;
  ++_libusbContextUses;
  ++_libusbUsesHere;
}

VexilonixLibusbUse::~VexilonixLibusbUse() {
  if (context_ == nullptr) return;
  --_libusbUsesHere;
  std::lock_guard<std::mutex> guard(_libusbContextLock);
  if (--_libusbContextUses == 0) _libusbContextChanged.notify_all();
}
