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
 *  - Every eval_many accepts out_ptr == x_ptr (evaluation in place) and then gives the same
 *    results as into a separate output; no other overlap of the two arrays is allowed.
 *  - Every eval_many gives a point the value it gives that point alone, whatever else the
 *    batch holds, however long it is and however it is split across threads. That value is
 *    the family's eval of the point, bit for bit, with one exception: the rbf Gaussian
 *    kernel (kernel_id 0), whose batches sum the kernels with a vectorised exponential (or,
 *    on a uniform grid, a recurrence) and may differ from pelumbra_rbf_eval in the last
 *    bits.
 *  - A thread's last error is kept from its first failure until the thread ends. A host
 *    may unload the library (dlclose) whenever none of its calls is running: every
 *    thread's last error is released then, and nothing keeps the library mapped.
 */
#ifndef PELUMBRA_H
#define PELUMBRA_H

#include <stdbool.h>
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
/* Evaluates len points of x_ptr into out_ptr (the same values as pelumbra_linear_eval).
 * out_ptr may equal x_ptr: evaluating in place gives the same results as a separate output.
 * Any other overlap of the two arrays is not allowed.
 * The handle and both pointers are checked before len: a NULL among them fails even when
 * len is 0. With non-NULL pointers, len == 0 succeeds without reading or writing either
 * array, even before the first fit. */
PELUMBRA_API int pelumbra_linear_eval_many(pelumbra_linear *handle, const double *x_ptr, size_t len,
                                           double *out_ptr);

/* ---- Newton divided differences ------------------------------------------------------
 * One polynomial through all points, evaluated by nested multiplication at any x. Nodes
 * are taken as given (unsorted is fine); repeated nodes give infinite or NaN values.
 */
typedef struct pelumbra_newton pelumbra_newton;

/* A new unfitted interpolator. Returns NULL only when memory is exhausted. */
PELUMBRA_API pelumbra_newton *pelumbra_newton_create(void);
/* Releases the interpolator; NULL is ignored. */
PELUMBRA_API void pelumbra_newton_destroy(pelumbra_newton *handle);
/* Copies x and y and fits. A failed fit keeps the previous fit. */
PELUMBRA_API int pelumbra_newton_fit(pelumbra_newton *handle, const double *x_ptr, size_t x_len,
                                     const double *y_ptr, size_t y_len);
