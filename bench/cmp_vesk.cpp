// cmp_vesk.cpp - vesk in the side-by-side comparison (compare.h): the
// native API with its defaults (block size 1024, 100 cached buckets, no
// flushes); --nojournal opens with VESK_OPEN_NOJOURNAL, --nomap with
// VESK_OPEN_NOMAP (positioned I/O, as on Windows), --cache=N sets the
// bucket cache to N entries (VESK_OPT_CACHE_SIZE; not used by bench/run.sh),
// --batch=B groups B updates of a phase in one transaction (vesk_begin ..
// vesk_commit), as LMDB's --batch does.
#include <cstdlib>
#include <cstring>

#include "compare.h"
#include "vesk.h"

namespace {

datum D(const char *p, int n) { return datum{const_cast<char *>(p), n}; }

struct Vesk {
    vesk_file_info *db = nullptr;
    long long batch = 0, pending = 0;
    bool open(const cmp::Args &a) {
        const int flags = VESK_OPEN_NEW | (a.has("--nojournal") ? VESK_OPEN_NOJOURNAL : 0) |
                          (a.has("--nomap") ? VESK_OPEN_NOMAP : 0);
        db = vesk_open((a.dir + "/vesk.db").c_str(), 0, flags, 0644, nullptr);
        if (db == nullptr) return false;
        for (const auto &f : a.flags) {
            if (f.rfind("--batch=", 0) == 0) batch = std::atoll(f.c_str() + 8);
            if (f.rfind("--cache=", 0) != 0) continue;
            int entries = std::atoi(f.c_str() + 8);
            if (vesk_setopt(db, VESK_OPT_CACHE_SIZE, &entries, sizeof entries) != 0) return false;
        }
        return true;
    }
    void close() {
        commit();
        vesk_close(db);
    }
    // With --batch: a transaction is open while updates are pending.
    bool update_begins() { return batch == 0 || pending > 0 || vesk_begin(db) == 0; }
    bool update_ends(bool ok) {
        if (batch > 0 && ++pending >= batch) return commit() && ok;
        return ok;
    }
    bool commit() {
        if (batch == 0 || pending == 0) return true;
        pending = 0;
        return vesk_commit(db) == 0;
    }
    bool insert(const char *k, const char *v, int vlen) {
        return update_begins() &&
               update_ends(vesk_store(db, D(k, cmp::KEY), D(v, vlen), VESK_STORE_INSERT) == 0);
    }
    bool replace(const char *k, const char *v, int vlen) {
        return update_begins() &&
               update_ends(vesk_store(db, D(k, cmp::KEY), D(v, vlen), VESK_STORE_REPLACE) == 0);
    }
    bool fetch(const char *k, char *out, size_t *len) {
        datum d = vesk_fetch(db, D(k, cmp::KEY));
        if (d.dptr == nullptr) return false;
        *len = static_cast<size_t>(d.dsize);
        std::memcpy(out, d.dptr, d.dsize < cmp::MAXVALUE ? d.dsize : cmp::MAXVALUE);
        std::free(d.dptr);
        return true;
    }
    bool remove(const char *k) { return update_begins() && update_ends(vesk_delete(db, D(k, cmp::KEY)) == 0); }
    void end_phase() { commit(); }
    // The walk hands out keys; the content of each is one fetch away.
    template <class F>
    bool walk(F f) {
        for (datum k = vesk_firstkey(db); k.dptr != nullptr;) {
            datum v = vesk_fetch(db, k);
            if (v.dptr == nullptr) return false;
            f(k.dptr, static_cast<size_t>(k.dsize), v.dptr, static_cast<size_t>(v.dsize));
            std::free(v.dptr);
            datum next = vesk_nextkey(db, k);
            std::free(k.dptr);
            k = next;
        }
        return vesk_errno == VESK_NO_ERROR || vesk_errno == VESK_ERR_ITEM_NOT_FOUND;
    }
    bool reorganize() { return commit() && vesk_reorganize(db) == 0; }
    long long reorganized_bytes() { return -1; }
};

} // namespace

int main(int argc, char **argv) { return cmp::run_compare<Vesk>(argc, argv, "cmp_vesk"); }
