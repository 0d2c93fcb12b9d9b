// copy.cpp - the copy command: a consistent copy of a database in use,
// through vesk_copy().
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vesktool.h"

namespace vesktool {

int cmd_copy(const Args &a) {
    const std::string &from = a.operands[0], &to = a.operands[1];
    check_is_database(from);
    Db db = open_db(from, VESK_OPEN_READ);
    errno = 0;
    if (vesk_copy(db.get(), to.c_str()) != 0) {
        const int code = vesk_geterror(db.get(), nullptr);
        std::string why = vesk_strerror(code);
        if (code == VESK_ERR_FILE_OPEN || code == VESK_ERR_FILE_WRITE) why += std::string(" (") + std::strerror(errno) + ")";
        std::fprintf(stderr, "vesktool copy: %s: %s\n", to.c_str(), why.c_str());
        return EXIT_DB;
    }
    if (!g_quiet) std::printf("copied %s to %s\n", from.c_str(), to.c_str());
    return EXIT_OK;
}

} // namespace vesktool
