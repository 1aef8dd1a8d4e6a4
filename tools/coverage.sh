#!/bin/sh
# make coverage: builds the package with gcov's counters from a copy of the
# tree that is kept for gcov, installs it (and the test client) into a
# temporary library, runs the test suite, then prints the line coverage of
# each src/*.cpp and of all of them together.  Fails if the tests fail.
# With QX_KEEP_COVERAGE set, the build is kept for gcov's line listings.
# usage: sh tools/coverage.sh     (R, RSCRIPT from the environment)
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
command -v gcov >/dev/null 2>&1 || { echo "coverage: gcov is missing" >&2; exit 1; }

work=$(mktemp -d)
lib=$work/lib
mkdir -p "$lib" "$work/quadrix"
tar --exclude=./.git --exclude=./.lib --exclude='*.Rcheck' --exclude='*.tar.gz' \
    --exclude='*.o' --exclude='*.so' --exclude='*.gc*' -cf - . |
    tar -xf - -C "$work/quadrix"
# built in place (no clean), so that the notes files stay beside the
# objects and the counters are written there
R_MAKEVARS_USER="$PWD/tools/coverage.mk" $R CMD INSTALL --no-test-load \
    -l "$lib" "$work/quadrix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
R=$R sh tests/clientpkg/install.sh "$lib" || exit 1

status=0
QX_LIB=$lib $RSCRIPT tools/run-tests.R >"$work/tests.log" 2>&1 || status=1
tail -n 1 "$work/tests.log"

cd "$work/quadrix/src"
gcov -n *.cpp 2>/dev/null | awk '
    /^File / { f = $2; gsub(/\047/, "", f); next }
    /^Lines executed:/ && f ~ /^[a-z]+\.cpp$/ && !(f in seen) {
        seen[f] = 1
        split($2, a, ":"); pct = a[2]; sub(/%/, "", pct); n = $4
        hit = int(pct * n / 100 + 0.5)
        printf "%-18s %6.1f%% of %5d lines\n", f, pct, n
        H += hit; N += n
    }
    END { if (N) printf "%-18s %6.1f%% of %5d lines\n", "total", 100 * H / N, N }'
if [ $status -ne 0 ]; then
    echo "coverage: the tests failed, see $work/tests.log"
    exit 1
fi
[ -n "${QX_KEEP_COVERAGE:-}" ] && echo "coverage: kept $work" || rm -rf "$work"
