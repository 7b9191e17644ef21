#!/usr/bin/env bash
# Builds libpelumbra.so (Release, in build/bench), compiles bench/bench_gsl.c against it and
# GSL, and runs it. Arguments go to the program (the number of repetitions, default 7).
#   bash bench/bench_gsl.sh [repetitions]
# Installs Debian's libgsl-dev first when the GSL headers are missing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${PELUMBRA_BENCH_BUILD:-$ROOT/build/bench}"

if [ ! -f /usr/include/gsl/gsl_interp.h ] && ! pkg-config --exists gsl 2>/dev/null; then
    SUDO=()
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=(sudo -n)
    fi
    "${SUDO[@]}" apt-get update -q </dev/null
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q libgsl-dev pkg-config </dev/null
fi

generator=()
if command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
    # A build dir configured by another generator cannot be reused with Ninja.
    if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$BUILD/CMakeCache.txt"; then
        rm -rf "$BUILD"
    fi
fi
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPELUMBRA_BUILD_PYTHON=OFF -DPELUMBRA_BUILD_TESTS=OFF -DPELUMBRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target pelumbra -j 2 >/dev/null

if pkg-config --exists gsl 2>/dev/null; then
    read -r -a GSL_FLAGS <<<"$(pkg-config --cflags --libs gsl)"
else
    GSL_FLAGS=(-lgsl -lgslcblas)
fi
# The benchmark program is plain C11 that sees only the public header and the shared
# library, as a C caller would; the rpath lets it find the library without installing it.
cc -std=c11 -O2 -Wall -Wextra -pedantic -Werror -I"$ROOT/include" "$ROOT/bench/bench_gsl.c" \
    -L"$BUILD" -lpelumbra "${GSL_FLAGS[@]}" -lm -Wl,-rpath,"$BUILD" -o "$BUILD/bench_gsl"

lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1 | sed 's/^/machine: /'
"$BUILD/bench_gsl" "$@"
