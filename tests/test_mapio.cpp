// test_mapio.cpp - the mapped file object (_vesk_io_mapped): the same steps
// through it and through positioned I/O leave the same length and bytes at
// every point, a reader sees what was written after it mapped the file, a
// write past the file-size limit fails instead of raising a signal, and
// which handles map their files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include "child.h"
#endif
#include "extern.h"
#include "faultio.h"
#include "testutil.h"
#include "veskio.h"

using vt::D;

namespace {

using Bytes = std::vector<unsigned char>;

// The file object maps its file: an empty view at its start exists (a
// file served positioned has none, ENOTSUP).
bool is_mapped(const vesk_file &f) { return vesk_io::map(f, 0, 0, false) != nullptr; }

class MappedFile : public testing::Test {
protected:
    void SetUp() override {
        if (_vesk_io_mapped() == nullptr) GTEST_SKIP() << "no mapped table on this platform";
    }
    vt::TempDir dir;
};

// One step on a file object; the same step runs through both tables.
struct Step {
    const char *what;
    enum { WRITE, GATHER, TRUNCATE, SYNC } kind;
    int64_t offset; // TRUNCATE: the length
    size_t bytes;   // WRITE: its length; GATHER: each of three buffers
};

Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    return b;
}

bool apply(const vesk_file &f, const Step &s, int seed) {
    switch (s.kind) {
    case Step::WRITE: {
        const Bytes b = pattern(s.bytes, seed);
        return vesk_io::write_at(f, b.data(), static_cast<int64_t>(b.size()), s.offset);
    }
    case Step::GATHER: {
        const Bytes a = pattern(s.bytes, seed), b = pattern(s.bytes, seed + 1), c = pattern(s.bytes, seed + 2);
        const vesk_iovec v[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
        return vesk_io::write_gather_at(f, v, 3, s.offset);
    }
    case Step::TRUNCATE:
        return vesk_io::truncate(f, s.offset) == 0;
    case Step::SYNC:
        return vesk_io::sync(f) == 0;
    }
    return false;
}

// Everything the object reads from `offset` until the end of the file, in
// reads of a few pages (larger ones go positioned).
Bytes read_rest(const vesk_file &f, int64_t offset, int64_t length) {
    Bytes got(static_cast<size_t>(length - offset + 100));
    char *p = reinterpret_cast<char *>(got.data());
    int64_t n = 0;
    while (true) {
        const size_t ask = std::min<size_t>(got.size() - static_cast<size_t>(n), 10000);
        const long long r = f.ops->pread(f.ops->ctx, f.fd, p + n, ask, offset + n);
        if (r <= 0) break;
        n += r;
    }
    got.resize(static_cast<size_t>(n));
    return got;
}

// Each step through the mapped table and through the system's: after it
// both objects report the same length, both files hold the same bytes (on
// disk, and read back through the object, a read past the end included),
// and at the end the closed files are equal.  Gaps short and long, writes
// inside, across and past the end, page-crossing writes and truncations
// both ways, a file outgrowing the span it was first mapped over.
TEST_F(MappedFile, EveryStepLeavesTheBytesPositionedIoLeaves) {
    const Step steps[] = {
        {"first write", Step::WRITE, 0, 3000},
        {"overwrite inside", Step::WRITE, 100, 500},
        {"across the end", Step::WRITE, 2900, 5000},
        {"short gap", Step::WRITE, 9000, 1200},
        {"gathered past the end", Step::GATHER, 10200, 700},
        {"gathered inside over a page edge", Step::GATHER, 4000, 100},
        {"long gap", Step::WRITE, 300000, 4096},
        {"flush", Step::SYNC, 0, 0},
        {"cut inside a page", Step::TRUNCATE, 5001, 0},
        {"write after the cut", Step::WRITE, 6000, 10},
        {"grow by truncation", Step::TRUNCATE, 20000, 0},
        {"write into what truncation grew", Step::WRITE, 12000, 64},
        {"cut to nothing", Step::TRUNCATE, 0, 0},
        {"write after emptying", Step::WRITE, 70000, 3},
        {"past the first span", Step::WRITE, 5 << 20, 3000},
        {"inside, past the first span", Step::GATHER, (5 << 20) - 100, 1000},
        {"inside, below it", Step::WRITE, 69000, 2000},
        {"last flush", Step::SYNC, 0, 0},
    };
    const std::string mp = dir.file("mapped"), pp = dir.file("positioned");
    vesk_file m = vesk_io::open(_vesk_io_mapped(), mp.c_str(), O_RDWR | O_CREAT, 0644);
    vesk_file p = vesk_io::open(_vesk_io_system(), pp.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(m.fd, 0);
    ASSERT_GE(p.fd, 0);
    ASSERT_TRUE(is_mapped(m));
    int seed = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(apply(m, s, seed)) << vt::errno_text(errno);
        ASSERT_TRUE(apply(p, s, seed));
        seed += 3;
        const int64_t len = vesk_io::length(p);
        EXPECT_EQ(vesk_io::length(m), len);
        EXPECT_EQ(vt::file_size(mp), len) << "the file on disk has the object's length";
        EXPECT_EQ(vt::read_file(mp), vt::read_file(pp));
        for (int64_t from : {int64_t{0}, len / 2, len > 10 ? len - 10 : 0})
            EXPECT_EQ(read_rest(m, from, len), read_rest(p, from, len)) << "from " << from;
    }
    EXPECT_EQ(vesk_io::close(m), 0);
    EXPECT_EQ(vesk_io::close(p), 0);
    EXPECT_EQ(vt::read_file(mp), vt::read_file(pp));
}

#ifndef _WIN32
// A reader maps the file at its open; bytes another descriptor writes past
// its end afterwards are read all the same, and a read past the new end
// is the end of the file.
TEST_F(MappedFile, ReaderReadsWhatWasWrittenAfterItMapped) {
    const std::string path = dir.file("grown");
    const Bytes first = pattern(5000, 1), more = pattern(30000, 2); // a read the mapping serves
    vt::write_file(path, first);
    vesk_file r = vesk_io::open(_vesk_io_mapped(), path.c_str(), O_RDONLY, 0);
    ASSERT_GE(r.fd, 0);
    ASSERT_TRUE(is_mapped(r));
    ASSERT_TRUE(vt::overwrite_file(path, 5000, more.data(), more.size()));
    Bytes got(more.size());
    ASSERT_TRUE(vesk_io::read_at(r, got.data(), static_cast<int64_t>(got.size()), 5000));
    EXPECT_EQ(got, more);
    // Far past the span the reader first mapped.
    ASSERT_TRUE(vt::overwrite_file(path, 9 << 20, more.data(), 1000));
    Bytes far(1000);
    ASSERT_TRUE(vesk_io::read_at(r, far.data(), 1000, 9 << 20));
    EXPECT_EQ(far, Bytes(more.begin(), more.begin() + 1000));
    EXPECT_TRUE(vesk_io::read_at(r, got.data(), 1000, 5000)) << "the bytes before it, remapped";
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 1000), Bytes(more.begin(), more.begin() + 1000));
    const int64_t len = (9 << 20) + 1000;
    EXPECT_EQ(vesk_io::length(r), len);
    char c;
    EXPECT_FALSE(vesk_io::read_at(r, &c, 1, len));
    EXPECT_EQ(errno, 0) << "the end of the file, not an error";
    vesk_io::close(r);
}

