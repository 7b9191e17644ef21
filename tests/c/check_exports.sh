#!/usr/bin/env bash
# Usage: check_exports.sh <path-to-libpelumbra.so>
# A C caller's library must export the C face and nothing else, and must load on a machine
# without Python.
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
    # [newton]
    # [lagrange]
    # [hermite]
    # [quadratic]
    # [cubic_spline]
    # [chebyshev]
    # [least_squares]
    pelumbra_least_squares_create pelumbra_least_squares_destroy pelumbra_least_squares_fit
    pelumbra_least_squares_eval pelumbra_least_squares_eval_many
    # [rbf]
)
for name in "${expected[@]}"; do
    [[ -n $(address_of "$name") ]] || fail "$name is not exported"
done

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

if ((failures > 0)); then
    echo "$failures export check(s) failed for $lib" >&2
    exit 1
fi
echo "exports of $lib: pelumbra_* only, no libpython"
