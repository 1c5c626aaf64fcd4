#!/usr/bin/env bash
# Build the extension and the test probe with AddressSanitizer and
# UndefinedBehaviorSanitizer into a scratch directory (never over the
# installed package) and run the test suite against that build.
#
#   tools/sanitize.sh                  # build, then the suite (see DESELECT)
#   tools/sanitize.sh tests/test_core.py -x   # build, then these pytest args
#   SANITIZE_SKIP_BUILD=1 tools/sanitize.sh   # reuse the last build
#
# Environment: SANITIZE_DIR (default /tmp/tovrane-sanitize) holds the build
# tree and the installed copy; PYTHON (default python) is the interpreter.
# Not part of CI: the build alone takes minutes and the suite runs several
# times slower.  See docs/sanitizers.md.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
out="${SANITIZE_DIR:-/tmp/tovrane-sanitize}"
python="${PYTHON:-python}"
site="$out/site"

# RelWithDebInfo and no strip keep the symbols and lines for the reports
# (pybind11 strips Release modules); -O1 comes later on the command line and
# wins over that build type's -O2.
# pybind11 modules are MODULE libraries: they link with the MODULE flags.
# float-cast-overflow is not part of GCC's -fsanitize=undefined; the column
# rule's sizes go through double -> size_t conversions, so ask for it.
san="-fsanitize=address,undefined,float-cast-overflow"

if [[ "${SANITIZE_SKIP_BUILD:-0}" != 1 ]]; then
    rm -rf "$site"
    "$python" -m pip install --no-deps --target "$site" \
        -Cbuild-dir="$out/build" \
        -Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false \
        -Ccmake.define.TOVRANE_BUILD_PROBE=ON \
        -Ccmake.define.TOVRANE_OPT_FLAGS="-O1;-g;-fno-omit-frame-pointer;$san;-fno-sanitize-recover=all" \
        -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS="$san" \
        -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="$san" \
        "$repo"
fi

libasan="$(g++ -print-file-name=libasan.so)"
libstdcxx="$(g++ -print-file-name=libstdc++.so)"
for lib in "$libasan" "$libstdcxx"; do
    [[ -f "$lib" ]] || { echo "sanitize.sh: $lib not found (g++ -print-file-name)" >&2; exit 2; }
done

# Preloaded so that the ASan runtime comes first (the interpreter itself is
# not instrumented), with libstdc++ right behind it: ASan binds its
# __cxa_throw interceptor at start-up, and the interpreter does not load
# libstdc++ by itself, so the first C++ exception would otherwise stop the
# process ("CHECK failed ... real___cxa_throw").  No leak check: CPython
# leaves objects alive at exit.  Any UBSan report stops the process, so the
# test that made it fails.
export LD_PRELOAD="$libasan $libstdcxx"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:print_summary=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
# Every time bound of the test suite is stretched by this factor (tests/conftest.py).
export TOVRANE_TEST_SLOWDOWN="${TOVRANE_TEST_SLOWDOWN:-8}"

# The tests must see the sanitized build, not the installed package.
"$python" - "$site" <<'EOF'
import sys
import tovrane._near_interface_accel as m
import tovrane._probe as p
for mod in (m, p):
    if not mod.__file__.startswith(sys.argv[1]):
        sys.exit("sanitize.sh: %s comes from %s, not the sanitized build" % (mod.__name__, mod.__file__))
    print("sanitize.sh: using", mod.__file__)
EOF

cd "$repo"
if [[ $# -gt 0 ]]; then
    exec "$python" -m pytest -p no:cacheprovider "$@"
fi
# Left out by default:
# - the column guard cases: they cap the address space, and ASan's own
#   allocator reports a failed allocation and stops instead of throwing
#   std::bad_alloc (tests/test_reliability.py skips its capped cases itself).
exec "$python" -m pytest -p no:cacheprovider -q -rfEsxX \
    --deselect tests/test_column_path.py::test_guard_raises_and_process_survives \
    tests
