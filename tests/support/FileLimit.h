// Runs a piece of test code in a forked child whose files may not grow past a limit
// (RLIMIT_FSIZE), the way a full disk stops a write part way.
#ifndef FILELIMIT_H
#define FILELIMIT_H

#include <cstddef>
#include <functional>

namespace vxtest {

// Forks, limits the child's file size to limit bytes (SIGXFSZ ignored, so writes fail
// with EFBIG), runs body there and returns its result as the child's exit status;
// -1 when the child did not exit normally.
int RunWithFileSizeLimit(size_t limit, const std::function<int()>& body);

}  // namespace vxtest

#endif
