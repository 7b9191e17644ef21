/*
 * The flat C interface against the GNU Scientific Library, side by side in one run.
 *
 *   bench_gsl [repetitions]      (bench/bench_gsl.sh builds and runs it)
 *
 * Workloads, over 1000 knots (non-uniform: sorted random abscissae; uniform: an even grid):
 *   - eval_many of 10^6 sorted and 10^6 unsorted queries, for the linear and the cubic spline
 *     families, against a loop of gsl_interp_eval with one gsl_interp_accel (gsl_interp_linear,
 *     gsl_interp_cspline);
 *   - the cubic spline fit of 1000 points against gsl_spline_init, and of 10^6 points
 *     (non-uniform), where fresh tables and page faults weigh most;
 *   - the spline's first derivative at 10^6 sorted queries (eval_derivative_many against a
 *     loop of gsl_spline_eval_deriv with one accelerator), and definite integrals one call at
 *     a time (pelumbra_cubic_spline_integrate against gsl_spline_eval_integ) over a fixed
 *     table of limit pairs spread over the data.
 * Every query lies inside the knots' range, since GSL reports any other as a domain error.
 * Each figure is the best of several repetitions of the thread's CPU time, ours and GSL's
 * taking turns so that drift in the machine's speed weighs on both alike. The ratio is GSL's time
 * divided by ours (above 1: we are faster).
 */
#define _POSIX_C_SOURCE 199309L

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_interp.h>
#include <gsl/gsl_spline.h>
#include <gsl/gsl_version.h>

#include <pelumbra.h>

#define KNOTS 1000
#define QUERIES 1000000
#define FITS_PER_SAMPLE 200
#define BIG_FIT 1000000
#define LIMIT_PAIRS 64
#define INTEGRALS_PER_SAMPLE 20000

/* ---- helpers ------------------------------------------------------------------------- */

/* The thread's CPU time rather than the wall clock: on a machine shared with other jobs the
 * time this thread spends waiting for a core would otherwise count against whichever side
 * was running, the longer runs (GSL's) most. */
static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* splitmix64: a fixed seed gives the same data on every machine. */
static uint64_t rng_state = 20240601u;
static double uniform01(void) {
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return (double)(z >> 11) * (1.0 / 9007199254740992.0);
}

static int compare_doubles(const void *a, const void *b) {
    const double u = *(const double *)a;
    const double v = *(const double *)b;
    return (u > v) - (u < v);
}

static void *checked_malloc(size_t bytes) {
    void *p = malloc(bytes);
    if (p == NULL) {
        fprintf(stderr, "bench_gsl: out of memory\n");
        exit(EXIT_FAILURE);
    }
    return p;
}

static void fail_pelumbra(const char *what) {
    char message[256];
    pelumbra_last_error(message, sizeof message);
    fprintf(stderr, "bench_gsl: %s failed: %s\n", what, message);
    exit(EXIT_FAILURE);
}

/* ---- the workloads ----------------------------------------------------------------------
 * One timed side: run(ctx) once. The two sides of a row share one context. */

typedef struct {
    const double *x;
    const double *y;
    size_t n;
    const double *q;
    size_t m;
    double *out_ours;
    double *out_gsl;
    pelumbra_linear *linear;
    pelumbra_cubic_spline *spline;
    pelumbra_cubic_spline *fit_target;
    gsl_interp *interp;
    gsl_interp_accel *accel;
    gsl_spline *gsl_fit_target;
    int fits;                      /* fits per timed sample */
    gsl_spline *gsl_spline_fitted; /* the cspline of x, y, for derivatives and integrals */
    const double *limits;          /* LIMIT_PAIRS pairs (a, b) */
    double integral_sum;           /* every integral's sum, so that none can be left out */
} Context;

typedef void (*Run)(Context *);

static void ours_linear(Context *c) {
    if (pelumbra_linear_eval_many(c->linear, c->q, c->m, c->out_ours) != 0) {
        fail_pelumbra("pelumbra_linear_eval_many");
    }
}

