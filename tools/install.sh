#!/bin/sh
# Installs the package from a copy of this tree into the library $1, so that
# builds never share object files.  Extra arguments go to R CMD INSTALL.
set -e
lib=$1
shift
mkdir -p "$lib"
src=$(mktemp -d)/quadrix
mkdir -p "$src"
tar --exclude=./.git --exclude=./.lib --exclude='*.Rcheck' --exclude='*.tar.gz' \
    --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$src"
${R:-R} CMD INSTALL "$@" -l "$lib" "$src" >"$lib/install.log" 2>&1 ||
    { cat "$lib/install.log"; exit 1; }
rm -rf "$(dirname "$src")"
