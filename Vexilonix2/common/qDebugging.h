// The library's diagnostic switches. Its own diagnostic lines go to standard output, and
// only while qVexilonixDebuggingEnable is 1 and the line's area bit is set in the level
// mask qVexilonixDebuggingLevel (0x01 link lifecycle, 0x02 packets and heartbeats, 0x04
// sharing server, 0x08 multicast sockets, 0x10 discovery, 0x20 client stream, 0x400 USB).
// Both start at 0; nothing in the library sets them.
#ifndef QDEBUGGING_H
#define QDEBUGGING_H

#include "qTypes.h"

extern int32 qVexilonixDebuggingEnable;
extern uint32 qVexilonixDebuggingLevel;

// True when lines of an area in mask are to be printed.
bool qDebugging_On(uint32 mask);

#endif
