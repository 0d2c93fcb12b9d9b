// extern.h - the routines that the library's source files share with each
// other.  They are exported with C linkage under their own names so that
// tools and tests can drive the engine one step at a time.
#ifndef VESK_EXTERN_H
#define VESK_EXTERN_H

#include "status.h"
#include "veskdefs.h"

extern "C" {

// Bucket images (bucket.cpp) and the pager's bucket cache (pagecache.cpp).
VESK_EXPORT void _vesk_new_bucket(vesk_file_info *dbf, hash_bucket *bucket, int bits);
VESK_EXPORT int _vesk_init_cache(vesk_file_info *dbf, int size);
VESK_EXPORT void _vesk_get_bucket(vesk_file_info *dbf, int dir_index);
VESK_EXPORT void _vesk_write_bucket(vesk_file_info *dbf, cache_elem *ca_entry);
VESK_EXPORT void _vesk_split_bucket(vesk_file_info *dbf, int next_insert);

// Frees a handle's header, directory and cache, not its descriptor
// (veskclose.cpp); frees the cache alone (pagecache.cpp).
VESK_EXPORT void _vesk_free_images(vesk_file_info *dbf);
VESK_EXPORT void _vesk_drop_cache(vesk_file_info *dbf);

// Sets a call's code: in the handle (when not null), in the calling
// thread's slot and in vesk_errno, with the errno of the moment
// (veskgeterror.cpp).  Every code the library leaves goes through here.
// The thread's slot, which vesk_geterror() and vesk_clearerror() read and
// clear.
VESK_EXPORT void _vesk_set_errno(vesk_file_info *dbf, vesk_error code);
VESK_EXPORT vesk_code *_vesk_thread_code(void);

// Write-back and the fatal exit (update.cpp).  _vesk_fatal is _vesk_fail
// for a failure of the file with message val (kind io): the fatal exit, or
// with VESK_OPEN_ERRORS the failed handle and -1.
VESK_EXPORT void _vesk_end_update(vesk_file_info *dbf);
VESK_EXPORT int _vesk_fatal(vesk_file_info *dbf, const char *val);

// Hashing and lookup (hash.cpp, findkey.cpp).
VESK_EXPORT int _vesk_hash(datum key);
VESK_EXPORT int _vesk_findkey(vesk_file_info *dbf, datum key, char **dptr, int *new_hash_val);
VESK_EXPORT char *_vesk_read_entry(vesk_file_info *dbf, int elem_loc);

// File space (falloc.cpp).
VESK_EXPORT int _vesk_put_av_elem(avail_elem new_el, avail_elem av_table[], int *av_count,
                                  int can_merge);
VESK_EXPORT vesk_off_t _vesk_alloc(vesk_file_info *dbf, int num_bytes);
VESK_EXPORT void _vesk_free(vesk_file_info *dbf, vesk_off_t file_adr, int num_bytes);
// True when releasing free_size bytes (nothing when free_size <= 4) and then
// allocating num_bytes is certain to serve the allocation from listed free
// space, never from the end of the file.  Changes nothing; may read the
// newest avail block.
VESK_EXPORT int _vesk_alloc_listed(vesk_file_info *dbf, int64_t num_bytes, int free_size);

// vesk_open with a table of file operations of the handle's own
// (veskopen.cpp): every call on the handle's files (the database, its
// journal, the file a reorganisation builds, and the name calls on them)
// goes through ops, while every other handle keeps the default table
// (veskio.h).  A null ops is the default, as for vesk_open.  Results,
// codes and the fatal exits are vesk_open's.  The table must outlive the
// handle.  For tests and tools that count, fail or record one handle's
// calls.
VESK_EXPORT vesk_file_info *_vesk_open_with(const char *file, int block_size, int flags, int mode,
                                            vesk_fatal_func fatal_func, const vesk_io_ops *ops);

// Opening on a descriptor that the caller already holds, opened through
// ops (veskopen.cpp); desc < 0 opens `file` by name as _vesk_open_with
// does.  Used by reorganisation, which creates its temporary file itself.
VESK_EXPORT vesk_file_info *_vesk_open_desc(const char *file, int desc, int block_size, int flags,
                                            int mode, vesk_fatal_func fatal_func, const vesk_io_ops *ops);

// True when a key datum is usable: size >= 0, pointer non-null unless size 0 (veskfetch.cpp).
VESK_EXPORT int _vesk_key_ok(datum key);

// Store-side guard (bucket.cpp): before a store inserts into a full bucket,
// returns VESK_NO_ERROR and the most file space the split can take through
// *growth, or VESK_ERR_UNSPLITTABLE when no split can ever make room.
VESK_EXPORT int _vesk_split_check(vesk_file_info *dbf, int next_insert, int64_t *growth);

} // extern "C"

// The same routines with a status for what failed, which the engine's own
// callers use and return up to the exported call (the routines above are
// wrappers over them that apply _vesk_fail): the bucket named by
// a directory entry made current; a record of the current bucket read into
// its cached record (*rec); a key's lookup (*elem_loc -1 when absent).
vesk_status _vesk_bucket_of(vesk_file_info *dbf, int dir_index);
vesk_status _vesk_record_of(vesk_file_info *dbf, int elem_loc, char **rec);
vesk_status _vesk_lookup(vesk_file_info *dbf, datum key, int *elem_loc, char **dptr, int *new_hash_val);
// "damaged bucket" unless slot elem_loc of the current bucket, whose record
// rec was just read, is one that a complete walk lists: its hash is its
// key's, the directory leads the key to this bucket, and a lookup of the
// key reaches this very slot (veskseq.cpp; the walk and the compact
// rebuild).
vesk_status _vesk_check_walked_slot(vesk_file_info *dbf, int elem_loc, const char *rec);
// File space (falloc.cpp): num_bytes handed out at *adr; a chunk taken
// back; whether _vesk_alloc_listed's answer is yes (*listed).
vesk_status _vesk_alloc_space(vesk_file_info *dbf, int num_bytes, vesk_off_t *adr);
vesk_status _vesk_free_space(vesk_file_info *dbf, vesk_off_t file_adr, int num_bytes);
vesk_status _vesk_space_listed(vesk_file_info *dbf, int64_t num_bytes, int free_size, bool *listed);
// The current (full) bucket split until next_insert's bucket has room
// (bucket.cpp); a cache entry's image written back (pagecache.cpp); the
// update's write-back (update.cpp).
vesk_status _vesk_split(vesk_file_info *dbf, int next_insert);
vesk_status _vesk_write_entry(vesk_file_info *dbf, cache_elem *ca_entry);
vesk_status _vesk_write_back(vesk_file_info *dbf);

// The one place a failure's consequence is decided (update.cpp): without
// VESK_OPEN_ERRORS the fatal function is called (or the message goes to
// standard error) and the process ends; with it _vesk_fail_code gives the
// status's code with the fatal function told and the errno kept in the
// handle, and the exported call's frame fails the handle (guard.h's
// _vesk_failed).  _vesk_fail is that whole consequence at once, for the
// exported step routines above, which are called outside any frame: the
// fatal exit, or the handle failed with its code set, after which the
// routine returns what it had (a failed handle refuses every later call).
void _vesk_fail(vesk_file_info *dbf, const vesk_status &s);
int _vesk_fail_code(vesk_file_info *dbf, const vesk_status &s);

#endif // VESK_EXTERN_H
