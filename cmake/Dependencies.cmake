# Every dependency is a Debian package found through pkg-config or CMake's modules.
pkg_check_modules(CZMQ REQUIRED IMPORTED_TARGET libczmq)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(LIBUSB IMPORTED_TARGET libusb-1.0)
pkg_check_modules(HIDAPI IMPORTED_TARGET hidapi-libusb)
find_package(CURL)
find_package(ZLIB)
