/*
 * Threads against the flat C interface, meant to run under ThreadSanitizer.
 *
 * Eight workers each own handles of all nine families: they create, fit, evaluate (single
 * and batch) and destroy them over and over, with data of their own, and check every
 * value against a single-threaded reference bit for bit. Between those calls each worker
 * provokes a failure whose message is its own (most carry a number only that worker
 * uses) and checks that its last error holds exactly that text, also after yielding, and
 * that the next successful call clears it. All workers also evaluate one shared fitted
 * handle per family at the same time (concurrent reads are allowed). Two more threads
 * only hold a message of their own and read it back continuously while the others work:
 * a message set on one thread must never be seen by another.
 *
 *   pelumbra_thread_stress [ITERATIONS]
 */
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelumbra.h"

/* MAX_POINTS must hold the largest dataset, which is 34 points for worker 7. */
enum { WORKERS = 8, READERS = 2, FAMILIES = 9, MAX_POINTS = 40, PROBES = 64, MESSAGE = 256 };

/* Indexed by the family number, so the order must match the cases of the switches below. */
static const char *const family_names[FAMILIES] = {
    "linear",       "newton",    "lagrange",      "hermite", "quadratic",
    "cubic_spline", "chebyshev", "least_squares", "rbf",
};

/* Each worker's data: its own node count, spacing, start and values. */
typedef struct {
    /* Only the first n entries of x, y and dy are filled. */
    size_t n;
    double x[MAX_POINTS];
    double y[MAX_POINTS];
    double dy[MAX_POINTS];
    double probes[PROBES];
} dataset;

/* Fills everything from t alone, so two calls with the same t give identical data. Starts and
   steps are multiples of 1/64, which makes the nodes exact, distinct and ascending: worker 0 gets
   20 nodes from -3 to 1.75. */
static void make_dataset(int t, dataset *d) {
    d->n = (size_t)(20 + 2 * t);
    const double start = -3.0 - 0.5 * t;
    const double step = 0.25 + 0.015625 * t;
    for (size_t i = 0; i < d->n; ++i) {
        d->x[i] = start + (double)i * step;
        d->y[i] = sin(0.7 * (double)i + t);
        d->dy[i] = cos(0.3 * (double)i - t);
    }
    const double last = d->x[d->n - 1];
    for (int k = 0; k < PROBES; ++k) {
        /* The ratio runs from 0 to exactly 1, so the first and last probes fall on the end nodes
           and none lies outside them. */
        d->probes[k] = start + (last - start) * ((double)k / (PROBES - 1));
    }
}

/* One handle of any family, behind one set of operations. */
typedef struct {
    int family;
    /* Untyped, so family must stay the one it was created with; otherwise the switches pass the
       pointer to the wrong functions. */
    void *h;
} model;

/* Parameters depend on t, so workers also differ in how their handles are set up. The handle may
   be NULL, which every caller checks before fitting. */
static model create_model(int family, int t) {
    model m = {family, NULL};
    switch (family) {
        case 0: m.h = pelumbra_linear_create(); break;
        case 1: m.h = pelumbra_newton_create(); break;
        case 2: m.h = pelumbra_lagrange_create(); break;
        case 3: m.h = pelumbra_hermite_create(); break;
        case 4: m.h = pelumbra_quadratic_create(); break;
        case 5: m.h = pelumbra_cubic_spline_create(); break;
        /* This family needs its node count and interval at creation. They come from the same t as
           the data given to fit_model later, and the two must agree. */
        case 6: {
            dataset d;
            make_dataset(t, &d);
            m.h = pelumbra_chebyshev_create(d.n, d.x[0], d.x[d.n - 1], t % 2 == 0);
            break;
        }
        case 7: m.h = pelumbra_least_squares_create((size_t)(1 + t % 4)); break;
        /* Kernel ids stay within 0 to 4. Worker 7, for example, gets id 2 and epsilon 1.625. */
        default: m.h = pelumbra_rbf_create((uint32_t)(t % 5), 0.75 + 0.125 * t); break;
    }
    return m;
}

