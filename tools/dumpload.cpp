// dumpload.cpp - vesktool's dump and load commands: a database to and from
// the portable dump text format (dumpfmt.h).  load builds the new contents
// in a temporary file beside the database and renames it over the database
// once every record is stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "vesktool.h"

namespace vesktool {

int cmd_dump(const Args &a) {
    const auto form = a.has("print") ? dumpfmt::Form::print : dumpfmt::Form::bytevalue;
    Db db = open_reader(g_db);
    std::FILE *out = stdout;
    std::string out_name = "standard output";
    if (a.has("output") && a.get("output") != "-") {
        out_name = a.get("output");
        out = std::fopen(out_name.c_str(), "wb");
        if (out == nullptr) fail(EXIT_USAGE, out_name + ": " + std::strerror(errno));
        set_cleanup(out_name);
    }
    Progress progress("records", 0);
    long long n = 0;
    dumpfmt::write_header(out, form, db->header->block_size);
    walk_keys(db.get(), [&](datum k) {
        const std::string content = fetch_content(db.get(), k);
        dumpfmt::write_record(out, form, std::string_view(k.dptr, static_cast<size_t>(k.dsize)), content);
        progress.tick(++n);
    });
    dumpfmt::write_footer(out);
    progress.finish();
    const bool bad = std::ferror(out) != 0;
    if ((out == stdout ? std::fflush(out) : std::fclose(out)) != 0 || bad) {
        remove_cleanup();
        fail(EXIT_USAGE, out_name + ": write error");
    }
    g_cleanup[0] = '\0';
    return EXIT_OK;
}

namespace {

bool copy_file(int from, const std::string &to) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    bool ok = ::lseek(from, 0, SEEK_SET) == 0;
    std::vector<char> buf(1 << 16);
    while (ok) {
        ssize_t got = ::read(from, buf.data(), buf.size());
        if (got == 0) break;
        if (got < 0) {
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(got - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    return ::close(fd) == 0 && ok;
}

} // namespace

int cmd_load(const Args &a) {
    const std::string input = a.operands.size() > 1 ? a.operands[1] : "-";
    const std::string input_name = input == "-" ? "standard input" : input;
    const bool no_overwrite = a.has("no-overwrite");
    const bool in_place = a.has("in-place");
    const int bs_option = block_size_option(a, 0);

    // The whole input is read and checked before the database is touched.
    dumpfmt::Dump dump;
    dumpfmt::ParseError perr;
    {
        std::ifstream file;
        std::istream *in = &std::cin;
        if (input != "-") {
            file.open(input, std::ios::binary);
            if (!file) fail(EXIT_USAGE, input + ": " + std::strerror(errno));
            in = &file;
        }
        Progress progress("bytes read", file_size_of(input));
        if (!dumpfmt::parse(*in, dump, perr, [&](unsigned long long n) { progress.tick(static_cast<long long>(n)); })) {
            // Appended piece by piece: GCC 12 at -O3 sees a false overlap in
            // ":" + std::to_string(...) here (-Wrestrict).
            std::string where = input_name;
            if (perr.line > 0) where.append(":").append(std::to_string(perr.line));
            fail(EXIT_USAGE, where + ": " + perr.message + " (nothing loaded)");
        }
    }
    for (const dumpfmt::Record &r : dump.records)
        if (r.key_len + r.content_len > static_cast<size_t>(INT32_MAX))
            fail(EXIT_USAGE, input_name + ":" + std::to_string(r.line) +
                                 ": record of more than 2^31 - 1 bytes (nothing loaded)");
    const int block_size = bs_option != 0 ? bs_option : dump.pagesize != 0 ? dump.pagesize : VESK_DEFAULT_BLOCK_SIZE;

    // Where the records go: straight into the database with --in-place, else
    // into a new file (a copy of the database, when there is one) that is
    // renamed over it once everything is stored.
    const bool exists = file_exists(g_db);
    Db original, target;
    std::string temporary;
    if (exists && in_place) {
        target = open_db(g_db, VESK_OPEN_EXISTING, block_size);
    } else {
        int mode = 0666;
        if (exists) {
            // An existing empty file becomes a database of the load's block size.
            original = open_db(g_db, VESK_OPEN_EXISTING, block_size);
            struct stat st;
            if (::fstat(vesk_fdesc(original.get()), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
        } else {
            mode = new_file_mode();
        }
        temporary = make_temporary(g_db, mode, "load");
        if (exists && !copy_file(vesk_fdesc(original.get()), temporary)) {
            remove_cleanup();
            fail_db(EXIT_DB, std::string("cannot copy the database to ") + temporary + ": " + std::strerror(errno));
        }
        // A scratch file until it is renamed: no journal.
        errno = 0;
        vesk_file_info *dbf = vesk_open(temporary.c_str(), block_size,
                                        VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL | VESK_OPEN_ERRORS, mode, on_fatal);
        if (dbf == nullptr) {
            const int code = vesk_errno, saved = errno;
            remove_cleanup();
            fail(EXIT_DB, temporary + ": " + open_message(code, saved));
        }
        target.reset(dbf);
    }

    Progress progress("records stored", static_cast<long long>(dump.records.size()));
    long long stored = 0, skipped = 0;
    const int flags = no_overwrite ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
    for (const dumpfmt::Record &r : dump.records) {
        const std::string_view key = dump.key(r), content = dump.content(r);
        const int rc = vesk_store(target.get(), as_datum(key), as_datum(content), flags);
        if (rc == 1) {
            note(input_name + ":" + std::to_string(r.line) + ": key exists, not replaced: " + shown(key));
            skipped++;
        } else if (rc != 0) {
            if (target->failed != 0)
                handle_failed(target.get(), g_db,
                              temporary.empty() ? " (the records before " + input_name + ":" + std::to_string(r.line) +
                                                       " were stored)"
                                                : std::string(" (nothing loaded)"));
            const std::string why = vesk_strerror(vesk_errno);
            target.reset();
            remove_cleanup();
            fail(EXIT_DB, input_name + ":" + std::to_string(r.line) + ": cannot store " + shown(key) + ": " + why +
                              (temporary.empty() ? " (the records before this line were stored)"
                                                 : " (nothing loaded)"));
        } else {
            stored++;
        }
        progress.tick(stored + skipped);
    }
    progress.finish();
    if (!temporary.empty() && ::fsync(vesk_fdesc(target.get())) != 0)
        fail_db(EXIT_DB, std::string("cannot flush the loaded file: ") + std::strerror(errno) + " (nothing loaded)");
    target.reset(); // flushes the file

    if (!temporary.empty()) {
        if (::rename(temporary.c_str(), g_db.c_str()) != 0) {
            const int saved = errno;
            remove_cleanup();
            fail_db(EXIT_DB, std::string("cannot rename the loaded file over it: ") + std::strerror(saved) +
                                 " (nothing loaded)");
        }
        g_cleanup[0] = '\0';
        original.reset();
    }
    if (!g_quiet)
        std::printf("%s: %lld records loaded, %lld skipped\n", g_db.c_str(), stored, skipped);
    return skipped > 0 ? EXIT_NO : EXIT_OK;
}

} // namespace vesktool
