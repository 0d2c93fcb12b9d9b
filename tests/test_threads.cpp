// test_threads.cpp - several threads, each on handles and files of its own,
// call the library at once: stores, fetches, deletes, walks,
// reorganisations, transactions, a handle failed by damage and refused
// opens.  Each thread checks its results and reads its codes through
// vesk_geterror(), per handle and per thread, which no other thread's calls
// may disturb.  The tsan preset runs this suite under ThreadSanitizer, where
// any race between the calls is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using vt::D;

constexpr int THREADS = 6;
constexpr int ROUNDS = 6;
constexpr int KEYS = 300;

// The failures one thread saw, reported by the main thread.
struct Log {
    int thread;
    std::vector<std::string> failures;
    void check(bool ok, int line, const std::string &what) {
        if (!ok) failures.push_back(vt::numbered("line ", line).append(": ").append(what));
    }
};
#define CHECK(cond) log.check((cond), __LINE__, #cond)
// The handle's code and the thread's are both `code`.
#define CHECK_CODES(db, code)                                                                     \
    do {                                                                                          \
        CHECK(vesk_geterror((db), nullptr) == (code));                                            \
        CHECK(vesk_geterror(nullptr, nullptr) == (code));                                         \
    } while (0)

// Names and keys are appended piece by piece (vt::numbered): GCC 12 at -O3
// warns (-Wrestrict) on a literal plus a temporary string.
std::string key_of(int t, int i) { return vt::numbered("t", t).append("-key-").append(std::to_string(i)); }
std::string value_of(int t, int round, int i) {
    return std::string(static_cast<size_t>(i % 97), 'v') + std::to_string(t * 1000 + round);
}

// The keys of a walk, counted; the walk's end leaves code 0.
int walk(vesk_file_info *db, Log &log) {
    int n = 0;
    for (datum k = vesk_firstkey(db); k.dptr != nullptr; n++) {
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    CHECK_CODES(db, 0);
    return n;
}

// Refused opens: a missing file, and the thread's own database under the
// lock that its open handle `db` holds.  None of them touches db's code.
void refused_opens(const std::string &missing, const std::string &path, vesk_file_info *db, Log &log) {
    const int before = vesk_geterror(db, nullptr);
    int sys = 0;
    CHECK(vesk_open(missing.c_str(), 0, VESK_OPEN_READ, 0, nullptr) == nullptr);
    CHECK(vesk_geterror(nullptr, &sys) == VESK_ERR_FILE_OPEN);
    CHECK(sys == ENOENT);
    CHECK(vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr) == nullptr);
    CHECK(vesk_geterror(nullptr, nullptr) == VESK_ERR_CANT_BE_WRITER);
    CHECK(vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr) == nullptr);
    CHECK(vesk_geterror(nullptr, nullptr) == VESK_ERR_CANT_BE_READER);
    CHECK(vesk_geterror(db, nullptr) == before);
}

