// Model names of the device family, by the model number a device reports through its
// system entity (also the low byte of its USB product ID).
#ifndef QDEFS_H
#define QDEFS_H

#include "qTypes.h"

// Display name of the model ("Pivora", ...); "Unknown" for 6 to 12 and for every
// number below 4 or above 27. The text is static.
const char* qDefs_GetModelName(uint32 model);

#endif