// A writer in another process grows the database far past what a reader
// of the small file saw; a reader opened afterwards maps the grown file
// and finds every record.
TEST_F(MappedFile, ReaderOpenedAfterAWriterGrewTheFile) {
    const std::string path = dir.file("db");
    vesk_file_info *w = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vesk_store(w, D("first"), D("1"), VESK_STORE_INSERT), 0);
    vesk_close(w);
    vesk_file_info *r = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(is_mapped(r->file));
    vesk_close(r);
    const vt::ChildResult c = vt::run_child([&] {
        vesk_file_info *cw = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        CHILD_CHECK(cw != nullptr && is_mapped(cw->file));
        for (int i = 0; i < 3000; i++)
            CHILD_CHECK(vesk_store(cw, D(vt::numbered("k", i)), D(std::string(40 + i % 300, 'v')), VESK_STORE_INSERT) == 0);
        vesk_close(cw); // no flush asked for: the bytes are in the shared mapping
        _exit(0);
    });
    ASSERT_TRUE(c.exited && c.status == 0) << c.err;
    r = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(is_mapped(r->file));
    const vt::Records got = vt::records_of(r);
    EXPECT_EQ(got.size(), 3001u);
    EXPECT_EQ(got.at("first"), "1");
    EXPECT_EQ(got.at(vt::numbered("k", 2999)), std::string(40 + 2999 % 300, 'v'));
    EXPECT_EQ(vt::problems_of(r), "");
    vesk_close(r);
}

