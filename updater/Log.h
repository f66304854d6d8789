// The process log: diagnostic lines, each under a package bit, written only when
// that package is active (package 0 always). main sends it to standard error and
// -X activates packages.
#ifndef LOG_H
#define LOG_H

#include <cstdio>

#include "qTypes.h"

// Package bits, named as in the -X usage text.
enum : uint32 {
  DEBUG_Updater = 0x00000001,
  DEBUG_History = 0x00000002,
  DEBUG_Attributes = 0x00000004,
  DEBUG_VraxFile = 0x00000008,
  DEBUG_ServerComm = 0x00000020,
  DEBUG_Network = 0x00000100,  // the usage also lists 0x10 under this name; nothing logs there
  DEBUG_Network_SR = 0x00000200,
  DEBUG_Network_FIRM = 0x00000400,
  DEBUG_NXPSerial = 0x00001000,
  DEBUG_NXPSerial_E = 0x00002000,
  DEBUG_NXPSerial_SR = 0x00004000,
  DEBUG_APP = 0x00010000,
  DEBUG_iMXSerial = 0x10000000,
};

class Log {
 public:
  Log() {}
  ~Log() {}

  static uint32 package_bitmask;  // the active packages
  static FILE* fh;                // where log text goes; none at start
  static bool timestamped;        // when true, lines get a time stamp on standard output
  static const char* TIMESTAMP_FORMAT;
  static const char* SEPARATOR;

  // Writes the printf-style text (cut to 2047 characters, no newline added) to the
  // log stream when package is 0 or shares a bit with the active packages. With
  // timestamped set and a format over 10 characters, the UTC time and SEPARATOR go
  // to standard output first. Nothing is written before SetOutput.
  static void log(uint32 package, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Sends the log text to stream (NULL: nowhere).
  static void SetOutput(FILE* stream);

  // Adds the bits of mask to the active packages.
  static void ActivatePackage(uint32 mask);

  // Removes the bits of mask from the active packages.
  static void DeactivatePackage(uint32 mask);
};

#endif