static void destroy_model(model m) {
    switch (m.family) {
        case 0: pelumbra_linear_destroy(m.h); break;
        case 1: pelumbra_newton_destroy(m.h); break;
        case 2: pelumbra_lagrange_destroy(m.h); break;
        case 3: pelumbra_hermite_destroy(m.h); break;
        case 4: pelumbra_quadratic_destroy(m.h); break;
        case 5: pelumbra_cubic_spline_destroy(m.h); break;
        case 6: pelumbra_chebyshev_destroy(m.h); break;
        case 7: pelumbra_least_squares_destroy(m.h); break;
        default: pelumbra_rbf_destroy(m.h); break;
    }
}

static int fit_model(model m, const dataset *d) {
    switch (m.family) {
        case 0: return pelumbra_linear_fit(m.h, d->x, d->n, d->y, d->n);
        case 1: return pelumbra_newton_fit(m.h, d->x, d->n, d->y, d->n);
        case 2: return pelumbra_lagrange_fit(m.h, d->x, d->n, d->y, d->n);
        case 3: return pelumbra_hermite_fit(m.h, d->x, d->n, d->y, d->n, d->dy, d->n);
        case 4: return pelumbra_quadratic_fit(m.h, d->x, d->n, d->y, d->n);
        case 5: return pelumbra_cubic_spline_fit(m.h, d->x, d->n, d->y, d->n);
        /* Only values are passed, since the interval was fixed at creation. */
        case 6: return pelumbra_chebyshev_fit(m.h, d->y, d->n);
        case 7: return pelumbra_least_squares_fit(m.h, d->x, d->n, d->y, d->n);
        default: return pelumbra_rbf_fit(m.h, d->x, d->n, d->y, d->n);
    }
}

static int eval_model(model m, double x, double *out) {
    switch (m.family) {
        case 0: return pelumbra_linear_eval(m.h, x, out);
        case 1: return pelumbra_newton_eval(m.h, x, out);
        case 2: return pelumbra_lagrange_eval(m.h, x, out);
        case 3: return pelumbra_hermite_eval(m.h, x, out);
        case 4: return pelumbra_quadratic_eval(m.h, x, out);
        case 5: return pelumbra_cubic_spline_eval(m.h, x, out);
        case 6: return pelumbra_chebyshev_eval(m.h, x, out);
        case 7: return pelumbra_least_squares_eval(m.h, x, out);
        default: return pelumbra_rbf_eval(m.h, x, out);
    }
}

static int eval_many_model(model m, const double *x, size_t len, double *out) {
    switch (m.family) {
        case 0: return pelumbra_linear_eval_many(m.h, x, len, out);
        case 1: return pelumbra_newton_eval_many(m.h, x, len, out);
        case 2: return pelumbra_lagrange_eval_many(m.h, x, len, out);
        case 3: return pelumbra_hermite_eval_many(m.h, x, len, out);
        case 4: return pelumbra_quadratic_eval_many(m.h, x, len, out);
        case 5: return pelumbra_cubic_spline_eval_many(m.h, x, len, out);
        case 6: return pelumbra_chebyshev_eval_many(m.h, x, len, out);
        case 7: return pelumbra_least_squares_eval_many(m.h, x, len, out);
        default: return pelumbra_rbf_eval_many(m.h, x, len, out);
    }
}

/* A failing call whose message belongs to worker t (numbers in it that only t uses,
 * where the family has such a message). */
