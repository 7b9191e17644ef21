/*
 * pelumbra: one-dimensional interpolation, flat C interface.
 *
 * Conventions for every function below:
 *  - Handles are opaque; each family's create allocates one and only the same family's
 *    destroy releases it.
 *  - Functions returning int return 0 on success and -1 on failure. Every function except
 *    the destroy functions and the last-error readers replaces the calling thread's last
 *    error with its failure message, or clears it on success.
 *  - Arrays are passed as pointer plus element count; nothing passed in is retained.
 */
#ifndef PELUMBRA_H
#define PELUMBRA_H

#include <stddef.h>

#if defined(PELUMBRA_BUILDING) && defined(__GNUC__)
#define PELUMBRA_API __attribute__((visibility("default")))
#else
#define PELUMBRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- last error (per thread) -------------------------------------------------------
 * Copies at most buf_len - 1 bytes of the calling thread's last error message into buf and
 * NUL-terminates it (nothing is written when buf is NULL or buf_len is 0). Returns the
 * buffer size that holds the whole message with its NUL: 1 when there is no error.
 * Reading does not clear the message. The ten names below are one and the same reader.
 */
PELUMBRA_API int pelumbra_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_chebyshev_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_cubic_spline_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_hermite_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_lagrange_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_least_squares_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_linear_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_newton_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_quadratic_last_error(char *buf, size_t buf_len);
PELUMBRA_API int pelumbra_rbf_last_error(char *buf, size_t buf_len);

/* ---- piecewise linear ----------------------------------------------------------------
 * End values outside the data range; unsorted x is sorted together with y.
 */
typedef struct pelumbra_linear pelumbra_linear;

/* A new unfitted interpolator. Returns NULL only when memory is exhausted. */
PELUMBRA_API pelumbra_linear *pelumbra_linear_create(void);
/* Releases the interpolator; NULL is ignored. */
PELUMBRA_API void pelumbra_linear_destroy(pelumbra_linear *handle);
/* Copies x and y and fits. A failed fit keeps the previous fit. */
PELUMBRA_API int pelumbra_linear_fit(pelumbra_linear *handle, const double *x_ptr, size_t x_len,
                                     const double *y_ptr, size_t y_len);
/* Evaluates one point into *out_value. */
PELUMBRA_API int pelumbra_linear_eval(pelumbra_linear *handle, double x, double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit. */
PELUMBRA_API int pelumbra_linear_eval_many(pelumbra_linear *handle, const double *x_ptr,
                                           size_t len, double *out_ptr);

/* [newton] */
/* [lagrange] */
/* [hermite] */
/* [quadratic] */
/* [cubic_spline] */
/* [chebyshev] */
/* [least_squares] */

/* ---- least-squares polynomial --------------------------------------------------------
 * A polynomial of fixed degree fitted to the points in the least-squares sense (normal
 * equations over the raw x values); x may be in any order and may repeat.
 */
typedef struct pelumbra_least_squares pelumbra_least_squares;

/* A new unfitted model of the given degree (checked at fit time). NULL only when memory
 * is exhausted. */
PELUMBRA_API pelumbra_least_squares *pelumbra_least_squares_create(size_t degree);
/* Releases the model; NULL is ignored. */
PELUMBRA_API void pelumbra_least_squares_destroy(pelumbra_least_squares *handle);
/* Copies x and y and fits. Length mismatch, no points, fewer than degree + 1 points and a
 * singular normal matrix are reported with the counts or pivot. A failed fit keeps the
 * previous fit. */
PELUMBRA_API int pelumbra_least_squares_fit(pelumbra_least_squares *handle, const double *x_ptr,
                                            size_t x_len, const double *y_ptr, size_t y_len);
/* Evaluates the polynomial at one point into *out_value. */
PELUMBRA_API int pelumbra_least_squares_eval(pelumbra_least_squares *handle, double x,
                                             double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit. */
PELUMBRA_API int pelumbra_least_squares_eval_many(pelumbra_least_squares *handle,
                                                  const double *x_ptr, size_t len, double *out_ptr);
/* [rbf] */

#ifdef __cplusplus
}
#endif

#endif /* PELUMBRA_H */
