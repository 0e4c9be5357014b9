/*
 * host_alloc.cpp: tracked allocation for modules (serkad_*) and the low arena (zurn_*).
 *
 * Every live block is known with its owner (module or kind) and size, so live counts per owner
 * are exact and a free of a pointer the allocator never gave out is reported, not performed.
 * serkad blocks of up to 4 KiB come from per-class slabs: 1 MiB regions aligned to their size,
 * each carved into slots of one class, with the owner and size of every slot in side arrays of
 * 16-bit words (a size of 0 marks a free slot; an owner beyond 16 bits takes the large path). A
 * pointer is ours when its slab is registered, it starts a slot and the slot is live; nothing is
 * read from memory the pointer names. Freed slots go on their class's free list. Larger blocks come
 * from malloc and are kept in a map of their own. zurn blocks lie wholly below 4 GiB: small ones
 * come from size classes carved out of low-mapped chunks and are reused through per-class free
 * lists; large ones get their own low mapping, unmapped on free. zurn blocks are zeroed when handed
 * out.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"
#include "zurn.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZURN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZURN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZURN_POISON(p, n) ((void)(p), (void)(n))
#define ZURN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct Live {
    int64_t blocks = 0;
    int64_t bytes = 0;
};

/* Live counts by owner: a flat table for the usual small identifiers, a map for the rest. */
struct LiveTable {
    static constexpr int kFlat = 256;
    std::array<Live, kFlat> flat{};
    std::map<int, Live> other;

    Live &at(int owner) { return owner >= 0 && owner < kFlat ? flat[owner] : other[owner]; }
    void count(int owner, size_t size, int sign) {
        Live &l = at(owner);
        l.blocks += sign;
        l.bytes += sign * static_cast<int64_t>(size);
    }
    int64_t of(int owner, bool bytes) const {
        auto pick = [bytes](const Live &l) { return bytes ? l.bytes : l.blocks; };
        if (owner >= 0 && owner < kFlat) return pick(flat[owner]);
        if (owner >= 0) {
            auto it = other.find(owner);
            return it == other.end() ? 0 : pick(it->second);
        }
        int64_t sum = 0;
        for (const Live &l : flat) sum += pick(l);
        for (const auto &[o, l] : other) sum += pick(l);
        return sum;
    }
};

struct Owned {
    int owner;
    size_t size;
};

uint64_t g_bad_frees = 0;

/* ---- serkad blocks ---- */

constexpr size_t kSlabBytes = size_t{1} << 20;
constexpr size_t kMaxSmall = 4096;

/* Slot sizes: steps of 16 up to 256, then four steps per doubling up to kMaxSmall. */
constexpr auto kSlotSizes = [] {
    std::array<uint32_t, 16 + 4 * 4> out{};
    size_t n = 0;
    for (uint32_t s = 16; s <= 256; s += 16) out[n++] = s;
    for (uint32_t base = 256; base < kMaxSmall; base *= 2)
        for (uint32_t q = 1; q <= 4; q++) out[n++] = base + base / 4 * q;
    return out;
}();
static_assert(kSlotSizes.back() == kMaxSmall && kMaxSmall + 1 <= UINT16_MAX);
constexpr size_t kSlotClasses = kSlotSizes.size();

constexpr auto kClassOfSixteenth = [] {
    std::array<uint8_t, kMaxSmall / 16 + 1> out{};
    size_t cls = 0;
    for (size_t i = 0; i < out.size(); i++) {
        while (kSlotSizes[cls] < i * 16) cls++;
        out[i] = static_cast<uint8_t>(cls);
    }
    return out;
}();

size_t slot_class(size_t size) {
    return kClassOfSixteenth[(size + 15) / 16];
}

struct Slab {
    char *base;
    uint32_t slot;
    uint32_t slots;
    std::unique_ptr<uint16_t[]> size; /* per slot: bytes asked + 1; 0 free */
    std::unique_ptr<int16_t[]> owner;
};

struct SlotClass {
    std::vector<void *> free;
    Slab *carving = nullptr; /* slab with slots never handed out, from `next` on */
    uint32_t next = 0;
};

struct Heap {
    std::unordered_map<uintptr_t, std::unique_ptr<Slab>> slabs; /* by base */
    std::array<SlotClass, kSlotClasses> classes;
    std::unordered_map<void *, Owned> large;
    LiveTable live;
};

