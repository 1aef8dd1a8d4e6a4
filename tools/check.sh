#!/bin/sh
# make check: R CMD check --as-cran on a tarball built from a copy of the
# tree, in a temporary directory that is removed at the end.  The checks
# that look up remote package indices and a time server are off: this
# machine reaches only the package registries.  Prints the details of
# every NOTE, WARNING and ERROR from the check's log, and the end of the
# test output when the tests failed; fails on a WARNING or an ERROR.
# usage: sh tools/check.sh     (R from the environment)
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
version=$(sed -n 's/^Version: //p' DESCRIPTION)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
mkdir "$tmp/quadrix"
tar --exclude=./.git --exclude='./.lib*' --exclude='*.Rcheck' \
    --exclude='*.tar.gz' --exclude='*.o' --exclude='*.so' -cf - . |
    tar -xf - -C "$tmp/quadrix"
cd "$tmp"
$R CMD build quadrix || exit 1
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
    $R CMD check --as-cran --no-manual "quadrix_$version.tar.gz"
log=quadrix.Rcheck/00check.log
status=$(sed -n 's/^Status: //p' "$log" 2>/dev/null)
# again at the end: each check that did not end OK, with its details
if [ -f "$log" ] && grep -Eq '(NOTE|WARNING|ERROR)$' "$log"; then
    echo "R CMD check: the checks that did not end OK:"
    awk '/^\* / { show = ($0 ~ /(NOTE|WARNING|ERROR)$/) } show' "$log"
fi
for f in quadrix.Rcheck/tests/*.Rout.fail; do
    [ -f "$f" ] && { echo "--- the end of $f:"; tail -n 40 "$f"; }
done
echo "R CMD check: ${status:-did not finish}"
case "$status" in ""|*ERROR*|*WARNING*) exit 1;; esac
exit 0
