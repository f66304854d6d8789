// The one process-wide context of the USB library, shared by every USB device and by the
// USB enumeration. The context record stays opaque so that no public header needs the
// USB library's own header.
#ifndef VEXILONIX_C_H
#define VEXILONIX_C_H

struct libusb_context;

// Returns the shared context, creating it under its lock when there is none yet.
// Returns NULL when the USB library cannot be initialised; the next call tries again.
// The context ends with Vexilonix_libusb_exit: to enumerate or open devices on it, hold
// a VexilonixLibusbUse instead, which keeps it alive.
libusb_context* Vexilonix_libusb_context(void);

// The same operation as Vexilonix_libusb_context.
libusb_context* Vexilonix_libusb_init(void);

// Ends the shared context under its lock and forgets it, so that the next use starts a
// fresh one. Waits until every VexilonixLibusbUse has ended (new uses wait meanwhile),
// so it must not be called while the calling thread holds one. Call it only while no
// device of the context is open.
void Vexilonix_libusb_exit(void);

// One use of the shared context for a scope: from construction to destruction the
// context (created when there is none) cannot be ended. Enumerate and open devices
// inside one. A use taken while the same thread already holds one never waits for a
// pending exit (which is waiting for the outer use).
class VexilonixLibusbUse {
 public:
  VexilonixLibusbUse();
  ~VexilonixLibusbUse();
  VexilonixLibusbUse(const VexilonixLibusbUse&) = delete;
  VexilonixLibusbUse& operator=(const VexilonixLibusbUse&) = delete;

  // The shared context; NULL when the USB library cannot be initialised.
  libusb_context* context() const { return context_; }

 private:
  libusb_context* context_;
};

#endif
