// The flat C interface: opaque handles over heap-allocated cores, int status codes and a
// per-thread last-error slot. Every exported function is a shim that forwards to one body,
// run inside `guarded`, so no exception can reach a C caller. The bodies every family shares
// come first; then each family has a section with its shims and the bodies only it needs.
// The namespace is `matlab` for the callers this face exists for: hosts such as MATLAB that
// can only load a shared library and call plain C functions.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"
#include "core/linear_core.hpp"
#include "core/newton_core.hpp"
#include "core/lagrange_core.hpp"
#include "core/hermite_core.hpp"
#include "core/quadratic_core.hpp"
#include "core/cubic_spline_core.hpp"
#include "core/chebyshev_core.hpp"
#include "core/least_squares_core.hpp"
#include "core/rbf_core.hpp"
#include "pelumbra.h"

// The handle types the header declares opaque. Each wraps exactly one core, so the
// generic bodies reach any family's core as handle->core.
struct pelumbra_linear {
    pelumbra::core::LinearCore core;
};

struct pelumbra_newton {
    pelumbra::core::NewtonCore core;
};

struct pelumbra_lagrange {
    pelumbra::core::LagrangeCore core;
};

struct pelumbra_hermite {
    pelumbra::core::HermiteCore core;
};

struct pelumbra_quadratic {
    pelumbra::core::QuadraticCore core;
};

struct pelumbra_cubic_spline {
    pelumbra::core::CubicSplineCore core;
};

struct pelumbra_chebyshev {
    pelumbra::core::ChebyshevCore core;
};

struct pelumbra_least_squares {
    pelumbra::core::LeastSquaresCore core;
};

struct pelumbra_rbf {
    pelumbra::core::RBFCore core;
};

namespace pelumbra::matlab {
namespace {

using core::Result;
using core::Status;

// Texts of the checks that belong to this face rather than to a core.
constexpr std::string_view x_y_pointers_null = "x_ptr and y_ptr must be non-null";
constexpr std::string_view x_out_pointers_null = "x_ptr and out_ptr must be non-null";
constexpr std::string_view out_value_null = "out_value must be non-null";
constexpr std::string_view out_ptr_null = "out_ptr must be non-null";
constexpr std::string_view x_y_lengths_differ = "x and y must have the same length";
constexpr std::string_view x_y_empty = "x and y cannot be empty";
// Counts no array of doubles can have: rejected before any memory is allocated or read.
constexpr std::string_view x_y_too_large = "x and y are too large to copy";
constexpr std::string_view len_too_large = "len is too large for an array of doubles";
constexpr std::string_view out_of_memory = "out of memory";
// The Chebyshev family's text for a null array pointer.
constexpr std::string_view pointer_null = "pointer must not be null";
constexpr std::string_view unknown_failure = "unknown internal failure";

// What each family's generic bodies need to know beyond its core.
template <class Handle>
struct Family;

template <>
struct Family<pelumbra_linear> {
    static constexpr std::string_view handle_is_null = "linear handle is null";
};

template <>
struct Family<pelumbra_newton> {
    static constexpr std::string_view handle_is_null = "newton handle is null";
};

template <>
struct Family<pelumbra_lagrange> {
    static constexpr std::string_view handle_is_null = "lagrange handle is null";
};

template <>
struct Family<pelumbra_hermite> {
    static constexpr std::string_view handle_is_null = "hermite handle is null";
};

template <>
struct Family<pelumbra_quadratic> {
    static constexpr std::string_view handle_is_null = "quadratic handle is null";
};

template <>
struct Family<pelumbra_cubic_spline> {
    static constexpr std::string_view handle_is_null = "cubic_spline handle is null";
};

template <>
struct Family<pelumbra_chebyshev> {
    static constexpr std::string_view handle_is_null = "chebyshev handle is null";
};

template <>
struct Family<pelumbra_least_squares> {
    static constexpr std::string_view handle_is_null = "least squares handle is null";
};

template <>
struct Family<pelumbra_rbf> {
    static constexpr std::string_view handle_is_null = "rbf handle is null";
};

// No object may be larger than PTRDIFF_MAX bytes, and std::vector refuses more than
// max_size() elements; a count beyond either cannot describe the caller's array.
std::size_t max_array_len() noexcept {
    return std::min<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double),
                                 std::vector<double>().max_size());
}

// The calling thread's last error. A message that could not be stored for lack of memory
// is replaced by a static text, so the reader always reports something and storing never
// throws.
//
// Where it lives decides whether a host can unload the library: a thread_local with a C++
// destructor is registered through __cxa_thread_atexit, which keeps the shared object
// mapped until every thread that ever failed in it has ended. So each thread's slot is a
// heap block behind a pthread key instead, freed by the key's destructor when the thread
// ends, and every slot still alive is also on a list that the library's own destructor
// empties when the host unloads it. The list's lock is taken only when a thread stores its
// first failure, when such a thread ends, and at unload: never on a call's normal path.
class LastError {
public:
    constexpr LastError() noexcept = default;
    constexpr explicit LastError(std::string_view fallback) noexcept : fallback_(fallback) {}

