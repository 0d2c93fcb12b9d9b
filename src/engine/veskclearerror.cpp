// veskclearerror.cpp - vesk_clearerror(): sets the code that vesk_geterror()
// gives for a handle, or for the calling thread, back to 0, as a
// single-threaded caller sets vesk_errno to 0 before a call that leaves it
// alone on success.
#include "extern.h"

extern "C" {

VESK_EXPORT void vesk_clearerror(vesk_file_info *dbf) {
    vesk_code &c = dbf != nullptr ? dbf->last : *_vesk_thread_code();
    c = vesk_code{VESK_NO_ERROR, 0};
}

} // extern "C"
