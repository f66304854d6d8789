#pragma once
#include "qTypes.h"
inline bool qVersion_IsAtLeastCompare(uint8 a1, uint8 b1, uint8 c1, uint8 a2, uint8 b2, uint8 c2) {
  if (a1 != a2) return a1 > a2;
  if (b1 != b2) return b1 > b2;
  return c1 >= c2;
}
