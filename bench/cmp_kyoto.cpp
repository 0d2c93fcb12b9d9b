// cmp_kyoto.cpp - Kyoto Cabinet's HashDB in the side-by-side comparison
// (compare.h), through its public C++ API with the defaults: no implicit
// transactions, no implicit syncs.  --batch=B wraps B updates of a phase in
// one transaction (begin_transaction without a physical sync, so that an
// update is atomic across a crash as vesk's are); --batch=phase wraps every
// update of a phase in one.  Reorganising is defrag() of the whole file,
// outside any transaction.
#include <kchashdb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "compare.h"

namespace {

struct Kyoto {
    kyotocabinet::HashDB db;
    long long batch = 0;  // updates per transaction; 0: no transactions, -1: one per phase
    long long pending = 0;
    bool open(const cmp::Args &a) {
        using H = kyotocabinet::HashDB;
        for (const auto &f : a.flags) {
            if (f == "--batch=phase") batch = -1;
            else if (f.rfind("--batch=", 0) == 0) batch = std::atoll(f.c_str() + 8);
        }
        return db.open(a.dir + "/kyoto.kch", H::OWRITER | H::OCREATE | H::OTRUNCATE);
    }
    void close() {
        end_phase();
        db.close();
    }
    // With transactions: one is open while updates are pending.
    bool begins() { return batch == 0 || pending > 0 || db.begin_transaction(false); }
    bool ends(bool ok) {
        if (batch == 0) return ok;
        ++pending;
        if (batch > 0 && pending >= batch) return commit() && ok;
        return ok;
    }
    bool commit() {
        if (pending == 0) return true;
        pending = 0;
        return db.end_transaction(true);
    }
    bool insert(const char *k, const char *v, int vlen) { return begins() && ends(db.add(k, cmp::KEY, v, vlen)); }
    bool replace(const char *k, const char *v, int vlen) { return begins() && ends(db.set(k, cmp::KEY, v, vlen)); }
    bool fetch(const char *k, char *out, size_t *len) {
        const int32_t n = db.get(k, cmp::KEY, out, cmp::MAXVALUE);
        if (n < 0) return false;
        *len = static_cast<size_t>(n);
        return true;
    }
    bool remove(const char *k) { return begins() && ends(db.remove(k, cmp::KEY)); }
    void end_phase() { commit(); }
    template <class F>
    bool walk(F f) {
        kyotocabinet::DB::Cursor *cur = db.cursor();
        bool ok = cur->jump();
        size_t ksiz = 0, vsiz = 0;
        const char *vbuf = nullptr;
        // get() hands out the key and the value in one new[] block.
        while (ok) {
            char *kbuf = cur->get(&ksiz, &vbuf, &vsiz, true);
            if (kbuf == nullptr) break;
            f(kbuf, ksiz, vbuf, vsiz);
            delete[] kbuf;
        }
        const bool done = !ok || db.error() == kyotocabinet::BasicDB::Error::NOREC;
        delete cur;
        return done;
    }
    bool reorganize() { return db.defrag(0); }
    long long reorganized_bytes() { return -1; }
};

} // namespace

int main(int argc, char **argv) { return cmp::run_compare<Kyoto>(argc, argv, "cmp_kyoto"); }
