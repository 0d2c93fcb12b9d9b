/*
 * vesk.h - the public interface of the vesk key/value database library.
 *
 * One database lives in one file.  A program opens it with vesk_open(),
 * stores, fetches, tests and deletes records by key, walks the keys with
 * vesk_firstkey()/vesk_nextkey(), and rebuilds the file compactly with
 * vesk_reorganize().  This header is the whole contract of the native
 * interface; the ndbm-style and old dbm interfaces are declared by the
 * drop-in headers in include/vesk/compat/.
 *
 * Ownership: byte strings passed in are only read during the call.  The
 * dptr of a datum returned by vesk_fetch(), vesk_firstkey() and
 * vesk_nextkey() is a fresh malloc() allocation that the caller free()s.
 *
 * Errors: a failing call returns a null handle, -1 or a datum whose dptr
 * is null, and leaves a code in vesk_errno.  I/O failures in the middle of
 * an update cannot be returned: they call the fatal function given to
 * vesk_open() (or print "vesk fatal: <message>") and end the process.
 */
#ifndef VESK_H
#define VESK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Symbols of the shared library are hidden unless marked here. */
#if defined(_WIN32) && !defined(VESK_STATIC)
#  ifdef VESK_BUILDING
#    define VESK_EXPORT __declspec(dllexport)
#  else
#    define VESK_EXPORT __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VESK_EXPORT __attribute__((visibility("default")))
#else
#  define VESK_EXPORT
#endif

/* A byte string: keys and contents cross every interface as datum values. */
typedef struct {
    char *dptr;
    int dsize;
} datum;

/* The handle of an open database; its fields are private to the library. */
typedef struct vesk_file_info vesk_file_info;

/* The caller's fatal function: receives the message, should not return. */
typedef void (*vesk_fatal_func)(const char *message);

/* Open modes (flags & VESK_OPEN_MASK) and flags of vesk_open(). */
#define VESK_OPEN_READ   0 /* reader; the file must hold a database */
#define VESK_OPEN_WRITE  1 /* writer; a missing file is created */
#define VESK_OPEN_CREATE 2 /* writer; a missing file is created */
#define VESK_OPEN_NEW    3 /* writer; the file is emptied and created anew */
#define VESK_OPEN_EXISTING 7 /* writer; the file must exist (never created or emptied) */
#define VESK_OPEN_MASK   7
#define VESK_OPEN_SYNC   0x20 /* flush the directory and header of every update */
#define VESK_OPEN_NOLOCK 0x40 /* take no whole-file lock */

/* Store flags of vesk_store(). */
#define VESK_STORE_INSERT  0
#define VESK_STORE_REPLACE 1

/* Options of vesk_setopt(); the value is read through an int pointer. */
#define VESK_OPT_CACHE_SIZE      1 /* bucket cache entries (at least 10), before first use */
#define VESK_OPT_FAST_WRITE      2 /* 1: no flush in the write-back */
#define VESK_OPT_SYNC            3 /* 1: flush in the write-back */
#define VESK_OPT_CENTRAL_FREE    4 /* 1: released space goes to the header's free list */
#define VESK_OPT_COALESCE_BLOCKS 5 /* 1: adjacent free chunks are merged when listed */

/* Block size used for a new database when the caller gives less than 512. */
#define VESK_DEFAULT_BLOCK_SIZE 1024
#define VESK_DEFAULT_CACHE_SIZE 100

/* Error codes left in vesk_errno. */
typedef int vesk_error;
#define VESK_NO_ERROR                   0
#define VESK_ERR_MALLOC                 1
#define VESK_ERR_BLOCK_SIZE             2
#define VESK_ERR_FILE_OPEN              3
#define VESK_ERR_FILE_WRITE             4
#define VESK_ERR_FILE_SEEK              5
#define VESK_ERR_FILE_READ              6
#define VESK_ERR_BAD_MAGIC              7
#define VESK_ERR_EMPTY_DATABASE         8
#define VESK_ERR_CANT_BE_READER         9
#define VESK_ERR_CANT_BE_WRITER         10
#define VESK_ERR_READER_CANT_DELETE     11
#define VESK_ERR_READER_CANT_STORE      12
#define VESK_ERR_READER_CANT_REORGANIZE 13
#define VESK_ERR_UNKNOWN_UPDATE         14
#define VESK_ERR_ITEM_NOT_FOUND         15
#define VESK_ERR_REORGANIZE_FAILED      16
#define VESK_ERR_CANNOT_REPLACE         17
#define VESK_ERR_ILLEGAL_DATA           18
#define VESK_ERR_OPT_ALREADY_SET        19
#define VESK_ERR_OPT_ILLEGAL            20
#define VESK_ERR_OPT_REJECTED           29
/* Codes past the message table, for refusals of vesk's own. */
#define VESK_ERR_UNSPLITTABLE           30 /* the key's bucket is full of keys with its hash */
#define VESK_ERR_FILE_TOO_LARGE         31 /* the store would carry the file past 2^31 - 1 bytes */

/* Exported data. */
VESK_EXPORT extern vesk_error vesk_errno;
VESK_EXPORT extern const char *const vesk_errlist[21];
VESK_EXPORT extern const char *vesk_version;

/* Opening and closing (block_size only matters for a new database). */
VESK_EXPORT vesk_file_info *vesk_open(const char *file, int block_size, int flags,
                                      int mode, vesk_fatal_func fatal_func);
VESK_EXPORT void vesk_close(vesk_file_info *dbf);
VESK_EXPORT int vesk_fdesc(vesk_file_info *dbf);

/* Flushing and options. */
VESK_EXPORT void vesk_sync(vesk_file_info *dbf);
VESK_EXPORT int vesk_setopt(vesk_file_info *dbf, int optflag, int *optval, int optlen);

/* Records. */
VESK_EXPORT int vesk_store(vesk_file_info *dbf, datum key, datum content, int flags);
VESK_EXPORT datum vesk_fetch(vesk_file_info *dbf, datum key);
VESK_EXPORT int vesk_exists(vesk_file_info *dbf, datum key);
VESK_EXPORT int vesk_delete(vesk_file_info *dbf, datum key);

/* Walking the keys: the previous key is the cursor. */
VESK_EXPORT datum vesk_firstkey(vesk_file_info *dbf);
VESK_EXPORT datum vesk_nextkey(vesk_file_info *dbf, datum key);

/* Rebuilding the file compactly. */
VESK_EXPORT int vesk_reorganize(vesk_file_info *dbf);

/* Messages. */
VESK_EXPORT const char *vesk_strerror(vesk_error error);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