static int fail_model(model m, int t, const dataset *d) {
    double v = 0.0;
    double out[MAX_POINTS];
    switch (m.family) {
        /* The lengths disagree: worker 0 passes 20 x values and 19 y values. */
        case 0: return pelumbra_linear_fit(m.h, d->x, d->n, d->y, d->n - 1);
        case 1: return pelumbra_newton_eval_many(NULL, d->x, d->n, out);
        /* x[0] is already a node of the fitted handle, so this is a duplicate. */
        case 2: return pelumbra_lagrange_add_point(m.h, d->x[0], 1.0);
        /* The slope count is t, at most 7, while there are at least 20 points. Worker 3 passes 26
           points and 3 slopes. */
        case 3: return pelumbra_hermite_fit(m.h, d->x, d->n, d->y, d->n, d->dy, (size_t)t);
        case 4: return pelumbra_quadratic_fit(m.h, d->x, 2, d->y, 2);
        case 5: return pelumbra_cubic_spline_eval(m.h, 0.0, NULL);
        /* Far outside every interval in use; the rightmost end is about 5.36, for worker 7. */
        case 6: return pelumbra_chebyshev_eval(m.h, 100.0 + t, &v);
        case 7: return pelumbra_least_squares_fit(m.h, d->x, d->n, d->y, (size_t)t);
        default: {
            /* The length passed is 1 to 8, always below the 20 or more points fitted, and never
               more than the array really holds. */
            double w[WORKERS + 1];
            return pelumbra_rbf_weights(m.h, w, (size_t)t + 1);
        }
    }
}

/* The size returned counts the terminator, so 1 means an empty message. A size out of range puts a
   marker text in buf, which then fails the caller's strcmp instead of going unnoticed. buf must
   have room for MESSAGE bytes, and the call must run on the thread whose message is wanted. */
static void read_message(char *buf) {
    const int need = pelumbra_last_error(NULL, 0);
    if (need < 1 || need > MESSAGE) {
        snprintf(buf, MESSAGE, "<message of size %d>", need);
        return;
    }
    pelumbra_last_error(buf, MESSAGE);
}

/* What a single thread sees, computed before any worker starts. */
typedef struct {
    dataset data;
    /* Single and batch results are kept apart, so each path is compared with itself and the two
       need not agree to the last bit. */
    double single[FAMILIES][PROBES];
    double batch[FAMILIES][PROBES];
    char failure[FAMILIES][MESSAGE];
} reference;

/* Filled by the main thread before any other thread starts and only read afterwards, so it needs
   no lock. The same holds for shared_single and iterations. */
static reference refs[WORKERS];
/* Fitted before the threads start; workers may only evaluate these, because a fit would race with
   the other readers. */
static model shared[FAMILIES];
static double shared_single[FAMILIES][PROBES];
static atomic_int problems;
/* Tells the readers when to stop. */
static atomic_int workers_left;
static int iterations = 300;

/* The fetch returns the count before the increment, so the first 20 problems are printed and later
   ones are only counted. Even a badly broken run keeps its output short and still fails. */
#define PROBLEM(...)                               \
    do {                                           \
        if (atomic_fetch_add(&problems, 1) < 20) { \
            fprintf(stderr, __VA_ARGS__);          \
            fputc('\n', stderr);                   \
        }                                          \
    } while (0)

/* Stricter than ==: 0.0 and -0.0 differ, while a NaN matches one with the same bits. */
static int same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

/* Runs the same calls a worker will make, but alone. Leaving through exit is acceptable because no
   thread exists yet. */
static void compute_reference(int t, reference *r) {
    make_dataset(t, &r->data);
    for (int f = 0; f < FAMILIES; ++f) {
        model m = create_model(f, t);
        if (m.h == NULL || fit_model(m, &r->data) != 0) {
            char msg[MESSAGE];
            read_message(msg);
            fprintf(stderr, "reference %s for worker %d failed: %s\n", family_names[f], t, msg);
            exit(1);
        }
        for (int k = 0; k < PROBES; ++k) {
            if (eval_model(m, r->data.probes[k], &r->single[f][k]) != 0) {
                fprintf(stderr, "reference eval %s failed\n", family_names[f]);
                exit(1);
            }
        }
        if (eval_many_model(m, r->data.probes, PROBES, r->batch[f]) != 0) {
            fprintf(stderr, "reference eval_many %s failed\n", family_names[f]);
            exit(1);
        }
        if (fail_model(m, t, &r->data) != -1) {
            fprintf(stderr, "the failing %s call of worker %d succeeded\n", family_names[f], t);
            exit(1);
        }
        /* Read straight after the failure and before the destroy, so that no other call can come
           between. */
        read_message(r->failure[f]);
        destroy_model(m);
    }
}

