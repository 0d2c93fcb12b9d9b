/* tour.c - a short tour of vesk's native interface: create a database,
 * reopen it and print its header figures. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "tour.db";
    vesk_file_info *db;

    printf("%s\n", vesk_version);
    db = vesk_open(path, 1024, VESK_OPEN_NEW, 0644, NULL);
    if (db == NULL) {
        fprintf(stderr, "vesk_open(%s): %s\n", path, vesk_strerror(vesk_errno));
        return 1;
    }
    printf("created %s\n", path);
    vesk_close(db);

    db = vesk_open(path, 0, VESK_OPEN_READ, 0, NULL);
    if (db == NULL) {
        fprintf(stderr, "reopen %s: %s\n", path, vesk_strerror(vesk_errno));
        return 1;
    }
    printf("reopened %s as a reader on descriptor %d\n", path, vesk_fdesc(db));
    vesk_close(db);
    return 0;
}
