/* The road of one request as a plain C11 caller walks it: only the public header and the
 * shared library. Prints one line per mismatch and a closing count. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelumbra.h"

/* Takes a single linear handle through creation, fitting, evaluation, deliberate failures, a
   refused refit and destruction, checking return codes, values and messages on the way. A later
   library call can replace the last error, so each message is checked before the next call that
   would change it. Mismatches are counted and the run goes on, except when no handle was created;
   the count decides the exit status. */
static int passed = 0;
static int failed = 0;

static void check(int ok, const char *what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

/* Exact comparison on purpose: these values are exact in binary and the method promises
 * them bit for bit. */
static void check_value(double actual, double expected, const char *what) {
    /* Seventeen significant digits are enough to tell any two different doubles apart in the
       output. */
    if (actual != expected) {
        printf("  got %.17g, expected %.17g\n", actual, expected);
    }
    check(actual == expected, what);
}

/* Reads the last error the way the header describes: ask for the size, allocate, read. */
static void check_last_error(const char *expected, const char *what) {
    /* The size includes the terminating NUL, so even an empty message gives 1 and anything smaller
       is a failure. */
    int size = pelumbra_last_error(NULL, 0);
    char *text;
    if (size < 1) {
        check(0, what);
        return;
    }
    text = malloc((size_t)size);
    if (text == NULL) {
        check(0, "malloc for the last error");
        return;
    }
    /* Filled with a non-zero byte, so that a NUL found later was written by the library. */
    memset(text, '#', (size_t)size);
    /* The size came from the general reader and the text comes from the linear one, so this also
       checks that both report the same message. */
    check(pelumbra_linear_last_error(text, (size_t)size) == size, what);
    if (strcmp(text, expected) != 0) {
        printf("  got \"%s\", expected \"%s\"\n", text, expected);
    }
    check(strlen(text) + 1 == (size_t)size && strcmp(text, expected) == 0, what);
    free(text);
}

int main(void) {
    /* Unsorted on purpose: the pairs are (2, 4), (0, 0) and (1, 1), and fit has to keep each y
       with its x. */
    const double x[] = {2.0, 0.0, 1.0};
    const double y[] = {4.0, 0.0, 1.0};
    const double queries[] = {0.25, 0.5, 1.5};
    double out[3] = {0.0, 0.0, 0.0};
    double value = 0.0;
    pelumbra_linear *handle = pelumbra_linear_create();

    check(handle != NULL, "create returns a handle");
    if (handle == NULL) {
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    check_last_error("", "create leaves no error");

    check(pelumbra_linear_fit(handle, x, 3, y, 3) == 0, "fit of unsorted points succeeds");
    check_last_error("", "fit leaves no error");

    check(pelumbra_linear_eval_many(handle, queries, 3, out) == 0, "eval_many succeeds");
    check_value(out[0], 0.25, "eval_many at 0.25");
    check_value(out[1], 0.5, "eval_many at 0.5");
    /* Halfway between (1, 1) and (2, 4): 1 + 0.5 * 3 = 2.5. */
    check_value(out[2], 2.5, "eval_many at 1.5");

    check(pelumbra_linear_eval(handle, 1.5, &value) == 0, "eval succeeds");
    check_value(value, 2.5, "eval at 1.5");
    check(pelumbra_linear_eval(handle, -1.0, &value) == 0, "eval below the data succeeds");
    /* The first value in order of x, 0 at x = 0, not the 4 that stands first in the input. */
    check_value(value, 0.0, "eval below the data gives the first value");

    /* A marker that no evaluation here yields, so that a write by the failing calls would show. */
    value = -7.0;
    check(pelumbra_linear_eval(handle, 0.5, NULL) == -1, "eval into NULL fails");
    check_last_error("out_value must be non-null", "eval into NULL reports out_value");
    check(pelumbra_linear_eval(NULL, 0.5, &value) == -1, "eval on NULL handle fails");
    check_value(value, -7.0, "a failed eval writes nothing");
    /* The message has 21 characters, plus the NUL. The value check in between made no library
       call, so the message is still there. */
    check(pelumbra_last_error(NULL, 0) == 22, "the reader reports the size with its NUL");
    {
        /* Ten bytes hold nine characters and the NUL. The full message is read again afterwards,
           so a short read must not consume it. */
        char small[10];
        check(pelumbra_last_error(small, sizeof small) == 22, "a short buffer still gets the size");
        check(strcmp(small, "linear ha") == 0, "a short buffer gets a truncated message");
    }
    check_last_error("linear handle is null", "eval on NULL handle reports the handle");

    check(pelumbra_linear_fit(handle, x, 3, y, 2) == -1, "fit with unequal lengths fails");
    check_last_error("x and y must have the same length", "fit with unequal lengths reports it");
    /* The value is still the marker -7 here, so the 0.5 checked next must come from the old fit.
       This success also clears the message, which is why it was checked first. */
    check(pelumbra_linear_eval(handle, 0.5, &value) == 0, "a failed refit keeps the fit");
    check_value(value, 0.5, "a failed refit keeps the old values");
    check_last_error("", "success clears the last error");

    pelumbra_linear_destroy(handle);
    /* Has no result to check; the program only has to survive it. */
    pelumbra_linear_destroy(NULL);

    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
