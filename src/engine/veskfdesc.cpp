// veskfdesc.cpp - vesk_fdesc(): the descriptor of the open database file.
#include "extern.h"

extern "C" {

VESK_EXPORT int vesk_fdesc(vesk_file_info *dbf) { return dbf->desc; }

} // extern "C"
