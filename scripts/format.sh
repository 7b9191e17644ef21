#!/usr/bin/env bash
# The C, C++ and header files under src/, include/, tests/ and bench/ in the layout of
# .clang-format, with clang-format 19 (another version lays out differently):
#   bash scripts/format.sh           rewrite the files in place
#   bash scripts/format.sh --check   change nothing; list the files that differ, with the
#                                    number of lines each would change, and fail if any
# CLANG_FORMAT names the program; otherwise clang-format-19, or clang-format if it is 19.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

mode=apply
case "${1:-}" in
    --check) mode=check ;;
    "") ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

tool="${CLANG_FORMAT:-}"
if [ -z "$tool" ]; then
    if command -v clang-format-19 >/dev/null 2>&1; then
        tool=clang-format-19
    elif command -v clang-format >/dev/null 2>&1 && clang-format --version | grep -q 'version 19\.'; then
        tool=clang-format
    else
        echo "error: clang-format 19 not found (Debian: apt-get install clang-format-19; scripts/bootstrap.sh does)" >&2
        exit 1
    fi
fi

files=()
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    while IFS= read -r f; do
        [ -f "$f" ] && files+=("$f")
    done < <(git ls-files -- src include tests bench | grep -E '\.(c|h|cpp|hpp|inc)$')
else
    while IFS= read -r f; do
        files+=("$f")
    done < <(find src include tests bench -type f -regextype posix-extended -regex '.*\.(c|h|cpp|hpp|inc)' | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "error: no source files found" >&2; exit 1; }

if [ "$mode" = apply ]; then
    "$tool" -i --style=file "${files[@]}"
    echo "formatted ${#files[@]} files with $("$tool" --version | head -n1)"
    exit 0
fi

flagged=0
lines=0
for f in "${files[@]}"; do
    if ! "$tool" --style=file "$f" | cmp -s "$f" -; then
        n=$("$tool" --style=file "$f" | diff "$f" - | grep -c '^[<>]' || true)
        printf '  %5d lines  %s\n' "$n" "$f"
        flagged=$((flagged + 1))
        lines=$((lines + n))
    fi
done
if [ "$flagged" -gt 0 ]; then
    echo "error: $flagged of ${#files[@]} files are not in the layout of .clang-format ($lines lines); run: bash scripts/format.sh" >&2
    exit 1
fi
echo "format: ${#files[@]} files in the layout of .clang-format"
