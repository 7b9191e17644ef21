#!/usr/bin/env bash
# Usage: check_exports.sh <path-to-libpelumbra.so> [<path-to-pelumbra.h>]
# A C caller's library must export exactly the functions its public header declares and
# nothing else, must load on a machine without Python, and must need no C++ runtime from
# its host (hosts bring their own, often older one) nor anything that keeps it mapped
# after dlclose. The header is the one list of the C face: the names are read from its
# PELUMBRA_API declarations.
set -euo pipefail

lib=${1:?usage: check_exports.sh <path-to-libpelumbra.so> [<path-to-pelumbra.h>]}
header=${2:-$(dirname "${BASH_SOURCE[0]}")/../../include/pelumbra.h}
[[ -f $lib ]] || { echo "no such file: $lib" >&2; exit 1; }
[[ -f $header ]] || { echo "no such file: $header" >&2; exit 1; }

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The declared names: the header without its comments and preprocessor lines, cut into
# statements at ';'; in each statement that carries PELUMBRA_API, the identifier before
# the first '('.
declared=$(perl -0777 -pe 's{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g; s{^[ \t]*#[^\n]*}{}mg; s{\s+}{ }g; s{;}{\n}g' "$header" |
    sed -nE 's/.*PELUMBRA_API[^(]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*) ?\(.*/\1/p' | sort -u)
[[ -n $declared ]] || { echo "FAIL: no PELUMBRA_API declaration found in $header" >&2; exit 1; }

# Lines are "address type name"; the name may carry a version suffix (name@@VERSION).
exports=$(nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $1, $3 }')

stray=$(awk '$2 !~ /^pelumbra_/ { print $2 }' <<<"$exports")
if [[ -n $stray ]]; then
    fail "symbols outside pelumbra_* are exported:"$'\n'"$stray"
fi

address_of() {
    awk -v name="$1" '$2 == name { print $1 }' <<<"$exports"
}

missing=$(comm -23 <(printf '%s\n' "$declared") <(awk '{ print $2 }' <<<"$exports" | sort -u))
if [[ -n $missing ]]; then
    fail "declared in $(basename "$header") but not exported:"$'\n'"$missing"
fi
unexpected=$(comm -13 <(printf '%s\n' "$declared") <(awk '{ print $2 }' <<<"$exports" | sort -u))
if [[ -n $unexpected ]]; then
    fail "exported but not declared in $(basename "$header"):"$'\n'"$unexpected"
fi

# Every family (a name with a _create) offers the whole common set, so a family that lost
# an operation, or a header the reading above misparsed, does not pass unseen.
families=$(sed -nE 's/^pelumbra_(.+)_create$/\1/p' <<<"$declared")
[[ -n $families ]] || fail "no family (pelumbra_<family>_create) declared in $header"
for family in $families; do
    for op in create destroy fit eval eval_many eval_derivative eval_derivative_many integrate last_error; do
        grep -qx "pelumbra_${family}_${op}" <<<"$declared" || fail "family $family declares no pelumbra_${family}_${op}"
    done
done

# The reader is one function under many names, so every *_last_error shares one address.
reader=$(address_of pelumbra_last_error)
[[ -n $reader ]] || fail "pelumbra_last_error is not exported"
for name in $(grep -E '^pelumbra_.+_last_error$' <<<"$declared"); do
    address=$(address_of "$name")
    if [[ -n $address && $address != "$reader" ]]; then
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
echo "exports of $lib: the $(wc -l <<<"$declared") functions of $(basename "$header") only, no libpython, no C++ runtime of the host's"