    std::string_view text() const noexcept {
        return fallback_.data() != nullptr ? fallback_ : std::string_view(owned_);
    }

    // Success leaves nothing allocated behind, whatever the previous failure held.
    void clear() noexcept {
        std::string().swap(owned_);
        fallback_ = {};
    }

    void set(std::string&& message) noexcept {
        owned_ = std::move(message);
        fallback_ = {};
    }

    void set(std::string_view message) noexcept {
        try {
            owned_.assign(message);
            fallback_ = {};
        } catch (...) {
            set_static(out_of_memory);
        }
    }

    // For texts that must be stored even when nothing can be allocated.
    void set_static(std::string_view message) noexcept {
        clear();
        fallback_ = message;
    }

private:
    std::string owned_;
    std::string_view fallback_;

    // The registry of live slots, threaded through the slots themselves.
    LastError* previous_ = nullptr;
    LastError* next_ = nullptr;
    friend class LastErrorSlots;
};

// The slot a thread is given when its own cannot be allocated; never written.
LastError shared_out_of_memory{out_of_memory};

class LastErrorSlots {
public:
    // The calling thread's slot, or null when it has never stored a failure.
    static LastError* find() noexcept {
        if (!key_ready_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return static_cast<LastError*>(pthread_getspecific(key_));
    }

    // The calling thread's slot, made on first need. When not even the slot can be had,
    // the thread is given the one shared, never-changed slot that reads "out of memory"
    // (the truth about that failure, whatever its own message was); null only when the
    // process has no thread-specific key left to give.
    static LastError* find_or_make() noexcept {
        if (LastError* slot = find(); slot != nullptr && slot != &out_of_memory_slot()) {
            return slot;
        }
        LastError* slot = allocate();
        pthread_mutex_lock(&lock_);
        const bool keyed = make_key_locked();
        if (keyed && slot != nullptr) {
            slot->next_ = head_;
            if (head_ != nullptr) {
                head_->previous_ = slot;
            }
            head_ = slot;
        }
        pthread_mutex_unlock(&lock_);
        if (!keyed) {
            destroy(slot);
            return nullptr;
        }
        if (slot == nullptr || pthread_setspecific(key_, slot) != 0) {
            if (slot != nullptr) {
                release(slot);
            }
            // Storing the shared slot cannot fail where storing the first could: glibc
            // only allocates for a key's first value in a thread.
            pthread_setspecific(key_, &out_of_memory_slot());
            return nullptr;
        }
        return slot;
    }

    // The shared slot is only read; a thread holding it drops it on its next success.
    static void drop_shared() noexcept {
        if (find() == &out_of_memory_slot()) {
            pthread_setspecific(key_, nullptr);
        }
    }

    static LastError& out_of_memory_slot() noexcept { return shared_out_of_memory; }

    // A fork copies the lock as it is, and the child has only the forking thread: a lock
    // some other thread held at that moment would never be released there, and the child's
    // first failing call would wait for it for ever. So the fork waits for the lock, and
    // both processes release it afterwards. (The child's list still names the slots of the
    // parent's other threads; the child frees them at unload like any other.)
    static void before_fork() noexcept { pthread_mutex_lock(&lock_); }
    static void after_fork() noexcept { pthread_mutex_unlock(&lock_); }

    // Unloading (or the process ending): no thread-exit destructor may run into unmapped
    // code, and no slot may outlive the list that knows it.
    static void unload() noexcept {
        pthread_mutex_lock(&lock_);
        if (key_ready_.load(std::memory_order_relaxed)) {
            pthread_key_delete(key_);
            key_ready_.store(false, std::memory_order_release);
        }
        while (head_ != nullptr) {
            LastError* slot = head_;
            head_ = slot->next_;
            destroy(slot);
        }
        pthread_mutex_unlock(&lock_);
    }

private:
    // The slots themselves come from malloc, not operator new: whichever operator new is in
    // force in the process (a host's or a test's replacement, a sanitizer's), making and
    // freeing a slot always pair the same two functions.
    static LastError* allocate() noexcept {
        void* memory = std::malloc(sizeof(LastError));
        return memory == nullptr ? nullptr : new (memory) LastError;
    }

    static void destroy(LastError* slot) noexcept {
        if (slot != nullptr) {
            slot->~LastError();
            std::free(slot);
        }
    }

    static bool make_key_locked() noexcept {
        if (key_ready_.load(std::memory_order_relaxed)) {
            return true;
        }
        if (pthread_key_create(&key_, &thread_ended) != 0) {
            return false;
        }
        key_ready_.store(true, std::memory_order_release);
        return true;
    }

    static void release(LastError* slot) noexcept {
        pthread_mutex_lock(&lock_);
        if (slot->previous_ != nullptr) {
            slot->previous_->next_ = slot->next_;
        } else {
            head_ = slot->next_;
        }
        if (slot->next_ != nullptr) {
            slot->next_->previous_ = slot->previous_;
        }
        pthread_mutex_unlock(&lock_);
        destroy(slot);
    }

    static void thread_ended(void* value) noexcept {
        auto* slot = static_cast<LastError*>(value);
        if (slot != &out_of_memory_slot()) {
            release(slot);
        }
    }

    // Constant-initialised and trivially destructible: nothing here registers an exit
    // handler or needs running before the first call.
    static inline pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    static inline pthread_key_t key_{};
    static inline std::atomic<bool> key_ready_{false};
    static inline LastError* head_ = nullptr;
};

// What the exported functions use: the calling thread's slot, touched only as needed (a
// thread that never fails never makes one).
struct ThreadLastError {
    static std::string_view text() noexcept {
        const LastError* slot = LastErrorSlots::find();
        return slot != nullptr ? slot->text() : std::string_view();
    }

