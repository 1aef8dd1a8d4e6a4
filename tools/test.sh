#!/bin/sh
# make test: installs the package (and the test client) into a temporary
# library and runs the whole test suite on it; meanwhile builds the
# portable kernels (-DQX_NO_AVX2) into a second library, on which the
# tests of the kernels run again (KERNEL_TESTS), so that both twins of
# every kernel are tested on any processor.  Ends with the line
# "N passed, M failed" of both runs together; fails if either fails.
# Removes its temporary tree.
# usage: sh tools/test.sh "kernel test files"   (R, RSCRIPT from the environment)
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
kernels=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

printf 'CPPFLAGS = -DQX_NO_AVX2\n' >"$tmp/portable.mk"
R_MAKEVARS_USER="$tmp/portable.mk" R=$R sh tools/install.sh "$tmp/portable" \
    >"$tmp/portable.log" 2>&1 &
portable=$!

status=0
{ R=$R sh tools/install.sh "$tmp/lib" &&
  R=$R sh tests/clientpkg/install.sh "$tmp/lib"; } || status=1
[ $status -eq 0 ] &&
    { QX_LIB=$tmp/lib $RSCRIPT tools/run-tests.R --counts="$tmp/counts" ||
      status=1; }
if wait $portable; then
    QX_LIB=$tmp/portable $RSCRIPT tools/run-tests.R --label=portable \
        --counts="$tmp/counts" $kernels || status=1
else
    echo "the portable build failed:"
    cat "$tmp/portable.log"
    status=1
fi
[ -f "$tmp/counts" ] &&
    awk '{ p += $1; f += $2 } END { printf "%d passed, %d failed\n", p, f }' \
        "$tmp/counts"
exit $status
