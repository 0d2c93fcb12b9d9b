// test_vesktool.h - runs the built vesktool binary for the vesktool suites:
// arguments in, exit status, standard output and standard error out, with
// standard input taken from a string.  Also small database fixtures.
#ifndef VESK_TEST_VESKTOOL_H
#define VESK_TEST_VESKTOOL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"

#ifndef VESKTOOL_PATH
#error "VESKTOOL_PATH must name the vesktool binary"
#endif

namespace vtool {

struct Result {
    int status = -1; // exit status, or 128 + signal number when a signal ended it
    std::string out, err;
};

inline std::string slurp(const std::string &path) {
    auto bytes = vt::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

inline void spit(const std::string &path, const std::string &text) {
    vt::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// Runs vesktool with `args`, feeding `input` on standard input.  Standard
// output and error go to files, so nothing can block on a full pipe.  A
// file_limit above 0 makes every write of the tool past that many bytes of a
// file fail with EFBIG (RLIMIT_FSIZE), as a full disk would fail it.
// stdout_path, when given, is the file standard output goes to instead
// (/dev/full, say).
inline Result run(const std::vector<std::string> &args, const std::string &input = "", rlim_t file_limit = 0,
                  const char *stdout_path = nullptr) {
    vt::TempDir io;
    const std::string in = io.file("in"), out = io.file("out"), err = io.file("err");
    spit(in, input);
    std::vector<std::string> all = {VESKTOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    Result r;
    const pid_t pid = fork();
    if (pid == 0) {
        int fi = open(in.c_str(), O_RDONLY),
            fo = open(stdout_path != nullptr ? stdout_path : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
            fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fi < 0 || fo < 0 || fe < 0 || dup2(fi, 0) < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0) _exit(120);
        if (file_limit > 0) {
            signal(SIGXFSZ, SIG_IGN); // kept across exec
            const struct rlimit rl = {file_limit, file_limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(122);
        }
        execv(argv[0], argv.data());
        _exit(121);
    }
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) != pid) return r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs vesktool with its standard error on a terminal (a pseudo-terminal
// read here) and returns what reached the terminal.
inline std::string run_on_terminal(const std::vector<std::string> &args, const std::string &input = "") {
    vt::TempDir io;
    const std::string in = io.file("in");
    spit(in, input);
    std::vector<std::string> all = {VESKTOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "<no pseudo-terminal>";
    const std::string slave = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        int fi = open(in.c_str(), O_RDONLY), fo = open("/dev/null", O_WRONLY), fe = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fi < 0 || fo < 0 || fe < 0 || dup2(fi, 0) < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0) _exit(120);
        execv(argv[0], argv.data());
        _exit(121);
    }
    std::string seen;
    char buf[4096];
    for (bool done = false; !done;) {
        done = waitpid(pid, nullptr, WNOHANG) == pid;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, done ? 0 : 50) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
    }
    close(master);
    return seen;
}

// Opens (creating) a database with the library and stores the pairs.
inline void make_db(const std::string &path, const std::vector<std::pair<std::string, std::string>> &records,
                    int block_size = 1024) {
    vesk_file_info *db = vesk_open(path.c_str(), block_size, VESK_OPEN_NEW, 0644, nullptr);
    if (db == nullptr) throw std::runtime_error(vesk_strerror(vesk_errno));
    for (const auto &[k, v] : records) vesk_store(db, vt::D(k), vt::D(v), VESK_STORE_REPLACE);
    vesk_close(db);
}

} // namespace vtool

#endif
