// Include in exactly one source file of a test binary that runs the messaging library
// under ThreadSanitizer. libzmq is not built for the sanitizer: the hand-over of its
// objects to its own I/O threads goes through lock-free queues the sanitizer cannot
// see, so every socket bound would be reported. Races whose accesses lie inside libzmq
// are its own and are not reported; everything else still is. libzmq also formats
// endpoint texts through the C++ library on its I/O threads, where the sanitizer cannot
// unwind into libzmq; those stream writes are taken as its own too.
#ifndef VX_TSANMESSAGING_H
#define VX_TSANMESSAGING_H

extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n"
         "race:basic_streambuf*xsputn\n";
}

#endif
