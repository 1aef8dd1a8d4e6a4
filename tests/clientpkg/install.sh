#!/bin/sh
# Installs the client package quadrixclient into the library $1, which must
# already hold quadrix: the client is built against that quadrix's public
# header (LinkingTo) and loads it (Imports).  Builds from a copy, so that
# concurrent builds never share object files.
set -e
lib=$1
here=$(cd "$(dirname "$0")" && pwd)
src=$(mktemp -d)
cp -R "$here/quadrixclient" "$src/"
rm -f "$src"/quadrixclient/src/*.o "$src"/quadrixclient/src/*.so
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" ${R:-R} CMD INSTALL -l "$lib" \
    "$src/quadrixclient" >"$lib/install-client.log" 2>&1 ||
    { cat "$lib/install-client.log"; rm -rf "$src"; exit 1; }
rm -rf "$src"
