// Writes a file whole or not at all: the bytes go into a temporary file beside the
// target, which takes the target's name only once everything is written and synced.
// A crash or a full disk part way leaves the old file as it was.
#ifndef REPLACEMENTFILE_H
#define REPLACEMENTFILE_H

#include <string>

#include "qFile.h"

class ReplacementFile {
 public:
  // Opens a new temporary file in target's directory for writing, unbuffered so that
  // every write reports its own failure. Handle() is NULL (errno set) when that fails.
  explicit ReplacementFile(const char* target);
  // Closes and removes the temporary file unless Commit succeeded.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  qFile* Handle() const { return file; }
  // Syncs, closes and renames the temporary file over the target. False with errno
  // set, the target untouched, when any step fails.
  bool Commit();

 private:
  std::string target;
  std::string temporary;
  qFile* file = nullptr;
  bool committed = false;
};

#endif
