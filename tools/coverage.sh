#!/bin/sh
# make coverage: builds the package twice with gcov's counters, with the
# AVX2 kernels ("avx2") and without them ("portable", -DQX_NO_AVX2), each
# from a copy of the tree that is kept for gcov, installs each (and the
# test client) into a temporary library and runs the test suite on it;
# then prints the line coverage of each src/*.cpp and of all of them, for
# each build and merged: a line counts as covered when either build ran
# it, and as a line when either build compiled code for it.  Fails if the
# tests fail in either build.  With QX_KEEP_COVERAGE set, the builds are
# kept for gcov's line listings (their .gcov files).
# usage: sh tools/coverage.sh     (R, RSCRIPT from the environment)
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
command -v gcov >/dev/null 2>&1 || { echo "coverage: gcov is missing" >&2; exit 1; }

work=$(mktemp -d)
status=0

# One build: name, extra Makevars line.  Leaves the .gcov listings of
# src/*.cpp in $work/$name/quadrix/src.
run_build() {
    name=$1
    dir=$work/$name
    lib=$dir/lib
    mkdir -p "$lib" "$dir/quadrix"
    tar --exclude=./.git --exclude='./.lib*' --exclude='*.Rcheck' \
        --exclude='*.tar.gz' --exclude='*.o' --exclude='*.so' \
        --exclude='*.gc*' -cf - . | tar -xf - -C "$dir/quadrix"
    echo "include $PWD/tools/coverage.mk" >"$dir/Makevars"
    [ -n "$2" ] && echo "$2" >>"$dir/Makevars"
    # built in place (no clean), so that the notes files stay beside the
    # objects and the counters are written there
    R_MAKEVARS_USER="$dir/Makevars" $R CMD INSTALL --no-test-load \
        -l "$lib" "$dir/quadrix" >"$dir/install.log" 2>&1 ||
        { cat "$dir/install.log"; return 1; }
    R=$R sh tests/clientpkg/install.sh "$lib" || return 1
    QX_LIB=$lib $RSCRIPT tools/run-tests.R >"$dir/tests.log" 2>&1 ||
        { echo "coverage ($name): the tests failed:"; \
          grep -E -A 6 '^  (error|failure) in ' "$dir/tests.log" | head -n 60; \
          tail -n 1 "$dir/tests.log"; return 1; }
    echo "coverage ($name): $(tail -n 1 "$dir/tests.log")"
    (cd "$dir/quadrix/src" && gcov *.cpp >/dev/null 2>&1)
}

run_build avx2 "" || status=1
run_build portable "CPPFLAGS = -DQX_NO_AVX2" || status=1
[ $status -eq 0 ] || { rm -rf "$work"; exit 1; }

# Per line of each listing: "-" (no code), "#####" or "=====" (code, not
# run) or a count (run).  The merged count is over both builds.
for f in src/*.cpp; do
    b=$(basename "$f")
    for name in avx2 portable; do
        g=$work/$name/quadrix/src/$b.gcov
        [ -f "$g" ] && awk -v build="$name" -v file="$b" -F: '
            { c = $1; gsub(/[ *]/, "", c); ln = $2 + 0 }
            ln > 0 && c != "-" {
                print file, ln, build, (c ~ /^[0-9]+$/ && c > 0) ? 1 : 0 }' "$g"
    done
done | awk '
    # a line listed again under each template instance counts once
    { key = $1 " " $2; files[$1] = 1
      code[$3, key] = 1; code["merged", key] = 1
      if ($4) { run[$3, key] = 1; run["merged", key] = 1 } }
    END {
        for (k in code) {
            split(k, p, SUBSEP); split(p[2], q, " ")
            L[p[1], q[1]]++; L[p[1], "total"]++
            if (k in run) { H[p[1], q[1]]++; H[p[1], "total"]++ }
        }
        n = 0
        for (f in files) order[++n] = f
        for (i = 2; i <= n; i++)         # the file names in order
            for (j = i; j > 1 && order[j - 1] > order[j]; j--) {
                t = order[j]; order[j] = order[j - 1]; order[j - 1] = t }
        order[++n] = "total"
        printf "%-16s %17s %17s %17s\n", "lines run", "avx2", "portable",
            "either build"
        split("avx2 portable merged", build, " ")
        for (i = 1; i <= n; i++) {
            printf "%-16s", order[i]
            for (b = 1; b <= 3; b++) {
                l = L[build[b], order[i]] + 0; h = H[build[b], order[i]] + 0
                printf "  %5.1f%% of %5d", l ? 100 * h / l : 0, l
            }
            printf "\n"
        }
    }'
[ -n "${QX_KEEP_COVERAGE:-}" ] && echo "coverage: kept $work" || rm -rf "$work"
