// veskexplain.cpp - vesk_explain(): the detail of the last failed vesk_open
// of this thread, and its setters (explain.h).  The text lives in a fixed
// buffer of the thread, so that a refusal can describe itself even when
// memory has run out.
#include <cstring>

#include "explain.h"
#include "vesk.h"

namespace {

thread_local char detail[2048];

} // namespace

void _vesk_explain_set(std::string_view text) {
    const size_t n = text.size() < sizeof detail - 1 ? text.size() : sizeof detail - 1;
    std::memcpy(detail, text.data(), n);
    detail[n] = '\0';
}

void _vesk_explain_reset() { detail[0] = '\0'; }

extern "C" {

VESK_EXPORT const char *vesk_explain(void) { return detail; }

} // extern "C"
