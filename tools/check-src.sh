#!/bin/sh
# make check-src: the rules of src/ that a build can check.  No C++ object
# with a destructor may be alive in a frame while an R function that can
# long-jump runs, and no C++ exception may reach R:
#   1. every file compiles with -fno-exceptions (no throw, try or catch)
#      and without variable-length arrays, warnings as errors;
#   2. compiled with exceptions, no object needs the unwinder: a frame that
#      holds an object with a destructor across a call (R's functions are
#      not noexcept) gets a landing pad, which calls _Unwind_Resume;
#   3. no standard container, string, stream, smart pointer or function
#      wrapper, and no new or delete, is named in src/.
# Fails on the first broken rule, naming the file.
# usage: sh tools/check-src.sh     (R from the environment)
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
CXX=$($R CMD config CXX17)
STD=$($R CMD config CXX17STD)
INC=$($R CMD config --cppflags)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
warn="-Wall -Wextra -Wpedantic -Wvla -Werror"
for f in src/*.cpp; do
    o=$tmp/$(basename "$f" .cpp)
    $CXX $STD $INC -O2 -fvisibility=hidden -fno-exceptions $warn \
        -c "$f" -o "$o.noexc.o" 2>"$o.log" ||
        { echo "check-src: $f does not compile with -fno-exceptions:"; \
          cat "$o.log"; status=1; continue; }
    # -fno-exceptions also with QX_NO_AVX2, the portable build
    $CXX $STD $INC -DQX_NO_AVX2 -fno-exceptions $warn -fsyntax-only "$f" \
        2>"$o.log" ||
        { echo "check-src: $f does not compile with -fno-exceptions" \
               "-DQX_NO_AVX2:"; cat "$o.log"; status=1; continue; }
    # unoptimised, so that no landing pad is optimised away
    $CXX $STD $INC -O0 -fvisibility=hidden -c "$f" -o "$o.o" 2>"$o.log" ||
        { cat "$o.log"; status=1; continue; }
    pads=$(nm -u "$o.o" | grep -E \
        '_Unwind_Resume|__gxx_personality|__cxa_(throw|begin_catch|allocate_exception)')
    if [ -n "$pads" ]; then
        echo "check-src: $f keeps an object with a destructor across a" \
             "call, or throws:"
        echo "$pads"
        status=1
    fi
done
names='std::(vector|string|wstring|basic_string|map|multimap|unordered_map|set|multiset|unordered_set|list|forward_list|deque|queue|priority_queue|stack|unique_ptr|shared_ptr|weak_ptr|function|any|optional|variant|[io]?[fs]?stream|stringstream)\b'
heads='#[[:space:]]*include[[:space:]]*<(vector|string|map|unordered_map|set|unordered_set|list|forward_list|deque|queue|stack|memory|functional|any|optional|variant|iostream|sstream|fstream|regex|thread|mutex)>'
alloc='(^|[^_[:alnum:]])(new|delete)([[:space:]]*\[|[[:space:]]+[_[:alpha:]]|[[:space:]]*\()'
if grep -nE "$names|$heads" src/*.cpp src/*.h; then
    echo "check-src: standard containers, strings, streams or smart pointers" \
         "in src/ (scratch comes from R_alloc or fixed buffers)"
    status=1
fi
# new or delete outside comments
for f in src/*.cpp src/*.h; do
    if sed 's://.*$::' "$f" | grep -nvE '^[[:space:]]*(/\*|\*)' |
           grep -E "$alloc"; then
        echo "check-src: new or delete in $f"
        status=1
    fi
done
[ $status -eq 0 ] && echo "check-src: no exceptions, no unwinding, no containers in src/"
exit $status
