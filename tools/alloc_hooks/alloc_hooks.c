// Heap-allocation counter and failure injector, loaded with LD_PRELOAD.
//
// Every call of malloc, calloc, realloc, posix_memalign, aligned_alloc and
// memalign is counted while the hooks are armed. libstdc++'s operator new and
// Eigen's aligned allocator both end in malloc, so C++ allocations are counted
// (and failed) there: a failed malloc makes operator new throw std::bad_alloc.
//
// Driven from the process itself through ctypes:
//   alloc_hooks_arm(k)    resets the count and arms; k > 0 makes the k-th
//                         allocation from now fail (once), k == 0 only counts;
//   alloc_hooks_disarm()  stops counting and returns the count;
//   alloc_hooks_failed()  whether the armed failure has been delivered.
// All state is atomic, so allocations on other threads are counted too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static atomic_int armed;
static atomic_long counted;
static atomic_long fail_index;
static atomic_int failure_delivered;

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static void* (*real_memalign)(size_t, size_t);

// dlsym allocates while the real functions are being looked up; those few
// requests are served from this buffer and never freed.
static _Alignas(64) char bootstrap[16384];
static size_t bootstrap_used;
// glibc declares dlsym a leaf function (one that never calls back into this
// file), so GCC may drop a plain store to the flag before it; glibc 2.31's
// dlsym does call calloc, which must see the flag set.
static volatile int resolving;

static void* bootstrap_alloc(size_t size) {
    size_t start = (bootstrap_used + 63) & ~(size_t)63;
    if (start + size > sizeof bootstrap) return NULL;
    bootstrap_used = start + size;
    return bootstrap + start;
}

static int from_bootstrap(const void* p) {
    return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}

static void resolve(void) {
    if (real_malloc || resolving) return;
    resolving = 1;
    real_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
    real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
    real_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    real_aligned_alloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    real_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

// Counts one allocation; returns nonzero when this one must fail.
static int should_fail(void) {
    if (!atomic_load_explicit(&armed, memory_order_relaxed)) return 0;
    const long n = atomic_fetch_add(&counted, 1) + 1;
    if (n != atomic_load(&fail_index)) return 0;
    atomic_store(&failure_delivered, 1);
    return 1;
}

void alloc_hooks_arm(long fail_at) {
    atomic_store(&armed, 0);
    atomic_store(&counted, 0);
    atomic_store(&failure_delivered, 0);
    atomic_store(&fail_index, fail_at);
    atomic_store(&armed, 1);
}

long alloc_hooks_disarm(void) {
    atomic_store(&armed, 0);
    atomic_store(&fail_index, 0);
    return atomic_load(&counted);
}

int alloc_hooks_failed(void) { return atomic_load(&failure_delivered); }

void* malloc(size_t size) {
    resolve();
    if (!real_malloc) return bootstrap_alloc(size);
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_malloc(size);
}

void* calloc(size_t count, size_t size) {
    resolve();
    if (!real_calloc || resolving) {
        if (size && count > SIZE_MAX / size) return NULL;
        return bootstrap_alloc(count * size);  // static storage is already zero
    }
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    resolve();
    if (from_bootstrap(p)) {
        const size_t available = (size_t)(bootstrap + sizeof bootstrap - (const char*)p);
        void* moved = malloc(size);
        if (moved) memcpy(moved, p, size < available ? size : available);
        return moved;
    }
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_realloc(p, size);
}

void free(void* p) {
    if (!p || from_bootstrap(p)) return;
    resolve();
    real_free(p);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    resolve();
    if (should_fail()) return ENOMEM;
    return real_posix_memalign(out, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    resolve();
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_aligned_alloc(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
    resolve();
    if (should_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_memalign(alignment, size);
}
