// Scratch directories for tests that work on real files.
#ifndef SCRATCHDIR_H
#define SCRATCHDIR_H

#include <string>

namespace vxtest {

// A fresh directory under the system's temporary directory, removed with all its
// contents when the object goes.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
  std::string path;
};

} // namespace vxtest

#endif
