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
 * Handles.  Every call but vesk_strerror(), vesk_explain(), vesk_geterror()
 * and vesk_clearerror() takes a handle that vesk_open() returned and
 * vesk_close() has not yet closed; a closed handle is not checked for, nor
 * a null one except by vesk_close() and vesk_describe() (and by
 * vesk_geterror() and vesk_clearerror(), for which null means the calling
 * thread).
 *
 * Byte strings and who owns them.  A datum is a pointer and a length; any
 * byte may appear in a key or a content, and the length 0 is allowed.
 * Datums passed in are only read during the call: the library keeps no
 * pointer to them, and the caller may free or reuse them as soon as the
 * call returns.  The dptr of a datum handed out by vesk_fetch(),
 * vesk_firstkey() and vesk_nextkey() is a fresh malloc() allocation of at
 * least one byte (even for dsize 0) that belongs to the caller, who frees
 * it with free(); the library never touches it again.  A datum handed out
 * with a null dptr owns nothing.  The strings of vesk_strerror(),
 * vesk_errlist and vesk_version are constants that are never freed.
 *
 * Errors.  A failing call returns a null handle, -1 or a datum whose dptr
 * is null, and leaves a code in vesk_errno (the VESK_ERR_* codes below);
 * vesk_strerror(code) gives its message.  Each call below lists the codes
 * it sets.  Calls that "reset" vesk_errno set it to VESK_NO_ERROR when they
 * begin, so after them it holds 0 or the code of their own failure; other
 * calls leave it as it was unless they fail.  Each handle and each thread
 * also keeps the last code that a call left, which vesk_geterror() gives
 * and vesk_clearerror() sets back to 0: the way to read a code when
 * several threads call the library.  A refusal (a bad argument, a
 * reader asked to write, a full bucket that cannot be split, a file that
 * would grow too large) leaves the file exactly as it was.
 *
 * The fatal exit.  Some failures cannot be returned because they strike in
 * the middle of an operation, where the file and the handle's images no
 * longer agree: an I/O error reading or writing the file in the middle of
 * an update or a lookup (message "read error", "write error" or the like),
 * memory that runs out for an image or a result ("malloc error",
 * "couldn't init cache"), a bucket or avail block read from the file that
 * is damaged ("damaged bucket", "damaged avail block"), and on Windows a
 * rebuilt file that cannot be taken back ("reopen error").  Then the
 * library calls the fatal function given to vesk_open() with the message;
 * without one it writes "vesk fatal: <message>" and a newline to standard
 * error.  Either way the process then ends with exit(-1) (status 255 on
 * POSIX systems) unless the fatal function ended it first.  vesk_open(),
 * vesk_close(), vesk_fdesc(), vesk_describe(), vesk_sync(), vesk_setopt(),
 * vesk_strerror() and vesk_explain() never take the fatal exit; every call
 * that reads a bucket, a record or an avail block may.  No C++ exception leaves a call:
 * one raised inside a call on a handle (memory that the standard library
 * could not get, std::bad_alloc and the like) is a "malloc error" at that
 * point, as the library's own failed allocations are; inside vesk_open()
 * it is a refusal with VESK_ERR_MALLOC that holds nothing afterwards.
 *
 * Errors that return.  A handle opened with VESK_OPEN_ERRORS takes no fatal
 * exit: the fatal function, when given, is called with the message as a
 * notification, then the update in progress is undone (with the journal,
 * the file holds the state before it), and the call returns its failure
 * value with VESK_ERR_IO (a read, write or flush failed; errno holds the
 * system's code), VESK_ERR_DAMAGED (a damaged bucket or avail block),
 * VESK_ERR_MALLOC or VESK_ERR_FILE_TOO_LARGE.  The handle is failed from
 * then on: every call but vesk_close(), vesk_fdesc() and vesk_describe()
 * (which reports the code and errno) is refused with the same code (and
 * errno), and vesk_close() writes nothing more and frees everything.
 * vesk_exists() returns 0 on such a failure.
 *
 * Crash safety.  A writer keeps a rollback journal, the file
 * "<file>-journal" beside the database, from vesk_open() to vesk_close(),
 * which removes it.  Before an update writes over bytes of the file, their
 * old contents go to the journal; an update is committed when the journal
 * is invalidated at its end.  Any vesk_open() (reader or writer) that
 * finds a valid journal, left by a process that ended in the middle of an
 * update, writes the old bytes back first, so after a crash every opener
 * sees the state before the interrupted update or after it, never between.
 * A reader does this under an exclusive lock of its own for a moment; a
 * reader that cannot (a read-only file, or VESK_OPEN_NOLOCK) is refused
 * with VESK_ERR_NEEDS_ROLLBACK and the file is left alone, as is every
 * opener when the journal exists but cannot be opened or read.
 *
 * Only the library's own journal is read or written.  It is opened without
 * following a link and without waiting (a FIFO or device is refused at
 * once), and used only when it is a regular file with one link, not the
 * database itself, owned by the database file's owner, the superuser or the
 * opener, or
 * (a group-writable database) of the database's group; a writer gives the
 * journal it creates the database's permission bits and, for a
 * group-writable database, its group.  (In a directory with the
 * set-group-ID bit every new file gets the directory's group, so there the
 * group rule trusts anyone who may create files in it.)  Ownership is not
 * checked on Windows.  Its start length and every range it would write
 * back must lie within the database's current length.  A journal that
 * fails a check is never applied: readers and writers are refused with
 * VESK_ERR_BAD_JOURNAL and vesk_explain() names the journal and the
 * reason.  A writer never reuses a journal it finds: after the rollback
 * (or when it holds no commit) it removes it and creates its own
 * exclusively.  The journal is read through a fixed buffer whatever its
 * declared sizes.  With
 * VESK_OPEN_SYNC the same holds across a power loss: the journal is
 * flushed before the database is written, the database before the journal
 * is invalidated, and the directory after the journal is opened, after a
 * new database file is created and after vesk_reorganize() renames its
 * new file into place (where the file system allows directories to be
 * flushed; see docs/engine.md).  VESK_OPEN_NOJOURNAL turns the journal off (the file
 * after each update is the same; an update interrupted by a crash may then
 * leave the file unreadable).  The file format is the same either way.
 *
 * Threads.  The library starts no threads and takes no mutex.  A
 * handle may be used by one thread at a time; different handles may be
 * used by different threads at once.  vesk_errno is one variable for the
 * whole process: the library's own writes of it are atomic, so they do not
 * race, but a code read from it after a call is only that call's when no
 * other thread called the library in between, which in practice means a
 * single-threaded program.  Threads read their codes with vesk_geterror():
 * the handle's own last code, or with a null handle the calling thread's
 * (after a failed vesk_open(), say).  The globals of the compatibility
 * interfaces (_vesk_file, _vesk_fetch_val, _vesk_memory) are shared by the
 * whole process and unguarded.  The fatal exit ends the whole process,
 * whichever thread takes it.
 *
 * Mappings.  On 64-bit POSIX systems a handle opened without
 * VESK_OPEN_ERRORS and without VESK_OPEN_NOMAP works on its database and
 * journal through a shared mapping of each file: reads, and writes inside
 * the file, copy from and into it with no system call; a write that
 * extends the file is a positioned write as before, so every file is the
 * same byte for byte at every moment as without a mapping, and a full disk
 * or the file-size limit fails the update as a failed write does.  The
 * price: an I/O error on a page of the file, or the file cut short by a
 * program that ignores the locks, ends the process with SIGBUS (on a
 * copy-on-write file system, a full disk may too).  With VESK_OPEN_ERRORS
 * (which must never end the process) and with VESK_OPEN_NOMAP (for file
 * systems where mappings are unwise: network and FUSE file systems, see
 * docs/platform.md) the handle reads and writes at offsets instead.  A
 * file that cannot be mapped (a 32-bit host, a mapping the system
 * refuses) is read and written at offsets without notice; Windows always
 * does, and so does a reader in the shared mode (VESK_OPEN_SHARED).
 *
 * Locks.  Unless VESK_OPEN_NOLOCK is given, a reader holds a shared and a
 * writer an exclusive lock on the whole file from vesk_open() to
 * vesk_close() (across vesk_reorganize(), on the rebuilt file).  Locks are
 * requested without waiting: an open that conflicts with a lock another
 * handle holds, in this process or another, fails at once, a reader with
 * VESK_ERR_CANT_BE_READER and a writer with VESK_ERR_CANT_BE_WRITER.  So
 * one file has either one writer or any number of readers.
 * VESK_OPEN_NOLOCK skips locking (until a vesk_reorganize(), see there);
 * the caller then keeps conflicting handles apart itself.
 *
 * Shared mode.  With VESK_OPEN_SHARED (readers and the writer alike) any
 * number of readers, in any processes and threads, read while one writer
 * updates (Linux; elsewhere the flag is refused with VESK_ERR_FILE_OPEN).
 * Every read call (vesk_fetch, vesk_exists, each step of a walk) sees the
 * database as it was after some committed update or transaction, never
 * part of one; readers never block the writer, and a reader waits only
 * while an update is being applied, never for a whole transaction.  A
 * walk goes in the order of the keys' hash values (keys of one hash by
 * their bytes), so that a walk beside a writer returns every key present
 * throughout exactly once, and a key added or deleted meanwhile at most
 * once.  Users share the side file "<name>-shared", created by the first
 * and removed by the last; one not made by the library (a link, another
 * user's, foreign bytes) refuses the open with VESK_ERR_BAD_JOURNAL.
 * Shared users hold the whole-file lock shared, so a classic writer gets
 * VESK_ERR_CANT_BE_WRITER and a classic writer's presence refuses a shared
 * reader with VESK_ERR_CANT_BE_READER and a shared writer with
 * VESK_ERR_CANT_BE_WRITER; a shared writer and a classic reader exclude
 * each other (VESK_ERR_CANT_BE_READER / VESK_ERR_CANT_BE_WRITER); classic
 * and shared readers mix.  With the flag a writer needs its journal and
 * every opener its locks (VESK_OPEN_NOJOURNAL, VESK_OPEN_NOLOCK: refused
 * with VESK_ERR_FILE_OPEN); a transaction holds all its writes in memory
 * until vesk_commit (VESK_OPT_TX_BUFFER does not apply).  If the writer
 * dies while applying an update, open readers go on answering from the
 * state before it, read through its journal, until a writer rolls it back;
 * a reader that opens meanwhile is refused with VESK_ERR_NEEDS_ROLLBACK.
 * See docs/shared.md.
 */
#ifndef VESK_H
#define VESK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Symbols of the shared library are hidden unless marked here.  On
 * Windows, callers of the static library define VESK_STATIC. */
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

/* A byte string: keys and contents cross every interface as datum values.
 * dsize is the length in bytes; dptr may be null only when dsize is 0
 * (vesk_store() wants a non-null dptr even then). */
typedef struct {
    char *dptr;
    int dsize;
} datum;

/* The handle of an open database; its fields are private to the library. */
typedef struct vesk_file_info vesk_file_info;

/* The caller's fatal function: receives the message (a constant string of
 * the library), should not return; if it does, the process ends with
 * exit(-1).  The operation it interrupted is incomplete. */
typedef void (*vesk_fatal_func)(const char *message);

/* Open modes (flags & VESK_OPEN_MASK) and flags of vesk_open().  Modes 4 to
 * 6 act as VESK_OPEN_WRITE; other bits of flags are ignored. */
#define VESK_OPEN_READ   0 /* reader; the file must hold a database */
#define VESK_OPEN_WRITE  1 /* writer; a missing file is created */
#define VESK_OPEN_CREATE 2 /* writer; a missing file is created */
#define VESK_OPEN_NEW    3 /* writer; the file is emptied and created anew */
#define VESK_OPEN_EXISTING 7 /* writer; the file must exist (never created or emptied) */
#define VESK_OPEN_MASK   7
#define VESK_OPEN_SYNC   0x20 /* flush after every update that writes the directory or header */
#define VESK_OPEN_NOLOCK 0x40 /* take no whole-file lock */
#define VESK_OPEN_NOJOURNAL 0x80 /* a writer keeps no rollback journal: updates are not atomic across a crash */
#define VESK_OPEN_ERRORS 0x100 /* I/O failures and damage return VESK_ERR_IO / VESK_ERR_DAMAGED instead of the fatal exit */
#define VESK_OPEN_NOMAP  0x200 /* positioned reads and writes instead of a mapping of the file (see "Mappings") */
#define VESK_OPEN_SHARED 0x400 /* the shared mode: readers beside one writer, each read a committed state (see "Shared mode") */

/* Store flags of vesk_store(). */
#define VESK_STORE_INSERT  0
#define VESK_STORE_REPLACE 1

/* Options of vesk_setopt(); the value is read through an int pointer. */
#define VESK_OPT_CACHE_SIZE      1 /* bucket cache entries (at least 10), before first use */
#define VESK_OPT_FAST_WRITE      2 /* 1: no flush in the write-back */
#define VESK_OPT_SYNC            3 /* 1: flush in the write-back */
#define VESK_OPT_CENTRAL_FREE    4 /* 1: released space goes to the header's free list */
#define VESK_OPT_COALESCE_BLOCKS 5 /* 1: adjacent free chunks are merged when listed */
#define VESK_OPT_TX_BUFFER       6 /* bytes of updates a transaction holds before writing them early (0: the default) */

/* Block size used for a new database when the caller gives less than 512;
 * cache entries of a handle whose cache was not sized by vesk_setopt(). */
#define VESK_DEFAULT_BLOCK_SIZE 1024
#define VESK_DEFAULT_CACHE_SIZE 100

/* Error codes left in vesk_errno.  No call of this library sets 5, 14 or 20
 * (an unknown option gets 29); they keep their place in the message table
 * and their constants, for callers that name them. */
typedef int vesk_error;
#define VESK_NO_ERROR                   0
#define VESK_ERR_MALLOC                 1  /* memory ran out before anything changed */
#define VESK_ERR_BLOCK_SIZE             2  /* a new database's block size is refused */
#define VESK_ERR_FILE_OPEN              3  /* no file name, or the file cannot be opened */
#define VESK_ERR_FILE_WRITE             4  /* a new database could not be written */
#define VESK_ERR_FILE_SEEK              5  /* never set any more (reads are positioned; a short file is code 6) */
#define VESK_ERR_FILE_READ              6  /* the file is shorter than its header says */
#define VESK_ERR_BAD_MAGIC              7  /* not a vesk database, or an impossible header */
#define VESK_ERR_EMPTY_DATABASE         8  /* a reader opened an empty file */
#define VESK_ERR_CANT_BE_READER         9  /* a writer holds the file's lock */
#define VESK_ERR_CANT_BE_WRITER         10 /* a reader or writer holds the file's lock */
#define VESK_ERR_READER_CANT_DELETE     11
#define VESK_ERR_READER_CANT_STORE      12
#define VESK_ERR_READER_CANT_REORGANIZE 13
#define VESK_ERR_UNKNOWN_UPDATE         14
#define VESK_ERR_ITEM_NOT_FOUND         15 /* the key is absent */
#define VESK_ERR_REORGANIZE_FAILED      16
#define VESK_ERR_CANNOT_REPLACE         17 /* insert-only store of a present key (returns 1) */
#define VESK_ERR_ILLEGAL_DATA           18 /* a negative size, or a null pointer where bytes are due */
#define VESK_ERR_OPT_ALREADY_SET        19 /* the cache size asked for once the cache exists */
#define VESK_ERR_OPT_ILLEGAL            20
#define VESK_ERR_OPT_REJECTED           29 /* an unknown option, a bad value or a null value pointer */
/* Codes past the message table, for vesk's own refusals and failures. */
#define VESK_ERR_UNSPLITTABLE           30 /* the key's bucket is full of keys with its hash */
#define VESK_ERR_FILE_TOO_LARGE         31 /* the store would carry the file past 2^31 - 1 bytes */
#define VESK_ERR_IO                     32 /* a read, write or flush failed (errno tells which); the handle failed */
#define VESK_ERR_DAMAGED                33 /* a damaged structure was met; the handle failed */
#define VESK_ERR_NEEDS_ROLLBACK         34 /* an interrupted update must be rolled back by a writer first */
#define VESK_ERR_NOT_WRITER             35 /* a transaction asked of a reader */
#define VESK_ERR_TX_OPEN                36 /* a transaction is already open (or one is open for the call) */
#define VESK_ERR_NO_TX                  37 /* no transaction is open */
#define VESK_ERR_NO_JOURNAL             38 /* a transaction asked of a handle without a journal */
#define VESK_ERR_BAD_JOURNAL            39 /* the file under the journal's name is not one the library wrote, or says more than an update could */

/* Exported data.
 *
 * vesk_errno: the code of the last call that set it (see "Errors" above);
 * one variable for the whole process, which the caller may also set
 * (vesk_geterror() does not see the caller's writes).  With several threads calling the library, read codes with
 * vesk_geterror() instead (see "Threads" above).
 * vesk_errlist: the messages of codes 0 to 20 (what vesk_strerror() gives).
 * vesk_version: the library's version banner. */
VESK_EXPORT extern vesk_error vesk_errno;
VESK_EXPORT extern const char *const vesk_errlist[21];
VESK_EXPORT extern const char *vesk_version;

/* ---- Opening and closing ------------------------------------------------ */

/*
 * vesk_open - opens the database in `file` and returns its handle, or null.
 *
 * The mode (flags & VESK_OPEN_MASK) decides what the handle is:
 *   VESK_OPEN_READ      a reader of an existing, non-empty file;
 *   VESK_OPEN_WRITE, VESK_OPEN_CREATE
 *                       a writer; a missing file is created, and an empty
 *                       file gets a new database;
 *   VESK_OPEN_NEW       a writer; an existing file is emptied (once it is
 *                       locked and the block size is known to be good) and
 *                       gets a new database;
 *   VESK_OPEN_EXISTING  a writer on a file that must exist; it is never
 *                       created or emptied (an empty one gets a new database).
 * VESK_OPEN_SYNC makes the handle flush the file after every update that
 * writes the directory or the header (as vesk_setopt(VESK_OPT_SYNC) does;
 * with the journal, after every update, in the journal's order);
 * VESK_OPEN_NOLOCK takes no lock (see "Locks" above); VESK_OPEN_NOJOURNAL
 * keeps no rollback journal and VESK_OPEN_ERRORS returns failures instead
 * of the fatal exit (see "Crash safety" and "Errors that return" above).
 *
 * block_size matters only when a new database is made: less than 512 gives
 * VESK_DEFAULT_BLOCK_SIZE; otherwise it must be a power of two up to 2^28.
 * An existing database keeps its own.  mode holds the permission bits of a
 * file this call creates (less the umask on POSIX systems; on Windows only
 * the write bit counts).  fatal_func, which may be null, is the handle's
 * fatal function (see "The fatal exit" above).  The name is copied; `file`
 * is only read during the call.
 *
 * Resets vesk_errno.  Codes: VESK_ERR_FILE_OPEN (file is null, or the open
 * fails: a missing file for a reader or VESK_OPEN_EXISTING, no permission,
 * ...); VESK_ERR_EMPTY_DATABASE (a reader on an empty file);
 * VESK_ERR_CANT_BE_READER, VESK_ERR_CANT_BE_WRITER (the lock is held);
 * VESK_ERR_BLOCK_SIZE (a new database with a bad block size; an existing
 * file is left as it was, a file this call created stays, empty);
 * VESK_ERR_BAD_MAGIC (not a vesk database, or a header, directory or free
 * table with impossible values; for a writer also a header whose space
 * ends further past the file's end than vesk's allocations leave, which
 * with VESK_OPEN_ERRORS is VESK_ERR_DAMAGED instead: see docs/allocation.md); VESK_ERR_FILE_READ (the file is shorter
 * than its header, directory or buckets need);
 * VESK_ERR_FILE_WRITE (a new database could not be written);
 * VESK_ERR_NEEDS_ROLLBACK (an interrupted update that this reader cannot
 * roll back, or a journal that exists but cannot be opened or read);
 * VESK_ERR_BAD_JOURNAL (the journal is not the library's own, or reaches
 * past the database's end; see "Crash safety"); VESK_ERR_MALLOC.  A writer
 * whose journal cannot be created beside the file fails with
 * VESK_ERR_FILE_OPEN (use VESK_OPEN_NOJOURNAL to go without).  After a
 * failure vesk_explain() may say more (the journal's name and the reason).  A refused open holds nothing afterwards: its
 * descriptor is closed and its lock released.  Never takes the fatal exit.
 */
VESK_EXPORT vesk_file_info *vesk_open(const char *file, int block_size, int flags,
                                      int mode, vesk_fatal_func fatal_func);

/*
 * vesk_open_wait - vesk_open() that waits for a lock: while the open is
 * refused with VESK_ERR_CANT_BE_READER or VESK_ERR_CANT_BE_WRITER it is
 * tried again, after pauses growing from 1 to 50 milliseconds, until
 * timeout_ms milliseconds have passed (0: one try, as vesk_open(); a
 * negative timeout waits for ever).  Results, codes and vesk_explain()
 * are those of the last try.
 */
VESK_EXPORT vesk_file_info *vesk_open_wait(const char *file, int block_size, int flags, int mode,
                                           vesk_fatal_func fatal_func, int timeout_ms);

/*
 * vesk_close - rolls back a transaction that is open, flushes a writer's
 * file to the device, removes its journal, releases the lock, closes the
 * descriptor and frees the handle and everything it owns.  Nothing else is
 * written: every update has written its images back already.  The results
 * of the flush and of the rollback are not reported; a journal that still
 * holds an update to undo (a rollback that could not finish: a failed
 * write, memory) stays for the next opener, which finishes it.  A failed
 * handle (see "Errors that return") writes and flushes nothing more.
 * Datums handed out earlier stay the caller's.  A null handle is ignored.
 * Leaves vesk_errno alone; never takes the fatal exit.
 */
VESK_EXPORT void vesk_close(vesk_file_info *dbf);

/*
 * vesk_fdesc - the descriptor of the open database file, owned by the
 * handle: the caller must not close it, and it is closed by vesk_close()
 * (vesk_reorganize() replaces it with the rebuilt file's).  The library
 * reads and writes through positioned calls (at an explicit offset): on
 * POSIX systems the descriptor's file offset never moves with the
 * library's I/O; on Windows the positioned calls leave it where their
 * last transfer ended.  Callers must not rely on it either way.  Leaves
 * vesk_errno alone.
 */
VESK_EXPORT int vesk_fdesc(vesk_file_info *dbf);

/* What vesk_describe() tells of a handle.  The record belongs to the
 * caller; its layout is part of the ABI. */
typedef struct {
    int writer;       /* 1 a writer (modes 1 to 7), 0 a reader */
    int block_size;   /* the database's block size, in bytes */
    int failed;       /* the code that failed the handle (see "Errors that
                       * return"), 0 while it works */
    int failed_errno; /* errno of that failure (the system's code of a
                       * failed read, write or flush); 0 while it works */
} vesk_handle_info;

/*
 * vesk_describe - fills *info with what the handle is: a reader or a
 * writer, the block size of its database (vesk_reorganize() keeps it),
 * and the failure that failed it with VESK_OPEN_ERRORS, if any.  The
 * library keeps no pointer to info.  It reads the handle's memory only:
 * no I/O, never the fatal exit, and a failed handle is described, not
 * refused.  Like every call on a handle, it may run in one thread at a
 * time per handle (see "Threads").
 * Returns 0, or -1 when dbf or info is null (code VESK_ERR_ILLEGAL_DATA;
 * *info is left alone).  Leaves vesk_errno alone on success.
 */
VESK_EXPORT int vesk_describe(vesk_file_info *dbf, vesk_handle_info *info);

/* ---- Flushing and options ----------------------------------------------- */

/*
 * vesk_sync - flushes the database file to the device (fsync), for a
 * reader as for a writer; inside a transaction it flushes nothing (nothing
 * is committed yet).  Resets vesk_errno; never takes the fatal exit.
 * Without VESK_OPEN_ERRORS a failed flush is not reported.  With it, a
 * failed flush fails the handle as any I/O failure does (see "Errors that
 * return"): the fatal function, when given, hears "flush error", vesk_errno
 * is VESK_ERR_IO and errno the system's code, and every later call but
 * vesk_close(), vesk_fdesc() and vesk_describe() is refused.  On a failed
 * handle it flushes nothing and sets vesk_errno to the handle's code.
 */
VESK_EXPORT void vesk_sync(vesk_file_info *dbf);

/*
 * vesk_copy - writes the database as of one committed state into the new
 * file new_name: a plain closed database (no journal, no side file) that
 * opens and checks clean, created exclusively with the database's
 * permission bits and flushed before the call returns.  A writer copies
 * its file between two updates; a classic reader copies under its lock; a
 * reader in the shared mode copies beside the writer, again when a commit
 * came between, and from its third attempt on asks the writer to wait
 * before its next commit until the copy is done (so a copy ends even
 * beside a writer that never pauses).  Resets vesk_errno; 0, or -1 with
 * VESK_ERR_FILE_OPEN (no name, or new_name exists or cannot be created),
 * VESK_ERR_FILE_WRITE (a write or the flush of the copy failed; the copy is
 * removed) or VESK_ERR_TX_OPEN (inside a transaction).  A failed read of
 * the database is the fatal exit's "read error", as for every read.
 */
VESK_EXPORT int vesk_copy(vesk_file_info *dbf, const char *new_name);

/*
 * vesk_setopt - sets an option of the handle from *optval; optlen is not
 * looked at.  Returns 0, or -1 with a code.
 *   VESK_OPT_CACHE_SIZE       builds the bucket cache with *optval entries
 *                             (at least 10).  Only before the cache exists:
 *                             the first call that reads a bucket (fetch,
 *                             exists, store, delete, a walk, a rebuild)
 *                             builds it with VESK_DEFAULT_CACHE_SIZE
 *                             entries.  After vesk_reorganize() the cache has
 *                             VESK_DEFAULT_CACHE_SIZE entries again.
 *   VESK_OPT_FAST_WRITE       1: the write-back never flushes (the default
 *                             without VESK_OPEN_SYNC); 0: as VESK_OPT_SYNC 1.
 *   VESK_OPT_SYNC             1: flush after an update that writes the
 *                             directory or header; 0: as VESK_OPT_FAST_WRITE 1.
 *   VESK_OPT_CENTRAL_FREE     1: space released from now on goes to the
 *                             header's free table, never a bucket's.
 *   VESK_OPT_COALESCE_BLOCKS  1: a chunk released from now on is merged with
 *                             a listed free chunk it touches.
 *   VESK_OPT_TX_BUFFER        the bytes of updates a transaction of a
 *                             handle opened with VESK_OPEN_SYNC holds in
 *                             memory before it writes them early through
 *                             the journal (0 or more; 0: the default, the
 *                             cache's size in bytes and at least 1 MiB;
 *                             without VESK_OPEN_SYNC nothing is held).
 * Each switch takes 0 or 1.  A handle starts with fast writes (unless
 * opened with VESK_OPEN_SYNC) and both free-space switches at 0.
 * Codes: VESK_ERR_OPT_ALREADY_SET (VESK_OPT_CACHE_SIZE once the cache
 * exists, whatever optval is); VESK_ERR_OPT_REJECTED (optval is null, a
 * switch value other than 0 or 1, or an unknown option); VESK_ERR_MALLOC
 * (no memory for the cache: the handle has none afterwards).  Leaves
 * vesk_errno alone on success; never takes the fatal exit.
 */
VESK_EXPORT int vesk_setopt(vesk_file_info *dbf, int optflag, int *optval, int optlen);

/* ---- Records ------------------------------------------------------------ */

/*
 * vesk_store - stores content under key: inserts a new record, or for a
 * present key replaces its content when flags is VESK_STORE_REPLACE.  Any
 * other flags value acts as VESK_STORE_INSERT.  Both datums are only read;
 * the record's bytes are written to the file before the call returns.
 * Returns 0 stored; 1 the key is present and flags is not
 * VESK_STORE_REPLACE (nothing changed, code VESK_ERR_CANNOT_REPLACE); -1
 * refused, with a code and the file as it was.
 * Resets vesk_errno once the handle and datums are accepted.  Codes:
 * VESK_ERR_READER_CANT_STORE (a reader handle); VESK_ERR_ILLEGAL_DATA (a
 * null dptr in key or content, even with dsize 0, or a negative dsize);
 * VESK_ERR_UNSPLITTABLE (the key's bucket is full of keys that share its
 * hash bits, so no split can make room, or only a split growing the
 * directory out of all proportion could); VESK_ERR_FILE_TOO_LARGE (the
 * store could carry the file past 2^31 - 1 bytes; a replacement of the
 * same length never gets it).  May take the fatal exit.
 */
VESK_EXPORT int vesk_store(vesk_file_info *dbf, datum key, datum content, int flags);

/*
 * vesk_fetch - the content stored under key, as a fresh malloc() copy that
 * the caller frees (at least one byte is allocated, so dptr is non-null
 * even for an empty content), or a datum with a null dptr.  key is only
 * read.  Resets vesk_errno.  Codes: VESK_ERR_ILLEGAL_DATA (a negative
 * dsize, or a null dptr with a dsize above 0); VESK_ERR_ITEM_NOT_FOUND.
 * No memory for the copy is a fatal exit ("malloc error"), as are read
 * errors and damage.
 */
VESK_EXPORT datum vesk_fetch(vesk_file_info *dbf, datum key);

/*
 * vesk_exists - 1 when key is present, 0 when it is absent or refused.
 * key is only read.  Leaves vesk_errno alone except for the refusal
 * VESK_ERR_ILLEGAL_DATA (a negative dsize, or a null dptr with a dsize
 * above 0).  May take the fatal exit.
 */
VESK_EXPORT int vesk_exists(vesk_file_info *dbf, datum key);

/*
 * vesk_delete - removes key's record; its space is released for later
 * stores (only vesk_reorganize() makes the file smaller).  key is
 * only read.  Returns 0, or -1 with a code.  Codes:
 * VESK_ERR_READER_CANT_DELETE (a reader handle); VESK_ERR_ILLEGAL_DATA (a
 * negative dsize, or a null dptr with a dsize above 0);
 * VESK_ERR_ITEM_NOT_FOUND.  Resets vesk_errno once the handle and key are
 * accepted.  May take the fatal exit.
 */
VESK_EXPORT int vesk_delete(vesk_file_info *dbf, datum key);

/* ---- Walking the keys: the previous key is the cursor ------------------- */

/*
 * vesk_firstkey, vesk_nextkey - walk every key once: vesk_firstkey() gives
 * the first, vesk_nextkey(key) the one after key.  Each key handed out is
 * a fresh malloc() copy (at least one byte) that the caller frees; the
 * datum passed to vesk_nextkey() is only read, so it may be freed as soon
 * as the call returns.  The end of the walk, and an empty database, give
 * {NULL, 0} with vesk_errno 0.
 *
 * There is no cursor in the handle: vesk_nextkey() looks key up again and
 * goes on from where it lies (buckets in the order of their first
 * directory entry, slots in order), so walks on one handle do not disturb
 * each other.  A key that is not in the database (one deleted since it was
 * handed out, say) ends the walk: {NULL, 0}, vesk_errno 0.  A store or
 * delete between two steps may make the walk miss or repeat keys.
 * vesk_nextkey() given {NULL, 0} returns {NULL, 0} without a lookup.
 *
 * Both reset vesk_errno.  Code: VESK_ERR_ILLEGAL_DATA (vesk_nextkey() with
 * a negative dsize, or a null dptr with a dsize above 0).  No memory for a
 * copy is a fatal exit ("malloc error"), as are read errors and damage; a
 * slot whose key does not hash to that slot's hash and bucket is damage
 * ("damaged bucket"), since the walk could not go on from it.
 */
VESK_EXPORT datum vesk_firstkey(vesk_file_info *dbf);
VESK_EXPORT datum vesk_nextkey(vesk_file_info *dbf, datum key);

/*
 * vesk_count - the number of records in the database, summed from the
 * count of occupied slots that each bucket keeps: every bucket is read
 * (through the bucket cache, as a walk reads it) but no key or content is.
 * Inside a transaction it counts the transaction's own updates.  Returns
 * the count (0 or more; a file's records always fit an int), or -1 on a
 * failed handle (see "Errors that return"; code and errno the handle's).
 * Resets vesk_errno.  Read errors and damage (a bucket whose count does not
 * match its slots is "damaged bucket") are a fatal exit, as for a walk.
 */
VESK_EXPORT int vesk_count(vesk_file_info *dbf);

/* ---- Transactions ------------------------------------------------------- */

/*
 * vesk_begin, vesk_commit, vesk_rollback - many updates committed at once.
 *
 * Between vesk_begin() and vesk_commit() stores and deletes work as always
 * and this handle sees them (fetch, exists, walk), but the database's
 * state changes only at the commit, in one step of the journal: a crash
 * anywhere inside the transaction or its commit leaves, at the next open,
 * the state at vesk_begin() or the state after the commit, nothing
 * between.  After a
 * commit the file holds exactly the bytes that the same updates, made one
 * at a time without a transaction, would have left.  vesk_rollback()
 * leaves the file as it was at vesk_begin() and the handle as if the
 * transaction had never run.  vesk_close() with a transaction open rolls
 * it back.  Inside a transaction vesk_sync() flushes nothing and
 * vesk_reorganize() is refused with VESK_ERR_TX_OPEN.
 *
 * Memory: vesk_begin() copies the handle's header, directory and cache
 * images (for the rollback).  Without VESK_OPEN_SYNC the updates go into
 * the file as they are made: the first change of each region of the file
 * puts the region's old bytes in the journal, later changes of it cost
 * nothing more, and the commit only invalidates the journal (which a
 * commit that grew it past 4 MiB then cuts back to 4 MiB).  With
 * VESK_OPEN_SYNC the updates are held in memory for the commit; those that
 * outgrow the cache's size (at least 1 MiB, VESK_OPT_TX_BUFFER) are
 * written early through the journal, so the guarantees hold and memory
 * stays bounded, at one more journal write and flush for each such batch;
 * the commit flushes the journal, the database and the journal again, once
 * for the whole transaction.
 *
 * All return 0 on success, -1 otherwise, and reset vesk_errno.  Codes:
 * VESK_ERR_NOT_WRITER (a reader), VESK_ERR_NO_JOURNAL (a handle opened
 * with VESK_OPEN_NOJOURNAL), VESK_ERR_TX_OPEN (vesk_begin() with one open),
 * VESK_ERR_NO_TX (vesk_commit() or vesk_rollback() with none open),
 * VESK_ERR_MALLOC (no memory for vesk_begin()'s copies).  A write error
 * during the commit or the rollback is a fatal exit ("write error"), or
 * VESK_ERR_IO with VESK_OPEN_ERRORS, after the file has been put back to
 * the state at vesk_begin() as far as possible (the next opener finishes
 * that when the journal says so).
 */
VESK_EXPORT int vesk_begin(vesk_file_info *dbf);
VESK_EXPORT int vesk_commit(vesk_file_info *dbf);
VESK_EXPORT int vesk_rollback(vesk_file_info *dbf);

/* ---- Rebuilding the file compactly -------------------------------------- */

/*
 * vesk_reorganize - rebuilds the database with its records only, into a
 * new file "#name#" beside it (the directory part of the name is kept),
 * which then replaces the old file under its name; the handle goes on with
 * the new file, its descriptor and lock (vesk_fdesc() changes), its block
 * size and switches kept and its cache back at VESK_DEFAULT_CACHE_SIZE.
 * The new file gets the old file's permission bits (less the umask on
 * POSIX systems).  The rebuilt file is always locked exclusively, so a
 * handle opened with VESK_OPEN_NOLOCK holds that lock from then on until
 * vesk_close().  Until the replacement the old file is untouched, and any
 * failure leaves the handle working on it as before.
 *
 * The rebuild is compact: the fewest buckets the keys' hashes allow, each
 * as full as they allow, and header, directory, buckets and records
 * written one after another with no free space but the rest of the last
 * block.  The result is an ordinary database: later stores split its full
 * buckets as any others.  Memory: 8 bytes per record, plus a bucket and
 * two 1 MiB write buffers.
 *
 * The call creates the temporary file itself, exclusively and never
 * through a symbolic link.  A leftover of an earlier rebuild under that
 * name (a vesk database or an empty file that no handle holds locked) is
 * removed first; anything else there makes the call fail and is left
 * alone.  A temporary file the call created is removed on every failure
 * before the rename; after a failed rename it stays, complete, and the next
 * call removes it as a leftover.
 *
 * Returns 0, or -1 with a code.  Resets vesk_errno once the handle is
 * accepted.  Codes: VESK_ERR_READER_CANT_REORGANIZE (a reader handle);
 * VESK_ERR_TX_OPEN (a transaction is open); VESK_ERR_MALLOC (no memory
 * for the temporary name);
 * VESK_ERR_REORGANIZE_FAILED (the temporary file cannot be had or written,
 * for instance on a full disk, memory for the rebuild runs out, the records
 * do not fit a file of the block size, or the replacement fails).  A
 * failure of the database's own while its records are read (a read error,
 * a damaged bucket) is the handle's, as in any other call: the fatal exit,
 * or with VESK_OPEN_ERRORS its code and a failed handle.  May take the
 * fatal exit; on Windows, where an open file cannot be replaced, a failed
 * replacement whose old file cannot be opened and locked again ends in
 * "reopen error".
 */
VESK_EXPORT int vesk_reorganize(vesk_file_info *dbf);

/* Flags of vesk_reorganize_with(). */
#define VESK_REORG_RECORD_BY_RECORD 1 /* store the records one by one into a new database, as before the compact rebuild */

/*
 * vesk_reorganize_with - vesk_reorganize() with a block size and flags.
 * block_size 0 keeps the database's block size; any other must be a power
 * of two from 512 to 2^28, and the rebuilt file (and the handle from then
 * on) has that block size, with buckets and header table sized from it.
 * flags 0 is the compact rebuild of vesk_reorganize();
 * VESK_REORG_RECORD_BY_RECORD walks the database and stores every record
 * into a new database instead, which goes through every split of a
 * growing file and leaves the space those free behind (the file
 * vesk_reorganize() made before the compact rebuild, byte for byte).
 *
 * Returns 0, or -1 with a code; the handle, the temporary file and the
 * guarantees are those of vesk_reorganize(), as are the codes, and:
 * VESK_ERR_BLOCK_SIZE (a block size other than 0 that is refused) and
 * VESK_ERR_OPT_REJECTED (an unknown flag), both before anything is
 * created, after the reader and transaction refusals.  A block size too
 * small for keys that share all their hash bits (more of them than a
 * bucket's slots) fails with VESK_ERR_REORGANIZE_FAILED, the database
 * untouched.
 */
VESK_EXPORT int vesk_reorganize_with(vesk_file_info *dbf, int block_size, int flags);

/* ---- Messages ----------------------------------------------------------- */

/*
 * vesk_strerror - the message of a code: vesk_errlist[error] for 0 to 20,
 * "Bucket cannot be split" for 30, "File too large" for 31, messages of
 * their own for 32 to 39 ("I/O error", "Database damaged", "Interrupted
 * update needs a writer to roll it back", "Not a writer", "A transaction is
 * already open", "No transaction is open", "Transactions need the
 * journal", "Journal refused"), and "Unkown error" (spelt so) for every
 * other code, 29 included.  The string
 * is a constant of the library.  Leaves vesk_errno alone.
 */
VESK_EXPORT const char *vesk_strerror(vesk_error error);

/*
 * vesk_explain - the detail of the last vesk_open() of this thread that
 * failed with more to say than its code, or "" when there is none: every
 * vesk_open() resets it.  A refused journal (VESK_ERR_BAD_JOURNAL), one
 * that cannot be read or rolled back (VESK_ERR_NEEDS_ROLLBACK) and a
 * journal that cannot be created or removed (VESK_ERR_FILE_OPEN) name the
 * journal file and the reason, as in
 *   journal "x.db-journal" refused: it has 2 links
 *   journal "x.db-journal" cannot be read: Permission denied
 * The string belongs to the library and stays valid until the thread's
 * next vesk_open().  Each thread has its own.  Leaves vesk_errno alone.
 */
VESK_EXPORT const char *vesk_explain(void);

/*
 * vesk_geterror - the last code of a handle, or with a null dbf of the
 * calling thread, and the errno that came with it.
 *
 * With a handle: the code that the last call on this handle that sets
 * codes left in vesk_errno, exactly that value: 0 after a call that
 * succeeded (and reset it), VESK_ERR_ITEM_NOT_FOUND after a fetch or
 * delete of an absent key, VESK_ERR_CANNOT_REPLACE after an insert-only
 * store of a present key, the failing code on every call refused by a
 * failed handle, and so on.  A call that leaves vesk_errno alone
 * (vesk_exists() that finds or misses its key, vesk_fdesc(), a vesk_setopt()
 * that succeeds, ...) leaves the handle's code alone too, and a handle
 * just opened holds 0.  Other handles' and threads' calls never change it.
 *
 * With a null dbf: the code that the calling thread's last call that sets
 * codes left in vesk_errno, whatever its handle, a vesk_open() included
 * (the code of a failed open; 0 after a good one) and the compatibility
 * interfaces' refusals: what vesk_errno would hold if this thread were the
 * only one.  Each thread has its own, 0 before its first call.
 *
 * When sys_errno is not null it receives the value errno held when that
 * code was set, and 0 with code 0: the system's error for VESK_ERR_IO (the
 * one a failed handle keeps returning) and for an open that a system call
 * refused (VESK_ERR_FILE_OPEN for a missing file: ENOENT); for the library's
 * own refusals, such as VESK_ERR_ITEM_NOT_FOUND, it tells nothing.
 *
 * Neither vesk_errno nor errno is changed, nor the code kept; writes of
 * vesk_errno by the caller are not seen here (vesk_clearerror() is the
 * per-handle and per-thread counterpart of setting it to 0).  The handle must be open (a
 * closed one is not checked for) and is only read, so this call may follow
 * any call on the handle by the thread that made it.  Never takes the
 * fatal exit.
 */
VESK_EXPORT vesk_error vesk_geterror(vesk_file_info *dbf, int *sys_errno);

/*
 * vesk_clearerror - sets the code that vesk_geterror() gives for the handle
 * dbf, or with a null dbf for the calling thread, to 0 (and its errno to
 * 0), as a single-threaded caller sets vesk_errno to 0 before a call that
 * leaves it alone on success: after vesk_clearerror(dbf), a vesk_exists()
 * that returns 0 was refused exactly when vesk_geterror(dbf, NULL) is no
 * longer 0.  vesk_errno, errno and the other handles' and threads' codes
 * are left alone; a failed handle stays failed (its next call is refused
 * with its code again).  The handle must be open.  Never takes the fatal
 * exit.
 */
VESK_EXPORT void vesk_clearerror(vesk_file_info *dbf);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
