// records.cpp - vesktool's record commands: create, store (with --append
// and --increment), fetch (with --remove), exists, delete, list, count and
// clear.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "vesktool.h"

namespace vesktool {

// Without --force an existing file is refused before anything is opened; with it, VESK_OPEN_NEW
// replaces the file. The size printed at the end is read back from the open handle, not taken from
// the option, and the handle is closed before success is reported.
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

namespace {

// A whole number in decimal text: an optional sign and at least one digit,
// nothing else; false when it is none or passes the 64-bit range.
bool decimal(std::string_view s, long long &v, bool &too_large) {
    // Set on each path, so a caller can tell a number past the 64-bit range from text that is no
    // number. The sign is stripped from a copy for the digit test: "-12" leaves "12", while "-",
    // "+-5" and empty text fail here.
    too_large = false;
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // std::from_chars accepts a leading '-' but no '+', so the plus has to go before the
    // conversion.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) too_large = true;
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Callback for read_input_file: the untyped pointer is the key string that cmd_store passes along,
// so the size check can count key and content together.
void content_too_large(unsigned long long size, const void *key) {
    check_record_size(*static_cast<const std::string *>(key), size);
}

// Stores the key's number plus n, and writes the sum.
int store_increment(const Args &a, const std::string &key) {
    const std::string &text = a.get("increment");
    long long n = 0;
    bool too_large = false;
    // The argument is parsed before the database is opened, so a usage error never takes the
    // writer's place.
    if (!decimal(text, n, too_large))
        usage_error(*a.cmd, "--increment takes a whole number from " +
                                std::to_string(std::numeric_limits<long long>::min()) + " to " +
                                std::to_string(std::numeric_limits<long long>::max()) + ", not '" + text + "'");
    Db db = open_writer(g_db);
    // A key that is absent counts as zero: --increment 5 on a new key stores 5.
    long long now = 0;
    datum c = vesk_fetch(db.get(), as_datum(key));
    // A null dptr can mean an absent key or a failed read. This check has to come before the null
    // test, or a failure would be taken for a count of zero and overwritten.
    check_handle(db.get());
    if (c.dptr != nullptr) {
        // Takes ownership of the fetched buffer and frees it at the end of the block; the view
        // below points into it and must not outlive it.
        Bytes hold(c.dptr);
        const std::string_view old(c.dptr, static_cast<size_t>(c.dsize));
        if (!decimal(old, now, too_large))
            fail_db(EXIT_NO, "content of " + shown(key) + " is not a whole number in decimal: " + shown(old) +
                                 " (nothing changed)");
    }
    long long sum = 0;
    // The sum is tested before anything is written: 9223372036854775807 plus 1 stops here and the
    // old content stays.
    if (__builtin_add_overflow(now, n, &sum))
        fail_db(EXIT_NO, "content of " + shown(key) + ": " + std::to_string(now) + " + " + std::to_string(n) +
                             " passes the 64-bit range (" + std::to_string(std::numeric_limits<long long>::min()) +
                             " to " + std::to_string(std::numeric_limits<long long>::max()) + "; nothing changed)");
    // The sum is stored in plain form, without plus sign or leading zeros: "+007" incremented by 1
    // becomes "8".
    const std::string out = std::to_string(sum);
    if (vesk_store(db.get(), as_datum(key), as_datum(out), VESK_STORE_REPLACE) != 0) {
        check_handle(db.get());
        fail_db(EXIT_DB, std::string("cannot store ") + shown(key) + ": " + vesk_strerror(vesk_errno));
    }
    // Closed before the sum is printed, so the number appears after the database work is done.
    db.reset();
    std::printf("%s\n", out.c_str());
    return EXIT_OK;
}

} // namespace

int cmd_store(const Args &a) {
    const bool append = a.has("append"), increment = a.has("increment");
    // A third operand would be CONTENT, which has no meaning beside a number to add.
    if (increment && (append || a.has("insert") || a.has("file") || a.operands.size() > 2))
        usage_error(*a.cmd, "--increment takes no CONTENT, --file, --append or --insert");
    if (append && a.has("insert")) usage_error(*a.cmd, "give --append or --insert, not both");
    const std::string key = key_hex(a) ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    if (increment) return store_increment(a, key);
    std::string content;
    if (a.has("file")) {
        if (a.operands.size() > 2) usage_error(*a.cmd, "give CONTENT or --file, not both");
        // The file's bytes as they are; the size is checked before the file
        // is read (a pipe as it is read).
        content = read_input_file(a.get("file"), static_cast<unsigned long long>(MAX_RECORD_BYTES) - key.size(),
                                  content_too_large, &key);
    } else {
        if (a.operands.size() < 3) usage_error(*a.cmd, "missing CONTENT (or --file FILE, --file - for standard input)");
        content = content_hex(a) ? from_hex(*a.cmd, a.operands[2], "CONTENT") : a.operands[2];
    }
    // Checked before the writer is opened, so an oversized record is refused without touching the
    // database. With --append this covers the new part alone; the joined size is checked once the
    // old content is known.
    check_record_size(key, content.size());
    Db db = open_writer(g_db);
    if (append) {
        datum old = vesk_fetch(db.get(), as_datum(key));
        check_handle(db.get());
        if (old.dptr != nullptr) {
            Bytes hold(old.dptr);
            check_record_size(key, static_cast<unsigned long long>(old.dsize) + content.size());
            // The old bytes go in front: stored "ab" and CONTENT "cd" give "abcd". An absent key
            // skips this, so --append then acts as a plain store.
            content.insert(0, old.dptr, static_cast<size_t>(old.dsize));
        }
    }
    const int flags = a.has("insert") ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
    const int rc = vesk_store(db.get(), as_datum(key), as_datum(content), flags);
    // vesk_store returns 1 when VESK_STORE_INSERT meets an existing key. That is an answer and not
    // a failure, hence its own exit code and its place before the error checks.
    if (rc == 1) fail_db(EXIT_NO, "key exists, not replaced: " + shown(key));
    check_handle(db.get());
    if (rc != 0) {
        std::string why = vesk_strerror(vesk_errno);
        if (vesk_errno == VESK_ERR_FILE_TOO_LARGE)
            why += " (the database file would pass " + std::to_string(VESK_MAX_OFFSET) + " bytes, its largest size)";
        fail_db(EXIT_DB, std::string("cannot store ") + shown(key) + ": " + why);
    }
    return EXIT_OK;
}

namespace {

// The KEY operands (from the second on): each one's bytes, or with -x its
// hexadecimal; a '-' stands for the keys on standard input, one a line,
// escaped as list writes them (or hexadecimal with -x).
std::vector<std::string> key_operands(const Args &a) {
    const bool hex = key_hex(a);
    std::vector<std::string> keys;
    // Standard input can be read to its end once, so a second '-' is refused rather than silently
    // yielding no keys.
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
        // A final newline adds no empty key, and a last line without one still counts: "a\nb\n"
        // and "a\nb" both give two lines. An empty line in the middle goes to the decoder like the
        // others.
        for (size_t from = 0; from < text.size();) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::string_view l(text.data() + from, end - from);
            from = end + 1;
            line++;
            std::string key, why;
            const bool ok = hex ? dumpfmt::decode(dumpfmt::Form::bytevalue, l, key, why) : unescape(l, key, why);
            if (!ok) fail(EXIT_USAGE, "standard input:" + std::to_string(line) + ": " + why);
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

// Hexadecimal of bytes, written in pieces so that a large content is never
// held twice over.
void put_hex(std::FILE *f, std::string_view bytes) {
    constexpr size_t PIECE = 1 << 16;
    // substr cuts the last piece short: 150000 bytes go out as 65536, 65536 and 18928. Empty
    // content writes nothing.
    for (size_t at = 0; at < bytes.size(); at += PIECE)
        put(f, dumpfmt::encode(dumpfmt::Form::bytevalue, bytes.substr(at, PIECE)));
}

} // namespace

int cmd_fetch(const Args &a) {
    const bool khex = key_hex(a), chex = content_hex(a), remove = a.has("remove");
    const std::vector<std::string> keys = key_operands(a);
    // One KEY alone gives its content as it is; -p, or several keys, give a
    // line per key found: KEY, a tab, CONTENT, both escaped as list writes
    // them, or in hexadecimal with --key-hex and --content-hex.
    const bool framed = a.has("print") || a.operands.size() > 2 || a.operands[1] == "-";
    Db db = remove ? open_writer(g_db) : open_reader(g_db);
    // --remove: the deletes are committed only once the contents are out.
    if (remove) {
        // Signals are deferred before the transaction begins, so that an interruption is acted on
        // at the chosen points below and not in the middle of an update.
        g_defer_signals = 1;
        if (vesk_begin(db.get()) != 0) {
            check_handle(db.get());
            fail_db(EXIT_DB, std::string("cannot begin a transaction: ") + vesk_strerror(vesk_errno));
        }
    }
    const std::string lost = remove ? " (nothing removed)" : "";
    std::FILE *f = stdout;
    const bool to_file = a.has("output") && a.get("output") != "-";
    const std::string out_name = to_file ? a.get("output") : std::string("standard output");
    if (to_file) {
        f = std::fopen(out_name.c_str(), "wb");
        if (f == nullptr) fail(EXIT_USAGE, out_name + ": " + std::strerror(errno) + lost);
    }
    int status = EXIT_OK;
    for (const std::string &key : keys) {
        datum c = vesk_fetch(db.get(), as_datum(key));
        // Used in place of check_handle so that the message can carry the "nothing removed" note.
        if (describe(db.get()).failed != 0) handle_failed(db.get(), g_db, lost);
        if (c.dptr == nullptr) {
            if (!framed) fail_db(EXIT_NO, "key not found: " + shown(key));
            note(g_db + ": key not found: " + shown(key));
            // In framed output a missing key does not stop the run: the others are still written,
            // and with --remove still deleted, but the exit code tells of the gap.
            status = EXIT_NO;
            continue;
        }
        Bytes hold(c.dptr);
        const std::string_view content(c.dptr, static_cast<size_t>(c.dsize));
        if (framed) {
            std::string line = khex ? dumpfmt::encode(dumpfmt::Form::bytevalue, key) : escape(key);
            line += '\t';
            line += chex ? dumpfmt::encode(dumpfmt::Form::bytevalue, content) : escape(content);
            line += '\n';
            put(f, line);
        } else if (chex) {
            put_hex(f, content);
            put(f, "\n");
        } else {
            put(f, content); // straight from the library's copy
        }
        // Frees the fetched buffer before the delete; the content view is dead from here on.
        hold.reset();
        if (remove && vesk_delete(db.get(), as_datum(key)) != 0) {
            if (describe(db.get()).failed != 0) handle_failed(db.get(), g_db, lost);
            fail_db(EXIT_DB, "cannot delete " + shown(key) + ": " + vesk_strerror(vesk_errno) + lost);
        }
    }
    // Read before the close below, after which the stream can no longer be asked about earlier
    // write errors.
    const bool bad = std::ferror(f) != 0;
    errno = 0;
    // Buffered output may fail only when it is flushed or closed, so this has to succeed before
    // the commit; otherwise records could be deleted whose contents were never written.
    if ((to_file ? std::fclose(f) : std::fflush(f)) != 0 || bad) {
        const int err = g_write_errno != 0 ? g_write_errno : errno;
        db.reset(); // rolls the deletes back
        fail(EXIT_USAGE, write_error(out_name, err) + lost);
    }
    if (remove) {
        // The last point at which a signal cancels the removal. One that arrives later is acted on
        // after the commit, when the deletes stand.
        if (g_interrupted != 0) {
            db.reset();
            note(interrupted_message() + ": nothing removed");
            end_by_signal();
        }
        if (vesk_commit(db.get()) != 0) {
            check_handle(db.get());
            fail_db(EXIT_DB, std::string("cannot commit: ") + vesk_strerror(vesk_errno) + lost);
        }
        db.reset();
        g_defer_signals = 0;
        if (g_interrupted != 0) end_by_signal(); // the removal is done
    }
    return status;
}

int cmd_exists(const Args &a) {
    const std::string key = key_hex(a) ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    Db db = open_reader(g_db);
    const int present = vesk_exists(db.get(), as_datum(key));
    // Tells a failed lookup from an absent key before the exit code, which is this command's whole
    // answer, is chosen.
    check_handle(db.get());
    return present ? EXIT_OK : EXIT_NO;
}

int cmd_delete(const Args &a) {
    const std::vector<std::string> keys = key_operands(a);
    Db db = open_writer(g_db);
    int status = EXIT_OK;
    for (const std::string &k : keys) {
        // No transaction is begun here, unlike in fetch --remove and clear. A missing key is noted
        // and the loop goes on, so a key given twice is deleted once and then reported as not
        // found; other errors end the command.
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
    const bool hex = key_hex(a);
    std::string prefix;
    if (a.has("prefix")) prefix = hex ? from_hex(*a.cmd, a.get("prefix"), "P") : a.get("prefix");
    // Minus one means no limit: the running count starts at zero and never equals it.
    long long max = -1;
    if (a.has("max")) {
        bool too_large = false;
        const std::string &v = a.get("max");
        // The sign is tested as text too, because "-0" parses to zero and would pass the range
        // test. v[0] is reached only after decimal has succeeded, so v is not empty.
        if (!decimal(v, max, too_large) || max < 0 || v[0] == '-' || v[0] == '+')
            usage_error(*a.cmd, "--max takes a number of keys, not '" + v + "'");
    }
    Db db = open_reader(g_db);
    std::string line;
    long long listed = 0;
    Bytes held;
    // A limit of zero must skip the walk, since the limit is compared only after a key has been
    // printed.
    datum k = max == 0 ? datum{nullptr, 0} : vesk_firstkey(db.get());
    held.reset(k.dptr);
    while (k.dptr != nullptr) {
        const std::string_view key(k.dptr, static_cast<size_t>(k.dsize));
        // Compares raw bytes, before any escaping. substr stops at the key's end, so a key shorter
        // than the prefix does not match, and an empty prefix matches every key.
        if (key.substr(0, prefix.size()) == prefix) {
            line = hex ? dumpfmt::encode(dumpfmt::Form::bytevalue, key) : escape(key);
            line += '\n';
            put(stdout, line);
            if (++listed == max) break;
        }
        // The next key is looked up from the current one, so k's buffer must stay alive until this
        // call returns; held then frees it and takes the new one.
        datum n = vesk_nextkey(db.get(), k);
        held.reset(n.dptr);
        k = n;
    }
    // A null key ends the loop at the last key and also on a failure; this tells the two apart, so
    // a cut-off list is not reported as complete.
    check_handle(db.get());
    const bool bad = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fflush(stdout) != 0 || bad)
        fail(EXIT_USAGE, write_error("standard output", g_write_errno != 0 ? g_write_errno : errno));
    return EXIT_OK;
}

int cmd_count(const Args &) {
    Db db = open_reader(g_db);
    long long n = 0;
    // Counts by walking the keys, so the time grows with the size of the database.
    walk_keys(db.get(), [&](datum) { n++; });
    std::printf("%lld\n", n);
    return EXIT_OK;
}

int cmd_clear(const Args &) {
    Db db = open_writer(g_db);
    // The keys first (a walk must not see its own deletes), then every
    // delete in one transaction.
    std::vector<std::string> keys;
    // Each key is copied into memory, so the list no longer depends on the walk's buffers while
    // records are deleted.
    walk_keys(db.get(), [&](datum k) { keys.emplace_back(k.dptr, static_cast<size_t>(k.dsize)); });
    const std::string lost = " (nothing removed)";
    g_defer_signals = 1;
    if (vesk_begin(db.get()) != 0) {
        check_handle(db.get());
        fail_db(EXIT_DB, std::string("cannot begin a transaction: ") + vesk_strerror(vesk_errno) + lost);
    }
    Progress progress("records removed", static_cast<long long>(keys.size()));
    long long done = 0;
    for (const std::string &k : keys) {
        if (vesk_delete(db.get(), as_datum(k)) != 0) {
            if (describe(db.get()).failed != 0) handle_failed(db.get(), g_db, lost);
            fail_db(EXIT_DB, "cannot delete " + shown(k) + ": " + vesk_strerror(vesk_errno) + lost);
        }
        progress.tick(++done);
        // Looked at after each delete, so a long run can be stopped between two records. The
        // handle is closed first, which makes "nothing removed" true by the time it is said.
        if (g_interrupted != 0) {
            db.reset(); // rolls the transaction back
            note(interrupted_message() + ": nothing removed");
            end_by_signal();
        }
    }
    progress.finish();
    if (vesk_commit(db.get()) != 0) {
        check_handle(db.get());
        fail_db(EXIT_DB, std::string("cannot commit: ") + vesk_strerror(vesk_errno) + lost);
    }
    db.reset();
    // Deferral ends only after commit and close. A signal caught in that time ends the process on
    // the next line, with the records already gone and no summary printed.
    g_defer_signals = 0;
    if (g_interrupted != 0) end_by_signal();
    if (!g_quiet) std::printf("%s: %s removed\n", g_db.c_str(), plural(done, "record", "records").c_str());
    return EXIT_OK;
}

} // namespace vesktool
