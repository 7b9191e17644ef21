/* Fits and evaluates once through the installed header and library. */
#include <pelumbra.h>

#include <stdio.h>
#include <stdlib.h>

/* Callers destroy the handle before coming here, so the check relies on the library's last error
   outliving that call. Returning the failure status lets main hand it straight on. */
static int report(const char *what) {
    char message[256];
    pelumbra_last_error(message, sizeof message);
    fprintf(stderr, "install check: %s failed: %s\n", what, message);
    return EXIT_FAILURE;
}

int main(void) {
    /* Unsorted on purpose: the library sorts x together with y. */
    const double x[] = {2.0, 0.0, 1.0};
    /* The points lie on y = 10x, given in the order 2, 0, 1. */
    const double y[] = {20.0, 0.0, 10.0};
    const double queries[] = {0.25, 1.5, 3.0};
    /* Inside the nodes f is 10x, so 0.25 gives 2.5 and 1.5 gives 15. The query 3.0 lies past the
       last node, 2.0, and must return that node's value, 20. */
    const double expected[] = {2.5, 15.0, 20.0};
    double value = 0.0;
    double out[3] = {0.0, 0.0, 0.0};
    pelumbra_linear *f = pelumbra_linear_create();
    int i;

    if (f == NULL) {
        return report("pelumbra_linear_create");
    }
    if (pelumbra_linear_fit(f, x, 3, y, 3) != 0) {
        pelumbra_linear_destroy(f);
        return report("pelumbra_linear_fit");
    }
    if (pelumbra_linear_eval(f, 0.5, &value) != 0) {
        pelumbra_linear_destroy(f);
        return report("pelumbra_linear_eval");
    }
    if (pelumbra_linear_eval_many(f, queries, 3, out) != 0) {
        pelumbra_linear_destroy(f);
        return report("pelumbra_linear_eval_many");
    }
    /* The results are already in local variables, so the comparisons below can return without any
       cleanup. */
    pelumbra_linear_destroy(f);

    /* Exact in binary floating point, so equality is the right test. */
    if (value != 5.0) {
        fprintf(stderr, "install check: f(0.5) = %.17g, expected 5\n", value);
        return EXIT_FAILURE;
    }
    for (i = 0; i < 3; ++i) {
        if (out[i] != expected[i]) {
            fprintf(stderr, "install check: f(%g) = %.17g, expected %g\n", queries[i], out[i],
                    expected[i]);
            return EXIT_FAILURE;
        }
    }
    printf("install check: ok (f(0.5) = %g)\n", value);
    return EXIT_SUCCESS;
}
