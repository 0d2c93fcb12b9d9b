// veskbegin.cpp - vesk_begin(): opens a transaction.  Until vesk_commit()
// the handle's updates hold their write-back (pager.h); the handle sees
// them, the file does not.
#include "extern.h"
#include "guard.h"
#include "pager.h"

extern "C" {

VESK_EXPORT int vesk_begin(vesk_file_info *dbf) {
    return _vesk_guard(dbf, -1, [&] {
        _vesk_set_errno(dbf, VESK_NO_ERROR);
        int code = 0;
        if (dbf->read_write != 1) code = VESK_ERR_NOT_WRITER;
        else if (!_vesk_pager_journaled(dbf)) code = VESK_ERR_NO_JOURNAL;
        else if (_vesk_in_tx(dbf)) code = VESK_ERR_TX_OPEN;
        else code = _vesk_pager_tx_begin(dbf);
        if (code == 0) return 0;
        _vesk_set_errno(dbf, code);
        return -1;
    });
}

} // extern "C"
