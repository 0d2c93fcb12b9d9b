// shared.h - the shared mode (VESK_OPEN_SHARED): readers in any processes
// and threads beside one writer, every read call seeing a committed state.
//
// Every user of a database in the shared mode maps the side file
// "<database>-shared", which holds a change counter: the writer makes it
// odd once an update is journaled, before its held-back writes go to the
// database, and even once the journal is invalidated (the commit).  A
// reader notes the counter,
// does its work with positioned reads, and does it again when the counter
// moved or was odd meanwhile; when it moved, the reader drops the cached
// buckets and rereads the directory entries that the commits since wrote
// (the side file logs their regions), or everything when it cannot tell,
// and reopens the file by name when a reorganisation replaced it.
// A reader that finds the counter odd and the writer gone (its lock on the
// side file released) serves the state before the interrupted update: the
// old bytes the journal lists are laid over the file's.  See docs/shared.md.
//
// The calls below are the engine's only contact with the mode; with
// dbf->shared null (every classic handle) each does nothing.
#ifndef VESK_SHARED_H
#define VESK_SHARED_H

#include <cstdint>
#include <new>

#include "extern.h"
#include "status.h"

struct vesk_shared;

// Locks and side file at open, in place of the whole-file lock (kind 0
// reader, 1 writer): 0 or the refusal's code.  A classic opener calls
// _vesk_shared_classic instead, after its own lock: a classic reader takes
// the shared lock on the writer's byte, so that no shared writer changes
// the file beneath it (0, or VESK_ERR_CANT_BE_READER).
int _vesk_shared_attach(vesk_file_info *dbf, int kind, int flags);
int _vesk_shared_classic(vesk_file_info *dbf);
// True for a handle reading in the shared mode.
bool _vesk_shared_reader(const vesk_file_info *dbf);
// A shared writer's open: the counter is odd from before its recovery of an
// interrupted update until the database is loaded (or created).
void _vesk_shared_open_begin(vesk_file_info *dbf);
void _vesk_shared_open_end(vesk_file_info *dbf);
// A shared reader's load of the header and directory at open, under the
// counter: load() is repeated until it ran beside no update.
int _vesk_shared_load(vesk_file_info *dbf, int (*load)(vesk_file_info *, int64_t));
// Releases the side file (removed by the last user) and the locks; at close.
void _vesk_shared_detach(vesk_file_info *dbf);

// The commit point (the pager's commit, pager.cpp): begin once the journal is written, before
// the held-back writes go out; end after the journal is invalidated (or the
// update undone).  failed: the writer can no longer finish, and its lock
// goes so that readers serve the state before.
void _vesk_shared_apply_begin(vesk_file_info *dbf);
void _vesk_shared_apply_end(vesk_file_info *dbf);
void _vesk_shared_failed(vesk_file_info *dbf);
// True when a transaction must hold every write until its commit.
bool _vesk_shared_holds_all(const vesk_file_info *dbf);
// One step of the shared mode's walk (sharedwalk.cpp): into *out a copy of
// the key that follows *after (the first key when after is null) in the
// order of hash values, then key bytes; {null, 0} at the end.
vesk_status _vesk_shared_step(vesk_file_info *dbf, const datum *after, datum *out);
// A copy (veskcopy.cpp) that cannot finish between two commits asks the
// writer to wait before its next one: hold(true) waits until no other copy
// holds and sets the request, hold(false) clears it.  The bytes of the
// state a shared reader sees: the length of the database at the commit.
void _vesk_shared_copy_hold(vesk_file_info *dbf, bool on);
int64_t _vesk_shared_length(vesk_file_info *dbf);
// A reorganisation replaced the file under the writer's handle.
void _vesk_shared_replaced(vesk_file_info *dbf);

// The reader's side of one read call: wait returns an even counter (or the
// odd one of a dead writer), refresh brings the images up to it (a failure
// there is what a read torn by the writer looks like), same tells whether
// the counter is still c (and then trusts the images read).
uint64_t _vesk_shared_wait(vesk_file_info *dbf);
vesk_status _vesk_shared_refresh(vesk_file_info *dbf, uint64_t c);
bool _vesk_shared_same(vesk_file_info *dbf, uint64_t c);

// The bytes a tracked read call relies on (directory entries its refresh
// read again, and the directory entry, bucket and record its body used,
// from the file or from the reader's images alike), noted as it uses
// them; nothing for any other handle or call.  untouched
// tells whether the commits since c wrote none of them in place, so that
// the call's answer is that of the newest committed state as well.
void _vesk_shared_note(vesk_file_info *dbf, int64_t offset, int64_t len);
inline void _vesk_shared_noted(vesk_file_info *dbf, int64_t offset, int64_t len) {
    if (dbf->shared != nullptr) _vesk_shared_note(dbf, offset, len);
}
void _vesk_shared_track(vesk_file_info *dbf, bool on);
bool _vesk_shared_untouched(vesk_file_info *dbf, uint64_t c);

// Runs a read call's body (a status; its result kept by the caller): once
// for every handle but a shared reader, which runs it until it ran beside
// no update; discard() frees a result that is thrown away.  A tracked body
// (fetch, exists, a walk's step: each notes every byte its answer rests on)
// that ran beside commits keeps its answer when they wrote none of those
// bytes, instead of running again.  A failure
// (damage, a short read: what a bucket torn by the writer gives) leads to
// another run while the counter moved; one that happened beside no update
// is the call's own and is returned as it is, for the caller's frame to
// take to the fatal exit or the failed handle.  Every step of the body and
// of the refresh returns its status, so no failure fails the handle on the
// way.
template <class Body, class Discard>
vesk_status _vesk_shared_read(vesk_file_info *dbf, Body &&body, Discard &&discard, bool tracked = false) {
    if (!_vesk_shared_reader(dbf)) return body();
    for (;;) {
        const uint64_t c = _vesk_shared_wait(dbf);
        vesk_status s;
        try {
            _vesk_shared_track(dbf, tracked);
            s = _vesk_shared_refresh(dbf, c);
            if (s) s = body();
        } catch (const std::bad_alloc &) {
            s = vesk_status::nomem();
        }
        _vesk_shared_track(dbf, false);
        if (_vesk_shared_same(dbf, c)) return s;
        if (tracked && s && _vesk_shared_untouched(dbf, c)) return s;
        discard();
    }
}

#endif // VESK_SHARED_H
