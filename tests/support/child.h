// child.h - runs part of a test in a forked child process (POSIX only) and
// hands back how it ended and every byte it wrote to standard error.  Used
// for the fatal exit, for resource limits and for a second process that
// competes for a database's lock.
#ifndef VESK_TEST_CHILD_H
#define VESK_TEST_CHILD_H

#ifndef _WIN32

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt {

struct ChildResult {
    bool exited = false; // ended through exit/_exit (not by a signal)
    int status = -1;     // exit status when exited
    int signal = 0;      // the signal that ended it otherwise
    std::string err;     // everything written to descriptor 2
};

// Runs body in a child; a normal return from body is exit status 0.
inline ChildResult run_child(const std::function<void()> &body) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return r;
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

// Inside a child: a failed check reports its line on standard error and
// ends the child with status 100.
#define CHILD_CHECK(cond)                                                                  \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
            _exit(100);                                                                    \
        }                                                                                  \
    } while (0)

// Inside a child: file writes past `bytes` fail with EFBIG instead of
// raising SIGXFSZ.
inline void limit_file_size(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &rl);
}

} // namespace vt

#endif // _WIN32
#endif
