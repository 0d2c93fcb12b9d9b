/*
 * compat_drop_in.c - a C program written the way existing ndbm and old dbm
 * programs are: it sees vesk only through the drop-in headers <ndbm.h> and
 * <dbm.h> (both at once), calls delete() by that name, and is built as C.
 * Usage: compat_drop_in <directory for its files>.  Exit status 0 on success.
 */
#include <dbm.h>
#include <ndbm.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

/* Runs the two drop-in interfaces one after the other, each on a fresh database of its own in the
   given directory, and compares results with fixed expectations. Failed checks add to this counter
   and the run goes on, so one run can report several; main turns the total into the exit status
   after removing the files. */
static int failures = 0;

#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s (vesk_errno %d)\n", \
                    __FILE__, __LINE__, #cond, (int)vesk_errno);          \
            failures++;                                                   \
        }                                                                 \
    } while (0)

/* The datum borrows the string and leaves out its terminator, so "red" has dsize 3; the cast is
   needed because dptr is not const. */
static datum text(const char *s) {
    datum d;
    d.dptr = (char *)s;
    d.dsize = (int)strlen(s);
    return d;
}

static int equals(datum d, const char *s) {
    /* The lengths are compared before memcmp, so it reads past the end of neither buffer. */
    return d.dptr != NULL && d.dsize == (int)strlen(s) && memcmp(d.dptr, s, (size_t)d.dsize) == 0;
}

static void use_ndbm(const char *base) {
    /* O_TRUNC drops records left by an earlier run, which would upset the insert results and the
       count of the walk. */
    DBM *db = dbm_open(base, O_RDWR | O_CREAT | O_TRUNC, 0644);
    datum key, content;
    int walked = 0;

    CHECK(db != NULL);
    if (db == NULL) return;
    CHECK(dbm_rdonly(db) == 0);
    CHECK(dbm_dirfno(db) == dbm_pagfno(db) && dbm_dirfno(db) >= 0);
    CHECK(dbm_store(db, text("apple"), text("red"), DBM_INSERT) == 0);
    CHECK(dbm_store(db, text("banana"), text("yellow"), DBM_INSERT) == 0);
    CHECK(dbm_store(db, text("cherry"), text("dark"), DBM_INSERT) == 0);
    /* Inserting a key that exists returns 1 and keeps "red"; it is a refusal, not an error, so
       dbm_error stays 0. */
    CHECK(dbm_store(db, text("apple"), text("green"), DBM_INSERT) == 1);
    CHECK(dbm_error(db) == 0);
    CHECK(dbm_store(db, text("cherry"), text("red"), DBM_REPLACE) == 0);

    content = dbm_fetch(db, text("cherry"));
    CHECK(equals(content, "red"));
    content = dbm_fetch(db, text("durian"));
    CHECK(content.dptr == NULL);

    for (key = dbm_firstkey(db); key.dptr != NULL; key = dbm_nextkey(db)) walked++;
    /* Five stores leave three keys: the second "apple" was refused and the second "cherry"
       replaced its content. */
    CHECK(walked == 3);

    CHECK(dbm_delete(db, text("banana")) == 0);
    CHECK(dbm_delete(db, text("banana")) < 0);
    dbm_close(db);

    db = dbm_open(base, O_RDONLY, 0);
    CHECK(db != NULL);
    if (db == NULL) return;
    CHECK(dbm_rdonly(db) == 1);
    /* A store through a read-only handle fails and sets the handle's error mark, which stays until
       dbm_clearerr. */
    CHECK(dbm_store(db, text("fig"), text("purple"), DBM_REPLACE) < 0);
    CHECK(dbm_error(db) != 0);
    dbm_clearerr(db);
    CHECK(dbm_error(db) == 0);
    CHECK(equals(dbm_fetch(db, text("apple")), "red"));
    dbm_close(db);
}

static void use_old_dbm(const char *base) {
    DBM *db = dbm_open(base, O_RDWR | O_CREAT | O_TRUNC, 0644); /* a readable file for dbminit */
    datum key;
    int walked = 0;

    CHECK(db != NULL);
    if (db != NULL) dbm_close(db);
    CHECK(dbminit(base) == 0);
    CHECK(store(text("one"), text("1")) == 0);
    CHECK(store(text("two"), text("2")) == 0);
    /* The old store() takes no mode and replaces, so "two" stays one key and the walk below counts
       2. */
    CHECK(store(text("two"), text("zwei")) == 0);
    CHECK(equals(fetch(text("two")), "zwei"));
    for (key = firstkey(); key.dptr != NULL; key = nextkey(key)) walked++;
    CHECK(walked == 2);
    CHECK(delete(text("one")) == 0);
    CHECK(delete(text("one")) < 0);
    /* The same delete under its other name; it takes the last key, so firstkey() then finds
       nothing. */
    CHECK(dbm_old_delete(text("two")) == 0);
    CHECK(firstkey().dptr == NULL);
    CHECK(dbmclose() == 0);
    /* Closing again with no database open still succeeds. */
    CHECK(dbmclose() == 0);

    CHECK(fetch(text("two")).dptr == NULL);
    /* Must directly follow the fetch, before another call can change vesk_errno. */
    CHECK(vesk_errno == VESK_ERR_FILE_OPEN);
    CHECK(store(text("two"), text("2")) < 0);
}

int main(int argc, char **argv) {
    char ndbm_base[4096], dbm_base[4096], name[4200];

    /* With 4000 characters the longer base takes 4010 and its ".pag" name 4014, plus the
       terminator, so the sprintf calls stay within their buffers. */
    if (argc != 2 || strlen(argv[1]) > 4000) {
        fprintf(stderr, "usage: compat_drop_in <directory>\n");
        return 2;
    }
    sprintf(ndbm_base, "%s/ndbm-prog", argv[1]);
    sprintf(dbm_base, "%s/dbm-prog", argv[1]);

    use_ndbm(ndbm_base);
    use_old_dbm(dbm_base);

    sprintf(name, "%s.pag", ndbm_base);
    remove(name);
    sprintf(name, "%s.pag", dbm_base);
    remove(name);
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
