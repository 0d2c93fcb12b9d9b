// veskcommit.cpp - vesk_commit(): writes a transaction's updates to the file
// as one commit of the pager and its journal (pager.h).
#include "extern.h"
#include "guard.h"
#include "pager.h"

extern "C" {

VESK_EXPORT int vesk_commit(vesk_file_info *dbf) {
    return _vesk_guard(dbf, -1, [&] {
        _vesk_set_errno(dbf, VESK_NO_ERROR);
        if (!_vesk_in_tx(dbf)) {
            _vesk_set_errno(dbf, dbf->read_write != 1 ? VESK_ERR_NOT_WRITER : VESK_ERR_NO_TX);
            return -1;
        }
        const vesk_status s = _vesk_pager_tx_commit(dbf);
        return s ? 0 : _vesk_failed(dbf, s, -1);
    });
}

} // extern "C"
