#!/bin/sh
# Installs the R packages a target needs when they are missing, each from
# one source: Debian's r-cran-* build when running as root with apt and
# Debian has that package, else CRAN into the user library.  A package
# that Debian has is never taken from CRAN as well: a CRAN build in the
# user library shadows Debian's build of the same package, and the other
# Debian builds may not load beside it (R CMD check then fails in ways
# that have nothing to do with quadrix).  So apt waits for a lock that
# another apt holds instead of giving up, and a failed install prints
# what apt or R said.  A package that is installed but does not load is
# reported with R's error, not installed a second time; a package
# installed in two libraries is reported with both versions.
# An argument "cmd:NAME" installs the Debian package NAME when the command
# NAME is missing (as root with apt; else it says so and goes on).
# usage: tools/deps.sh pkg|cmd:name [...]
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT

have_apt() {
    [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1
}
# apt-get install of $1, waiting up to 10 minutes for the package lock,
# with one update of the package lists when the package is not known yet
apt_install() {
    apt_get() {
        apt-get -o DPkg::Lock::Timeout=600 "$@" >>"$log" 2>&1
    }
    : >"$log"
    apt_get install -y -qq "$1" ||
        { apt_get update -qq && apt_get install -y -qq "$1"; } ||
        { echo "apt-get could not install $1:" >&2; tail -n 15 "$log" >&2;
          return 1; }
}
debian_has() {
    apt-cache show "$1" >/dev/null 2>&1
}

pkgs=
for arg in "$@"; do
    case "$arg" in
    cmd:*)
        cmd=${arg#cmd:}
        command -v "$cmd" >/dev/null 2>&1 && continue
        { have_apt && apt_install "$cmd"; } ||
            echo "$cmd is missing and could not be installed" >&2;;
    *) pkgs="$pkgs $arg";;
    esac
done
[ -n "$pkgs" ] || exit 0

# One R session tells, per package: "ok", "missing", or "broken" with
# R's error on the next line; and names the packages among them and their
# dependencies that are installed in two libraries.
state() {
    Rscript -e '
      ip <- installed.packages(lib.loc = .libPaths(), fields = character())
      need <- commandArgs(TRUE)
      need <- unique(c(need, unlist(tools::package_dependencies(
        need, db = ip, which = c("Depends", "Imports", "LinkingTo"),
        recursive = TRUE))))
      twice <- ip[ip[, "Package"] %in% need, , drop = FALSE]
      twice <- twice[duplicated(twice[, "Package"]) |
                     duplicated(twice[, "Package"], fromLast = TRUE), , drop = FALSE]
      for (i in seq_len(nrow(twice)))
        message(sprintf("deps: %s %s is installed in %s (the first of these shadows the others)",
                        twice[i, "Package"], twice[i, "Version"], twice[i, "LibPath"]))
      for (p in commandArgs(TRUE)) {
        if (!p %in% ip[, "Package"]) { cat(p, "missing\n"); next }
        err <- tryCatch({ loadNamespace(p); "" },
                        error = function(e) conditionMessage(e))
        if (nzchar(err)) cat(p, "broken\n", gsub("\n", " ", err), "\n", sep = "")
        else cat(p, "ok\n")
      }' $1
}

status=0
missing=
state "$pkgs" >"$log.state" || { cat "$log.state"; exit 1; }
while read -r pkg what; do
    case "$what" in
    ok) ;;
    missing) missing="$missing $pkg";;
    broken)
        read -r why
        echo "deps: R package $pkg is installed but does not load: $why" >&2
        status=1;;
    esac
done <"$log.state"
rm -f "$log.state"

for pkg in $missing; do
    deb="r-cran-$(echo "$pkg" | tr 'A-Z.' 'a-z-')"
    if have_apt && debian_has "$deb"; then
        apt_install "$deb" || status=1
        continue
    fi
    # not in Debian (or not root): CRAN, into the user library
    Rscript -e '
      lib <- Sys.getenv("R_LIBS_USER")
      dir.create(lib, recursive = TRUE, showWarnings = FALSE)
      .libPaths(c(lib, .libPaths()))
      install.packages(commandArgs(TRUE), lib = lib,
                       repos = "https://cloud.r-project.org", quiet = TRUE)
      loadNamespace(commandArgs(TRUE))' "$pkg" >"$log" 2>&1 ||
        { echo "deps: could not install R package $pkg from CRAN:" >&2;
          tail -n 15 "$log" >&2; status=1; }
done
exit $status
