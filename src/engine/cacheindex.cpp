// cacheindex.cpp - see cacheindex.h: open addressing with linear probing,
// deletion by shifting the rest of a probe run back.
#include "cacheindex.h"

#include <cstdlib>

namespace {

// Bucket addresses are multiples of at least 512; the multiplication
// spreads them over the table.
int slot_of(const vesk_cache_index &x, vesk_off_t adr) {
    return static_cast<int>((static_cast<uint32_t>(adr) * 0x9E3779B1u) >> 7) & x.mask;
}

// Removes adr when it names `entry`.
void erase(vesk_cache_index &x, vesk_off_t adr, int entry) {
    int i = slot_of(x, adr);
    while (x.keys[i] != 0 && x.keys[i] != adr) i = (i + 1) & x.mask;
    if (x.keys[i] == 0 || x.entries[i] != entry) return;
    x.keys[i] = 0;
    // Entries after the hole that would no longer be found move back.
    for (int j = (i + 1) & x.mask; x.keys[j] != 0; j = (j + 1) & x.mask) {
        const int home = slot_of(x, x.keys[j]);
        const bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (reachable) continue;
        x.keys[i] = x.keys[j];
        x.entries[i] = x.entries[j];
        x.keys[j] = 0;
        i = j;
    }
}

// Names `entry` by adr; an address that named another entry (never, inside
// the library) moves to this one.
void insert(vesk_cache_index &x, vesk_off_t adr, int entry) {
    int i = slot_of(x, adr);
    while (x.keys[i] != 0 && x.keys[i] != adr) i = (i + 1) & x.mask;
    x.keys[i] = adr;
    x.entries[i] = entry;
}

} // namespace

bool _vesk_cache_index_make(vesk_file_info *dbf, int size) {
    int cap = 16;
    while (cap < 2 * size) cap *= 2;
    auto *x = static_cast<vesk_cache_index *>(std::calloc(1, sizeof(vesk_cache_index)));
    if (x == nullptr) return false;
    x->keys = static_cast<int32_t *>(std::calloc(static_cast<size_t>(cap), sizeof(int32_t)));
    x->entries = static_cast<int *>(std::calloc(static_cast<size_t>(cap), sizeof(int)));
    x->mask = cap - 1;
    if (x->keys == nullptr || x->entries == nullptr) {
        std::free(x->keys);
        std::free(x->entries);
        std::free(x);
        return false;
    }
    dbf->cache_index = x;
    return true;
}

void _vesk_cache_index_free(vesk_file_info *dbf) {
    if (dbf->cache_index == nullptr) return;
    std::free(dbf->cache_index->keys);
    std::free(dbf->cache_index->entries);
    std::free(dbf->cache_index);
    dbf->cache_index = nullptr;
}

int _vesk_cache_find(const vesk_file_info *dbf, vesk_off_t adr) {
    const vesk_cache_index *x = dbf->cache_index;
    if (x == nullptr || adr == 0) return -1;
    for (int i = slot_of(*x, adr); x->keys[i] != 0; i = (i + 1) & x->mask) {
        if (x->keys[i] != adr) continue;
        const int e = x->entries[i];
        return e >= 0 && e < dbf->cache_size && dbf->bucket_cache[e].ca_adr == adr ? e : -1;
    }
    return -1;
}

void _vesk_cache_set_adr(vesk_file_info *dbf, cache_elem *entry, vesk_off_t adr) {
    vesk_cache_index *x = dbf->cache_index;
    if (x != nullptr) {
        const int e = static_cast<int>(entry - dbf->bucket_cache);
        if (entry->ca_adr != 0) erase(*x, entry->ca_adr, e);
        if (adr != 0) insert(*x, adr, e);
    }
    entry->ca_adr = adr;
}
