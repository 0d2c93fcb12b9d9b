// cmp_kyoto.cpp - Kyoto Cabinet's HashDB in the side-by-side comparison
// (compare.h), through its public C++ API with the defaults: no implicit
// transactions, no implicit syncs.  Reorganising is defrag() of the whole file.
#include <kchashdb.h>

#include <cstring>

#include "compare.h"

namespace {

struct Kyoto {
    kyotocabinet::HashDB db;
    bool open(const cmp::Args &a) {
        using H = kyotocabinet::HashDB;
        return db.open(a.dir + "/kyoto.kch", H::OWRITER | H::OCREATE | H::OTRUNCATE);
    }
    void close() { db.close(); }
    bool insert(const char *k, const char *v) { return db.add(k, cmp::KEY, v, cmp::VALUE); }
    bool replace(const char *k, const char *v) { return db.set(k, cmp::KEY, v, cmp::VALUE); }
    bool fetch(const char *k, char *out, size_t *len) {
        const int32_t n = db.get(k, cmp::KEY, out, cmp::VALUE);
        if (n < 0) return false;
        *len = static_cast<size_t>(n);
        return true;
    }
    bool remove(const char *k) { return db.remove(k, cmp::KEY); }
    void end_phase() {}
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
