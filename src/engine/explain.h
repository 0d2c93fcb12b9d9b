// explain.h - the detail of a failed vesk_open beyond its code (what
// vesk_explain() gives): set where a refusal knows more than its code,
// reset by every vesk_open, kept per thread.
#ifndef VESK_EXPLAIN_H
#define VESK_EXPLAIN_H

#include <string_view>

// Replaces the detail (cut to the buffer's length; never allocates).
void _vesk_explain_set(std::string_view detail);
void _vesk_explain_reset();

#endif // VESK_EXPLAIN_H
