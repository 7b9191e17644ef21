#!/usr/bin/env bash
# The first command of the README: build and install the Python module, with NumPy, into a
# virtual environment and run the short example (it prints 3.375).
#
# Debian's and Ubuntu's own python3 refuse `pip install` outside a virtual environment
# (PEP 668), so this uses the one that is active ($VIRTUAL_ENV) or makes, and afterwards
# reuses, .venv in the checkout. Set PYTHON to choose the interpreter (default python3).
# Run as root on Debian or Ubuntu, it installs what is missing (python3-venv,
# python3-dev, g++) with apt-get; otherwise it says what to install.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PYTHON="${PYTHON:-python3}"
export PIP_DISABLE_PIP_VERSION_CHECK=1

say() {
    printf 'try.sh: %s\n' "$*" >&2
}

# Installs Debian packages when we may, else names them and stops.
need_packages() {
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        say "installing $* with apt-get"
        # Another apt run (unattended upgrades) may hold the lock: wait for it.
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -q </dev/null
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q "$@" </dev/null
    else
        say "missing: $*"
        say "install with: sudo apt-get install $* (or your system's equivalent), then run this again"
        exit 1
    fi
}

if ! command -v "$PYTHON" >/dev/null 2>&1; then
    need_packages python3 python3-venv python3-dev
fi
if ! "$PYTHON" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)'; then
    say "$("$PYTHON" --version 2>&1) is too old: Python 3.9 or newer is needed"
    exit 1
fi

if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
    VENV="$VIRTUAL_ENV"
    say "using the active virtual environment $VENV"
else
    VENV="$ROOT/.venv"
    if [ -x "$VENV/bin/python" ] && "$VENV/bin/python" -m pip --version >/dev/null 2>&1; then
        say "reusing $VENV"
    else
        rm -rf "$VENV"
        # Debian splits venv's pip bootstrap (ensurepip) into python3-venv; without it the
        # venv is made but has no pip, and the command fails.
        if ! venv_log="$("$PYTHON" -m venv "$VENV" 2>&1)"; then
            rm -rf "$VENV"
            printf '%s\n' "$venv_log" | tail -n 3 >&2
            need_packages python3-venv
            "$PYTHON" -m venv "$VENV"
        fi
        say "made $VENV"
    fi
fi
PY="$VENV/bin/python"

# The extension is compiled here: it needs the interpreter's headers and a C++ compiler.
if ! "$PY" -c 'import os, sys, sysconfig; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)'; then
    need_packages python3-dev
fi
if ! command -v c++ >/dev/null 2>&1 && ! command -v g++ >/dev/null 2>&1; then
    need_packages g++
fi

# The build runs in the environment itself, not in one of pip's isolated build
# environments: scikit-build-core throws its build directory (build/<wheel tag>) away
# whenever the isolated environment is a new one, that is on every install, and the C++
# extension was compiled from scratch each time. With the build requirements of
# pyproject.toml in the environment the directory stays, and an install after this one
# (`pip install --no-build-isolation ".[docs]"`, or this script again) recompiles only
# what changed. An active environment of the user's that holds a NumPy older than 2 keeps
# it: the extension is compiled against NumPy 2's headers, so that build stays isolated.
ISOLATION=(--no-build-isolation)
if [ "$VENV" != "$ROOT/.venv" ] &&
    "$PY" -c 'import sys, numpy; sys.exit(0 if int(numpy.__version__.split(".")[0]) < 2 else 1)' >/dev/null 2>&1; then
    ISOLATION=()
else
    # CMake and Ninja from pip too: a system's own CMake may be older than 3.24.
    "$PY" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" "cmake>=3.24" ninja </dev/null
fi
# Compiled objects are cached across checkouts when ccache is there.
if command -v ccache >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
    export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
fi

# With the numpy extra: the README's examples pass NumPy arrays.
say "building and installing pelumbra with NumPy into $VENV (a few minutes the first time)"
"$PY" -m pip install -q "${ISOLATION[@]}" ".[numpy]" </dev/null

# From outside the checkout, so that the installed module is the one imported.
cd "${TMPDIR:-/tmp}"
"$PY" -c "import pelumbra; f = pelumbra.CubicSplineInterpolator(); f.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0]); print(f(1.5))"
