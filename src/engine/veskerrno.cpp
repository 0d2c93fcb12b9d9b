// veskerrno.cpp - the message table and vesk_strerror().
#include "veskdefs.h"
#include "veskerrno.h"

extern "C" {

const char *const vesk_errlist[VESK_ERRLIST_LEN] = {
    "No error",                /* 0 */
    "Malloc error",            /* 1 */
    "Block size error",        /* 2 */
    "File open error",         /* 3 */
    "File write error",        /* 4 */
    "File seek error",         /* 5 */
    "File read error",         /* 6 */
    "Bad magic number",        /* 7 */
    "Empty database",          /* 8 */
    "Can't be reader",         /* 9 */
    "Can't be writer",         /* 10 */
    "Reader can't delete",     /* 11 */
    "Reader can't store",      /* 12 */
    "Reader can't reorganize", /* 13 */
    "Unknown update",          /* 14 */
    "Item not found",          /* 15 */
    "Reorganize failed",       /* 16 */
    "Cannot replace",          /* 17 */
    "Illegal data",            /* 18 */
    "Option already set",      /* 19 */
    "Illegal option",          /* 20 */
};

// Codes 0 to 20 come from the table.  vesk's own codes past the table (30
// to 39) have messages of their own; every other code, 29 included, is
// "Unkown error" (the spelling is the library's own and callers compare it).
VESK_EXPORT const char *vesk_strerror(vesk_error error) {
    if (error >= 0 && error < VESK_ERRLIST_LEN) return vesk_errlist[error];
    switch (error) {
    case VESK_ERR_UNSPLITTABLE: return "Bucket cannot be split";
    case VESK_ERR_FILE_TOO_LARGE: return "File too large";
    case VESK_ERR_IO: return "I/O error";
    case VESK_ERR_DAMAGED: return "Database damaged";
    case VESK_ERR_NEEDS_ROLLBACK: return "Interrupted update needs a writer to roll it back";
    case VESK_ERR_NOT_WRITER: return "Not a writer";
    case VESK_ERR_TX_OPEN: return "A transaction is already open";
    case VESK_ERR_NO_TX: return "No transaction is open";
    case VESK_ERR_NO_JOURNAL: return "Transactions need the journal";
    case VESK_ERR_BAD_JOURNAL: return "Journal refused";
    default: return "Unkown error";
    }
}

} // extern "C"
