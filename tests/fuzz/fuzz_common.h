// fuzz_common.h - helpers shared by the libFuzzer targets: a scratch directory
// on a fast file system, whole-file writes, and closing the descriptors a
// fatal exit left open.
#ifndef VESK_FUZZ_COMMON_H
#define VESK_FUZZ_COMMON_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace vf {

// A fresh directory of this process, on /dev/shm when it is there.
inline std::string scratch_dir() {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/vesk-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return tmpl;
}

inline void write_whole(const std::string &path, const unsigned char *data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w <= 0) std::abort();
        data += w;
        n -= static_cast<size_t>(w);
    }
    close(fd);
}

// The descriptors open right now.
inline std::set<int> open_fds() {
    std::set<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != own) fds.insert(fd);
        }
        closedir(d);
    }
    return fds;
}

// Closes every descriptor not in `before` (those a fatal exit left behind).
inline void close_new_fds(const std::set<int> &before) {
    for (int fd : open_fds())
        if (before.count(fd) == 0) close(fd);
}

} // namespace vf

#endif