// Function-local static: allocation may be used by other units' static initialisers.
Heap &heap() {
    static auto *h = new Heap();
    return *h;
}

Slab *new_slab(size_t cls) {
    void *base = std::aligned_alloc(kSlabBytes, kSlabBytes);
    if (!base) return nullptr;
    auto slab = std::make_unique<Slab>();
    slab->base = static_cast<char *>(base);
    slab->slot = kSlotSizes[cls];
    slab->slots = static_cast<uint32_t>(kSlabBytes / slab->slot);
    slab->size = std::make_unique<uint16_t[]>(slab->slots);
    slab->owner = std::make_unique<int16_t[]>(slab->slots);
    ZURN_POISON(base, kSlabBytes);
    Slab *raw = slab.get();
    heap().slabs.emplace(reinterpret_cast<uintptr_t>(base), std::move(slab));
    return raw;
}

/* The slab holding `p`, or null. */
Slab *slab_of(const void *p) {
    auto &slabs = heap().slabs;
    auto it = slabs.find(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kSlabBytes} - 1));
    return it == slabs.end() ? nullptr : it->second.get();
}

/* The slab and slot of a live block, or null. */
Slab *slot_of(void *p, uint32_t *slot) {
    Slab *s = slab_of(p);
    if (!s) return nullptr;
    const uintptr_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s->base);
    if (off % s->slot != 0 || off / s->slot >= s->slots) return nullptr;
    *slot = static_cast<uint32_t>(off / s->slot);
    return s->size[*slot] != 0 ? s : nullptr;
}

void *small_block(int module, size_t size) {
    const size_t cls = slot_class(size);
    SlotClass &c = heap().classes[cls];
    void *p = nullptr;
    if (!c.free.empty()) {
        p = c.free.back();
        c.free.pop_back();
    } else {
        if (!c.carving || c.next == c.carving->slots) {
            c.carving = new_slab(cls);
            c.next = 0;
            if (!c.carving) return nullptr;
        }
        p = c.carving->base + size_t{c.next++} * c.carving->slot;
    }
    Slab *s = slab_of(p);
    const auto slot = static_cast<uint32_t>(
        (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s->base)) / s->slot);
    s->size[slot] = static_cast<uint16_t>(size + 1);
    s->owner[slot] = static_cast<int16_t>(module);
    ZURN_UNPOISON(p, size ? size : 1);
    return p;
}

/* ---- Low arena ---- */

constexpr size_t kMinClassShift = 4;   // 16 bytes
constexpr size_t kMaxClassShift = 16;  // 64 KiB; larger blocks are mapped alone
constexpr size_t kClasses = kMaxClassShift - kMinClassShift + 1;
constexpr size_t kChunkBytes = 4u << 20;
constexpr uint64_t kLowLimit = uint64_t{1} << 32;

struct ZurnBlock {
    int kind;
    size_t size;      // as asked
    size_t capacity;  // class size, or the mapping's length for a large block
    int cls;          // -1 for a large block
};

struct Arena {
    std::unordered_map<void *, ZurnBlock> blocks;
    LiveTable live;
    std::vector<void *> free_lists[kClasses];
    char *chunk_next = nullptr;
    size_t chunk_left = 0;
};
Arena &arena() {
    static auto *a = new Arena();
    return *a;
}

void *map_low(size_t length) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    void *hint = nullptr;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#else
    hint = reinterpret_cast<void *>(uintptr_t{0x40000000});
#endif
    void *p = mmap(hint, length, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uint64_t>(p) + length > kLowLimit) {
        munmap(p, length);
        return nullptr;
    }
    return p;
}

size_t page_round(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

int class_of(size_t size) {
    size_t shift = kMinClassShift;
    while ((size_t{1} << shift) < size) ++shift;
    return shift > kMaxClassShift ? -1 : static_cast<int>(shift - kMinClassShift);
}

void *class_block(int cls) {
    Arena &a = arena();
    auto &fl = a.free_lists[cls];
    if (!fl.empty()) {
        void *p = fl.back();
        fl.pop_back();
        return p;
    }
    const size_t size = size_t{1} << (cls + kMinClassShift);
    if (a.chunk_left < size) {
        // The rest of the old chunk is given up; it is at most one block's worth.
        auto *chunk = static_cast<char *>(map_low(kChunkBytes));
        if (!chunk) return nullptr;
        ZURN_POISON(chunk, kChunkBytes);
        a.chunk_next = chunk;
        a.chunk_left = kChunkBytes;
    }
    void *p = a.chunk_next;
    a.chunk_next += size;
    a.chunk_left -= size;
    return p;
}

}  // namespace

