/*
 * dbm.h - vesk's drop-in header for programs written against the old
 * single-database dbm calls (dbminit, fetch, store, delete, firstkey,
 * nextkey, dbmclose).  Compile with -I include/vesk/compat and link with
 * -lveskcompat -lvesk.  It may be included together with ndbm.h.
 *
 * The one database of the process is <base name>.pag, kept in _vesk_file.
 * dbminit() opens it as a writer (a missing file is created with mode
 * 0666 less the umask), or as a reader when another process holds it for
 * reading; it closes a database that was open before.
 *
 * Results of fetch(), firstkey() and nextkey() live in buffers owned by the
 * library and shared with the ndbm calls (see ndbm.h); the caller never
 * frees them.  dbmclose() releases the traversal key but leaves the last
 * fetched content valid until the next fetch.
 *
 * Without an open database every call but dbminit() and dbmclose() fails
 * with a null dptr or -1 and VESK_ERR_FILE_OPEN in vesk_errno.
 *
 * delete is a keyword of C++: C programs call delete(), C++ programs call
 * the same function as dbm_old_delete(), which C programs may use too.
 */
#ifndef VESK_COMPAT_DBM_H
#define VESK_COMPAT_DBM_H

#include "../../vesk.h"
#include "vesk_compat.h"

#ifdef __cplusplus
extern "C" {
#endif


/* The database opened by dbminit(), or null. */
VESK_COMPAT_EXPORT extern vesk_file_info *_vesk_file;

/* 0, or -1 with VESK_ERR_FILE_OPEN when neither a writer nor a reader could open it. */
VESK_COMPAT_EXPORT int dbminit(const char *file);
VESK_COMPAT_EXPORT datum fetch(datum key);
/* Inserts or replaces: 0, or -1 when refused. */
VESK_COMPAT_EXPORT int store(datum key, datum content);
#ifndef __cplusplus
VESK_COMPAT_EXPORT int delete(datum key);
#endif
VESK_COMPAT_EXPORT int dbm_old_delete(datum key);
VESK_COMPAT_EXPORT datum firstkey(void);
/* The key after `key`, which is usually the one the last step returned. */
VESK_COMPAT_EXPORT datum nextkey(datum key);
/* Always 0. */
VESK_COMPAT_EXPORT int dbmclose(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK_COMPAT_DBM_H */
