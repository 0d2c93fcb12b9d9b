// dumpload.cpp - vesktool's dump and load commands: a database to and from
// the portable dump text format (dumpfmt.h).  load stores every record in
// one transaction of the library, so the database changes only at its
// commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <unordered_set>

#include "vesktool.h"

namespace vesktool {

int cmd_dump(const Args &a) {
    const auto form = a.has("print") ? dumpfmt::Form::print : dumpfmt::Form::bytevalue;
    Db db = open_reader(g_db);
    Output output = open_output(a);
    std::FILE *out = output.file;
    Progress progress("records", 0);
    long long n = 0;
    dumpfmt::write_header(out, form, describe(db.get()).block_size);
    walk_keys(db.get(), [&](datum k) {
        const std::string content = fetch_content(db.get(), k);
        dumpfmt::write_record(out, form, std::string_view(k.dptr, static_cast<size_t>(k.dsize)), content);
        if (g_write_errno == 0 && std::ferror(out) != 0) g_write_errno = errno != 0 ? errno : EIO; // for the message
        progress.tick(++n);
    });
    dumpfmt::write_footer(out);
    progress.finish();
    close_output(output);
    return EXIT_OK;
}

namespace {

// Puts back what the load's open made of the database when the load does
// not go through: a file it created is removed, an empty file it made a
// database of is emptied again.  The transaction undoes the rest.
struct Undo {
    bool created = false, was_empty = false, armed = true;
    Undo() = default;
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;
    ~Undo() { run(); }
    void run() {
        if (!armed) return;
        armed = false;
        if (created) ::unlink(g_db.c_str());
        else if (was_empty && ::truncate(g_db.c_str(), 0) != 0) {
            // Nothing more to do: the file holds an empty database.
        }
    }
};

} // namespace

int cmd_load(const Args &a) {
    const std::string input = a.operands.size() > 1 ? a.operands[1] : "-";
    const std::string input_name = input == "-" ? "standard input" : input;
    const int bs_option = block_size_option(a, 0);

    // The whole input is read and checked before the database is touched.
    dumpfmt::Dump dump;
    dumpfmt::ParseError perr;
    {
        std::ifstream file;
        std::istream *in = &std::cin;
        if (input != "-") {
            check_not_directory(input);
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
    return store_records(a, dump, input_name, block_size);
}

int store_records(const Args &a, const dumpfmt::Dump &dump, const std::string &input_name, int block_size) {
    const bool no_overwrite = a.has("no-overwrite");
    const bool in_place = a.has("in-place");
    // The records go into the database as its writer, all in one
    // transaction (the library writes early through its journal when the
    // held bytes outgrow its buffer, so memory stays bounded): a refusal, a
    // failure or an interrupt before the commit leaves the database as it
    // was.  --in-place stores without a transaction.
    const long long size_before = file_size_of(g_db);
    if (size_before > 0) check_is_database(g_db); // an empty file becomes a database
    Undo undo;
    undo.armed = !in_place;
    undo.created = size_before < 0;
    undo.was_empty = size_before == 0;
    const bool tx = !in_place;
    if (tx) g_defer_signals = 1; // from before a new file is made
    Db target = open_db(g_db, size_before < 0 ? VESK_OPEN_CREATE : VESK_OPEN_EXISTING, block_size);
    const std::string lost = tx ? " (nothing loaded)" : "";
    if (tx) {
        if (vesk_begin(target.get()) != 0) {
            check_handle(target.get());
            fail_db(EXIT_DB, std::string("cannot begin a transaction: ") + vesk_strerror(vesk_errno) + lost);
        }
    }
    // Ends the command on an interrupt received meanwhile: the transaction
    // is rolled back, then the signal ends the process.
    auto check_interrupt = [&] {
        if (g_interrupted == 0) return;
        target.reset();
        undo.run();
        note(interrupted_message() + ": nothing loaded (the database is as it was)");
        end_by_signal();
    };

    Progress progress("records stored", static_cast<long long>(dump.records.size()));
    long long done = 0, skipped = 0;
    std::unordered_set<std::string_view> stored; // the distinct keys stored
    const int flags = no_overwrite ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
    for (const dumpfmt::Record &r : dump.records) {
        const std::string_view key = dump.key(r), content = dump.content(r);
        const int rc = vesk_store(target.get(), as_datum(key), as_datum(content), flags);
        if (rc == 1) {
            note(input_name + ":" + std::to_string(r.line) + ": key exists, not replaced: " + shown(key));
            skipped++;
        } else if (rc != 0) {
            if (describe(target.get()).failed != 0)
                handle_failed(target.get(), g_db,
                              tx ? lost
                                 : " (the records before " + input_name + ":" + std::to_string(r.line) + " were stored)");
            const std::string why = vesk_strerror(vesk_errno);
            target.reset(); // rolls the transaction back
            fail(EXIT_DB, input_name + ":" + std::to_string(r.line) + ": cannot store " + shown(key) + ": " + why +
                              (tx ? lost : " (the records before this line were stored)"));
        } else {
            stored.insert(key);
        }
        progress.tick(++done);
        check_interrupt();
    }
    progress.finish();
    if (tx) {
        check_interrupt();
        if (vesk_commit(target.get()) != 0) {
            check_handle(target.get());
            fail_db(EXIT_DB, std::string("cannot commit: ") + vesk_strerror(vesk_errno) + lost);
        }
        undo.armed = false;
    }
    target.reset(); // flushes the file
    if (tx) {
        g_defer_signals = 0;
        check_interrupt(); // a signal during the commit ends the process now, the load done
    }
    if (!g_quiet)
        std::printf("%s: %s read, %s stored, %lld skipped\n", g_db.c_str(),
                    plural(static_cast<long long>(dump.records.size()), "record", "records").c_str(),
                    plural(static_cast<long long>(stored.size()), "key", "keys").c_str(), skipped);
    return skipped > 0 ? EXIT_NO : EXIT_OK;
}

} // namespace vesktool
