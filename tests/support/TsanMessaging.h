// Include in exactly one source file of a test binary that runs the messaging library
// under ThreadSanitizer. libzmq is not built for the sanitizer: the hand-over of its
// objects to its own I/O threads goes through lock-free queues the sanitizer cannot
// see, so every socket bound would be reported. Races whose accesses lie inside libzmq
// are its own and are not reported; everything else still is.
#ifndef VX_TSANMESSAGING_H
#define VX_TSANMESSAGING_H

extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }

#endif
