// veskbegin.cpp - vesk_begin(): opens a transaction.  Until vesk_commit()
// the handle's updates hold their write-back (journal.h); the handle sees
// them, the file does not.
#include "extern.h"
#include "guard.h"
#include "journal.h"

extern "C" {

VESK_EXPORT int vesk_begin(vesk_file_info *dbf) {
    return _vesk_guard(dbf, -1, [&] {
        _vesk_set_errno(dbf, VESK_NO_ERROR);
        int code = 0;
        if (dbf->read_write != 1) code = VESK_ERR_NOT_WRITER;
        else if (dbf->journal == nullptr || !dbf->journal->on) code = VESK_ERR_NO_JOURNAL;
        else if (dbf->journal->in_tx) code = VESK_ERR_TX_OPEN;
        else code = _vesk_tx_begin(dbf);
        if (code == 0) return 0;
        _vesk_set_errno(dbf, code);
        return -1;
    });
}

} // extern "C"
