/*
 * native.c - a program outside the vesk tree that uses the native interface
 * the way a user of an installed vesk does: <vesk.h> and -lvesk from
 * pkg-config or find_package(vesk).  It creates a database, stores, fetches
 * and walks, then opens it again as a reader.
 * Usage: native <directory for its database>.  Exit status 0 on success.
 */
#include <vesk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                                            \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            fprintf(stderr, "native: check failed: %s (%s)\n", #cond, vesk_strerror(vesk_errno)); \
            failures++;                                                                        \
        }                                                                                      \
    } while (0)

static datum text(const char *s) {
    datum d;
    d.dptr = (char *)s;
    d.dsize = (int)strlen(s);
    return d;
}

int main(int argc, char **argv) {
    char path[4200];
    vesk_file_info *db;
    datum got, key;
    int keys = 0;
    vesk_handle_info info;

    if (argc != 2 || strlen(argv[1]) > 4000) {
        fprintf(stderr, "usage: native <directory>\n");
        return 2;
    }
    sprintf(path, "%s/native.db", argv[1]);

    db = vesk_open(path, 0, VESK_OPEN_NEW, 0644, NULL);
    CHECK(db != NULL);
    if (db == NULL) return 1;
    CHECK(vesk_store(db, text("apple"), text("red"), VESK_STORE_INSERT) == 0);
    CHECK(vesk_store(db, text("pear"), text("green"), VESK_STORE_INSERT) == 0);
    CHECK(vesk_store(db, text("apple"), text("yellow"), VESK_STORE_INSERT) == 1);
    vesk_close(db);

    db = vesk_open(path, 0, VESK_OPEN_READ, 0, NULL);
    CHECK(db != NULL);
    if (db == NULL) return 1;
    CHECK(vesk_explain()[0] == '\0'); /* exported; nothing to explain after a good open */
    CHECK(vesk_describe(db, &info) == 0 && info.writer == 0 && info.block_size == VESK_DEFAULT_BLOCK_SIZE &&
          info.failed == 0);
    got = vesk_fetch(db, text("apple"));
    CHECK(got.dptr != NULL && got.dsize == 3 && memcmp(got.dptr, "red", 3) == 0);
    free(got.dptr);
    for (key = vesk_firstkey(db); key.dptr != NULL;) {
        datum next = vesk_nextkey(db, key);
        free(key.dptr);
        key = next;
        keys++;
    }
    CHECK(keys == 2);
    CHECK(vesk_store(db, text("fig"), text("purple"), VESK_STORE_REPLACE) == -1);
    CHECK(vesk_errno == VESK_ERR_READER_CANT_STORE);
    CHECK(vesk_geterror(db, NULL) == VESK_ERR_READER_CANT_STORE); /* exported; kept per handle */
    vesk_close(db);
    remove(path);

    if (failures == 0) printf("native: ok (%s)\n", vesk_version);
    return failures == 0 ? 0 : 1;
}
