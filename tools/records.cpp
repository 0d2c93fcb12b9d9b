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
    const int got = describe(db.get()).block_size;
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

namespace {

// The KEY operands (from the second on): each one's bytes, or with -x its
// hexadecimal; a '-' stands for the keys on standard input, one a line, in
// the print form of list (or hexadecimal with -x).
std::vector<std::string> key_operands(const Args &a) {
    const bool hex = a.has("hex");
    std::vector<std::string> keys;
    bool stdin_read = false;
    for (size_t i = 1; i < a.operands.size(); i++) {
        if (a.operands[i] != "-") {
            keys.push_back(hex ? from_hex(*a.cmd, a.operands[i], "KEY") : a.operands[i]);
            continue;
        }
        if (stdin_read) usage_error(*a.cmd, "'-' (keys from standard input) given twice");
        stdin_read = true;
        const std::string text = read_input_file("-");
        long line = 0;
        for (size_t from = 0; from < text.size();) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::string_view l(text.data() + from, end - from);
            from = end + 1;
            line++;
            std::string key, why;
            if (!dumpfmt::decode(hex ? dumpfmt::Form::bytevalue : dumpfmt::Form::print, l, key, why))
                fail(EXIT_USAGE, "standard input:" + std::to_string(line) + ": " + why);
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

} // namespace

int cmd_fetch(const Args &a) {
    const bool hex = a.has("hex");
    const std::vector<std::string> keys = key_operands(a);
    // One KEY alone gives its content as it is; -p, or several keys, give a
    // line per key found: KEY, a tab, CONTENT, both in the print form of
    // list (a tab written \09), or both in hexadecimal with -x.
    const bool framed = a.has("print") || a.operands.size() > 2 || a.operands[1] == "-";
    Db db = open_reader(g_db);
    std::FILE *f = stdout;
    const bool to_file = a.has("output") && a.get("output") != "-";
    const std::string out_name = to_file ? a.get("output") : std::string("standard output");
    int status = EXIT_OK;
    bool ok = true;
    for (const std::string &key : keys) {
        datum c = vesk_fetch(db.get(), as_datum(key));
        check_handle(db.get());
        if (c.dptr == nullptr) {
            if (!framed) fail_db(EXIT_NO, "key not found: " + shown(key));
            note(g_db + ": key not found: " + shown(key));
            status = EXIT_NO;
            continue;
        }
        Bytes hold(c.dptr);
        std::string out(c.dptr, static_cast<size_t>(c.dsize));
        const auto form = hex ? dumpfmt::Form::bytevalue : dumpfmt::Form::print;
        if (framed)
            out = dumpfmt::encode(form, key) + "\t" + dumpfmt::encode(form, out) + "\n";
        else if (hex)
            out = dumpfmt::encode(dumpfmt::Form::bytevalue, out) + "\n";
        if (to_file && f == stdout) {
            f = std::fopen(out_name.c_str(), "wb");
            if (f == nullptr) fail(EXIT_USAGE, out_name + ": " + std::strerror(errno));
        }
        ok = ok && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    }
    if (to_file && f == stdout) { // nothing found: the file is still made, empty
        f = std::fopen(out_name.c_str(), "wb");
        if (f == nullptr) fail(EXIT_USAGE, out_name + ": " + std::strerror(errno));
    }
    if ((to_file ? std::fclose(f) : std::fflush(f)) != 0 || !ok) fail(EXIT_USAGE, out_name + ": write error");
    return status;
}

int cmd_exists(const Args &a) {
    const std::string key = a.has("hex") ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    Db db = open_reader(g_db);
    const int present = vesk_exists(db.get(), as_datum(key));
    check_handle(db.get());
    return present ? EXIT_OK : EXIT_NO;
}

int cmd_delete(const Args &a) {
    const std::vector<std::string> keys = key_operands(a);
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
