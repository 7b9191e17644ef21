/* A host that loads the library at run time and unloads it again, as numerical environments
 * do: this program links against nothing but the C library and reaches libpelumbra only
 * through dlopen and dlsym.
 *
 *   dl_unload <path-to-libpelumbra.so> [--host-libstdc++]
 *
 * Twice: load, fail and succeed in the main thread and in four more threads (each leaves a
 * message in its last-error slot), unload while those threads are still alive, and check
 * that the library is gone from the address space; then let the threads end, which must
 * not run anything of the unloaded library. Without sanitizers the loaded library must
 * also not have brought a C++ runtime into the process. With --host-libstdc++ the
 * system's C++ runtime is loaded first, with its symbols global, as a C++ host would have
 * it: the library must work beside it. Run under valgrind or LeakSanitizer, the slots of
 * all threads must have been freed. */
#define _XOPEN_SOURCE 700
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelumbra.h"

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1 /* the sanitizer runtimes bring the C++ runtime themselves */
#else
#define SANITIZED 0
#endif

enum { THREADS = 4, ROUNDS = 2 };

static int failed = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

/* The functions a host would look up. */
struct api {
    int (*last_error)(char *, size_t);
    pelumbra_cubic_spline *(*spline_create)(void);
    int (*spline_fit)(pelumbra_cubic_spline *, const double *, size_t, const double *, size_t);
    int (*spline_eval)(pelumbra_cubic_spline *, double, double *);
    void (*spline_destroy)(pelumbra_cubic_spline *);
    int (*linear_fit)(pelumbra_linear *, const double *, size_t, const double *, size_t);
    pelumbra_chebyshev *(*chebyshev_create)(size_t, double, double, bool);
};

/* ISO C has no conversion from dlsym's object pointer to a function pointer; the bytes
 * are the same on every platform with dlsym. */
static void resolve(void *library, const char *name, void *function_pointer, size_t size) {
    void *symbol = dlsym(library, name);
    if (symbol == NULL) {
        printf("FAILED: %s is not found: %s\n", name, dlerror());
        ++failed;
    }
    memcpy(function_pointer, &symbol, size);
}

#define RESOLVE(library, field, name) resolve(library, name, &api.field, sizeof api.field)

static int last_error_is(const struct api *api, const char *expected) {
    char text[256];
    api->last_error(text, sizeof text);
    return strcmp(text, expected) == 0;
}

/* One success, then two failures, the second of which goes through an exception thrown
 * and caught inside the library (no vector has SIZE_MAX elements). Returns the number of
 * mismatches; the slot is left holding the last message. */
static int use(const struct api *api) {
    const double x[] = {0.0, 1.0, 2.0, 3.0}, y[] = {0.0, 1.0, 8.0, 27.0};
    double value = 0.0;
    int wrong = 0;
    pelumbra_cubic_spline *spline = api->spline_create();
    wrong += spline == NULL;
    wrong += api->spline_fit(spline, x, 4, y, 4) != 0;
    wrong += api->spline_eval(spline, 1.5, &value) != 0 || value != 3.375;
    wrong += !last_error_is(api, "");
    api->spline_destroy(spline);
    wrong += api->linear_fit(NULL, x, 4, y, 4) != -1;
    wrong += !last_error_is(api, "linear handle is null");
    wrong += api->chebyshev_create(SIZE_MAX, -1.0, 1.0, true) != NULL;
    wrong += !last_error_is(api, "out of memory");
    return wrong;
}

static int mapped(const char *needle) {
    char line[4096];
    int found = 0;
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        check(0, "/proc/self/maps can be read");
        return 0;
    }
    while (fgets(line, sizeof line, maps) != NULL) {
        if (strstr(line, needle) != NULL) {
            found = 1;
        }
    }
    fclose(maps);
    return found;
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int ready = 0;
static int released = 0;

struct worker {
    pthread_t thread;
    const struct api *api;
    int wrong;
};

static void *work(void *arg) {
    struct worker *w = arg;
    w->wrong = use(w->api);
    pthread_mutex_lock(&lock);
    ++ready;
    pthread_cond_broadcast(&changed);
    /* Alive, with a message in the slot, until the library is gone. */
    while (!released) {
        pthread_cond_wait(&changed, &lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

static void round_trip(const char *path, const char *real, int host_runtime) {
    struct api api;
    struct worker workers[THREADS];
    int i;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("FAILED: dlopen: %s\n", dlerror());
        ++failed;
        return;
    }
    check(mapped(real), "the loaded library is mapped");
    if (!host_runtime && !SANITIZED) {
        check(!mapped("libstdc++"), "loading it brings no libstdc++ into the process");
        check(!mapped("libgcc_s"), "loading it brings no libgcc_s into the process");
    }
    memset(&api, 0, sizeof api);
    RESOLVE(library, last_error, "pelumbra_last_error");
    RESOLVE(library, spline_create, "pelumbra_cubic_spline_create");
    RESOLVE(library, spline_fit, "pelumbra_cubic_spline_fit");
    RESOLVE(library, spline_eval, "pelumbra_cubic_spline_eval");
    RESOLVE(library, spline_destroy, "pelumbra_cubic_spline_destroy");
    RESOLVE(library, linear_fit, "pelumbra_linear_fit");
    RESOLVE(library, chebyshev_create, "pelumbra_chebyshev_create");
    /* dlsym on a handle also searches the library's dependencies: the sanitizer runtimes
     * depend on libstdc++. */
    if (!SANITIZED) {
        check(dlsym(library, "_ZSt17__throw_bad_allocv") == NULL,
              "the C++ runtime inside is not exported");
    }
    if (failed != 0) {
        return;
    }

    check(use(&api) == 0, "calls from the main thread");
    ready = 0;
    released = 0;
    for (i = 0; i < THREADS; ++i) {
        workers[i].api = &api;
        workers[i].wrong = 0;
        if (pthread_create(&workers[i].thread, NULL, work, &workers[i]) != 0) {
            check(0, "pthread_create");
            exit(1);
        }
    }
    pthread_mutex_lock(&lock);
    while (ready < THREADS) {
        pthread_cond_wait(&changed, &lock);
    }
    pthread_mutex_unlock(&lock);

    check(dlclose(library) == 0, "dlclose succeeds");
    check(!mapped(real), "after dlclose the library is unmapped while its calling threads live");

    pthread_mutex_lock(&lock);
    released = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    for (i = 0; i < THREADS; ++i) {
        pthread_join(workers[i].thread, NULL);
        check(workers[i].wrong == 0, "calls from a second thread");
    }
}

int main(int argc, char **argv) {
    char real[PATH_MAX];
    int host_runtime = argc > 2 && strcmp(argv[2], "--host-libstdc++") == 0;
    int round;
    if (argc < 2 || realpath(argv[1], real) == NULL) {
        printf("usage: dl_unload <path-to-libpelumbra.so> [--host-libstdc++]\n");
        return 2;
    }
    if (host_runtime && dlopen("libstdc++.so.6", RTLD_NOW | RTLD_GLOBAL) == NULL) {
        printf("FAILED: the system's libstdc++.so.6 cannot be loaded: %s\n", dlerror());
        return 1;
    }
    for (round = 0; round < ROUNDS && failed == 0; ++round) {
        round_trip(argv[1], real, host_runtime);
    }
    if (failed != 0) {
        printf("%d check(s) failed\n", failed);
        return 1;
    }
    printf("loaded, used from %d threads and unloaded %d times%s\n", THREADS + 1, ROUNDS,
           host_runtime ? ", beside the system's libstdc++" : "");
    return 0;
}
