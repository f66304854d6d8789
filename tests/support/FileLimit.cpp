/*
 * Forks the process and hands the body's result back as an exit status, so the caller sees only
 * its low eight bits.
 */
#include "FileLimit.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace vxtest {

int RunWithFileSizeLimit(size_t limit, const std::function<int()>& body) {
  // Output still buffered at the fork would be copied into the child and could appear twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = rlim_t(limit);
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(125);
    int rc = body();
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vxtest
