/*
 * host_alloc.cpp: tracked allocation for modules (serkad_*) and the low arena (zurn_*).
 *
 * Every live block is known with its owner (module or kind) and size, so live counts per owner
 * are exact and a free of a pointer the allocator never gave out is reported, not performed.
 * zurn blocks lie wholly below 4 GiB: small ones come from size classes carved out of
 * low-mapped chunks and are reused through per-class free lists; large ones get their own
 * low mapping, unmapped on free. zurn blocks are zeroed when handed out.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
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

struct Owned {
    int owner;
    size_t size;
};

void count(std::map<int, Live> &live, int owner, size_t size, int sign) {
    Live &l = live[owner];
    l.blocks += sign;
    l.bytes += sign * static_cast<int64_t>(size);
}

int64_t live_of(const std::map<int, Live> &live, int owner, bool bytes) {
    int64_t sum = 0;
    for (const auto &[o, l] : live)
        if (owner < 0 || o == owner) sum += bytes ? l.bytes : l.blocks;
    return sum;
}

// Function-local statics: allocation may be used by other units' static initialisers.
std::unordered_map<void *, Owned> &serkad_blocks() {
    static auto *m = new std::unordered_map<void *, Owned>();
    return *m;
}
std::map<int, Live> &serkad_live() {
    static auto *m = new std::map<int, Live>();
    return *m;
}
uint64_t g_bad_frees = 0;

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
    std::map<int, Live> live;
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
    void *p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    serkad_blocks().emplace(p, Owned{module, size});
    count(serkad_live(), module, size, +1);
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
    auto it = serkad_blocks().find(p);
    if (it == serkad_blocks().end()) {
        ++g_bad_frees;
        logging(SERKAD_LOG_ERR, "serkad_free: module %d frees unknown block %p\n", module, p);
        return;
    }
    if (it->second.owner != module)
        logging(SERKAD_LOG_ERR, "serkad_free: module %d frees a block of module %d\n", module,
                it->second.owner);
    count(serkad_live(), it->second.owner, it->second.size, -1);
    serkad_blocks().erase(it);
    std::free(p);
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
    count(ar.live, kind, size, +1);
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
    count(ar.live, blk.kind, blk.size, -1);
    if (blk.cls < 0) {
        munmap(p, blk.capacity);
    } else {
        ZURN_POISON(p, blk.capacity);
        ar.free_lists[blk.cls].push_back(p);
    }
}

int64_t serkad_alloc_live_blocks(int module) {
    return live_of(serkad_live(), module, false);
}
int64_t serkad_alloc_live_bytes(int module) {
    return live_of(serkad_live(), module, true);
}
int64_t serkad_zurn_live_blocks(int kind) {
    return live_of(arena().live, kind, false);
}
int64_t serkad_zurn_live_bytes(int kind) {
    return live_of(arena().live, kind, true);
}
uint64_t serkad_alloc_bad_frees(void) {
    return g_bad_frees;
}

}  // extern "C"