// Past the file-size limit (SIGXFSZ ignored) a write that extends a mapped
// file fails with EFBIG as a positioned write does, and nothing is
// signalled: the object goes on writing inside the file.  A mapped handle
// takes the fatal exit with its message.
TEST_F(MappedFile, WritePastTheFileSizeLimitFailsWithoutASignal) {
    const std::string path = dir.file("limited"), db_path = dir.file("limited.db");
    const vt::ChildResult object = vt::run_child([&] {
        vesk_file f = vesk_io::open(_vesk_io_mapped(), path.c_str(), O_RDWR | O_CREAT, 0644);
        CHILD_CHECK(f.fd >= 0 && is_mapped(f));
        const Bytes b = pattern(6000, 3);
        CHILD_CHECK(vesk_io::write_at(f, b.data(), 6000, 0));
        vt::limit_file_size(8192);
        CHILD_CHECK(!vesk_io::write_at(f, b.data(), 6000, 6000));
        CHILD_CHECK(errno == EFBIG);
        CHILD_CHECK(!vesk_io::write_at(f, b.data(), 100, 20000) && errno == EFBIG); // a gap past the limit
        CHILD_CHECK(vesk_io::write_at(f, b.data(), 1000, 100)); // inside the file
        CHILD_CHECK(vesk_io::length(f) <= 8192 && vesk_io::length(f) == vt::file_size(path));
        _exit(0);
    });
    EXPECT_TRUE(object.exited) << "signal " << object.signal;
    EXPECT_EQ(object.status, 0) << object.err;

    const vt::ChildResult handle = vt::run_child([&] {
        vesk_file_info *db = vesk_open(db_path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        CHILD_CHECK(db != nullptr && is_mapped(db->file));
        vt::limit_file_size(64 * 1024);
        for (int i = 0; i < 100000; i++)
            vesk_store(db, D(vt::numbered("key", i)), D(std::string(200, 'x')), VESK_STORE_INSERT);
        _exit(50);
    });
    EXPECT_TRUE(handle.exited) << "signal " << handle.signal;
    EXPECT_EQ(handle.status, 255);
    EXPECT_EQ(handle.err, "vesk fatal: write error\n");
}
#endif

// The change hook: a copy inside the file, a write past its end and a cut
// each pass their points in order, and at the middle point the file holds
// the first half of the write and not the rest (seen through a descriptor
// of its own); the same steps leave the bytes they leave without the hook.
// A file served positioned passes none, and nothing passes once the hook
// is unset.
struct Seen {
    int fd_seen = -1;
    std::string points;     // "b", "m", "a" per point, kinds as "c", "e", "x"
    Bytes at_middle;        // the file's bytes at the middle point
    std::string other_path; // read through this name
};

void note(void *ctx, const vesk_io_change *c) {
    auto *s = static_cast<Seen *>(ctx);
    s->fd_seen = c->fd;
    s->points += "cex"[c->kind];
    s->points += "bma"[c->point];
    if (c->point == VESK_IO_MIDDLE) s->at_middle = vt::read_file(s->other_path);
}

TEST_F(MappedFile, HookSeesEveryChangeBeforeInTheMiddleAndAfter) {
    const std::string mp = dir.file("hooked"), pp = dir.file("plain");
    vesk_file m = vesk_io::open(_vesk_io_mapped(), mp.c_str(), O_RDWR | O_CREAT, 0644);
    vesk_file p = vesk_io::open(_vesk_io_system(), pp.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(m.fd, 0);
    ASSERT_GE(p.fd, 0);
    Seen seen;
    seen.other_path = mp;
    const vesk_io_hook hook{note, &seen};
    const struct {
        Step step;
        const char *points;
        int64_t middle; // bytes of the write at the middle point (-1: none)
    } cases[] = {
        {{"write past the end", Step::WRITE, 0, 5000}, "ebemea", 2500},
        {{"copy inside", Step::WRITE, 1000, 3001}, "cbcmca", 1500},
        {{"gathered copy, halves inside a buffer", Step::GATHER, 10, 999}, "cbcmca", 1498},
        {{"gathered across the end", Step::GATHER, 4000, 700}, "ebemea", 1050},
        {{"one byte", Step::WRITE, 17, 1}, "cbca", -1},
        {{"cut", Step::TRUNCATE, 3000, 0}, "xbxa", -1},
        {{"flush", Step::SYNC, 0, 0}, "", -1},
    };
    ASSERT_EQ(_vesk_io_set_hook(&hook), nullptr);
    int seed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step.what);
        seen.points.clear();
        const Bytes before = vt::read_file(mp);
        ASSERT_TRUE(apply(m, c.step, seed));
        ASSERT_TRUE(apply(p, c.step, seed));
        seed += 3;
        EXPECT_EQ(seen.points, c.points);
        if (!seen.points.empty()) {
            EXPECT_EQ(seen.fd_seen, m.fd);
        }
        EXPECT_EQ(vt::read_file(mp), vt::read_file(pp));
        if (c.middle < 0) continue;
        // At the middle: the old bytes with the write's first half over them.
        Bytes want = before, all = vt::read_file(pp);
        const size_t from = static_cast<size_t>(c.step.offset), to = from + static_cast<size_t>(c.middle);
        if (want.size() < to) want.resize(to);
        std::copy(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to),
                  want.begin() + static_cast<long>(from));
        EXPECT_PRED_FORMAT2(vt::same_bytes, seen.at_middle, want);
    }
    // A file the table serves positioned (a replaced default): no points.
    seen.points.clear();
    {
        vt::FaultIo own;
        ASSERT_TRUE(apply(m, {"through a replaced table", Step::WRITE, 0, 100}, 1));
    }
    EXPECT_EQ(seen.points, "");
    EXPECT_EQ(_vesk_io_set_hook(nullptr), &hook);
    ASSERT_TRUE(apply(m, {"unset", Step::WRITE, 0, 100}, 1));
    EXPECT_EQ(seen.points, "");
    EXPECT_EQ(vesk_io::close(m), 0);
    EXPECT_EQ(vesk_io::close(p), 0);
}