static void ours_spline(Context *c) {
    if (pelumbra_cubic_spline_eval_many(c->spline, c->q, c->m, c->out_ours) != 0) {
        fail_pelumbra("pelumbra_cubic_spline_eval_many");
    }
}

/* The same loop serves GSL's linear and cspline: the interpolation type lives in c->interp. */
static void gsl_eval(Context *c) {
    gsl_interp_accel_reset(c->accel);
    for (size_t j = 0; j < c->m; ++j) {
        c->out_gsl[j] = gsl_interp_eval(c->interp, c->x, c->y, c->q[j], c->accel);
    }
}

static void ours_fit(Context *c) {
    for (int k = 0; k < c->fits; ++k) {
        if (pelumbra_cubic_spline_fit(c->fit_target, c->x, c->n, c->y, c->n) != 0) {
            fail_pelumbra("pelumbra_cubic_spline_fit");
        }
    }
}

static void gsl_fit(Context *c) {
    for (int k = 0; k < c->fits; ++k) {
        if (gsl_spline_init(c->gsl_fit_target, c->x, c->y, c->n) != GSL_SUCCESS) {
            fprintf(stderr, "bench_gsl: gsl_spline_init failed\n");
            exit(EXIT_FAILURE);
        }
    }
}

static void ours_derivative(Context *c) {
    if (pelumbra_cubic_spline_eval_derivative_many(c->spline, c->q, c->m, 1, c->out_ours) != 0) {
        fail_pelumbra("pelumbra_cubic_spline_eval_derivative_many");
    }
}

static void gsl_derivative(Context *c) {
    gsl_interp_accel_reset(c->accel);
    for (size_t j = 0; j < c->m; ++j) {
        c->out_gsl[j] = gsl_spline_eval_deriv(c->gsl_spline_fitted, c->q[j], c->accel);
    }
}

static void ours_integrals(Context *c) {
    double sum = 0.0;
    for (int k = 0; k < INTEGRALS_PER_SAMPLE; ++k) {
        const double *ab = c->limits + 2 * (k % LIMIT_PAIRS);
        double value;
        if (pelumbra_cubic_spline_integrate(c->spline, ab[0], ab[1], &value) != 0) {
            fail_pelumbra("pelumbra_cubic_spline_integrate");
        }
        sum += value;
    }
    c->integral_sum = sum;
}

/* GSL wants a <= b; the table's pairs are ordered so. */
static void gsl_integrals(Context *c) {
    double sum = 0.0;
    gsl_interp_accel_reset(c->accel);
    for (int k = 0; k < INTEGRALS_PER_SAMPLE; ++k) {
        const double *ab = c->limits + 2 * (k % LIMIT_PAIRS);
        sum += gsl_spline_eval_integ(c->gsl_spline_fitted, ab[0], ab[1], c->accel);
    }
    c->integral_sum = sum;
}

static void best_times(Context *c, Run ours, Run theirs, int repetitions, double best[2]) {
    best[0] = best[1] = INFINITY;
    for (int r = 0; r < repetitions; ++r) {
        const Run side[2] = {ours, theirs};
        for (int s = 0; s < 2; ++s) {
            const double start = now_seconds();
            side[s](c);
            const double elapsed = now_seconds() - start;
            if (elapsed < best[s]) {
                best[s] = elapsed;
            }
        }
    }
}

/* ---- report ------------------------------------------------------------------------------ */

static int missed = 0;

static void row(const char *name, const char *unit, double per_ours, double per_gsl,
                double target) {
    const double ratio = per_gsl / per_ours;
    printf("%-38s %12.2f %12.2f %7.2f", name, per_ours, per_gsl, ratio);
    if (target > 0.0) {
        const int met = ratio >= target;
        missed += !met;
        printf("  >= %-4g %s", target, met ? "met" : "MISSED");
    }
    printf("   (%s)\n", unit);
}

