/*
 * malloc_count.c: an LD_PRELOAD library that counts the allocation calls of a process.
 *
 * The count (malloc, calloc, realloc, the aligned forms; operator new goes through malloc) is
 * kept in the first 8 bytes of the file named by $MALLOC_COUNT_FILE, mapped shared, so a
 * reader sees it at any time without stopping the process. Without the variable it counts
 * into a private word.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static uint64_t g_private;
static uint64_t *g_count = &g_private;

__attribute__((constructor)) static void malloc_count_init(void) {
    const char *path = getenv("MALLOC_COUNT_FILE");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(uint64_t)) == 0) {
        void *p = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) g_count = p;
    }
    close(fd);
}

static void counted(void) {
    __atomic_fetch_add(g_count, 1, __ATOMIC_RELAXED);
}

void *malloc(size_t n) {
    counted();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    counted();
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    counted();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    counted();
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) {
    counted();
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) {
    counted();
    void *p = __libc_memalign(a, n);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}
