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
#include <stdint.h>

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
/* [rbf] */
/* ---- radial basis functions ---------------------------------------------------------
 * s(x) = sum_i w_i phi(|x - x_i|), weights from a dense solve, no polynomial tail.
 * Kernel ids: 0 gaussian, 1 multiquadric, 2 inverse_multiquadric, 3 thin_plate_spline,
 * 4 linear. epsilon is the shape parameter (unused by the last two).
 */
typedef struct pelumbra_rbf pelumbra_rbf;

/* A new unfitted interpolator; NULL for a kernel id >= 5 or epsilon <= 0. */
PELUMBRA_API pelumbra_rbf *pelumbra_rbf_create(uint32_t kernel_id, double epsilon);
/* Releases the interpolator; NULL is ignored. */
PELUMBRA_API void pelumbra_rbf_destroy(pelumbra_rbf *handle);
/* Copies x and y and fits; the lengths are checked by the fit itself. A failed fit keeps
 * the previous fit. */
PELUMBRA_API int pelumbra_rbf_fit(pelumbra_rbf *handle, const double *x_ptr, size_t x_len,
                                  const double *y_ptr, size_t y_len);
/* Evaluates one point into *out_value. */
PELUMBRA_API int pelumbra_rbf_eval(pelumbra_rbf *handle, double x, double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit. */
PELUMBRA_API int pelumbra_rbf_eval_many(pelumbra_rbf *handle, const double *x_ptr, size_t len,
                                        double *out_ptr);
/* The number of fitted points: 0 for NULL or an unfitted handle. Leaves the last error. */
PELUMBRA_API size_t pelumbra_rbf_count(const pelumbra_rbf *handle);
/* Copies the len == count weights, in the order of the fitted x values, to out_ptr. */
PELUMBRA_API int pelumbra_rbf_weights(pelumbra_rbf *handle, double *out_ptr, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* PELUMBRA_H */
