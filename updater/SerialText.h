// The text form of a device serial number, as the store's directories, the update
// server's "sn" values and the images' descriptors spell it.
#ifndef SERIALTEXT_H
#define SERIALTEXT_H

#include <string>

#include "qTypes.h"

// serial as eight upper-case hexadecimal digits ("%08X").
std::string SerialText(uint32 serial);

#endif
