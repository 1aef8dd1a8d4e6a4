#!/bin/sh
# make sanitize: builds the package (and the test client, when present) with
# AddressSanitizer and UndefinedBehaviorSanitizer, and without the AVX2
# kernels (tools/sanitize.mk), into a temporary library,
# then runs the test suite and the fuzz script with the sanitizer runtime
# preloaded into R.  Fails on a test failure, a fuzz failure or any
# sanitizer report.
# usage: sh tools/sanitize.sh [fuzz calls]     (R, RSCRIPT from the environment)
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
calls=${1:-20000}

asan=$(g++ -print-file-name=libasan.so)
case "$asan" in
    /*) ;;
    *) echo "sanitize: g++ has no libasan.so" >&2; exit 1;;
esac
lib=$(mktemp -d)
# R is not instrumented: its own allocations are not tracked for leaks, and
# a failed huge allocation must come back to R as its error.
export R_MAKEVARS_USER="$PWD/tools/sanitize.mk"
export LD_PRELOAD="$asan"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:exitcode=99"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=99"

R=$R sh tools/install.sh "$lib" || exit 1
if [ -f tests/clientpkg/install.sh ]; then
    R=$R sh tests/clientpkg/install.sh "$lib" || exit 1
fi

status=0
QX_LIB=$lib $RSCRIPT tools/run-tests.R >"$lib/tests.log" 2>&1 || status=1
tail -n 1 "$lib/tests.log"
QX_LIB=$lib $RSCRIPT tools/fuzz.R "$calls" >"$lib/fuzz.log" 2>&1 || status=1
grep '^fuzz:' "$lib/fuzz.log" || tail -n 20 "$lib/fuzz.log"

pattern='ERROR: AddressSanitizer|runtime error:|SUMMARY: [A-Za-z]*Sanitizer|stack imbalance'
if grep -E -m 5 "$pattern" "$lib/tests.log" "$lib/fuzz.log"; then
    echo "sanitize: sanitizer reports, see $lib/tests.log and $lib/fuzz.log"
    exit 1
fi
if [ $status -ne 0 ]; then
    echo "sanitize: failed, see $lib/tests.log and $lib/fuzz.log"
    exit 1
fi
echo "sanitize: no sanitizer reports"
rm -rf "$lib"
