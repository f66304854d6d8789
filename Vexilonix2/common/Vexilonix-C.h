// The one process-wide context of the USB library, shared by every USB device and by the
// USB enumeration. The context record stays opaque so that no public header needs the
// USB library's own header.
#ifndef VEXILONIX_C_H
#define VEXILONIX_C_H

struct libusb_context;

// Returns the shared context, creating it under its lock when there is none yet.
// Returns NULL when the USB library cannot be initialised; the next call tries again.
libusb_context* Vexilonix_libusb_context(void);

// The same operation as Vexilonix_libusb_context.
libusb_context* Vexilonix_libusb_init(void);

// Ends the shared context under its lock and forgets it, so that the next use starts a
// fresh one. Call it only while no device of the context is open or being enumerated.
void Vexilonix_libusb_exit(void);

#endif