static double max_abs_difference(const double *a, const double *b, size_t m) {
    double worst = 0.0;
    for (size_t j = 0; j < m; ++j) {
        const double d = fabs(a[j] - b[j]);
        worst = (d > worst || d != d) ? d : worst;
    }
    return worst;
}

int main(int argc, char **argv) {
    const int repetitions = argc > 1 ? atoi(argv[1]) : 7;
    if (repetitions < 1) {
        fprintf(stderr, "usage: bench_gsl [repetitions >= 1]\n");
        return EXIT_FAILURE;
    }
    /* A GSL domain error must end the run loudly, never pass as a NaN in a timing. */
    gsl_set_error_handler(NULL);

    double *x = checked_malloc(KNOTS * sizeof *x);
    double *y = checked_malloc(KNOTS * sizeof *y);
    double *q_unsorted = checked_malloc(QUERIES * sizeof *q_unsorted);
    double *q_sorted = checked_malloc(QUERIES * sizeof *q_sorted);
    double *out_ours = checked_malloc(QUERIES * sizeof *out_ours);
    double *out_gsl = checked_malloc(QUERIES * sizeof *out_gsl);

    printf(
        "pelumbra C interface vs GSL %s, %d knots, %d queries per batch, best of %d "
        "(alternating), thread CPU time\n",
        GSL_VERSION, KNOTS, QUERIES, repetitions);
    printf("%-38s %12s %12s %7s  target\n", "case", "pelumbra", "GSL", "ratio");

    pelumbra_linear *linear = pelumbra_linear_create();
    pelumbra_cubic_spline *spline = pelumbra_cubic_spline_create();
    pelumbra_cubic_spline *fit_target = pelumbra_cubic_spline_create();
    gsl_interp_accel *accel = gsl_interp_accel_alloc();
    gsl_interp *gsl_linear = gsl_interp_alloc(gsl_interp_linear, KNOTS);
    gsl_interp *gsl_cspline = gsl_interp_alloc(gsl_interp_cspline, KNOTS);
    gsl_spline *gsl_fit_target = gsl_spline_alloc(gsl_interp_cspline, KNOTS);
    gsl_spline *gsl_fitted = gsl_spline_alloc(gsl_interp_cspline, KNOTS);
    double limits[2 * LIMIT_PAIRS];
    if (linear == NULL || spline == NULL || fit_target == NULL) {
        fail_pelumbra("create");
    }
    if (accel == NULL || gsl_linear == NULL || gsl_cspline == NULL || gsl_fit_target == NULL ||
        gsl_fitted == NULL) {
        fprintf(stderr, "bench_gsl: GSL allocation failed\n");
        return EXIT_FAILURE;
    }

    double worst_linear = 0.0;
    double worst_spline_interior = 0.0;
    double worst_slope_interior = 0.0;
    double worst_integral_interior = 0.0;
    for (int grid = 0; grid < 2; ++grid) {
        const int uniform = grid == 1;
        const char *grid_name = uniform ? "uniform" : "non-uniform";
        if (uniform) {
            for (size_t i = 0; i < KNOTS; ++i) {
                x[i] = 100.0 * (double)i / (double)(KNOTS - 1);
            }
        } else {
            x[0] = 0.0;
            x[KNOTS - 1] = 100.0;
            for (size_t i = 1; i + 1 < KNOTS; ++i) {
                x[i] = 100.0 * uniform01();
            }
            qsort(x, KNOTS, sizeof *x, compare_doubles);
            for (size_t i = 1; i < KNOTS; ++i) {
                if (!(x[i - 1] < x[i])) {
                    fprintf(stderr, "bench_gsl: repeated knot, change the seed\n");
                    return EXIT_FAILURE;
                }
            }
        }
        for (size_t i = 0; i < KNOTS; ++i) {
            y[i] = sin(x[i] / 7.0) * 3.0 + x[i] / 50.0;
        }
        for (size_t j = 0; j < QUERIES; ++j) {
            q_unsorted[j] = x[0] + (x[KNOTS - 1] - x[0]) * uniform01();
        }
        memcpy(q_sorted, q_unsorted, QUERIES * sizeof *q_sorted);
        qsort(q_sorted, QUERIES, sizeof *q_sorted, compare_doubles);

        if (pelumbra_linear_fit(linear, x, KNOTS, y, KNOTS) != 0) {
            fail_pelumbra("pelumbra_linear_fit");
        }
        if (pelumbra_cubic_spline_fit(spline, x, KNOTS, y, KNOTS) != 0) {
            fail_pelumbra("pelumbra_cubic_spline_fit");
        }
        if (gsl_interp_init(gsl_linear, x, y, KNOTS) != GSL_SUCCESS ||
            gsl_interp_init(gsl_cspline, x, y, KNOTS) != GSL_SUCCESS ||
            gsl_spline_init(gsl_fitted, x, y, KNOTS) != GSL_SUCCESS) {
            fprintf(stderr, "bench_gsl: gsl_interp_init failed\n");
            return EXIT_FAILURE;
        }

        /* Limits anywhere inside the data, the smaller first; the spans run from a few
         * intervals to nearly all of them. */
        for (size_t k = 0; k < LIMIT_PAIRS; ++k) {
            const double u = x[0] + (x[KNOTS - 1] - x[0]) * uniform01();
            const double v = x[0] + (x[KNOTS - 1] - x[0]) * uniform01();
            limits[2 * k] = u < v ? u : v;
            limits[2 * k + 1] = u < v ? v : u;
        }

        Context c = {x,          y,      KNOTS,      NULL, QUERIES, out_ours,       out_gsl,
                     linear,     spline, fit_target, NULL, accel,   gsl_fit_target, FITS_PER_SAMPLE,
                     gsl_fitted, limits, 0.0};
        for (int family = 0; family < 2; ++family) {
            const int is_spline = family == 1;
            c.interp = is_spline ? gsl_cspline : gsl_linear;
            for (int order = 0; order < 2; ++order) {
                const int sorted = order == 0;
                c.q = sorted ? q_sorted : q_unsorted;
                double best[2];
                best_times(&c, is_spline ? ours_spline : ours_linear, gsl_eval, repetitions, best);
                if (is_spline) {
                    /* Not-a-knot and natural ends differ most near the ends; inside, the two
                     * splines agree closely, which shows both sides did the same work. */
                    for (size_t j = 0; j < QUERIES; ++j) {
                        if (c.q[j] > 20.0 && c.q[j] < 80.0) {
                            const double d = fabs(out_ours[j] - out_gsl[j]);
                            worst_spline_interior =
                                d > worst_spline_interior ? d : worst_spline_interior;
                        }
                    }
                } else {
                    const double d = max_abs_difference(out_ours, out_gsl, QUERIES);
                    worst_linear = d > worst_linear ? d : worst_linear;
                }
                char name[64];
                snprintf(name, sizeof name, "%s eval %s, %s", is_spline ? "spline" : "linear",
                         sorted ? "sorted" : "unsorted", grid_name);
                row(name, "ns per point", best[0] / QUERIES * 1e9, best[1] / QUERIES * 1e9,
                    sorted ? 2.0 : 5.0);
            }
        }

        {
            c.q = q_sorted;
            double best[2];
            best_times(&c, ours_derivative, gsl_derivative, repetitions, best);
            for (size_t j = 0; j < QUERIES; ++j) {
                if (c.q[j] > 20.0 && c.q[j] < 80.0) {
                    const double d = fabs(out_ours[j] - out_gsl[j]);
                    worst_slope_interior = d > worst_slope_interior ? d : worst_slope_interior;
                }
            }
            char name[64];
            snprintf(name, sizeof name, "spline derivative sorted, %s", grid_name);
            row(name, "ns per point", best[0] / QUERIES * 1e9, best[1] / QUERIES * 1e9, 2.0);

            best_times(&c, ours_integrals, gsl_integrals, repetitions, best);
            for (size_t k = 0; k < LIMIT_PAIRS; ++k) {
                const double a = limits[2 * k];
                const double b = limits[2 * k + 1];
                if (a > 20.0 && b < 80.0) {
                    double ours;
                    if (pelumbra_cubic_spline_integrate(spline, a, b, &ours) != 0) {
                        fail_pelumbra("pelumbra_cubic_spline_integrate");
                    }
                    const double d = fabs(ours - gsl_spline_eval_integ(gsl_fitted, a, b, accel));
                    worst_integral_interior =
                        d > worst_integral_interior ? d : worst_integral_interior;
                }
            }
            snprintf(name, sizeof name, "spline integrate per call, %s", grid_name);
            row(name, "ns per call", best[0] / INTEGRALS_PER_SAMPLE * 1e9,
                best[1] / INTEGRALS_PER_SAMPLE * 1e9, 2.0);
        }

        double best[2];
        best_times(&c, ours_fit, gsl_fit, repetitions, best);
        char name[64];
        snprintf(name, sizeof name, "spline fit, %d points, %s", KNOTS, grid_name);
        row(name, "us per fit", best[0] / FITS_PER_SAMPLE * 1e6, best[1] / FITS_PER_SAMPLE * 1e6,
            1.0);
    }

    {
        /* One large fit per sample: both sides copy 10^6 points and solve one tridiagonal
         * system; the knots are sorted random abscissae, so no uniform-grid shortcut. */
        double *xb = checked_malloc(BIG_FIT * sizeof *xb);
        double *yb = checked_malloc(BIG_FIT * sizeof *yb);
        for (size_t i = 0; i < BIG_FIT; ++i) {
            xb[i] = 100.0 * ((double)i + 0.9 * uniform01()) / (double)BIG_FIT;
            yb[i] = sin(xb[i] / 7.0) * 3.0 + xb[i] / 50.0;
        }
        pelumbra_cubic_spline *big_target = pelumbra_cubic_spline_create();
        gsl_spline *gsl_big_target = gsl_spline_alloc(gsl_interp_cspline, BIG_FIT);
        if (big_target == NULL) {
            fail_pelumbra("create");
        }
        if (gsl_big_target == NULL) {
            fprintf(stderr, "bench_gsl: GSL allocation failed\n");
            return EXIT_FAILURE;
        }
        Context big = {xb,         yb,   BIG_FIT, NULL,           0, NULL, NULL, NULL, NULL,
                       big_target, NULL, NULL,    gsl_big_target, 1, NULL, NULL, 0.0};
        double best[2];
        best_times(&big, ours_fit, gsl_fit, repetitions, best);
        row("spline fit, 10^6 points, non-uniform", "us per fit", best[0] * 1e6, best[1] * 1e6,
            1.5);
        gsl_spline_free(gsl_big_target);
        pelumbra_cubic_spline_destroy(big_target);
        free(yb);
        free(xb);
    }

    printf(
        "\nEnd conditions differ: pelumbra's spline is not-a-knot, GSL's cspline is natural\n"
        "(zero second derivative at both ends); both fits solve one tridiagonal system of the\n"
        "same size, and both copy x and y. Every query lies inside the knots' range.\n");
    printf(
        "largest |pelumbra - GSL|: linear %.3g; spline on [20, 80] %.3g, its slope %.3g,\n"
        "its integrals with both limits in [20, 80] %.3g\n",
        worst_linear, worst_spline_interior, worst_slope_interior, worst_integral_interior);
    printf("%s\n", missed == 0 ? "every target met" : "some target MISSED");

    gsl_spline_free(gsl_fitted);
    gsl_spline_free(gsl_fit_target);
    gsl_interp_free(gsl_cspline);
    gsl_interp_free(gsl_linear);
    gsl_interp_accel_free(accel);
    pelumbra_cubic_spline_destroy(fit_target);
    pelumbra_cubic_spline_destroy(spline);
    pelumbra_linear_destroy(linear);
    free(out_gsl);
    free(out_ours);
    free(q_sorted);
    free(q_unsorted);
    free(y);
    free(x);
    return EXIT_SUCCESS;
}
