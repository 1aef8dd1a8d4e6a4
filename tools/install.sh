#!/bin/sh
# Installs the package from a copy of this tree into the library $1, so that
# builds never share object files.  Extra arguments go to R CMD INSTALL.
# With --guide first, the copy is built into a tarball (R CMD build, which
# builds the vignettes) and the tarball installed, so that vignette() finds
# the guides in the library.  Removes its temporary tree.
# usage: tools/install.sh [--guide] lib [R CMD INSTALL arguments]
set -e
guide=
if [ "${1:-}" = --guide ]; then
    guide=1
    shift
fi
lib=$1
shift
mkdir -p "$lib"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/quadrix
mkdir -p "$src"
tar --exclude=./.git --exclude='./.lib*' --exclude='*.Rcheck' --exclude='*.tar.gz' \
    --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$src"
if [ -n "$guide" ]; then
    (cd "$work" && ${R:-R} CMD build --no-manual quadrix) >"$lib/build.log" 2>&1 ||
        { cat "$lib/build.log"; exit 1; }
    src=$(ls "$work"/quadrix_*.tar.gz)
fi
${R:-R} CMD INSTALL "$@" -l "$lib" "$src" >"$lib/install.log" 2>&1 ||
    { cat "$lib/install.log"; exit 1; }
