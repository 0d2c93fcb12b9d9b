// records.cpp - vesktool's record commands: create, store, fetch, exists,
// delete, list and count.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vesktool.h"

namespace vesktool {

int cmd_create(const Args &a) {
    const int bs = block_size_option(a, VESK_DEFAULT_BLOCK_SIZE);
    const bool force = a.has("force");
    if (!force && file_exists(g_db)) fail_db(EXIT_DB, "file exists (--force replaces it with an empty database)");
    Db db = open_db(g_db, force ? VESK_OPEN_NEW : VESK_OPEN_CREATE, bs);
    const int got = db->header->block_size;
    db.reset();
    if (!g_quiet) std::printf("created %s (block size %d)\n", g_db.c_str(), got);
    return EXIT_OK;
}

int cmd_store(const Args &a) {
    const bool hex = a.has("hex");
    const std::string key = hex ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    std::string content;
    if (a.has("file")) {
        if (a.operands.size() > 2) usage_error(*a.cmd, "give CONTENT or --file, not both");
        content = read_input_file(a.get("file"));
    } else {
        if (a.operands.size() < 3) usage_error(*a.cmd, "missing CONTENT (or --file FILE, --file - for standard input)");
        content = hex ? from_hex(*a.cmd, a.operands[2], "CONTENT") : a.operands[2];
    }
    if (content.size() > static_cast<size_t>(INT32_MAX) - key.size()) fail_db(EXIT_DB, "record too large");
    Db db = open_writer(g_db);
    const int flags = a.has("insert") ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
    const int rc = vesk_store(db.get(), as_datum(key), as_datum(content), flags);
    if (rc == 1) fail_db(EXIT_NO, "key exists, not replaced: " + shown(key));
    check_handle(db.get());
    if (rc != 0) fail_db(EXIT_DB, std::string("cannot store ") + shown(key) + ": " + vesk_strerror(vesk_errno));
    return EXIT_OK;
}

int cmd_fetch(const Args &a) {
    const bool hex = a.has("hex");
    const std::string key = hex ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    Db db = open_reader(g_db);
    datum c = vesk_fetch(db.get(), as_datum(key));
    check_handle(db.get());
    if (c.dptr == nullptr) fail_db(EXIT_NO, "key not found: " + shown(key));
    Bytes hold(c.dptr);
    std::string out(c.dptr, static_cast<size_t>(c.dsize));
    if (hex) out = dumpfmt::encode(dumpfmt::Form::bytevalue, out) + "\n";
    std::FILE *f = stdout;
    const bool to_file = a.has("output") && a.get("output") != "-";
    if (to_file) {
        f = std::fopen(a.get("output").c_str(), "wb");
        if (f == nullptr) fail(EXIT_USAGE, a.get("output") + ": " + std::strerror(errno));
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if ((to_file ? std::fclose(f) : std::fflush(f)) != 0 || !ok)
        fail(EXIT_USAGE, (to_file ? a.get("output") : std::string("standard output")) + ": write error");
    return EXIT_OK;
}

int cmd_exists(const Args &a) {
    const std::string key = a.has("hex") ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    Db db = open_reader(g_db);
    const int present = vesk_exists(db.get(), as_datum(key));
    check_handle(db.get());
    return present ? EXIT_OK : EXIT_NO;
}

int cmd_delete(const Args &a) {
    std::vector<std::string> keys;
    for (size_t i = 1; i < a.operands.size(); i++)
        keys.push_back(a.has("hex") ? from_hex(*a.cmd, a.operands[i], "KEY") : a.operands[i]);
    Db db = open_writer(g_db);
    int status = EXIT_OK;
    for (const std::string &k : keys) {
        if (vesk_delete(db.get(), as_datum(k)) == 0) continue;
        check_handle(db.get());
        if (vesk_errno != VESK_ERR_ITEM_NOT_FOUND)
            fail_db(EXIT_DB, "cannot delete " + shown(k) + ": " + vesk_strerror(vesk_errno));
        note(g_db + ": key not found: " + shown(k));
        status = EXIT_NO;
    }
    return status;
}

int cmd_list(const Args &a) {
    const auto form = a.has("hex") ? dumpfmt::Form::bytevalue : dumpfmt::Form::print;
    Db db = open_reader(g_db);
    std::string line;
    walk_keys(db.get(), [&](datum k) {
        line = dumpfmt::encode(form, std::string_view(k.dptr, static_cast<size_t>(k.dsize)));
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    });
    if (std::fflush(stdout) != 0) fail(EXIT_USAGE, "standard output: write error");
    return EXIT_OK;
}

int cmd_count(const Args &) {
    Db db = open_reader(g_db);
    long long n = 0;
    walk_keys(db.get(), [&](datum) { n++; });
    std::printf("%lld\n", n);
    return EXIT_OK;
}

} // namespace vesktool
