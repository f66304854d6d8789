// A fresh temporary directory for one test, removed with everything in it at the end.
#ifndef SCRATCHDIR_H
#define SCRATCHDIR_H

#include <string>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to the file name below the directory; returns its full path.
  std::string write(const std::string& name, const std::string& bytes) const;
  // The whole content of a file; empty when it cannot be read.
  static std::string read(const std::string& fullPath);

 private:
  std::string path_;
};

#endif
