// test_mapcrash.cpp - the kill loop through the mapping: a seeded workload
// on a default handle, whose database and journal are mapped and written
// by copies that make no system call, stopped at every point of the
// mapped table's change hook (before, in the middle of and after each
// copy, extending write and cut).
//
// The workload: a creation, stores of many sizes, same-size replacements,
// deletes, splits with doublings, a transaction with its commit, one with
// its rollback and a reorganisation.  A reference run logs the committed records after each
// call and the hook points up to its end; each child runs the workload and
// ends (_exit) at its Nth point.  Then a writer and a reader open the file
// in turn: each must see the records before the call in flight or after
// it, and the structural check must find the file sound.
//
// VESK_CRASH_STRIDE=n tries every nth point only (the default is 1).
#include <gtest/gtest.h>

#ifndef _WIN32 // a forked child per point; Windows has no mapped table either
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "child.h"
#include "testutil.h"
#include "veskio.h"

using vt::D;

namespace {

using vt::Records;

using vt::Op;

// 60 keys in 512-byte blocks: splits and doublings; a transaction of a
// dozen updates that commits, one of six that rolls back (the rollback
// cuts what it grew); a reorganisation two thirds through.
std::vector<Op> make_workload() {
    vt::SplitMix r{7};
    std::vector<Op> ops;
    std::map<std::string, size_t> sizes;
    const int n = 110;
    for (int i = 0; i < n; i++) {
        if (i == n / 3) ops.push_back({Op::BEGIN, "", ""});
        if (i == n / 3 + 12) ops.push_back({Op::COMMIT, "", ""});
        if (i == n / 2) {
            ops.push_back({Op::BEGIN, "", ""});
            for (const char *big : {"big0", "big1"}) ops.push_back({Op::STORE, big, std::string(3000, 'B')});
        }
        if (i == n / 2 + 6) ops.push_back({Op::ROLLBACK, "", ""});
        if (i == 2 * n / 3) ops.push_back({Op::REORGANIZE, "", ""});
        const std::string key = vt::numbered("k", r.below(60));
        vt::RandomUpdate u = vt::random_update(r, sizes, key, i, {20, 35, 160, 1200});
        if (u.erase)
            ops.push_back({Op::DELETE, key, ""});
        else
            ops.push_back({Op::STORE, key, std::move(u.content)});
    }
    return ops;
}

using vt::apply;

vesk_file_info *create(const std::string &path) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    if (db != nullptr) {
        int one = 1, held = 1024; // transactions write early past 1 KiB held
        vesk_setopt(db, VESK_OPT_CENTRAL_FREE, &one, sizeof one);
        vesk_setopt(db, VESK_OPT_TX_BUFFER, &held, sizeof held);
    }
    return db;
}

int stride() {
    const char *s = std::getenv("VESK_CRASH_STRIDE");
    const int n = s ? std::atoi(s) : 1;
    return n > 0 ? n : 1;
}

// Counts the hook's points; at the `stop`th (from 1) it ends the process.
// With `names` it counts per file the changes of each kind ('c' copies,
// 'e' extending writes, 'x' cuts) and those split by a middle point ('m').
struct Counter {
    long points = 0, stop = 0;
    std::map<std::string, std::map<char, long>> *names = nullptr;
};

void count_point(void *ctx, const vesk_io_change *c) {
    auto *k = static_cast<Counter *>(ctx);
    if (++k->points == k->stop) _exit(7);
    if (k->names == nullptr) return;
    char link[4096];
    const std::string fd = "/proc/self/fd/" + std::to_string(c->fd);
    const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
    std::string name = n > 0 ? std::string(link, static_cast<size_t>(n)) : "?";
    name = name.substr(name.find_last_of('/') + 1);
    if (c->point == VESK_IO_BEFORE) (*k->names)[name]["cex"[c->kind]]++;
    if (c->point == VESK_IO_MIDDLE) (*k->names)[name]['m']++;
}