    static void clear() noexcept {
        LastError* slot = LastErrorSlots::find();
        if (slot == nullptr) {
            return;
        }
        if (slot == &LastErrorSlots::out_of_memory_slot()) {
            LastErrorSlots::drop_shared();
        } else {
            slot->clear();
        }
    }

    static void set(std::string&& message) noexcept {
        if (LastError* slot = LastErrorSlots::find_or_make(); slot != nullptr) {
            slot->set(std::move(message));
        }
    }

    static void set(std::string_view message) noexcept {
        if (LastError* slot = LastErrorSlots::find_or_make(); slot != nullptr) {
            slot->set(message);
        }
    }

    static void set_static(std::string_view message) noexcept {
        if (LastError* slot = LastErrorSlots::find_or_make(); slot != nullptr) {
            slot->set_static(message);
        }
    }
};

constexpr ThreadLastError last_error{};

__attribute__((destructor)) void unload_last_errors() noexcept { LastErrorSlots::unload(); }

// Registered when the library is loaded, before any of its calls can take the lock; the C
// library drops the handlers again when the library is unloaded. Registering cannot be
// done under the lock, since a fork runs the handlers under the C library's own lock.
// Should the registration find no memory, the library works as before, unguarded at fork.
__attribute__((constructor)) void guard_last_errors_at_fork() noexcept {
    pthread_atfork(&LastErrorSlots::before_fork, &LastErrorSlots::after_fork,
                   &LastErrorSlots::after_fork);
}

std::unexpected<std::string> face_error(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Runs the body of one exported function. The body returns Result<T>: a value is
// returned to C (0 for a Status) after clearing the last error; a message text or any
// exception becomes `on_failure` with the text stored, so nothing a body throws can
// reach a C caller.
template <class Ret, class Body>
Ret guarded(Ret on_failure, Body&& body) noexcept {
    try {
        auto outcome = std::forward<Body>(body)();
        if (outcome.has_value()) {
            last_error.clear();
            if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
                return Ret{};
            } else {
                return *std::move(outcome);
            }
        }
        last_error.set(std::move(outcome.error()));
    } catch (const std::bad_alloc&) {
        last_error.set_static(out_of_memory);
    } catch (const std::length_error&) {
        // A size past what a container can address: to the caller, memory that cannot be had.
        last_error.set_static(out_of_memory);
    } catch (const std::exception& error) {
        last_error.set(std::string_view(error.what()));
    } catch (...) {
        last_error.set_static(unknown_failure);
    }
    return on_failure;
}

// The caller's memory is addressed only after the allocation has succeeded, so a count
// the allocator refuses never leads to reading (or even pointing past) the caller's array.
std::vector<double> copy_array(const double* data, std::size_t len) {
    std::vector<double> copy;
    copy.reserve(len);
    copy.assign(data, data + len);
    return copy;
}

template <class Handle>
Result<Handle*> create() {
    return new Handle{};
}

template <class Handle>
Status fit_x_y(Handle* handle, const double* x_ptr, std::size_t x_len, const double* y_ptr,
               std::size_t y_len) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (x_ptr == nullptr || y_ptr == nullptr) {
        return face_error(x_y_pointers_null);
    }
    if (x_len != y_len) {
        return face_error(x_y_lengths_differ);
    }
    if (x_len == 0) {
        return face_error(x_y_empty);
    }
    if (x_len > max_array_len()) {
        return face_error(x_y_too_large);
    }
    std::vector<double> x = copy_array(x_ptr, x_len);
    std::vector<double> y = copy_array(y_ptr, y_len);
    return handle->core.fit(std::move(x), std::move(y));
}

template <class Handle>
Status evaluate(Handle* handle, double x, double* out_value) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (out_value == nullptr) {
        return face_error(out_value_null);
    }
    Result<double> value = handle->core.evaluate_single(x);
    if (!value.has_value()) {
        return std::unexpected(std::move(value.error()));
    }
    *out_value = *value;
    return {};
}

