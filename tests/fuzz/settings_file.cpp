// Settings files as the tool keeps them: a file read, keys set through the setters, the
// store saved and read again. Whatever was read or accepted must come back whole.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "FuzzInput.h"
#include "KeyValueStore.h"

namespace {

// One scratch directory per process for the saved files (Save replaces a file by
// renaming, so it needs a real directory), removed at exit.
struct Scratch {
  Scratch() {
    // In memory where there is such a file system: a save syncs its file.
    char name[] = "/dev/shm/fuzz_settings_XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::strcpy(name, "/tmp/fuzz_settings_XXXXXX");
      if (mkdtemp(name) == nullptr) std::abort();
    }
    path = name;
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& _dir() {
  static const Scratch scratch;
  return scratch.path;
}

// The entries one side has and the other has not, for the log of a finding.
void _show_difference(const KeyValueStore& kept, const KeyValueStore& read) {
  auto show = [](const char* side, const std::string& key, const std::string& value) {
    std::fprintf(stderr, "%s [", side);
    for (unsigned char c : key) std::fprintf(stderr, c < 0x20 || c > 0x7E ? "\\x%02X" : "%c", c);
    std::fprintf(stderr, "] = [");
    for (unsigned char c : value) std::fprintf(stderr, c < 0x20 || c > 0x7E ? "\\x%02X" : "%c", c);
    std::fprintf(stderr, "]\n");
  };
  for (const auto& [k, v] : kept.entries)
    if (read.entries.count(k) == 0 || read.entries.at(k) != v) show("saved", k, v);
  for (const auto& [k, v] : read.entries)
    if (kept.entries.count(k) == 0 || kept.entries.at(k) != v) show("read back", k, v);
}

void _expect_same_after_reload(KeyValueStore& store, const std::string& path) {
  store.Save(path.c_str());
  FUZZ_CHECK(!store.dirty);
  KeyValueStore again;
  again.Load(path.c_str());
  if (again.entries != store.entries) _show_difference(store, again);
  FUZZ_CHECK(again.entries == store.entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input up to the first 0xFF byte is the file; after it, pairs of key and value
  // separated by 0xFE go through the setters.
  FuzzInput in(data, size);
  const std::string file = in.Piece(0xFF);
  MemoryFile disk(file.data(), file.size());
  KeyValueStore store(disk.Path());
  // The getters on a few keys of the file.
  int asked = 0;
  for (auto it = store.entries.begin(); it != store.entries.end() && asked < 4; ++it, ++asked) {
    const std::string key = it->first;
    store.GetInt(key.c_str(), 1);
    store.GetHex(key.c_str(), 2);
    store.GetBOOL(key.c_str(), false);
    store.GetDouble(key.c_str(), 3.0);
  }

  const std::string saved = _dir() + "/settings";
  _expect_same_after_reload(store, saved);

  while (in.Left() > 0) {
    const std::string key = in.Piece(0xFE);
    const std::string value = in.Piece(0xFE);
    // The setters take C texts, as the tool hands them.
    const std::string before = store.GetString(key.c_str(), "\x01");
    const bool accepted = store.Add(key.c_str(), value.c_str());
    if (accepted) {
      FUZZ_CHECK(store.GetString(key.c_str()) == std::string(value.c_str()));
    } else {
      FUZZ_CHECK(store.GetString(key.c_str(), "\x01") == before);
    }
  }
  _expect_same_after_reload(store, saved);
  std::filesystem::remove(saved);
  return 0;
}
