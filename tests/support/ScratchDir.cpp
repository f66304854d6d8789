/*
 * Creates a uniquely named directory under the system's temporary path, and removes its tree on
 * destruction, where errors are ignored rather than thrown.
 */
#include "ScratchDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vx_test_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

ScratchDir::~ScratchDir() {
  // Tests may leave directories read-only; give them back before removing.
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // A directory gets its permissions before increment descends into it. Symlinks are skipped,
  // because changing one would change its target, perhaps outside the tree.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  ignored.clear();
  fs::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::string full = at(name);
  // The stream creates the file but no missing parent directories.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << bytes;
  return full;
}

std::string ScratchDir::read(const std::string& fullPath) {
  std::ifstream in(fullPath, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
