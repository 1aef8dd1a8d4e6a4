#!/bin/sh
# make sanitize: builds the package (and the test client, when present) with
# AddressSanitizer and UndefinedBehaviorSanitizer (tools/sanitize.mk) twice,
# with the AVX2 kernels ("avx2") and without them ("portable",
# -DQX_NO_AVX2), each into a temporary library, and runs the test suite and
# the fuzz script on each with the sanitizer runtime preloaded into R.
# Fails on a test failure, a fuzz failure or any sanitizer report in either
# build, printing the first report or the end of the logs; removes its
# temporary libraries.  The avx2 build runs its kernels only on a processor
# with AVX2.
# usage: sh tools/sanitize.sh [fuzz calls [builds]]
#        (R, RSCRIPT from the environment; builds: "avx2 portable")
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
calls=${1:-20000}
builds=${2:-avx2 portable}

asan=$(g++ -print-file-name=libasan.so)
case "$asan" in
    /*) ;;
    *) echo "sanitize: g++ has no libasan.so" >&2; exit 1;;
esac
if ! grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
    echo "sanitize: this processor has no AVX2: the avx2 build runs the" \
         "portable kernels"
fi

# One build: name, extra Makevars line.  Returns non-zero on any failure.
run_build() {
    name=$1
    lib=$(mktemp -d)
    echo "include $PWD/tools/sanitize.mk" >"$lib/Makevars"
    [ -n "$2" ] && echo "$2" >>"$lib/Makevars"
    started=$(date +%s)
    (
        # R is not instrumented: its own allocations are not tracked for
        # leaks, and a failed huge allocation must come back to R as its
        # error.
        export R_MAKEVARS_USER="$lib/Makevars"
        export LD_PRELOAD="$asan"
        export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:exitcode=99"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=99"
        R=$R sh tools/install.sh "$lib" || exit 1
        if [ -f tests/clientpkg/install.sh ]; then
            R=$R sh tests/clientpkg/install.sh "$lib" || exit 1
        fi
        status=0
        QX_LIB=$lib $RSCRIPT tools/run-tests.R >"$lib/tests.log" 2>&1 || status=1
        echo "sanitize ($name): $(tail -n 1 "$lib/tests.log")"
        QX_LIB=$lib $RSCRIPT tools/fuzz.R "$calls" >"$lib/fuzz.log" 2>&1 || status=1
        grep '^fuzz:' "$lib/fuzz.log" | sed "s/^/sanitize ($name): /" ||
            tail -n 20 "$lib/fuzz.log"
        exit $status
    )
    status=$?
    pattern='ERROR: AddressSanitizer|runtime error:|SUMMARY: [A-Za-z]*Sanitizer|stack imbalance'
    for log in "$lib/tests.log" "$lib/fuzz.log"; do
        if grep -E -q "$pattern" "$log" 2>/dev/null; then
            echo "sanitize ($name): the first report of $(basename "$log"):"
            grep -E -m 1 -B 5 -A 30 "$pattern" "$log"
            status=2
        fi
    done
    if [ $status -eq 1 ]; then
        echo "sanitize ($name): failed; the end of the logs:"
        tail -n 30 "$lib/tests.log" "$lib/fuzz.log" "$lib/install.log" 2>/dev/null
    fi
    rm -rf "$lib"
    [ $status -eq 0 ] || return 1
    echo "sanitize ($name): no sanitizer reports ($(( $(date +%s) - started )) s)"
}

status=0
for b in $builds; do
    case "$b" in
        avx2) run_build avx2 "" || status=1;;
        portable) run_build portable "CPPFLAGS = -DQX_NO_AVX2" || status=1;;
        *) echo "sanitize: unknown build '$b'" >&2; status=1;;
    esac
done
exit $status