template <class Handle>
Status evaluate_many(Handle* handle, const double* x_ptr, std::size_t len, double* out_ptr) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (x_ptr == nullptr || out_ptr == nullptr) {
        return face_error(x_out_pointers_null);
    }
    // An empty batch needs no model, so it succeeds even before the first fit.
    if (len == 0) {
        return {};
    }
    if (len > max_array_len()) {
        return face_error(len_too_large);
    }
    return handle->core.fill_many(std::span<const double>(x_ptr, len),
                                  std::span<double>(out_ptr, len));
}

// fit_x_y for the families that need a minimum number of points (quadratic, cubic spline):
// that test takes the place of the emptiness test, after the pointer and length checks.
template <class Handle>
Status fit_x_y_at_least(Handle* handle, const double* x_ptr, std::size_t x_len, const double* y_ptr,
                        std::size_t y_len) {
    if (handle != nullptr && x_ptr != nullptr && y_ptr != nullptr && x_len == y_len) {
        // The core's own minimum and text, asked before anything is copied.
        if (Status enough = decltype(Handle::core)::minimum_points.check(x_len); !enough) {
            return enough;
        }
    }
    return fit_x_y(handle, x_ptr, x_len, y_ptr, y_len);
}

// ---- derivatives and integrals, every family --------------------------------------------

constexpr std::string_view order_negative = "order must be non-negative";

static_assert(core::CalculusCore<core::LinearCore> && core::CalculusCore<core::NewtonCore> &&
              core::CalculusCore<core::LagrangeCore> && core::CalculusCore<core::HermiteCore> &&
              core::CalculusCore<core::QuadraticCore> &&
              core::CalculusCore<core::CubicSplineCore> &&
              core::CalculusCore<core::ChebyshevCore> &&
              core::CalculusCore<core::LeastSquaresCore> && core::CalculusCore<core::RBFCore>);

// The Chebyshev family checks out_value before the handle and lets its core answer every
// batch, even an empty one; the others check the handle first and accept an empty batch
// before any fit. The derivative operations keep each family's order of checks.
template <class Handle>
constexpr bool chebyshev_checks = std::is_same_v<Handle, pelumbra_chebyshev>;

template <class Handle>
Status evaluate_derivative(Handle* handle, double x, int order, double* out_value) {
    if (chebyshev_checks<Handle> && out_value == nullptr) {
        return face_error(out_value_null);
    }
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (out_value == nullptr) {
        return face_error(out_value_null);
    }
    if (order < 0) {
        return face_error(order_negative);
    }
    Result<double> value = handle->core.derivative_single(x, static_cast<std::size_t>(order));
    if (!value.has_value()) {
        return std::unexpected(std::move(value.error()));
    }
    *out_value = *value;
    return {};
}

template <class Handle>
Status evaluate_derivative_many(Handle* handle, const double* x_ptr, std::size_t len, int order,
                                double* out_ptr) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (x_ptr == nullptr || out_ptr == nullptr) {
        return face_error(chebyshev_checks<Handle> ? pointer_null : x_out_pointers_null);
    }
    if (order < 0) {
        return face_error(order_negative);
    }
    const auto k = static_cast<std::size_t>(order);
    if (len == 0 && !chebyshev_checks<Handle>) {
        return {};
    }
    if (len > max_array_len()) {
        if (chebyshev_checks<Handle>) {
            if (Status consulted = handle->core.fill_derivative_many({}, k, {}); !consulted) {
                return consulted;
            }
        }
        return face_error(len_too_large);
    }
    return handle->core.fill_derivative_many(std::span<const double>(x_ptr, len), k,
                                             std::span<double>(out_ptr, len));
}

template <class Handle>
Status integrate(Handle* handle, double a, double b, double* out_value) {
    if (chebyshev_checks<Handle> && out_value == nullptr) {
        return face_error(out_value_null);
    }
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (out_value == nullptr) {
        return face_error(out_value_null);
    }
    Result<double> value = handle->core.integrate(a, b);
    if (!value.has_value()) {
        return std::unexpected(std::move(value.error()));
    }
    *out_value = *value;
    return {};
}

}  // namespace
}  // namespace pelumbra::matlab

namespace pm = pelumbra::matlab;

// Three shims per family, each the same one-line call of a generic body above; every
// family's section states them once.

#define PELUMBRA_CALCULUS_SHIMS(family)                                                            \
    int pelumbra_##family##_eval_derivative(pelumbra_##family* handle, double x, int order,        \
                                            double* out_value) {                                   \
        return pm::guarded(-1,                                                                     \
                           [&] { return pm::evaluate_derivative(handle, x, order, out_value); });  \
    }                                                                                              \
    int pelumbra_##family##_eval_derivative_many(pelumbra_##family* handle, const double* x_ptr,   \
                                                 size_t len, int order, double* out_ptr) {         \
        return pm::guarded(                                                                        \
            -1, [&] { return pm::evaluate_derivative_many(handle, x_ptr, len, order, out_ptr); }); \
    }                                                                                              \
    int pelumbra_##family##_integrate(pelumbra_##family* handle, double a, double b,               \
                                      double* out_value) {                                         \
        return pm::guarded(-1, [&] { return pm::integrate(handle, a, b, out_value); });            \
    }

