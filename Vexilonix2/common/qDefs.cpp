/*
 * Maps a model number to static text through a range-checked table.
 */
#include "qDefs.h"

namespace {

const uint32 kFirstModel = 4;
const uint32 kLastModel = 27;
const char* const kUnknownModel = "Unknown";

// Slot 0 is model 4, so model 13 reads slot 9, "Tessic". Gaps hold "Unknown" to keep later slots
// aligned.
const char* const MODEL_NAME[kLastModel - kFirstModel + 1] = {
    "Pivora",   "Nalbek",  "Unknown",  "Unknown", "Unknown", "Unknown",   "Unknown", "Unknown",
    "Unknown",  "Tessic",  "Rundel1",  "Corvaly", "Halvin",  "Mardek",    "Sorrin",  "Veltra",
    "Quillet1", "Brannic", "Quillet2", "Ostley1", "Veltrac", "Brannicor", "Zelt",    "Dravon",
};

}  // namespace

const char* qDefs_GetModelName(uint32 model) {
  if (model < kFirstModel || model > kLastModel) return kUnknownModel;
  return MODEL_NAME[model - kFirstModel];
}