// Which handles map their database: the default ones, readers and writers
// (a writer in the shared mode too); never one that returns its failures or
// asked for positioned I/O, nor a reader in the shared mode (its reads
// beside a writer must never fault), nor one opened while a program's own
// default table is in place.
TEST_F(MappedFile, OnlyHandlesWithoutErrorsOrNomapMap) {
    const std::string path = dir.file("which.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    vesk_close(db);
    const struct {
        int flags;
        bool mapped;
    } cases[] = {
        {VESK_OPEN_WRITE, true},
        {VESK_OPEN_READ, true},
        {VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL | VESK_OPEN_SYNC, true},
        {VESK_OPEN_WRITE | VESK_OPEN_ERRORS, false},
        {VESK_OPEN_READ | VESK_OPEN_ERRORS, false},
        {VESK_OPEN_WRITE | VESK_OPEN_NOMAP, false},
        {VESK_OPEN_READ | VESK_OPEN_NOMAP, false},
        {VESK_OPEN_WRITE | VESK_OPEN_SHARED, true},
        {VESK_OPEN_READ | VESK_OPEN_SHARED, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        db = vesk_open(path.c_str(), 0, c.flags, 0, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(is_mapped(db->file), c.mapped);
        vesk_close(db);
    }
    vt::FaultIo own; // the default table from here on
    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(is_mapped(db->file));
    EXPECT_EQ(db->file.ops, nullptr) << "the handle follows the default table";
    vesk_close(db);
}

} // namespace