/* Each mismatch returns at once, so one bad handle adds one problem rather than up to 64. The
   handle must have been created with t and fitted with that worker's data, or the references do
   not apply. */
static void check_values(int t, int f, model m, const char *what) {
    const reference *r = &refs[t];
    double batch[PROBES];
    for (int k = 0; k < PROBES; ++k) {
        double v = 0.0;
        if (eval_model(m, r->data.probes[k], &v) != 0 || !same_bits(v, r->single[f][k])) {
            PROBLEM("worker %d %s %s: eval(%g) = %a, expected %a", t, family_names[f], what,
                    r->data.probes[k], v, r->single[f][k]);
            return;
        }
    }
    if (eval_many_model(m, r->data.probes, PROBES, batch) != 0) {
        PROBLEM("worker %d %s %s: eval_many failed", t, family_names[f], what);
        return;
    }
    for (int k = 0; k < PROBES; ++k) {
        if (!same_bits(batch[k], r->batch[f][k])) {
            PROBLEM("worker %d %s %s: eval_many[%d] = %a, expected %a", t, family_names[f], what, k,
                    batch[k], r->batch[f][k]);
            return;
        }
    }
    /* Size 1 is the terminator alone. In the call that follows a provoked failure, this shows that
       the old message is gone. */
    if (pelumbra_last_error(NULL, 0) != 1) {
        PROBLEM("worker %d %s %s: a success left a message", t, family_names[f], what);
    }
}

/* Workers take interleaved probes: worker 3 evaluates 3, 11, 19 and so on to 59. Together the
   eight cover all 64 while using the same handle. The shared handles were built with t = 0, hence
   refs[0] whichever worker is calling. */
static void check_shared(int t, int f) {
    const dataset *d = &refs[0].data;
    for (int k = t; k < PROBES; k += WORKERS) {
        double v = 0.0;
        if (eval_model(shared[f], d->probes[k], &v) != 0 || !same_bits(v, shared_single[f][k])) {
            PROBLEM("worker %d shared %s: eval(%g) = %a, expected %a", t, family_names[f],
                    d->probes[k], v, shared_single[f][k]);
            return;
        }
    }
}

static void *worker(void *arg) {
    /* The index travels inside the pointer value itself, so no argument storage has to outlive the
       create call. */
    const int t = (int)(intptr_t)arg;
    const reference *r = &refs[t];
    char msg[MESSAGE];
    for (int it = 0; it < iterations; ++it) {
        for (int step = 0; step < FAMILIES; ++step) {
            /* Each worker starts at another family, so that different messages are alive
             * on different threads at the same moment. */
            const int f = (t + step + it) % FAMILIES;
            model m = create_model(f, t);
            if (m.h == NULL) {
                PROBLEM("worker %d: %s create failed", t, family_names[f]);
                continue;
            }
            if (fit_model(m, &r->data) != 0) {
                read_message(msg);
                PROBLEM("worker %d: %s fit failed: %s", t, family_names[f], msg);
                destroy_model(m);
                continue;
            }
            check_values(t, f, m, "own");
            if (fail_model(m, t, &r->data) != -1) {
                PROBLEM("worker %d: the failing %s call succeeded", t, family_names[f]);
            }
            read_message(msg);
            if (strcmp(msg, r->failure[f]) != 0) {
                PROBLEM("worker %d %s: message '%s', expected '%s'", t, family_names[f], msg,
                        r->failure[f]);
            }
            /* Gives other threads a chance to set their own messages between the two reads. */
            sched_yield();
            read_message(msg);
            if (strcmp(msg, r->failure[f]) != 0) {
                PROBLEM("worker %d %s: message became '%s' (expected '%s')", t, family_names[f],
                        msg, r->failure[f]);
            }
            /* Must follow both message reads, since a successful evaluation clears the last error. */
            check_shared(t, f);
            /* The failed call left the handle as it was. */
            check_values(t, f, m, "after a failure");
            destroy_model(m);
        }
    }
    /* Reached even after problems, because the loop continues instead of returning. Readers would
       spin forever if a worker left without this. */
    atomic_fetch_sub(&workers_left, 1);
    return NULL;
}

