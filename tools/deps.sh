#!/bin/sh
# Installs an R package when it is missing: Debian's r-cran-* build when
# running as root with apt, else from CRAN into the user library.  An
# argument "cmd:NAME" installs the Debian package NAME when the command
# NAME is missing (as root with apt; else it says so and goes on).
# usage: tools/deps.sh pkg|cmd:name [...]
apt_install() {
    [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 &&
        { apt-get install -y -qq "$1" >/dev/null 2>&1 ||
          { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "$1" >/dev/null 2>&1; }; }
}
for pkg in "$@"; do
    case "$pkg" in
    cmd:*)
        cmd=${pkg#cmd:}
        command -v "$cmd" >/dev/null 2>&1 || apt_install "$cmd" ||
            echo "$cmd is missing and could not be installed" >&2
        continue;;
    esac
    if Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
        continue
    fi
    deb="r-cran-$(echo "$pkg" | tr 'A-Z.' 'a-z-')"
    apt_install "$deb" && continue
    Rscript -e "lib <- Sys.getenv('R_LIBS_USER'); dir.create(lib, recursive = TRUE, showWarnings = FALSE); install.packages('$pkg', lib = lib, repos = 'https://cloud.r-project.org')" ||
        { echo "could not install R package $pkg" >&2; exit 1; }
done
