#!/usr/bin/env bash
# Usage: check_exports.sh <path-to-libpelumbra.so>
# A C caller's library must export the C face and nothing else, must load on a machine
# without Python, and must need no C++ runtime from its host (hosts bring their own, often
# older one) nor anything that keeps it mapped after dlclose.
set -euo pipefail

lib=${1:?usage: check_exports.sh <path-to-libpelumbra.so>}
[[ -f $lib ]] || { echo "no such file: $lib" >&2; exit 1; }

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Lines are "address type name"; the name may carry a version suffix (name@@VERSION).
exports=$(nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $1, $3 }')

stray=$(awk '$2 !~ /^pelumbra_/ { print $2 }' <<<"$exports")
if [[ -n $stray ]]; then
    fail "symbols outside pelumbra_* are exported:"$'\n'"$stray"
fi

address_of() {
    awk -v name="$1" '$2 == name { print $1 }' <<<"$exports"
}

# Every family's functions, by family.
expected=(
    pelumbra_linear_create pelumbra_linear_destroy pelumbra_linear_fit pelumbra_linear_eval
    pelumbra_linear_eval_many
    pelumbra_newton_create pelumbra_newton_destroy pelumbra_newton_fit pelumbra_newton_eval
    pelumbra_newton_eval_many
    pelumbra_lagrange_create pelumbra_lagrange_destroy pelumbra_lagrange_fit pelumbra_lagrange_eval
    pelumbra_lagrange_eval_many pelumbra_lagrange_add_point pelumbra_lagrange_update_y
    pelumbra_hermite_create pelumbra_hermite_destroy pelumbra_hermite_fit pelumbra_hermite_eval
    pelumbra_hermite_eval_many
    pelumbra_quadratic_create pelumbra_quadratic_destroy pelumbra_quadratic_fit
    pelumbra_quadratic_eval pelumbra_quadratic_eval_many
    pelumbra_cubic_spline_create pelumbra_cubic_spline_destroy pelumbra_cubic_spline_fit
    pelumbra_cubic_spline_eval pelumbra_cubic_spline_eval_many
    pelumbra_chebyshev_create pelumbra_chebyshev_destroy pelumbra_chebyshev_fit
    pelumbra_chebyshev_eval pelumbra_chebyshev_eval_many pelumbra_chebyshev_nodes
    pelumbra_least_squares_create pelumbra_least_squares_destroy pelumbra_least_squares_fit
    pelumbra_least_squares_eval pelumbra_least_squares_eval_many
    pelumbra_rbf_create pelumbra_rbf_destroy pelumbra_rbf_fit pelumbra_rbf_eval pelumbra_rbf_eval_many
    pelumbra_rbf_count pelumbra_rbf_weights
)
# Derivatives and integrals, three per family.
for family in linear newton lagrange hermite quadratic cubic_spline chebyshev least_squares rbf; do
    expected+=("pelumbra_${family}_eval_derivative" "pelumbra_${family}_eval_derivative_many"
               "pelumbra_${family}_integrate")
done
for name in "${expected[@]}"; do
    [[ -n $(address_of "$name") ]] || fail "$name is not exported"
done

# Nothing else under the prefix: the 77 functions above and the ten reader names below.
readers=(pelumbra_last_error)
for family in chebyshev cubic_spline hermite lagrange least_squares linear newton quadratic rbf; do
    readers+=("pelumbra_${family}_last_error")
done
unexpected=$(comm -23 <(awk '{ print $2 }' <<<"$exports" | sort -u) \
                      <(printf '%s\n' "${expected[@]}" "${readers[@]}" | sort -u))
if [[ -n $unexpected ]]; then
    fail "unexpected exports:"$'\n'"$unexpected"
fi
if ((${#expected[@]} + ${#readers[@]} != 87)); then
    fail "the list names ${#expected[@]} functions and ${#readers[@]} readers, not 77 and 10"
fi

# The reader is one function under ten names, so all ten share one address.
reader=$(address_of pelumbra_last_error)
[[ -n $reader ]] || fail "pelumbra_last_error is not exported"
for family in chebyshev cubic_spline hermite lagrange least_squares linear newton quadratic rbf; do
    name="pelumbra_${family}_last_error"
    address=$(address_of "$name")
    if [[ -z $address ]]; then
        fail "$name is not exported"
    elif [[ $address != "$reader" ]]; then
        fail "$name is not the same function as pelumbra_last_error"
    fi
done

libs=$(ldd "$lib")
if grep -qi 'libpython' <<<"$libs"; then
    fail "depends on Python:"$'\n'"$(grep -i libpython <<<"$libs")"
fi

# The C++ runtime and the unwinder are inside, hidden: nothing of them is needed from the
# host, by name or by symbol version, and no C++ symbol is left for the host to bind.
needed=$(readelf -d "$lib" | awk '/\(NEEDED\)/ { gsub(/[][]/, "", $NF); print $NF }')
runtime=$(grep -E '^(libstdc\+\+|libgcc_s)' <<<"$needed" || true)
if [[ -n $runtime ]]; then
    fail "needs the host's C++ runtime:"$'\n'"$runtime"
fi
versions=$(readelf -V "$lib" | grep -oE 'Name: (GLIBCXX|CXXABI|GCC)_[0-9.]+' || true)
if [[ -n $versions ]]; then
    fail "needs C++ runtime symbol versions:"$'\n'"$versions"
fi
undefined=$(nm -D --undefined-only "$lib" | awk '{ print $NF }')
cxx=$(grep -E '^_Z' <<<"$undefined" | grep -vE '^_ZGTt' || true)
if grep -q '^libasan' <<<"$needed"; then
    # AddressSanitizer supplies operator new and delete itself, to watch every allocation.
    cxx=$(grep -vE '^_Z(nw|na|dl|da)' <<<"$cxx" || true)
fi
if [[ -n $cxx ]]; then
    fail "C++ symbols are left to the host:"$'\n'"$cxx"
fi
# A thread_local with a C++ destructor registers through __cxa_thread_atexit, which keeps
# the library mapped after dlclose for as long as any thread that used it lives; and a
# STB_GNU_UNIQUE symbol or DF_1_NODELETE keeps it mapped for good.
if grep -q '__cxa_thread_atexit' <<<"$undefined"; then
    fail "uses __cxa_thread_atexit (a thread_local with a destructor pins the library)"
fi
if readelf --dyn-syms -W "$lib" | awk '$5 == "UNIQUE"' | grep -q .; then
    fail "has STB_GNU_UNIQUE symbols (dlclose would not unmap it)"
fi
if readelf -d "$lib" | grep -q 'NODELETE'; then
    fail "is marked NODELETE"
fi

if ((failures > 0)); then
    echo "$failures export check(s) failed for $lib" >&2
    exit 1
fi
echo "exports of $lib: pelumbra_* only, no libpython, no C++ runtime of the host's"
