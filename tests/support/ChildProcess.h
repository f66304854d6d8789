// Runs a piece of test code in a forked child whose standard output (and error) go
// somewhere the parent can read: files, or a pseudo-terminal. The child ends with
// _exit after the body, so it must not use gtest assertions.
#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

#include <functional>
#include <string>

struct ChildOutput {
  std::string out;  // what the child wrote to standard output
  std::string err;  // what the child wrote to standard error
  int status = -1;  // the child's exit status, -1 when it did not exit normally
};

// Standard output and standard error redirected to regular files.
ChildOutput runWithOutputToFiles(const std::function<void()>& body);

// Standard output on the slave side of a fresh raw pseudo-terminal (no character
// translation); out holds the exact bytes read on the master side. Standard error
// stays the parent's. Waits at most a few seconds for the child.
ChildOutput runWithOutputToTerminal(const std::function<void()>& body);

#endif
