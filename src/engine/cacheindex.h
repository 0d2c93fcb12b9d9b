// cacheindex.h - an index from bucket address to cache entry, so that a
// lookup in the bucket cache costs the same with 10 entries or 10,000.  The
// cache itself, its images and its plain rotation stay as they are (the
// rotation decides which stale bytes reach unused slots of new buckets, so
// it is part of what makes the file's bytes); the index only finds.
//
// Every change of an entry's ca_adr inside the library goes through
// _vesk_cache_set_adr.  A lookup checks the entry it finds, so an entry
// whose address was changed behind the index's back is never taken for
// another bucket.
#ifndef VESK_CACHEINDEX_H
#define VESK_CACHEINDEX_H

#include "veskdefs.h"

struct vesk_cache_index {
    int32_t *keys; // bucket address, 0 = free
    int *entries;  // the cache entry holding it
    int mask;      // capacity - 1 (a power of two, at least twice the cache)
};

// Builds the index of a cache of `size` entries; false when memory ran out.
bool _vesk_cache_index_make(vesk_file_info *dbf, int size);
void _vesk_cache_index_free(vesk_file_info *dbf);
// The entry that holds the bucket at adr, or -1.
int _vesk_cache_find(const vesk_file_info *dbf, vesk_off_t adr);
// Gives cache entry i the bucket address adr (0: none), index included.
void _vesk_cache_set_adr(vesk_file_info *dbf, cache_elem *entry, vesk_off_t adr);

#endif // VESK_CACHEINDEX_H
