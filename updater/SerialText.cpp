/*
 * Formats a serial as zero-padded hexadecimal: 0x1A2B becomes 00001A2B.
 */
#include "SerialText.h"

#include <cstdio>

std::string SerialText(uint32 serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}
