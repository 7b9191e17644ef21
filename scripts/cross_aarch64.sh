#!/usr/bin/env bash
# The C++ core and the C interface on 64-bit ARM: cross-builds libpelumbra.so, the C++
# and C test programs for aarch64 (cmake/toolchain-aarch64.cmake, Debian's cross
# compiler) and runs them under user-mode QEMU. GoogleTest is built for the target from
# Debian's googletest sources. Installs what is missing with apt-get:
#   g++-aarch64-linux-gnu  qemu-user-static  googletest
#
#   bash scripts/cross_aarch64.sh          # build in build/aarch64, run every test there
#
# The tests that cap the process's address space (RLIMIT_AS) to make the library run out
# of memory are left out: under user-mode emulation that process is QEMU itself, whose own
# reservations for the guest and its translated code count against the cap, so the cap
# no longer measures what the library allocates. (The tests that ask for an impossible
# size, 2^58 doubles, run: they need no cap.)
set -euo pipefail

# shellcheck source=scripts/env.sh
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

TRIPLE=aarch64-linux-gnu
SYSROOT=/usr/$TRIPLE
OUT="$ROOT/build/aarch64"
TOOLCHAIN="$ROOT/cmake/toolchain-aarch64.cmake"
JOBS="${JOBS:-2}"
# The capped cases (see above).
EMULATION_FILTER='-CFaceOutOfMemory.*:*FitDeathTest.RunningOutOfMemory*'

have_package() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'
}
need=()
command -v "$TRIPLE-g++" >/dev/null 2>&1 || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null 2>&1 || command -v qemu-aarch64 >/dev/null 2>&1 ||
    need+=(qemu-user-static)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ "${#need[@]}" -gt 0 ]; then
    apt_install "${need[@]}"
fi

LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# GoogleTest for the target, built once and kept.
GTEST="$OUT/gtest"
if [ ! -f "$GTEST/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$OUT/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" "${LAUNCHER[@]}" -DBUILD_GMOCK=OFF \
        -DCMAKE_INSTALL_PREFIX="$GTEST" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$OUT/googletest" -j "$JOBS"
    cmake --install "$OUT/googletest" >/dev/null
fi

TREE="$OUT/tree"
cmake -S "$ROOT" -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    "${LAUNCHER[@]}" -DGTest_DIR="$GTEST/lib/cmake/GTest" \
    -DPELUMBRA_BUILD_TESTS=ON -DPELUMBRA_WERROR=ON
cmake --build "$TREE" -j "$JOBS"

file -bL "$TREE/libpelumbra.so" | grep -q 'ARM aarch64' ||
    { echo "error: $TREE/libpelumbra.so is not an aarch64 library" >&2; exit 1; }
echo "cross-built for aarch64: $(file -bL "$TREE/libpelumbra.so" | cut -d, -f1-2)"

# The export check (tests/c/check_exports.sh) reads the library with nm, readelf and ldd:
# the target's binutils, and for ldd the target's dynamic loader under QEMU, come first on
# the PATH.
QEMU="$(command -v qemu-aarch64-static || command -v qemu-aarch64)"
TOOLS="$OUT/tools"
mkdir -p "$TOOLS"
for tool in nm readelf; do
    ln -sf "$(command -v "$TRIPLE-$tool")" "$TOOLS/$tool"
done
printf '#!/bin/sh\nexec "%s" -L "%s" "%s" --list "$@"\n' "$QEMU" "$SYSROOT" "$SYSROOT/lib/ld-linux-aarch64.so.1" \
    >"$TOOLS/ldd"
chmod +x "$TOOLS/ldd"

# The tests run through the toolchain's emulator (CMAKE_CROSSCOMPILING_EMULATOR).
PATH="$TOOLS:$PATH" GTEST_FILTER="$EMULATION_FILTER" QEMU_LD_PREFIX="$SYSROOT" \
    quiet_ctest --test-dir "$TREE" -j "$JOBS"
