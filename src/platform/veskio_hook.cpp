// veskio_hook.cpp - the hook the mapped table calls at every change to a
// mapped file (_vesk_io_set_hook), for the kill loops of the tests and for
// tools; the same on every platform (where nothing maps, nothing calls it).
#include "veskio.h"

namespace vesk_io {
std::atomic<const vesk_io_hook *> hook_in_use{nullptr};
}

extern "C" VESK_EXPORT const vesk_io_hook *_vesk_io_set_hook(const vesk_io_hook *hook) {
    return vesk_io::hook_in_use.exchange(hook, std::memory_order_acq_rel);
}
