#include "ScratchDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vx_test_XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::string full = at(name);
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
