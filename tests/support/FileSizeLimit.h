// A test body run under a file-size limit: in a child process, so that the limit never reaches
// the test runner, with SIGXFSZ ignored, so that a write past the limit fails with EFBIG as it
// does for a host that ignores the signal, instead of ending the process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

// Runs `body` (returning the child's exit status) in a child under a limit of `bytes` and
// returns its wait status. The child exits 3 when the limit cannot be set, and ends by SIGALRM
// when the body hangs for a minute.
template <class Body>
int WaitStatusUnderFileSizeLimit(rlim_t bytes, Body body) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(60);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        _exit(body());
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return -1;
    return status;
}
