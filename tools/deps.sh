#!/bin/sh
# Installs an R package when it is missing: Debian's r-cran-* build when
# running as root with apt, else from CRAN into the user library.
# usage: tools/deps.sh pkg [pkg ...]
for pkg in "$@"; do
    if Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
        continue
    fi
    deb="r-cran-$(echo "$pkg" | tr 'A-Z.' 'a-z-')"
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        (apt-get install -y -qq "$deb" >/dev/null 2>&1 ||
         { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "$deb" >/dev/null 2>&1; }) &&
            continue
    fi
    Rscript -e "lib <- Sys.getenv('R_LIBS_USER'); dir.create(lib, recursive = TRUE, showWarnings = FALSE); install.packages('$pkg', lib = lib, repos = 'https://cloud.r-project.org')" ||
        { echo "could not install R package $pkg" >&2; exit 1; }
done