// One round of a thread's work on its own database.
void round(int t, int r, const std::string &path, const std::string &missing, Log &log) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, r == 0 ? VESK_OPEN_NEW : VESK_OPEN_WRITE, 0644, nullptr);
    CHECK(db != nullptr);
    if (db == nullptr) return;
    CHECK_CODES(db, 0);
    CHECK(walk(db, log) == (r == 0 ? 0 : KEYS / 2));

    for (int i = 0; i < KEYS; i++) {
        CHECK(vesk_store(db, D(key_of(t, i)), D(value_of(t, r, i)), VESK_STORE_REPLACE) == 0);
        CHECK_CODES(db, 0);
    }
    CHECK(vesk_store(db, D(key_of(t, 0)), D("x"), VESK_STORE_INSERT) == 1);
    CHECK_CODES(db, VESK_ERR_CANNOT_REPLACE);
    for (int i = 0; i < KEYS; i++) {
        datum got = vesk_fetch(db, D(key_of(t, i)));
        CHECK(got.dptr != nullptr && vt::take(got) == value_of(t, r, i));
        CHECK_CODES(db, 0);
    }
    CHECK(vesk_fetch(db, D(key_of(t, KEYS))).dptr == nullptr);
    CHECK_CODES(db, VESK_ERR_ITEM_NOT_FOUND);
    vesk_clearerror(db);
    CHECK(vesk_exists(db, D(key_of(t, KEYS))) == 0);
    CHECK(vesk_exists(db, D(key_of(t, 0))) == 1);
    CHECK(vesk_geterror(db, nullptr) == 0);
    refused_opens(missing, path, db, log);

    // Every odd key goes: half of them now, the rest after the
    // reorganisation, in a transaction that is first rolled back.
    for (int i = 1; i < KEYS / 2; i += 2) CHECK(vesk_delete(db, D(key_of(t, i))) == 0);
    CHECK(vesk_delete(db, D(key_of(t, 1))) == -1);
    CHECK_CODES(db, VESK_ERR_ITEM_NOT_FOUND);
    CHECK(vesk_reorganize(db) == 0);
    CHECK_CODES(db, 0);
    CHECK(walk(db, log) == KEYS - KEYS / 4);
    for (int commit = 0; commit < 2; commit++) {
        CHECK(vesk_begin(db) == 0);
        CHECK(vesk_begin(db) == -1);
        CHECK_CODES(db, VESK_ERR_TX_OPEN);
        for (int i = KEYS / 2 + 1; i < KEYS; i += 2) CHECK(vesk_delete(db, D(key_of(t, i))) == 0);
        CHECK(commit ? vesk_commit(db) == 0 : vesk_rollback(db) == 0);
        CHECK_CODES(db, 0);
        CHECK(vesk_exists(db, D(key_of(t, KEYS - 1))) == !commit);
    }
    CHECK(vesk_commit(db) == -1);
    CHECK_CODES(db, VESK_ERR_NO_TX);
    CHECK(walk(db, log) == KEYS / 2);
    vesk_close(db);
}

// A handle that meets damage in the error-returning mode fails: its calls
// are refused with VESK_ERR_DAMAGED from then on.  The damage is a record's
// first key byte, found by the key's text in the file.
void damaged_handle(int t, const std::string &path, Log &log) {
    const std::string key = vt::numbered("damaged-record-of-", t);
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    CHECK(db != nullptr);
    if (db == nullptr) return;
    CHECK(vesk_store(db, D(key), D("content"), VESK_STORE_INSERT) == 0);
    vesk_close(db);
    std::vector<unsigned char> f = vt::read_file(path);
    auto at = std::search(f.begin(), f.end(), key.begin(), key.end());
    CHECK(at != f.end());
    if (at == f.end()) return;
    *at = 'X';
    vt::write_file(path, f);

    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_ERRORS, 0, nullptr);
    CHECK(db != nullptr);
    if (db == nullptr) return;
    CHECK(vesk_fetch(db, D(key)).dptr == nullptr);
    CHECK_CODES(db, VESK_ERR_DAMAGED);
    CHECK(vesk_fetch(db, D("other")).dptr == nullptr);
    CHECK_CODES(db, VESK_ERR_DAMAGED);
    vesk_close(db);
}

TEST(Threads, SeparateHandlesKeepTheirOwnResultsAndCodes) {
    vt::TempDir dir;
    std::vector<Log> logs(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            Log &log = logs[static_cast<size_t>(t)];
            log.thread = t;
            const std::string path = dir.file(vt::numbered("t", t).append(".db"));
            const std::string missing = dir.file(vt::numbered("missing-", t).append(".db"));
            start.arrive_and_wait();
            for (int r = 0; r < ROUNDS; r++) {
                round(t, r, path, missing, log);
                if (r == 1) damaged_handle(t, dir.file(vt::numbered("damaged-", t).append(".db")), log);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (const Log &log : logs) {
        for (const std::string &f : log.failures) ADD_FAILURE() << "thread " << log.thread << ", " << f;
    }
}

} // namespace
