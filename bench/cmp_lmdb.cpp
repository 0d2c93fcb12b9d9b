// cmp_lmdb.cpp - LMDB in the side-by-side comparison (compare.h), through
// its C API: one file (MDB_NOSUBDIR), commits without fsync (MDB_NOSYNC).
// By default every update is one write transaction and every fetch one read
// transaction (reset and renewed); --batch=B groups B operations of a phase
// into one transaction.  The walk is one cursor in one read transaction.
// Reorganising is mdb_env_copy2() with MDB_CP_COMPACT into a new file.
#include <lmdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "compare.h"

namespace {

struct Lmdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *wtxn = nullptr;  // the write transaction in progress
    MDB_txn *rtxn = nullptr;  // the read transaction, reset between uses
    bool reading = false;
    long long batch = 1, pending = 0;
    std::string dir;
    long long copy_bytes = -1;

    bool open(const cmp::Args &a) {
        dir = a.dir;
        for (const auto &f : a.flags)
            if (f.rfind("--batch=", 0) == 0) batch = std::atoll(f.c_str() + 8);
        if (batch < 1) return false;
        if (mdb_env_create(&env) != 0) return false;
        // The map only reserves address space; the file grows as pages are used.
        mdb_env_set_mapsize(env, size_t{16} << 30);
        if (mdb_env_open(env, (dir + "/lmdb.mdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) != 0) return false;
        MDB_txn *t = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &t) != 0 || mdb_dbi_open(t, nullptr, 0, &dbi) != 0) return false;
        return mdb_txn_commit(t) == 0 && mdb_txn_begin(env, nullptr, MDB_RDONLY, &rtxn) == 0 && (mdb_txn_reset(rtxn), true);
    }
    void close() {
        end_phase();
        mdb_txn_abort(rtxn);
        mdb_env_close(env);
    }
    bool write_txn() {
        if (wtxn == nullptr && mdb_txn_begin(env, nullptr, 0, &wtxn) != 0) return false;
        return true;
    }
    bool written(bool ok) {
        if (++pending >= batch) {
            ok = mdb_txn_commit(wtxn) == 0 && ok;
            wtxn = nullptr;
            pending = 0;
        }
        return ok;
    }
    bool put(const char *k, const char *v, int vlen, unsigned flags) {
        if (!write_txn()) return false;
        MDB_val key{cmp::KEY, const_cast<char *>(k)}, val{static_cast<size_t>(vlen), const_cast<char *>(v)};
        return written(mdb_put(wtxn, dbi, &key, &val, flags) == 0);
    }
    bool insert(const char *k, const char *v, int vlen) { return put(k, v, vlen, MDB_NOOVERWRITE); }
    bool replace(const char *k, const char *v, int vlen) { return put(k, v, vlen, 0); }
    bool remove(const char *k) {
        if (!write_txn()) return false;
        MDB_val key{cmp::KEY, const_cast<char *>(k)};
        return written(mdb_del(wtxn, dbi, &key, nullptr) == 0);
    }
    bool fetch(const char *k, char *out, size_t *len) {
        if (!reading) {
            if (mdb_txn_renew(rtxn) != 0) return false;
            reading = true;
        }
        MDB_val key{cmp::KEY, const_cast<char *>(k)}, val{0, nullptr};
        const bool found = mdb_get(rtxn, dbi, &key, &val) == 0;
        if (found) {
            *len = val.mv_size;
            std::memcpy(out, val.mv_data, val.mv_size < cmp::MAXVALUE ? val.mv_size : cmp::MAXVALUE);
        }
        if (++pending >= batch) {
            mdb_txn_reset(rtxn);
            reading = false;
            pending = 0;
        }
        return found;
    }
    // Commits the writes and ends the reads a phase left open.
    void end_phase() {
        if (wtxn != nullptr) mdb_txn_commit(wtxn);
        wtxn = nullptr;
        if (reading) mdb_txn_reset(rtxn);
        reading = false;
        pending = 0;
    }
    template <class F>
    bool walk(F f) {
        if (mdb_txn_renew(rtxn) != 0) return false;
        MDB_cursor *cur = nullptr;
        if (mdb_cursor_open(rtxn, dbi, &cur) != 0) return false;
        MDB_val key, val;
        int rc;
        while ((rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) == 0)
            f(static_cast<const char *>(key.mv_data), key.mv_size, static_cast<const char *>(val.mv_data), val.mv_size);
        mdb_cursor_close(cur);
        mdb_txn_reset(rtxn);
        return rc == MDB_NOTFOUND;
    }
    bool reorganize() {
        const std::string copy = dir + "/lmdb-compact.mdb";
        if (mdb_env_copy2(env, copy.c_str(), MDB_CP_COMPACT) != 0) return false;
        copy_bytes = static_cast<long long>(std::filesystem::file_size(copy));
        return true;
    }
    long long reorganized_bytes() { return copy_bytes; }
};

} // namespace

int main(int argc, char **argv) { return cmp::run_compare<Lmdb>(argc, argv, "cmp_lmdb"); }
