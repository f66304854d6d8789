#pragma once
#include <cstdio>
#include <cstdarg>
#include "qTypes.h"
class Log { public:
  static uint32 package_bitmask; static FILE* fh;
  static void log(uint32 package, const char* format, ...) __attribute__((format(printf,2,3)));
  static void SetOutput(FILE* f){fh=f;} static void ActivatePackage(uint32 m){package_bitmask|=m;}
  static void DeactivatePackage(uint32 m){package_bitmask&=~m;} };
