/*
 * vesk_compat.h - what vesk's drop-in ndbm.h and dbm.h share: the export
 * marker of the compatibility library and the result buffers that both
 * interfaces keep for the caller.  Included by both; not meant on its own.
 */
#ifndef VESK_COMPAT_COMMON_H
#define VESK_COMPAT_COMMON_H

#include "../../vesk.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(VESK_STATIC)
#  ifdef VESK_COMPAT_BUILDING
#    define VESK_COMPAT_EXPORT __declspec(dllexport)
#  else
#    define VESK_COMPAT_EXPORT __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VESK_COMPAT_EXPORT __attribute__((visibility("default")))
#else
#  define VESK_COMPAT_EXPORT
#endif

/* The content returned by the last dbm_fetch() or fetch(), or null. */
VESK_COMPAT_EXPORT extern char *_vesk_fetch_val;
/* The key returned by the last traversal step of either interface. */
VESK_COMPAT_EXPORT extern datum _vesk_memory;

#ifdef __cplusplus
}
#endif

#endif /* VESK_COMPAT_COMMON_H */
