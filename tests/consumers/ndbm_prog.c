/*
 * ndbm_prog.c - an existing ndbm-style program, unchanged: it includes
 * <ndbm.h> and <dbm.h> and is built with the compatibility flags alone
 * (pkg-config vesk-compat, or find_package(vesk) and vesk::compat).  The
 * old dbm part lets dbminit() create a missing database and opens it again.
 * Usage: ndbm_prog <directory for its files>.  Exit status 0 on success.
 */
#include <dbm.h>
#include <ndbm.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "ndbm_prog: check failed: %s (vesk_errno %d)\n", #cond, \
                    (int)vesk_errno);                                           \
            failures++;                                                         \
        }                                                                       \
    } while (0)

static datum text(const char *s) {
    datum d;
    d.dptr = (char *)s;
    d.dsize = (int)strlen(s);
    return d;
}

static int equals(datum d, const char *s) {
    return d.dptr != NULL && d.dsize == (int)strlen(s) && memcmp(d.dptr, s, d.dsize) == 0;
}

int main(int argc, char **argv) {
    char base[4200], name[4300];
    DBM *db;

    if (argc != 2 || strlen(argv[1]) > 4000) {
        fprintf(stderr, "usage: ndbm_prog <directory>\n");
        return 2;
    }

    sprintf(base, "%s/ndbm", argv[1]);
    db = dbm_open(base, O_RDWR | O_CREAT, 0644);
    CHECK(db != NULL);
    if (db == NULL) return 1;
    CHECK(dbm_store(db, text("k1"), text("v1"), DBM_INSERT) == 0);
    CHECK(dbm_store(db, text("k1"), text("v2"), DBM_INSERT) == 1);
    CHECK(equals(dbm_fetch(db, text("k1")), "v1"));
    dbm_close(db);
    db = dbm_open(base, O_RDONLY, 0);
    CHECK(db != NULL && equals(dbm_fetch(db, text("k1")), "v1"));
    if (db != NULL) dbm_close(db);
    sprintf(name, "%s.pag", base);
    remove(name);

    sprintf(base, "%s/olddbm", argv[1]);
    CHECK(dbminit(base) == 0); /* creates olddbm.pag */
    CHECK(store(text("one"), text("1")) == 0);
    CHECK(dbmclose() == 0);
    CHECK(dbminit(base) == 0); /* and opens it again as its writer */
    CHECK(_vesk_file != NULL && dbm_rdonly(_vesk_file) == 0);
    CHECK(equals(fetch(text("one")), "1"));
    CHECK(delete(text("one")) == 0);
    CHECK(dbmclose() == 0);
    sprintf(name, "%s.pag", base);
    remove(name);

    if (failures == 0) printf("ndbm_prog: ok\n");
    return failures == 0 ? 0 : 1;
}
