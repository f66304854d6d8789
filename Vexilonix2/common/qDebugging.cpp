/*
 * Decides whether diagnostics print; any enable value except 1 means off.
 */
#include "qDebugging.h"

int32 qVexilonixDebuggingEnable = 0;
uint32 qVexilonixDebuggingLevel = 0;

bool qDebugging_On(uint32 mask) {
  return qVexilonixDebuggingEnable == 1 && (qVexilonixDebuggingLevel & mask) != 0;
}