/* Evaluates one point into *out_value. */
PELUMBRA_API int pelumbra_newton_eval(pelumbra_newton *handle, double x, double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit. */
PELUMBRA_API int pelumbra_newton_eval_many(pelumbra_newton *handle, const double *x_ptr, size_t len,
                                           double *out_ptr);

/* ---- barycentric Lagrange -------------------------------------------------------------
 * One polynomial through all points, evaluated in barycentric form. x is kept in the order
 * given (not sorted); a query equal to a node returns that node's y exactly.
 */
typedef struct pelumbra_lagrange pelumbra_lagrange;

/* A new unfitted interpolator. Returns NULL only when memory is exhausted. */
PELUMBRA_API pelumbra_lagrange *pelumbra_lagrange_create(void);
/* Releases the interpolator; NULL is ignored. */
PELUMBRA_API void pelumbra_lagrange_destroy(pelumbra_lagrange *handle);
/* Copies x and y and fits. A failed fit keeps the previous fit. */
PELUMBRA_API int pelumbra_lagrange_fit(pelumbra_lagrange *handle, const double *x_ptr, size_t x_len,
                                       const double *y_ptr, size_t y_len);
/* Evaluates one point into *out_value. */
PELUMBRA_API int pelumbra_lagrange_eval(pelumbra_lagrange *handle, double x, double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit. */
PELUMBRA_API int pelumbra_lagrange_eval_many(pelumbra_lagrange *handle, const double *x_ptr,
                                             size_t len, double *out_ptr);
/* Appends the point (x_new, y_new) to a fitted interpolator without a refit. Fails when an
 * existing x lies within 2^-52 of x_new. */
PELUMBRA_API int pelumbra_lagrange_add_point(pelumbra_lagrange *handle, double x_new, double y_new);
/* Replaces all y values of a fitted interpolator (y_len must equal the number of points);
 * the nodes and weights are kept. */
PELUMBRA_API int pelumbra_lagrange_update_y(pelumbra_lagrange *handle, const double *y_ptr,
                                            size_t y_len);

/* ---- Hermite --------------------------------------------------------------------------
 * The polynomial of degree at most 2n - 1 through n values with n first derivatives.
 * Nodes are taken as given; repeated nodes give infinite or NaN values.
 */
typedef struct pelumbra_hermite pelumbra_hermite;

/* A new unfitted interpolator. Returns NULL only when memory is exhausted. */
PELUMBRA_API pelumbra_hermite *pelumbra_hermite_create(void);
/* Releases the interpolator; NULL is ignored. */
PELUMBRA_API void pelumbra_hermite_destroy(pelumbra_hermite *handle);
/* Copies x, y (values) and dy (first derivatives), all of one length, and fits. A failed
 * fit keeps the previous fit. */
PELUMBRA_API int pelumbra_hermite_fit(pelumbra_hermite *handle, const double *x_ptr, size_t x_len,
                                      const double *y_ptr, size_t y_len, const double *dy_ptr,
                                      size_t dy_len);
/* Evaluates one point into *out_value. */
PELUMBRA_API int pelumbra_hermite_eval(pelumbra_hermite *handle, double x, double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit. */
PELUMBRA_API int pelumbra_hermite_eval_many(pelumbra_hermite *handle, const double *x_ptr,
                                            size_t len, double *out_ptr);

/* ---- piecewise quadratic -------------------------------------------------------------
 * One parabola per run of three consecutive points; the end parabolas are extrapolated.
 */
typedef struct pelumbra_quadratic pelumbra_quadratic;

/* A new unfitted interpolator. Returns NULL only when memory is exhausted. */
PELUMBRA_API pelumbra_quadratic *pelumbra_quadratic_create(void);
/* Releases the interpolator; NULL is ignored. */
PELUMBRA_API void pelumbra_quadratic_destroy(pelumbra_quadratic *handle);
/* Copies x and y and fits; x must be strictly increasing, at least 3 points (the core keeps
 * no y values). A failed fit keeps the previous fit. */
PELUMBRA_API int pelumbra_quadratic_fit(pelumbra_quadratic *handle, const double *x_ptr,
                                        size_t x_len, const double *y_ptr, size_t y_len);
/* Evaluates one point into *out_value. */
PELUMBRA_API int pelumbra_quadratic_eval(pelumbra_quadratic *handle, double x, double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit (the pointers
 * must still be non-NULL). out_ptr may equal x_ptr (evaluation in place); no other overlap
 * is allowed. */
PELUMBRA_API int pelumbra_quadratic_eval_many(pelumbra_quadratic *handle, const double *x_ptr,
                                              size_t len, double *out_ptr);

/* ---- cubic spline -------------------------------------------------------------------
 * Not-a-knot cubic spline (the parabola through three points, the line through two); x
 * must be strictly increasing. Queries outside the data range extrapolate the end cubics.
 * A query equal to a knot gives exactly that knot's y, on every path, except at the last
 * knot: it lies on the last cubic like any query beyond it, equal to its y up to rounding.
 */
typedef struct pelumbra_cubic_spline pelumbra_cubic_spline;

/* A new unfitted interpolator. Returns NULL only when memory is exhausted. */
PELUMBRA_API pelumbra_cubic_spline *pelumbra_cubic_spline_create(void);
/* Releases the interpolator; NULL is ignored. */
PELUMBRA_API void pelumbra_cubic_spline_destroy(pelumbra_cubic_spline *handle);
/* Copies x and y (at least 2 points) and fits. A failed fit keeps the previous fit. */
PELUMBRA_API int pelumbra_cubic_spline_fit(pelumbra_cubic_spline *handle, const double *x_ptr,
                                           size_t x_len, const double *y_ptr, size_t y_len);
/* Evaluates one point into *out_value. */
PELUMBRA_API int pelumbra_cubic_spline_eval(pelumbra_cubic_spline *handle, double x,
                                            double *out_value);
/* Evaluates len points of x_ptr into out_ptr; len == 0 succeeds without a fit (the pointers
 * must still be non-NULL). out_ptr may be x_ptr itself (results replace the queries in
 * place); any other overlap of the two arrays is not allowed. Each result equals what
 * pelumbra_cubic_spline_eval gives for that point, bit for bit. */
PELUMBRA_API int pelumbra_cubic_spline_eval_many(pelumbra_cubic_spline *handle, const double *x_ptr,
                                                 size_t len, double *out_ptr);

/* ---- Chebyshev approximation ---------------------------------------------------------
 * A series of n_points terms on the fixed interval [x_min, x_max], fitted from one value per
 * Chebyshev node (nodes in descending x). Points outside the interval are an error.
 * With n = n_points, mid = (x_min + x_max) * 0.5 and half = (x_max - x_min) * 0.5, node j is
 *     x_j = mid + half * cos((2j + 1) * pi / (2n)),   j = 0 .. n - 1
 * (the roots of T_n, first kind), so x_0 is the node nearest x_max and x_(n-1) the one
 * nearest x_min; neither end of the interval is a node. Only j < n/2 is computed this way:
 * node n - 1 - j is mid - (its mirror's half * cos), so the nodes are exactly symmetric about
 * mid, and for odd n the middle node is mid itself.
 */
typedef struct pelumbra_chebyshev pelumbra_chebyshev;

/* A new unfitted approximation; use_clenshaw picks Clenshaw's recurrence (else term by term).
 * Returns NULL, with the message in the last error, when n_points is 0, x_min >= x_max or
 * memory is exhausted. */
PELUMBRA_API pelumbra_chebyshev *pelumbra_chebyshev_create(size_t n_points, double x_min,
                                                           double x_max, bool use_clenshaw);
/* Releases the approximation; NULL is ignored. */
PELUMBRA_API void pelumbra_chebyshev_destroy(pelumbra_chebyshev *handle);
/* Fits from y_len values, y_ptr[j] at node j; y_len must equal n_points. A failed fit keeps
 * the previous fit. */
PELUMBRA_API int pelumbra_chebyshev_fit(pelumbra_chebyshev *handle, const double *y_ptr,
                                        size_t y_len);
/* Evaluates one point into *out_value (out_value is checked before the handle). */
PELUMBRA_API int pelumbra_chebyshev_eval(pelumbra_chebyshev *handle, double x, double *out_value);
/* Evaluates len points of x_ptr into out_ptr; fails on an unfitted handle even for len == 0.
 * After a failure the contents of out_ptr are unspecified. */
PELUMBRA_API int pelumbra_chebyshev_eval_many(pelumbra_chebyshev *handle, const double *x_ptr,
                                              size_t len, double *out_ptr);
/* Copies the len == n_points nodes, in node order (descending x, the order fit expects its
 * values in), to out_ptr. Needs no fit: sample your function at these x, then fit. */
PELUMBRA_API int pelumbra_chebyshev_nodes(pelumbra_chebyshev *handle, double *out_ptr, size_t len);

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

/* ---- radial basis functions ---------------------------------------------------------
 * s(x) = sum_i w_i phi(|x - x_i|), weights from a dense solve, no polynomial tail.
 * Kernel ids: 0 gaussian, 1 multiquadric, 2 inverse_multiquadric, 3 thin_plate_spline,
 * 4 linear. epsilon is the shape parameter (unused by the last two).
 */
typedef struct pelumbra_rbf pelumbra_rbf;

/* A new unfitted interpolator; NULL for a kernel id >= 5 or an epsilon that is not positive
 * (<= 0 or NaN). */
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

/* ---- derivatives and integrals, every family ------------------------------------------
 * For each family F (linear, newton, lagrange, hermite, quadratic, cubic_spline, chebyshev,
 * least_squares, rbf), with the conventions of F's eval and eval_many (the same checks in the
 * same order, the same errors for an unfitted handle and, for chebyshev, for points outside
 * the interval):
 *  - pelumbra_F_eval_derivative writes the order-th derivative of the fitted model at x
 *    into *out_value. order must be >= 0 ("order must be non-negative"); order 0 gives
 *    pelumbra_F_eval's value.
 *  - pelumbra_F_eval_derivative_many does so for len points; the results are those of
 *    pelumbra_F_eval_derivative, bit for bit (order 0 of the rbf Gaussian kernel gives
 *    pelumbra_rbf_eval_many's values), and out_ptr may be x_ptr itself.
 *  - pelumbra_F_integrate writes the integral of the fitted model from a to b into
 *    *out_value: negative when b < a, 0 when a == b, by the method's own rule outside the
 *    data (end values for linear, the end pieces for quadratic and cubic_spline, the
 *    polynomial or the kernel sum itself for the others; for chebyshev both limits must lie
 *    in the interval).
 * Derivatives are exact for the model (no finite differences): linear has slope 0 outside
 * the data and orders above 1 are 0; the piecewise methods use the piece evaluation uses.
 */
PELUMBRA_API int pelumbra_linear_eval_derivative(pelumbra_linear *handle, double x, int order,
                                                 double *out_value);
PELUMBRA_API int pelumbra_linear_eval_derivative_many(pelumbra_linear *handle, const double *x_ptr,
                                                      size_t len, int order, double *out_ptr);
PELUMBRA_API int pelumbra_linear_integrate(pelumbra_linear *handle, double a, double b,
                                           double *out_value);
PELUMBRA_API int pelumbra_newton_eval_derivative(pelumbra_newton *handle, double x, int order,
                                                 double *out_value);
PELUMBRA_API int pelumbra_newton_eval_derivative_many(pelumbra_newton *handle, const double *x_ptr,
                                                      size_t len, int order, double *out_ptr);
PELUMBRA_API int pelumbra_newton_integrate(pelumbra_newton *handle, double a, double b,
                                           double *out_value);
PELUMBRA_API int pelumbra_lagrange_eval_derivative(pelumbra_lagrange *handle, double x, int order,
                                                   double *out_value);
PELUMBRA_API int pelumbra_lagrange_eval_derivative_many(pelumbra_lagrange *handle,
                                                        const double *x_ptr, size_t len, int order,
                                                        double *out_ptr);
PELUMBRA_API int pelumbra_lagrange_integrate(pelumbra_lagrange *handle, double a, double b,
                                             double *out_value);
PELUMBRA_API int pelumbra_hermite_eval_derivative(pelumbra_hermite *handle, double x, int order,
                                                  double *out_value);
PELUMBRA_API int pelumbra_hermite_eval_derivative_many(pelumbra_hermite *handle,
                                                       const double *x_ptr, size_t len, int order,
                                                       double *out_ptr);
PELUMBRA_API int pelumbra_hermite_integrate(pelumbra_hermite *handle, double a, double b,
                                            double *out_value);
PELUMBRA_API int pelumbra_quadratic_eval_derivative(pelumbra_quadratic *handle, double x, int order,
                                                    double *out_value);
PELUMBRA_API int pelumbra_quadratic_eval_derivative_many(pelumbra_quadratic *handle,
                                                         const double *x_ptr, size_t len, int order,
                                                         double *out_ptr);
PELUMBRA_API int pelumbra_quadratic_integrate(pelumbra_quadratic *handle, double a, double b,
                                              double *out_value);
PELUMBRA_API int pelumbra_cubic_spline_eval_derivative(pelumbra_cubic_spline *handle, double x,
                                                       int order, double *out_value);
PELUMBRA_API int pelumbra_cubic_spline_eval_derivative_many(pelumbra_cubic_spline *handle,
                                                            const double *x_ptr, size_t len,
                                                            int order, double *out_ptr);
PELUMBRA_API int pelumbra_cubic_spline_integrate(pelumbra_cubic_spline *handle, double a, double b,
                                                 double *out_value);
PELUMBRA_API int pelumbra_chebyshev_eval_derivative(pelumbra_chebyshev *handle, double x, int order,
                                                    double *out_value);
PELUMBRA_API int pelumbra_chebyshev_eval_derivative_many(pelumbra_chebyshev *handle,
                                                         const double *x_ptr, size_t len, int order,
                                                         double *out_ptr);
PELUMBRA_API int pelumbra_chebyshev_integrate(pelumbra_chebyshev *handle, double a, double b,
                                              double *out_value);
PELUMBRA_API int pelumbra_least_squares_eval_derivative(pelumbra_least_squares *handle, double x,
                                                        int order, double *out_value);
PELUMBRA_API int pelumbra_least_squares_eval_derivative_many(pelumbra_least_squares *handle,
                                                             const double *x_ptr, size_t len,
                                                             int order, double *out_ptr);
PELUMBRA_API int pelumbra_least_squares_integrate(pelumbra_least_squares *handle, double a,
                                                  double b, double *out_value);
PELUMBRA_API int pelumbra_rbf_eval_derivative(pelumbra_rbf *handle, double x, int order,
                                              double *out_value);
PELUMBRA_API int pelumbra_rbf_eval_derivative_many(pelumbra_rbf *handle, const double *x_ptr,
                                                   size_t len, int order, double *out_ptr);
PELUMBRA_API int pelumbra_rbf_integrate(pelumbra_rbf *handle, double a, double b,
                                        double *out_value);

#ifdef __cplusplus
}
#endif

#endif /* PELUMBRA_H */