// ---- the last error, every family ----------------------------------------------------

extern "C" {

// Needs no guard: it allocates nothing and only reads the slot.
int pelumbra_last_error(char* buf, size_t buf_len) {
    const std::string_view message = pm::last_error.text();
    if (buf != nullptr && buf_len != 0) {
        const std::size_t copied = std::min(buf_len - 1, message.size());
        if (copied != 0) {
            std::memcpy(buf, message.data(), copied);
        }
        buf[copied] = '\0';
    }
    // No message comes near INT_MAX bytes; the cap only keeps the conversion defined.
    if (message.size() >= static_cast<std::size_t>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(message.size()) + 1;
}

// One reader under ten names: every family's callers find it beside their own functions.
int pelumbra_chebyshev_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_cubic_spline_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_hermite_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_lagrange_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_least_squares_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_linear_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_newton_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_quadratic_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_rbf_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));

}  // extern "C"

// ---- linear --------------------------------------------------------------------------

extern "C" {

pelumbra_linear* pelumbra_linear_create(void) {
    return pm::guarded<pelumbra_linear*>(nullptr, [] { return pm::create<pelumbra_linear>(); });
}

void pelumbra_linear_destroy(pelumbra_linear* handle) { delete handle; }

int pelumbra_linear_fit(pelumbra_linear* handle, const double* x_ptr, size_t x_len,
                        const double* y_ptr, size_t y_len) {
    return pm::guarded(-1, [&] { return pm::fit_x_y(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_linear_eval(pelumbra_linear* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_linear_eval_many(pelumbra_linear* handle, const double* x_ptr, size_t len,
                              double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

PELUMBRA_CALCULUS_SHIMS(linear)

}  // extern "C"

// ---- newton --------------------------------------------------------------------------

extern "C" {

pelumbra_newton* pelumbra_newton_create(void) {
    return pm::guarded<pelumbra_newton*>(nullptr, [] { return pm::create<pelumbra_newton>(); });
}

void pelumbra_newton_destroy(pelumbra_newton* handle) { delete handle; }

int pelumbra_newton_fit(pelumbra_newton* handle, const double* x_ptr, size_t x_len,
                        const double* y_ptr, size_t y_len) {
    return pm::guarded(-1, [&] { return pm::fit_x_y(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_newton_eval(pelumbra_newton* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_newton_eval_many(pelumbra_newton* handle, const double* x_ptr, size_t len,
                              double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

PELUMBRA_CALCULUS_SHIMS(newton)

}  // extern "C"

// ---- lagrange ------------------------------------------------------------------------
// Beside the fit, Lagrange takes single new points and new values for the fitted nodes.

namespace pelumbra::matlab {
namespace {

constexpr std::string_view y_pointer_null = "y_ptr must be non-null";
constexpr std::string_view y_empty = "y cannot be empty";
constexpr std::string_view y_too_large = "y is too large to copy";

// Appends one point to a fitted core; the core checks and reports the rest.
template <class Handle>
Status add_point(Handle* handle, double x_new, double y_new) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    return handle->core.add_point(x_new, y_new);
}

// Replaces every y value of a fitted core with a copy of the caller's array; the core
// checks the fitted state and the length.
template <class Handle>
Status update_y(Handle* handle, const double* y_ptr, std::size_t y_len) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (y_ptr == nullptr) {
        return face_error(y_pointer_null);
    }
    if (y_len == 0) {
        return face_error(y_empty);
    }
    if (y_len > max_array_len()) {
        return face_error(y_too_large);
    }
    return handle->core.update_y(copy_array(y_ptr, y_len));
}

}  // namespace
}  // namespace pelumbra::matlab

extern "C" {

pelumbra_lagrange* pelumbra_lagrange_create(void) {
    return pm::guarded<pelumbra_lagrange*>(nullptr, [] { return pm::create<pelumbra_lagrange>(); });
}

void pelumbra_lagrange_destroy(pelumbra_lagrange* handle) { delete handle; }

int pelumbra_lagrange_fit(pelumbra_lagrange* handle, const double* x_ptr, size_t x_len,
                          const double* y_ptr, size_t y_len) {
    return pm::guarded(-1, [&] { return pm::fit_x_y(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_lagrange_eval(pelumbra_lagrange* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_lagrange_eval_many(pelumbra_lagrange* handle, const double* x_ptr, size_t len,
                                double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

int pelumbra_lagrange_add_point(pelumbra_lagrange* handle, double x_new, double y_new) {
    return pm::guarded(-1, [&] { return pm::add_point(handle, x_new, y_new); });
}

int pelumbra_lagrange_update_y(pelumbra_lagrange* handle, const double* y_ptr, size_t y_len) {
    return pm::guarded(-1, [&] { return pm::update_y(handle, y_ptr, y_len); });
}

PELUMBRA_CALCULUS_SHIMS(lagrange)

}  // extern "C"

// ---- hermite -------------------------------------------------------------------------

namespace pelumbra::matlab {
namespace {

constexpr std::string_view x_y_dy_pointers_null = "x_ptr, y_ptr, and dy_ptr must be non-null";
constexpr std::string_view x_y_dy_lengths_differ = "x, y, and dy must all have the same length";
constexpr std::string_view x_y_dy_empty = "x, y, and dy cannot be empty";
constexpr std::string_view x_y_dy_too_large = "x, y, and dy are too large to copy";

// The fit of the families fitted with values and first derivatives.
template <class Handle>
Status fit_x_y_dy(Handle* handle, const double* x_ptr, std::size_t x_len, const double* y_ptr,
                  std::size_t y_len, const double* dy_ptr, std::size_t dy_len) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (x_ptr == nullptr || y_ptr == nullptr || dy_ptr == nullptr) {
        return face_error(x_y_dy_pointers_null);
    }
    if (x_len != y_len || x_len != dy_len) {
        return face_error(x_y_dy_lengths_differ);
    }
    if (x_len == 0) {
        return face_error(x_y_dy_empty);
    }
    if (x_len > max_array_len()) {
        return face_error(x_y_dy_too_large);
    }
    std::vector<double> x = copy_array(x_ptr, x_len);
    std::vector<double> y = copy_array(y_ptr, y_len);
    std::vector<double> dy = copy_array(dy_ptr, dy_len);
    return handle->core.fit(std::move(x), std::move(y), std::move(dy));
}

}  // namespace
}  // namespace pelumbra::matlab

extern "C" {

pelumbra_hermite* pelumbra_hermite_create(void) {
    return pm::guarded<pelumbra_hermite*>(nullptr, [] { return pm::create<pelumbra_hermite>(); });
}

void pelumbra_hermite_destroy(pelumbra_hermite* handle) { delete handle; }

int pelumbra_hermite_fit(pelumbra_hermite* handle, const double* x_ptr, size_t x_len,
                         const double* y_ptr, size_t y_len, const double* dy_ptr, size_t dy_len) {
    return pm::guarded(
        -1, [&] { return pm::fit_x_y_dy(handle, x_ptr, x_len, y_ptr, y_len, dy_ptr, dy_len); });
}

int pelumbra_hermite_eval(pelumbra_hermite* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_hermite_eval_many(pelumbra_hermite* handle, const double* x_ptr, size_t len,
                               double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

PELUMBRA_CALCULUS_SHIMS(hermite)

}  // extern "C"

// ---- quadratic -----------------------------------------------------------------------

extern "C" {

pelumbra_quadratic* pelumbra_quadratic_create(void) {
    return pm::guarded<pelumbra_quadratic*>(nullptr,
                                            [] { return pm::create<pelumbra_quadratic>(); });
}

void pelumbra_quadratic_destroy(pelumbra_quadratic* handle) { delete handle; }

int pelumbra_quadratic_fit(pelumbra_quadratic* handle, const double* x_ptr, size_t x_len,
                           const double* y_ptr, size_t y_len) {
    return pm::guarded(-1,
                       [&] { return pm::fit_x_y_at_least(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_quadratic_eval(pelumbra_quadratic* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_quadratic_eval_many(pelumbra_quadratic* handle, const double* x_ptr, size_t len,
                                 double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

PELUMBRA_CALCULUS_SHIMS(quadratic)

}  // extern "C"

// ---- cubic_spline --------------------------------------------------------------------

extern "C" {

pelumbra_cubic_spline* pelumbra_cubic_spline_create(void) {
    return pm::guarded<pelumbra_cubic_spline*>(nullptr,
                                               [] { return pm::create<pelumbra_cubic_spline>(); });
}

void pelumbra_cubic_spline_destroy(pelumbra_cubic_spline* handle) { delete handle; }

int pelumbra_cubic_spline_fit(pelumbra_cubic_spline* handle, const double* x_ptr, size_t x_len,
                              const double* y_ptr, size_t y_len) {
    return pm::guarded(-1,
                       [&] { return pm::fit_x_y_at_least(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_cubic_spline_eval(pelumbra_cubic_spline* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_cubic_spline_eval_many(pelumbra_cubic_spline* handle, const double* x_ptr, size_t len,
                                    double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

PELUMBRA_CALCULUS_SHIMS(cubic_spline)

}  // extern "C"

// ---- chebyshev -----------------------------------------------------------------------

namespace pelumbra::matlab {
namespace {

// The Chebyshev family has its own contract: create takes the core's parameters and can
// fail, fit passes the caller's values straight to the core (which checks the count
// before it reads any), eval checks out_value before the handle, and eval_many always
// lets the core speak, even for an empty batch.

Result<pelumbra_chebyshev*> chebyshev_create(std::size_t n_points, double x_min, double x_max,
                                             bool use_clenshaw) {
    Result<core::ChebyshevCore> made =
        core::ChebyshevCore::create(n_points, x_min, x_max, use_clenshaw);
    if (!made.has_value()) {
        return std::unexpected(std::move(made.error()));
    }
    return new pelumbra_chebyshev{std::move(*made)};
}

Status chebyshev_fit(pelumbra_chebyshev* handle, const double* y_ptr, std::size_t y_len) {
    if (handle == nullptr) {
        return face_error(Family<pelumbra_chebyshev>::handle_is_null);
    }
    if (y_ptr == nullptr) {
        return face_error(pointer_null);
    }
    // A count that differs from n_points is refused before anything is read, and
    // n_points doubles exist in the core already, so y_len needs no size check here.
    return handle->core.fit(std::span<const double>(y_ptr, y_len));
}

Status chebyshev_evaluate(pelumbra_chebyshev* handle, double x, double* out_value) {
    if (out_value == nullptr) {
        return face_error(out_value_null);
    }
    return evaluate(handle, x, out_value);
}

Status chebyshev_evaluate_many(pelumbra_chebyshev* handle, const double* x_ptr, std::size_t len,
                               double* out_ptr) {
    if (handle == nullptr) {
        return face_error(Family<pelumbra_chebyshev>::handle_is_null);
    }
    if (x_ptr == nullptr || out_ptr == nullptr) {
        return face_error(pointer_null);
    }
    if (len > max_array_len()) {
        // No array has that many doubles, but the core still answers first: an unfitted
        // handle reports that, as it does for every other count.
        if (Status consulted = handle->core.fill_many({}, {}); !consulted) {
            return consulted;
        }
        return face_error(len_too_large);
    }
    return handle->core.fill_many(std::span<const double>(x_ptr, len),
                                  std::span<double>(out_ptr, len));
}

// The nodes exist from create on, so they can be read before any fit (that is how a
// caller learns where to sample). The checks are those of the other copy-out function,
// pelumbra_rbf_weights, less the fitted state.
Status chebyshev_nodes(pelumbra_chebyshev* handle, double* out_ptr, std::size_t len) {
    if (handle == nullptr) {
        return face_error(Family<pelumbra_chebyshev>::handle_is_null);
    }
    if (out_ptr == nullptr) {
        return face_error(out_ptr_null);
    }
    const std::span<const double> nodes = handle->core.nodes();
    if (len != nodes.size()) {
        return core::fail(core::LengthMismatch{nodes.size(), len, "nodes", "output"});
    }
    std::copy(nodes.begin(), nodes.end(), out_ptr);
    return {};
}

}  // namespace
}  // namespace pelumbra::matlab

extern "C" {

pelumbra_chebyshev* pelumbra_chebyshev_create(size_t n_points, double x_min, double x_max,
                                              bool use_clenshaw) {
    return pm::guarded<pelumbra_chebyshev*>(
        nullptr, [&] { return pm::chebyshev_create(n_points, x_min, x_max, use_clenshaw); });
}

void pelumbra_chebyshev_destroy(pelumbra_chebyshev* handle) { delete handle; }

int pelumbra_chebyshev_fit(pelumbra_chebyshev* handle, const double* y_ptr, size_t y_len) {
    return pm::guarded(-1, [&] { return pm::chebyshev_fit(handle, y_ptr, y_len); });
}

int pelumbra_chebyshev_eval(pelumbra_chebyshev* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::chebyshev_evaluate(handle, x, out_value); });
}

int pelumbra_chebyshev_eval_many(pelumbra_chebyshev* handle, const double* x_ptr, size_t len,
                                 double* out_ptr) {
    return pm::guarded(-1,
                       [&] { return pm::chebyshev_evaluate_many(handle, x_ptr, len, out_ptr); });
}

int pelumbra_chebyshev_nodes(pelumbra_chebyshev* handle, double* out_ptr, size_t len) {
    return pm::guarded(-1, [&] { return pm::chebyshev_nodes(handle, out_ptr, len); });
}

PELUMBRA_CALCULUS_SHIMS(chebyshev)

}  // extern "C"

// ---- least squares -------------------------------------------------------------------

namespace pelumbra::matlab {
namespace {

constexpr std::string_view least_squares_pointer_null = "pointer is null";

// The least-squares fit leaves the length and emptiness checks to the core, whose messages
// carry the counts; only counts no array can have are stopped here, before any copy (a
// mismatch among them is still the core's own first message).
Status fit_least_squares(pelumbra_least_squares* handle, const double* x_ptr, std::size_t x_len,
                         const double* y_ptr, std::size_t y_len) {
    if (handle == nullptr) {
        return face_error(Family<pelumbra_least_squares>::handle_is_null);
    }
    if (x_ptr == nullptr || y_ptr == nullptr) {
        return face_error(least_squares_pointer_null);
    }
    if (x_len > max_array_len() || y_len > max_array_len()) {
        if (x_len != y_len) {
            return core::fail(core::LengthMismatch{x_len, y_len, "x", "y"});
        }
        return face_error(x_y_too_large);
    }
    std::vector<double> x = copy_array(x_ptr, x_len);
    std::vector<double> y = copy_array(y_ptr, y_len);
    return handle->core.fit(std::move(x), std::move(y));
}

}  // namespace
}  // namespace pelumbra::matlab

extern "C" {

pelumbra_least_squares* pelumbra_least_squares_create(size_t degree) {
    using Made = pelumbra::core::Result<pelumbra_least_squares*>;
    return pm::guarded<pelumbra_least_squares*>(nullptr, [degree]() -> Made {
        return new pelumbra_least_squares{pelumbra::core::LeastSquaresCore(degree)};
    });
}

void pelumbra_least_squares_destroy(pelumbra_least_squares* handle) { delete handle; }

int pelumbra_least_squares_fit(pelumbra_least_squares* handle, const double* x_ptr, size_t x_len,
                               const double* y_ptr, size_t y_len) {
    return pm::guarded(-1,
                       [&] { return pm::fit_least_squares(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_least_squares_eval(pelumbra_least_squares* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_least_squares_eval_many(pelumbra_least_squares* handle, const double* x_ptr,
                                     size_t len, double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

PELUMBRA_CALCULUS_SHIMS(least_squares)

}  // extern "C"

// ---- rbf -----------------------------------------------------------------------------

namespace pelumbra::matlab {
namespace {

constexpr std::string_view rbf_pointer_null = "pointer must not be null";

// The core checks the kernel id, then epsilon.
Result<pelumbra_rbf*> create_rbf(std::uint32_t kernel_id, double epsilon) {
    Result<core::RBFCore> made = core::RBFCore::create(kernel_id, epsilon);
    if (!made.has_value()) {
        return std::unexpected(std::move(made.error()));
    }
    return new pelumbra_rbf{std::move(*made)};
}

// No length checks here: the core reports a mismatch and an empty set with its counts.
Status fit_rbf(pelumbra_rbf* handle, const double* x_ptr, std::size_t x_len, const double* y_ptr,
               std::size_t y_len) {
    if (handle == nullptr) {
        return face_error(Family<pelumbra_rbf>::handle_is_null);
    }
    if (x_ptr == nullptr || y_ptr == nullptr) {
        return face_error(rbf_pointer_null);
    }
    if (x_len > max_array_len() || y_len > max_array_len()) {
        return face_error(x_y_too_large);
    }
    std::vector<double> x = copy_array(x_ptr, x_len);
    std::vector<double> y = copy_array(y_ptr, y_len);
    return handle->core.fit(std::move(x), std::move(y));
}

Status rbf_weights(pelumbra_rbf* handle, double* out_ptr, std::size_t len) {
    if (handle == nullptr) {
        return face_error(Family<pelumbra_rbf>::handle_is_null);
    }
    if (out_ptr == nullptr) {
        return face_error(out_ptr_null);
    }
    if (!handle->core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    const std::span<const double> weights = handle->core.weights();
    if (len != weights.size()) {
        return core::fail(core::LengthMismatch{weights.size(), len, "weights", "output"});
    }
    std::copy(weights.begin(), weights.end(), out_ptr);
    return {};
}

}  // namespace
}  // namespace pelumbra::matlab

extern "C" {

pelumbra_rbf* pelumbra_rbf_create(uint32_t kernel_id, double epsilon) {
    return pm::guarded<pelumbra_rbf*>(nullptr, [&] { return pm::create_rbf(kernel_id, epsilon); });
}

void pelumbra_rbf_destroy(pelumbra_rbf* handle) { delete handle; }

int pelumbra_rbf_fit(pelumbra_rbf* handle, const double* x_ptr, size_t x_len, const double* y_ptr,
                     size_t y_len) {
    return pm::guarded(-1, [&] { return pm::fit_rbf(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_rbf_eval(pelumbra_rbf* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_rbf_eval_many(pelumbra_rbf* handle, const double* x_ptr, size_t len, double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

// Reads only; leaves the last error as it is.
size_t pelumbra_rbf_count(const pelumbra_rbf* handle) {
    return handle == nullptr ? 0 : handle->core.size();
}

int pelumbra_rbf_weights(pelumbra_rbf* handle, double* out_ptr, size_t len) {
    return pm::guarded(-1, [&] { return pm::rbf_weights(handle, out_ptr, len); });
}

PELUMBRA_CALCULUS_SHIMS(rbf)

}  // extern "C"

#undef PELUMBRA_CALCULUS_SHIMS
