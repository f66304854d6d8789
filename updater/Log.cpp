#include "Log.h"
uint32 Log::package_bitmask=0; FILE* Log::fh=nullptr;
void Log::log(uint32 p, const char* f, ...) { if (p && !(p&package_bitmask)) return; char b[2048]; va_list a; va_start(a,f); int n=vsnprintf(b,sizeof b,f,a); va_end(a); if(n<0)return; if(n>2047)n=2047; if(fh) fwrite(b,1,n,fh);}
