/*
 * ndbm.h - vesk's drop-in header for programs written against the ndbm
 * calls (dbm_open and its family).  Compile with -I include/vesk/compat and
 * link with -lveskcompat -lvesk.
 *
 * The database is the file <base name>.pag; there is no second file, so
 * dbm_dirfno() and dbm_pagfno() give the same descriptor.  A DBM is a vesk
 * handle: a DBM * may be passed to the vesk_* calls and a handle from
 * vesk_open() to these.
 *
 * Results of dbm_fetch(), dbm_firstkey() and dbm_nextkey() live in buffers
 * owned by the library (_vesk_fetch_val, _vesk_memory).  The caller never
 * frees them; each stays valid until the next call of its own family
 * (fetches, or traversal steps) through this or the old dbm interface, on
 * any handle.  dbm_nextkey() continues from the key the last traversal step
 * of either interface returned.
 *
 * Errors: failing calls return a null DBM *, -1 or a datum with a null
 * dptr and leave a code in vesk_errno (see vesk.h); a null DBM * is refused
 * with VESK_ERR_FILE_OPEN.  dbm_error() reports vesk_errno, except that an
 * absent key and an insert on an existing key, which the calls already
 * report through their results, count as no error.  The error state is
 * the process's, not the handle's.
 */
#ifndef VESK_COMPAT_NDBM_H
#define VESK_COMPAT_NDBM_H

#include <fcntl.h> /* O_RDONLY, O_RDWR, O_CREAT, O_TRUNC for dbm_open() */

#include "../../vesk.h"
#include "vesk_compat.h"

#ifdef __cplusplus
extern "C" {
#endif


typedef vesk_file_info DBM;

/* Flags of dbm_store(). */
#define DBM_INSERT  0 /* an existing key is left alone; dbm_store() returns 1 */
#define DBM_REPLACE 1

/*
 * Only O_RDWR, O_CREAT and O_TRUNC of flags are looked at:
 *   none of them            reader (the database must exist)
 *   O_RDWR | O_CREAT        writer; a missing file is created with mode
 *   O_CREAT alone           the same
 *   O_TRUNC (with any)      writer; the database is emptied or created with mode
 *   O_RDWR alone            writer; a missing file is created with mode 0666
 *                           (less the umask; mode is not looked at)
 * Any failure of the open gives VESK_ERR_FILE_OPEN.
 */
VESK_COMPAT_EXPORT DBM *dbm_open(const char *file, int flags, int mode);
VESK_COMPAT_EXPORT void dbm_close(DBM *db);

VESK_COMPAT_EXPORT datum dbm_fetch(DBM *db, datum key);
/* 0 stored, 1 the key exists and flags is DBM_INSERT, -1 refused. */
VESK_COMPAT_EXPORT int dbm_store(DBM *db, datum key, datum content, int flags);
VESK_COMPAT_EXPORT int dbm_delete(DBM *db, datum key);

VESK_COMPAT_EXPORT datum dbm_firstkey(DBM *db);
VESK_COMPAT_EXPORT datum dbm_nextkey(DBM *db);

VESK_COMPAT_EXPORT int dbm_dirfno(DBM *db);
VESK_COMPAT_EXPORT int dbm_pagfno(DBM *db);
/* 1 for a reader, 0 for a writer, -1 for a null DBM *. */
VESK_COMPAT_EXPORT int dbm_rdonly(DBM *db);

/* Non-zero (the code) while an error stands; dbm_clearerr() clears it. */
VESK_COMPAT_EXPORT int dbm_error(DBM *db);
VESK_COMPAT_EXPORT int dbm_clearerr(DBM *db);

#ifdef __cplusplus
}
#endif

#endif /* VESK_COMPAT_NDBM_H */
