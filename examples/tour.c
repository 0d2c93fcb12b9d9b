/* tour.c - a short tour of vesk's native interface: create a database,
 * store, fetch, walk and delete records, rebuild the file compactly, and
 * read it back through a reader handle. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* The datum borrows the string's bytes without copying them, and strlen leaves out the terminating
   NUL, so "apple" is stored as 5 bytes. */
static datum text(const char *s) {
    datum d;
    d.dptr = (char *)s;
    d.dsize = (int)strlen(s);
    return d;
}

/* Reads vesk_errno, so it must run before another library call can reset the code; main returns
   its 1 as the exit status. */
static int fail(const char *what) {
    fprintf(stderr, "%s: %s\n", what, vesk_strerror(vesk_errno));
    return 1;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "tour.db";
    static const char *const fruit[][2] = {
        {"apple", "red"}, {"banana", "yellow"}, {"cherry", "dark red"}, {"grape", "green"}, {"plum", "purple"},
    };
    const int n = (int)(sizeof fruit / sizeof fruit[0]);
    vesk_file_info *db;
    datum key, value;
    int i, count;

    printf("%s\n", vesk_version);
    /* Emptying an existing file here is what lets the inserts below succeed on a second run with
       the same path. */
    db = vesk_open(path, 1024, VESK_OPEN_NEW, 0644, NULL);
    if (db == NULL) return fail("vesk_open");
    printf("created %s\n", path);

    for (i = 0; i < n; i++)
        if (vesk_store(db, text(fruit[i][0]), text(fruit[i][1]), VESK_STORE_INSERT) != 0) return fail("vesk_store");
    printf("stored %d records\n", n);
    /* 1 means the key is present, as distinct from -1 for an error; the stored "red" stays. */
    if (vesk_store(db, text("apple"), text("green"), VESK_STORE_INSERT) == 1)
        printf("insert of apple again: refused (%s)\n", vesk_strerror(vesk_errno));
    vesk_store(db, text("apple"), text("green"), VESK_STORE_REPLACE);
    printf("replaced apple\n");

    value = vesk_fetch(db, text("apple"));
    if (value.dptr == NULL) return fail("vesk_fetch");
    /* The precision bounds the print to dsize bytes, since the content was stored without a NUL. */
    printf("fetch apple -> %.*s\n", value.dsize, value.dptr);
    free(value.dptr);
    value = vesk_fetch(db, text("kiwi"));
    printf("fetch kiwi -> %s (%s)\n", value.dptr ? "found" : "absent", vesk_strerror(vesk_errno));

    printf("walk:");
    for (key = vesk_firstkey(db); key.dptr != NULL;) {
        /* The current key is the cursor, so the next one is fetched before this one is freed. */
        datum next = vesk_nextkey(db, key);
        printf(" %.*s", key.dsize, key.dptr);
        free(key.dptr);
        key = next;
    }
    printf("\n");

    if (vesk_delete(db, text("banana")) != 0) return fail("vesk_delete");
    printf("deleted banana; exists: %d\n", vesk_exists(db, text("banana")));

    if (vesk_reorganize(db) != 0) return fail("vesk_reorganize");
    printf("reorganized %s\n", path);
    /* The writer's exclusive lock must go first, or the reader's open below would be refused, even
       within this process. */
    vesk_close(db);

    db = vesk_open(path, 0, VESK_OPEN_READ, 0, NULL);
    if (db == NULL) return fail("reopen");
    /* Five records less banana leave 4 to count. */
    count = 0;
    for (key = vesk_firstkey(db); key.dptr != NULL;) {
        datum next = vesk_nextkey(db, key);
        count++;
        free(key.dptr);
        key = next;
    }
    value = vesk_fetch(db, text("cherry"));
    printf("reopened as a reader: %d records, cherry -> %.*s\n", count, value.dsize, value.dptr ? value.dptr : "");
    free(value.dptr);
    vesk_close(db);
    return 0;
}