/* Holds a message of its own and reads it back until the workers are done. */
static void *reader(void *arg) {
    const int id = (int)(intptr_t)arg;
    const char *expected = id == 0 ? "Unknown kernel id" : "epsilon must be positive";
    if ((id == 0 ? pelumbra_rbf_create(9, 1.0) : pelumbra_rbf_create(0, -1.0)) != NULL) {
        PROBLEM("reader %d: the failing create succeeded", id);
        return NULL;
    }
    char msg[MESSAGE];
    long reads = 0;
    /* The minimum of 1000 reads applies even when the workers finish before this thread gets
       going. */
    while (atomic_load(&workers_left) > 0 || reads < 1000) {
        const int need = pelumbra_last_error(NULL, 0);
        read_message(msg);
        /* The size includes the terminator: the 17 characters of the first text make 18. */
        if (need != (int)strlen(expected) + 1 || strcmp(msg, expected) != 0) {
            PROBLEM("reader %d: read '%s', expected '%s'", id, msg, expected);
            break;
        }
        /* Yielding every 64 reads keeps the spinning readers from crowding out the workers. */
        if (++reads % 64 == 0) {
            sched_yield();
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc > 1) {
        iterations = atoi(argv[1]);
    }
    for (int t = 0; t < WORKERS; ++t) {
        compute_reference(t, &refs[t]);
    }
    /* Messages that carry a worker's own numbers differ between workers. */
    for (int f = 6; f < FAMILIES; ++f) {
        if (strcmp(refs[0].failure[f], refs[1].failure[f]) == 0) {
            fprintf(stderr, "the %s failure messages of two workers are the same: %s\n",
                    family_names[f], refs[0].failure[f]);
            return 1;
        }
    }
    for (int f = 0; f < FAMILIES; ++f) {
        /* Built exactly like worker 0's handles, so the single values already computed for it
           serve as the reference. */
        shared[f] = create_model(f, 0);
        if (shared[f].h == NULL || fit_model(shared[f], &refs[0].data) != 0) {
            fprintf(stderr, "shared %s could not be fitted\n", family_names[f]);
            return 1;
        }
        memcpy(shared_single[f], refs[0].single[f], sizeof shared_single[f]);
    }
    /* The main thread's message stays its own too. */
    pelumbra_linear_eval(NULL, 0.0, NULL);

    /* Set before any thread is created; a reader that saw zero would stop after its minimum reads. */
    atomic_store(&workers_left, WORKERS);
    pthread_t threads[WORKERS + READERS];
    for (int i = 0; i < WORKERS + READERS; ++i) {
        void *(*body)(void *) = i < WORKERS ? worker : reader;
        /* Workers are numbered 0 to 7, and the readers start again from 0, so i = 9 becomes reader
           1. */
        const intptr_t arg = i < WORKERS ? i : i - WORKERS;
        if (pthread_create(&threads[i], NULL, body, (void *)arg) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 1;
        }
    }
    /* Everything below depends on these joins: the shared handles can be destroyed and the problem
       count is final only once no thread is running. */
    for (int i = 0; i < WORKERS + READERS; ++i) {
        pthread_join(threads[i], NULL);
    }
    char msg[MESSAGE];
    /* Read before the destroy calls, so the text is still the one set just before the threads
       started. */
    read_message(msg);
    if (strcmp(msg, "linear handle is null") != 0) {
        PROBLEM("main thread: message became '%s'", msg);
    }
    for (int f = 0; f < FAMILIES; ++f) {
        destroy_model(shared[f]);
    }
    const int found = atomic_load(&problems);
    printf("%d workers x %d iterations x %d families, %d readers: %d problems\n", WORKERS,
           iterations, FAMILIES, READERS, found);
    return found == 0 ? 0 : 1;
}
