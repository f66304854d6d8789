// Build lists as the server sends them, ordered for display: versions split, compared
// and sorted. The order must be a permutation of the list, newest first, with the
// unreadable versions last in key order.
#include <algorithm>
#include <string>

#include "FuzzInput.h"
#include "UpdateServerRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Entries "build NUL version NUL", as many as the input holds.
  FuzzInput in(data, size);
  BuildList builds;
  while (in.Left() > 0 && builds.size() < 256) {
    const std::string build = in.Piece(0);
    builds.emplace(build, in.Piece(0));
  }
  for (const auto& entry : builds) {
    const std::vector<std::string> parts = SplitVexilonixVersion(entry.second);
    FUZZ_CHECK(parts.empty() || parts.size() == 3);
    if (parts.size() == 3) FUZZ_CHECK(parts[0] + "." + parts[1] + "." + parts[2] == entry.second);
  }

  const auto sorted = SortBuildsByVersion(builds);
  FUZZ_CHECK(sorted.size() == builds.size());
  for (const auto& entry : sorted)
    FUZZ_CHECK(builds.count(entry.first) == 1 && builds.at(entry.first) == entry.second);
  for (size_t i = 1; i < sorted.size(); i++) {
    // No entry is newer than the one before it.
    FUZZ_CHECK(!_sortVersion(sorted[i], sorted[i - 1]));
  }
  return 0;
}
