// test_smoke.cpp - the road of one store, end to end: create, store, fetch,
// walk, delete, reorganise, reopen.
#include <gtest/gtest.h>

#include <map>

#include "testutil.h"

using vt::D;
using vt::take;

// Runs the same stores and deletes against the database and a std::map, then uses the map as the
// reference for fetches, for the walk and for the reorganised file. The final comparison goes
// through a new reading handle, so it depends on what reached the file.
TEST(Smoke, StoreFetchWalkDeleteReorganizeReopen) {
    vt::TempDir dir;
    std::string path = dir.file("smoke.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    std::map<std::string, std::string> model;
    for (int i = 0; i < 3000; i++) {
        // Lengths cycle from 0 to 299: key 299 gets 299 bytes, key 300 an empty value.
        std::string k = "key" + std::to_string(i), v(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
        ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0);
        model[k] = v;
    }
    for (int i = 0; i < 3000; i += 3) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(vesk_delete(db, D(k)), 0);
        model.erase(k);
    }
    for (auto &[k, v] : model) ASSERT_EQ(take(vesk_fetch(db, D(k))), v);
    size_t walked = 0;
    for (datum k = vesk_firstkey(db); k.dptr;) {
        std::string ks = vt::S(k);
        ASSERT_TRUE(model.count(ks)) << ks;
        walked++;
        // The next key must be fetched before k is freed, because k is the walk's position.
        datum n = vesk_nextkey(db, k);
        free(k.dptr);
        k = n;
    }
    EXPECT_EQ(walked, model.size());
    ASSERT_EQ(vesk_reorganize(db), 0) << vesk_strerror(vesk_errno);
    vesk_close(db);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    for (auto &[k, v] : model) ASSERT_EQ(take(vesk_fetch(db, D(k))), v);
    vesk_close(db);
}
