#include "Vexilonix-C.h"

#include <libusb.h>

#include <mutex>

static std::mutex _libusbContextLock;
static libusb_context* _libusbContext = nullptr;

libusb_context* Vexilonix_libusb_context(void) {
  std::lock_guard<std::mutex> guard(_libusbContextLock);
  if (_libusbContext == nullptr) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) == LIBUSB_SUCCESS) _libusbContext = context;
  }
  return _libusbContext;
}

libusb_context* Vexilonix_libusb_init(void) { return Vexilonix_libusb_context(); }

void Vexilonix_libusb_exit(void) {
  std::lock_guard<std::mutex> guard(_libusbContextLock);
  if (_libusbContext != nullptr) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
}