extern "C" {

void *serkad_malloc(int module, size_t size, const char *file, int line) {
    (void)file;
    (void)line;
    Heap &h = heap();
    void *p = nullptr;
    if (size <= kMaxSmall && module >= INT16_MIN && module <= INT16_MAX) {
        p = small_block(module, size);
    } else {
        p = std::malloc(size);
        if (p) h.large.emplace(p, Owned{module, size});
    }
    if (!p) return nullptr;
    h.live.count(module, size, +1);
    return p;
}

void *serkad_calloc(int module, size_t size, const char *file, int line) {
    void *p = serkad_malloc(module, size, file, line);
    if (p) std::memset(p, 0, size);
    return p;
}

char *serkad_strdup(int module, const char *text, const char *file, int line) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(serkad_malloc(module, n, file, line));
    if (p) std::memcpy(p, text, n);
    return p;
}

void serkad_free(int module, void *p) {
    if (!p) return;
    Heap &h = heap();
    uint32_t slot = 0;
    Slab *s = slot_of(p, &slot);
    Owned o{};
    auto large = h.large.end();
    if (s) {
        o = Owned{s->owner[slot], s->size[slot] - size_t{1}};
    } else if (large = h.large.find(p); large != h.large.end()) {
        o = large->second;
    } else {
        ++g_bad_frees;
        logging(SERKAD_LOG_ERR, "serkad_free: module %d frees unknown block %p\n", module, p);
        return;
    }
    if (o.owner != module)
        logging(SERKAD_LOG_ERR, "serkad_free: module %d frees a block of module %d\n", module,
                o.owner);
    h.live.count(o.owner, o.size, -1);
    if (s) {
        s->size[slot] = 0;
        ZURN_POISON(p, s->slot);
        h.classes[slot_class(s->slot)].free.push_back(p);
    } else {
        h.large.erase(large);
        std::free(p);
    }
}

void *zurn_malloc(int kind, int a, int b, size_t size, const char *file, int line) {
    (void)a;
    (void)b;
    (void)file;
    (void)line;
    Arena &ar = arena();
    const size_t want = size ? size : 1;
    const int cls = class_of(want);
    void *p = nullptr;
    size_t capacity = 0;
    if (cls >= 0) {
        p = class_block(cls);
        capacity = size_t{1} << (cls + kMinClassShift);
    } else {
        capacity = page_round(want);
        p = map_low(capacity);
    }
    if (!p) return nullptr;
    ZURN_UNPOISON(p, want);
    std::memset(p, 0, want);
    ar.blocks.emplace(p, ZurnBlock{kind, size, capacity, cls});
    ar.live.count(kind, size, +1);
    return p;
}

void zurn_free(void *p, int b) {
    (void)b;
    if (!p) return;
    Arena &ar = arena();
    auto it = ar.blocks.find(p);
    if (it == ar.blocks.end()) {
        ++g_bad_frees;
        logging(SERKAD_LOG_ERR, "zurn_free: unknown block %p\n", p);
        return;
    }
    const ZurnBlock blk = it->second;
    ar.blocks.erase(it);
    ar.live.count(blk.kind, blk.size, -1);
    if (blk.cls < 0) {
        munmap(p, blk.capacity);
    } else {
        ZURN_POISON(p, blk.capacity);
        ar.free_lists[blk.cls].push_back(p);
    }
}

int64_t serkad_alloc_live_blocks(int module) {
    return heap().live.of(module, false);
}
int64_t serkad_alloc_live_bytes(int module) {
    return heap().live.of(module, true);
}
int64_t serkad_zurn_live_blocks(int kind) {
    return arena().live.of(kind, false);
}
int64_t serkad_zurn_live_bytes(int kind) {
    return arena().live.of(kind, true);
}
uint64_t serkad_alloc_bad_frees(void) {
    return g_bad_frees;
}

}  // extern "C"
