// veskio_map_win.cpp - the mapped table on Windows: none.  Windows handles
// keep positioned I/O (see docs/platform.md), so _vesk_io_mapped() is null
// and every open takes the system's table.
#include "veskio.h"

extern "C" VESK_EXPORT const vesk_io_ops *_vesk_io_mapped(void) { return nullptr; }
