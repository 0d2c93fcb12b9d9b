// cmp_tkrzw.cpp - tkrzw's HashDBM in the side-by-side comparison
// (compare.h), through its public C++ API.  By default its default tuning
// (in-place updates, 1048583 buckets, no syncs).  --appending is its
// crash-safe mode: updates appended to the file (UPDATE_APPENDING), each
// record with a CRC-32 (RECORD_CRC_32) so that a torn last record is found,
// and RESTORE_DEFAULT, so that the next opener of a file left open replays
// the appended records and keeps every one written whole.  Reorganising is
// Rebuild().
#include <tkrzw_dbm_hash.h>

#include <cstring>
#include <string>
#include <string_view>

#include "compare.h"

namespace {

struct Tkrzw {
    tkrzw::HashDBM db;
    std::string value;  // reused by every fetch
    bool open(const cmp::Args &a) {
        tkrzw::HashDBM::TuningParameters tune;
        if (a.has("--appending")) {
            tune.update_mode = tkrzw::HashDBM::UPDATE_APPENDING;
            tune.record_crc_mode = tkrzw::HashDBM::RECORD_CRC_32;
            tune.restore_mode = tkrzw::HashDBM::RESTORE_DEFAULT;
        }
        return db.OpenAdvanced(a.dir + "/tkrzw.tkh", true, tkrzw::File::OPEN_TRUNCATE, tune).IsOK();
    }
    void close() { db.Close(); }
    static std::string_view K(const char *k) { return {k, cmp::KEY}; }
    static std::string_view V(const char *v, int vlen) { return {v, static_cast<size_t>(vlen)}; }
    bool insert(const char *k, const char *v, int vlen) { return db.Set(K(k), V(v, vlen), false).IsOK(); }
    bool replace(const char *k, const char *v, int vlen) { return db.Set(K(k), V(v, vlen), true).IsOK(); }
    bool fetch(const char *k, char *out, size_t *len) {
        if (!db.Get(K(k), &value).IsOK()) return false;
        *len = value.size();
        std::memcpy(out, value.data(), value.size() < cmp::MAXVALUE ? value.size() : cmp::MAXVALUE);
        return true;
    }
    bool remove(const char *k) { return db.Remove(K(k)).IsOK(); }
    void end_phase() {}
    template <class F>
    bool walk(F f) {
        auto it = db.MakeIterator();
        if (!it->First().IsOK()) return false;
        std::string k, v;
        for (;;) {
            const tkrzw::Status st = it->Get(&k, &v);
            if (st == tkrzw::Status::NOT_FOUND_ERROR) return true;
            if (!st.IsOK()) return false;
            f(k.data(), k.size(), v.data(), v.size());
            if (!it->Next().IsOK()) return false;
        }
    }
    bool reorganize() { return db.Rebuild().IsOK(); }
    long long reorganized_bytes() { return -1; }
};

} // namespace

int main(int argc, char **argv) { return cmp::run_compare<Tkrzw>(argc, argv, "cmp_tkrzw"); }
