# Every dependency is a Debian package found through pkg-config or CMake's modules.
pkg_check_modules(CZMQ IMPORTED_TARGET libczmq)
pkg_check_modules(ZMQ IMPORTED_TARGET libzmq)
pkg_check_modules(LIBUSB IMPORTED_TARGET libusb-1.0)
# hidapi's hidraw backend (the kernel's HID driver), not its libusb one.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
find_package(CURL)
find_package(ZLIB)
