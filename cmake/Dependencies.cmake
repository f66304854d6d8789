# Every dependency is a Debian package found through pkg-config or CMake's modules. Each is
# required, so a missing one stops the configuration with its name (scripts/deps installs them).
pkg_check_modules(CZMQ REQUIRED IMPORTED_TARGET libczmq)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
# hidapi's hidraw backend (the kernel's HID driver), not its libusb one.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
