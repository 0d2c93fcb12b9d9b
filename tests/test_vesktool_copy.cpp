// test_vesktool_copy.cpp - vesktool copy and --shared: a copy of a database
// that a writer holds: beside a writer in the shared mode, refused beside
// a classic one or from outside the shared mode; the copy verifies and
// holds the committed records; an existing NEW is never overwritten.
#include <gtest/gtest.h>

#include "test_vesktool.h"

namespace {

using vtool::run;
using vt::D;

TEST(VesktoolCopy, CopiesBesideASharedWriterAndIsRefusedBesideAClassicOne) {
    vt::TempDir dir;
    const std::string db = dir.file("c.db");
    vtool::make_db(db, {{"a", "1"}, {"b", "2"}});
    struct Case {
        const char *what;
        int writer_flags; // of the writer held meanwhile; -1 none
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {"no writer", -1, {}, 0},
        {"shared writer, shared copy", VESK_OPEN_WRITE | VESK_OPEN_SHARED, {"--shared"}, 0},
        {"shared writer, classic copy", VESK_OPEN_WRITE | VESK_OPEN_SHARED, {}, 3},
        {"classic writer, shared copy", VESK_OPEN_WRITE, {"--shared"}, 3},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vesk_file_info *w = nullptr;
        if (c.writer_flags >= 0) {
            w = vesk_open(db.c_str(), 0, c.writer_flags, 0, nullptr);
            ASSERT_NE(w, nullptr);
            // A transaction in progress is no part of the copy.
            ASSERT_EQ(vesk_begin(w), 0);
            ASSERT_EQ(vesk_store(w, D("uncommitted"), D("x"), VESK_STORE_REPLACE), 0);
        }
        const std::string copy = dir.file(vt::numbered("copy", n++));
        std::vector<std::string> args = {"copy"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(db);
        args.push_back(copy);
        const vtool::Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        vesk_close(w);
        if (c.status != 0) {
            EXPECT_NE(r.err.find("Can't be reader"), std::string::npos) << r.err;
            EXPECT_FALSE(vt::file_exists(copy));
            continue;
        }
        EXPECT_EQ(run({"verify", copy}).status, 0);
        if (c.writer_flags >= 0) {
            // verify --shared checks beside the shared writer.
            w = vesk_open(db.c_str(), 0, c.writer_flags, 0, nullptr);
            ASSERT_NE(w, nullptr);
            const vtool::Result v = run({"verify", "--shared", db});
            EXPECT_EQ(v.status, 0) << v.out << v.err;
            vesk_close(w);
        }
        EXPECT_EQ(run({"list", copy}).out, run({"list", db}).out);
        EXPECT_EQ(run({"exists", copy, "uncommitted"}).status, 1);
    }
    // An existing NEW is left alone.
    vtool::spit(dir.file("taken"), "mine");
    const vtool::Result r = run({"copy", db, dir.file("taken")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(vtool::slurp(dir.file("taken")), "mine");
}

} // namespace
