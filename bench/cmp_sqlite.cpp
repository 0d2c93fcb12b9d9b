// cmp_sqlite.cpp - SQLite in the side-by-side comparison (compare.h): a
// key/value table (BLOB primary key, WITHOUT ROWID), WAL journal mode with
// synchronous=NORMAL, one prepared statement per operation in autocommit
// mode.  Reorganising is VACUUM.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "compare.h"

namespace {

// Adapts SQLite to the operations that cmp::run_compare drives. open creates the table and
// compiles four statements, which the single-record operations then bind, step and reset over and
// over until close finalises them. The walk prepares a statement of its own, and reorganising goes
// through exec.
struct Sqlite {
    sqlite3 *db = nullptr;
    sqlite3_stmt *ins = nullptr, *sel = nullptr, *upd = nullptr, *del = nullptr;

    // SQLite allocates the message, so it is released with sqlite3_free, which accepts null.
    bool exec(const char *sql) {
        char *err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
        std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    bool prepare(const char *sql, sqlite3_stmt **st) { return sqlite3_prepare_v2(db, sql, -1, st, nullptr) == SQLITE_OK; }
    bool open(const cmp::Args &a) {
        if (sqlite3_open_v2((a.dir + "/sqlite.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            return false;
        // The order matters: a statement can only be prepared once the table it names exists. The
        // chain stops at the first failure.
        return exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") &&
               exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID") &&
               prepare("INSERT INTO kv(k, v) VALUES(?1, ?2)", &ins) && prepare("SELECT v FROM kv WHERE k = ?1", &sel) &&
               prepare("UPDATE kv SET v = ?2 WHERE k = ?1", &upd) && prepare("DELETE FROM kv WHERE k = ?1", &del);
    }
    void close() {
        // sqlite3_close refuses while statements are outstanding, so they go first. Finalising a
        // null one does nothing.
        for (sqlite3_stmt *st : {ins, sel, upd, del}) sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // Runs a bound statement that changes one row.
    bool change(sqlite3_stmt *st, const char *k, const char *v, int vlen) {
        // SQLITE_STATIC means SQLite makes no copy, so k and v must stay valid until the step is
        // done.
        sqlite3_bind_blob(st, 1, k, cmp::KEY, SQLITE_STATIC);
        if (v != nullptr) sqlite3_bind_blob(st, 2, v, vlen, SQLITE_STATIC);
        // An update or delete of an absent key also ends in SQLITE_DONE; only the row count shows
        // that nothing changed.
        const bool ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
        // Needed even after a failure, since a statement must be reset before it can be bound
        // again.
        sqlite3_reset(st);
        return ok;
    }
    bool insert(const char *k, const char *v, int vlen) { return change(ins, k, v, vlen); }
    bool replace(const char *k, const char *v, int vlen) { return change(upd, k, v, vlen); }
    bool remove(const char *k) { return change(del, k, nullptr, 0); }
    bool fetch(const char *k, char *out, size_t *len) {
        sqlite3_bind_blob(sel, 1, k, cmp::KEY, SQLITE_STATIC);
        const bool found = sqlite3_step(sel) == SQLITE_ROW;
        if (found) {
            const int n = sqlite3_column_bytes(sel, 0);
            *len = static_cast<size_t>(n);
            // Copied before the reset, which invalidates the column pointer. At most MAXVALUE
            // bytes are copied, though *len holds the full stored length.
            std::memcpy(out, sqlite3_column_blob(sel, 0), n < cmp::MAXVALUE ? n : cmp::MAXVALUE);
        }
        sqlite3_reset(sel);
        return found;
    }
    // Autocommit leaves no transaction open between operations.
    void end_phase() {}
    template <class F>
    bool walk(F f) {
        sqlite3_stmt *st = nullptr;
        if (!prepare("SELECT k, v FROM kv", &st)) return false;
        int rc;
        // The pointers passed to f last only until the next step, so f must copy whatever it
        // keeps.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            f(static_cast<const char *>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)),
              static_cast<const char *>(sqlite3_column_blob(st, 1)), static_cast<size_t>(sqlite3_column_bytes(st, 1)));
        sqlite3_finalize(st);
        // Tells a completed walk from one cut short by an error.
        return rc == SQLITE_DONE;
    }
    // VACUUM fails inside an open transaction or beside a running statement, which is another
    // reason the operations reset theirs.
    bool reorganize() { return exec("VACUUM"); }
    long long reorganized_bytes() { return -1; }
};

} // namespace

int main(int argc, char **argv) { return cmp::run_compare<Sqlite>(argc, argv, "cmp_sqlite"); }