TEST(MappedCrash, EveryHookPointLeavesTheStateBeforeOrAfter) {
    if (_vesk_io_mapped() == nullptr) GTEST_SKIP() << "no mapped table on this platform";
    vt::TempDir dir;
    const std::string path = dir.file("crash.db");
    const std::vector<Op> ops = make_workload();

    // The reference run: the committed records after each call (0: the
    // creation) and the hook's points up to its end.
    std::vector<Records> states;
    std::vector<long> points_after;
    std::map<std::string, std::map<char, long>> names;
    {
        Counter k;
        k.names = &names;
        const vesk_io_hook hook{count_point, &k};
        _vesk_io_set_hook(&hook);
        vesk_file_info *db = create(path);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(vesk_io::map(db->file, 0, 0, false) != nullptr, true) << "the handle maps its database";
        states.push_back({});
        points_after.push_back(k.points);
        Records committed, pending;
        bool in_tx = false;
        for (const Op &op : ops) {
            ASSERT_TRUE(apply(db, op)) << vesk_strerror(vesk_errno);
            Records &m = in_tx ? pending : committed;
            if (op.kind == Op::STORE) m[op.key] = op.content;
            if (op.kind == Op::DELETE) m.erase(op.key);
            if (op.kind == Op::BEGIN) {
                in_tx = true;
                pending = committed;
            }
            if (op.kind == Op::COMMIT) committed = pending;
            if (op.kind == Op::COMMIT || op.kind == Op::ROLLBACK) in_tx = false;
            states.push_back(committed);
            points_after.push_back(k.points);
        }
        vesk_close(db);
        _vesk_io_set_hook(nullptr);
    }
    // The points fell on the database and its journal, as copies with
    // their middles, extending writes and a cut, and on the
    // reorganisation's new file.
    EXPECT_GT(names["crash.db"]['c'], 0);
    EXPECT_GT(names["crash.db"]['e'], 0);
    EXPECT_GT(names["crash.db"]['m'], 0);
    EXPECT_GT(names["crash.db"]['x'], 0) << "the rollback's cut";
    EXPECT_GT(names["crash.db-journal"]['c'], 0);
    EXPECT_GT(names["crash.db-journal"]['m'], 0);
    EXPECT_GT(names.size(), 2u) << "the reorganisation's new file";

    const long total = points_after.back();
    long tried = 0;
    for (long n = 1; n <= total; n += stride()) {
        // No journal or new file of the last child stays behind.
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry.path());
        const vt::ChildResult r = vt::run_child([&] {
            Counter k;
            k.stop = n;
            const vesk_io_hook hook{count_point, &k};
            _vesk_io_set_hook(&hook);
            vesk_file_info *db = create(path);
            CHILD_CHECK(db != nullptr);
            for (const Op &op : ops) CHILD_CHECK(apply(db, op));
            vesk_close(db);
            _exit(8);
        });
        ASSERT_TRUE(r.exited && r.status == 7) << "point " << n << ": " << r.status << " " << r.err;
        size_t op = 0;
        while (points_after[op] < n) op++;
        SCOPED_TRACE("point " + std::to_string(n) + ", call " + std::to_string(op) +
                     (op > 0 ? " (" + std::to_string(ops[op - 1].kind) + ")" : " (the creation)"));
        for (bool reader : {false, true}) {
            vesk_file_info *db = vesk_open(path.c_str(), 0, reader ? VESK_OPEN_READ : VESK_OPEN_WRITE, 0644, nullptr);
            if (db == nullptr) {
                // Only a creation that did not finish leaves no database.
                ASSERT_EQ(op, 0u) << "open: " << vesk_strerror(vesk_errno);
                continue;
            }
            const Records got = vt::records_of(db);
            const bool before = op > 0 && got == states[op - 1];
            EXPECT_TRUE(before || got == states[op])
                << (reader ? "reader" : "writer") << " sees " << got.size() << " records; before "
                << (op > 0 ? states[op - 1].size() : 0) << ", after " << states[op].size();
            EXPECT_EQ(vt::problems_of(db), "");
            vesk_close(db);
        }
        if (testing::Test::HasFailure()) return;
        tried++;
    }
    std::cout << "[ mapped kill loop ] " << ops.size() << " calls, " << total << " hook points, " << tried
              << " tried;";
    for (auto &[name, kinds] : names)
        std::cout << " " << name << ": " << kinds['c'] << " copies, " << kinds['e'] << " extending writes, "
                  << kinds['x'] << " cuts, " << kinds['m'] << " split;";
    std::cout << "\n";
}

} // namespace
#endif
