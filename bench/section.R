# Shared by the benchmark scripts: their setup, timing candidates in one
# process, the common cases, and replacing one section of bench/RESULTS.md.
# Each script finds this file beside itself with the one line
#   local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
#
# Environment of every script: QX_LIB, a library searched first for quadrix;
# QX_BENCH_ROUNDS (or QX_ROUNDS, the same), the number of rounds.

# The directory of the running script ("bench" when not run by Rscript).
script_dir <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
}

# Puts QX_LIB first in the library path and attaches quadrix (unless
# 'quadrix' is FALSE) and 'packages' quietly.  Returns the output file (the
# first trailing argument not starting with "--", NA without one), the
# rounds (QX_BENCH_ROUNDS or QX_ROUNDS, else 'rounds') and the directory
# of the scripts.
bench_setup <- function(rounds = 5L, packages = character(0), quadrix = TRUE) {
  lib <- Sys.getenv("QX_LIB")
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  if (quadrix) packages <- c("quadrix", packages)
  else invisible(loadNamespace("quadrix"))
  suppressPackageStartupMessages(
    for (p in packages) library(p, character.only = TRUE))
  set <- Sys.getenv(c("QX_BENCH_ROUNDS", "QX_ROUNDS"))
  set <- set[nzchar(set)]
  args <- commandArgs(trailingOnly = TRUE)
  list(out = grep("^--", args, value = TRUE, invert = TRUE)[1],
       rounds = as.integer(if (length(set)) set[[1]] else rounds),
       dir = script_dir())
}

elapsed <- if (requireNamespace("bench", quietly = TRUE)) {
  function(f) {
    t0 <- bench::hires_time()
    f()
    as.double(bench::hires_time() - t0)
  }
} else {
  function(f) system.time(f(), gcFirst = FALSE)[["elapsed"]]
}

# Seconds per call of each function in 'fns', one matrix row per round:
# one warm-up call each, then one call each per round in a rotating order,
# with garbage collected outside the timed calls.
time_interleaved <- function(fns, rounds) {
  for (f in fns) f()
  times <- matrix(NA_real_, rounds, length(fns),
                  dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds)) {
    ord <- (seq_along(fns) + r - 2L) %% length(fns) + 1L
    for (i in ord) {
      invisible(gc(verbose = FALSE, full = FALSE))
      times[r, i] <- elapsed(fns[[i]])
    }
  }
  times
}

# Bytes allocated by R in one call of f (bench::mark's mem_alloc), and the
# peak of R's heap during the call over what was live before it.
memory_of <- function(f) {
  alloc <- if (requireNamespace("bench", quietly = TRUE))
    as.double(suppressWarnings(bench::mark(f(), iterations = 1, check = FALSE,
                                           filter_gc = FALSE))$mem_alloc)
  else NA
  base <- gc(reset = TRUE, full = TRUE)
  f()
  peak <- gc(full = TRUE)
  cell <- c(Ncells = 56, Vcells = 8)
  c(alloc = alloc,
    peak = sum((peak[, "max used"] - base[, "used"]) * cell[rownames(peak)]))
}

# "<what> a b c": the load averages of the machine over 1, 5 and 15 minutes.
load_line <- function(what = "load average") {
  la <- tryCatch(readLines("/proc/loadavg", warn = FALSE)[1],
                 error = function(e) NA_character_, warning = function(w) NA_character_)
  paste(what, if (is.na(la)) "?" else paste(strsplit(la, " ")[[1]][1:3], collapse = " "))
}

# The short hash of the commit checked out in 'dir', or "?".
commit_id <- function(dir = script_dir()) {
  id <- tryCatch(system2("git", c("-C", shQuote(dir), "rev-parse", "--short", "HEAD"),
                         stdout = TRUE, stderr = FALSE),
                 error = function(e) "?", warning = function(w) "?")
  if (length(id)) id[1] else "?"
}

# The first line of a section: the date, the commit and the load before and
# after the measurements (load_line()s).
date_line <- function(load0, load1, dir = script_dir())
  sprintf("Date: %s | commit %s | %s before, %s after  ",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), commit_id(dir),
          load0, load1)

# Figures of a rounds x candidates matrix of seconds: the median of column
# k; the median over the rounds (all, or 'rows') of the ratio a / b.
med <- function(t, k) median(t[, k], na.rm = TRUE)
ratio <- function(t, a, b, rows = seq_len(nrow(t))) median(t[rows, a] / t[rows, b])
ms <- function(s) signif(s * 1e3, 3)
r2 <- function(v) sprintf("%.2f", v)
met <- function(ok) ifelse(ok, "met", "missed")

# Prints 'lines' under the heading '## <title>' and, where 'out' is not NA,
# puts them in its section of that file.
write_section <- function(out, title, lines) {
  cat(c(paste("##", title), "", lines), sep = "\n")
  if (!is.na(out)) replace_section(out, title, lines)
}

# Prints a line made by sprintf(...) and appends it to 'md' (in the global
# environment), the section of a script that prints as it goes.
md <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  md <<- c(md, line)
}

# Replaces the section '## <title>' of the Markdown file 'out' (up to the
# next '## ' heading) by 'lines', or appends it.
replace_section <- function(out, title, lines) {
  old <- if (file.exists(out)) readLines(out) else character(0)
  head <- paste("##", title)
  start <- match(head, old)
  new <- c(head, "", lines, "")
  if (is.na(start)) {
    writeLines(c(old, "", new), out)
    return(invisible())
  }
  nxt <- grep("^## ", old)
  nxt <- nxt[nxt > start]
  end <- if (length(nxt)) nxt[1] - 1L else length(old)
  writeLines(c(old[seq_len(start - 1L)], new,
               if (end < length(old)) old[(end + 1L):length(old)]), out)
}

# The routines of limits.c (the strict limit of a job: one pure read pass
# and a fresh result-sized vector), built in a temporary directory from the
# copy beside the scripts in 'dir'.
load_limits <- function(dir) {
  tmp <- tempfile("limits")
  dir.create(tmp)
  file.copy(file.path(dir, "limits.c"), tmp)
  so <- file.path(tmp, paste0("limits", .Platform$dynlib.ext))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(so),
                   shQuote(file.path(tmp, "limits.c"))),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("could not build limits.c:\n",
                             paste(out, collapse = "\n"))
  lapply(getDLLRegisteredRoutines(dyn.load(so))$.Call, function(s) s)
}

# Seconds per call, one call each per round in the order of 'fns' after a
# full collection; the candidates named in 'few' are not warmed up and run
# in the first 'few_rounds' rounds only (NA after).
time_in_order <- function(fns, rounds, few = character(0), few_rounds = rounds) {
  for (f in fns[!names(fns) %in% few]) f()
  t <- matrix(NA_real_, rounds, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds))
    for (k in names(fns)) {
      if (k %in% few && r > few_rounds) next
      invisible(gc(FALSE))
      t[r, k] <- elapsed(fns[[k]])
    }
  t
}

# ---- cases -------------------------------------------------------------------

# The 80 MB case: 101 ages x 50 districts x 40 causes x 50 years of doubles
# uniform on (0, 100), drawn after set.seed(seed).
case80 <- function(seed = 1) {
  set.seed(seed)
  ext <- c(101, 50, 40, 50)
  dn <- list(age = as.character(0:100), district = sprintf("D%02d", 1:50),
             cause = sprintf("C%02d", 1:40), year = as.character(1971:2020))
  array(runif(prod(ext), 0, 100), ext, dimnames = dn)
}

# A published crosswalk of the 50 districts D01..D50 into 40 new ones
# N01..N40, 15 old ones split between two new ones (65 from-to pairs, 1.3
# per old district), drawn from the current random stream; 'plain' is the
# same without weights (each old district to its main share).
crosswalk50 <- function() {
  main <- ceiling(1:50 * 40 / 50)
  split <- sort(sample(50, 15))
  share <- round(runif(15, 0.05, 0.45), 3)
  other <- ifelse(main[split] < 40, main[split] + 1, main[split] - 1)
  list(cw = data.frame(from = sprintf("D%02d", c(1:50, split)),
                       to = sprintf("N%02d", c(main, other)),
                       weight = c(replace(rep(1, 50), split, 1 - share), share)),
       plain = data.frame(from = sprintf("D%02d", 1:50), to = sprintf("N%02d", main)),
       main = main, split = split, share = share, other = other)
}

# The floor of a redistribution: the class test, identical() of the dims
# and labels of counts and weights, the bare .Call, the attributes of the
# result.
redistribution_floor <- function(sym, n, x, tr) {
  force(n); force(x); force(tr)
  function() {
    if (!inherits(tr, "CollapseTransform") || !identical(dim(n), tr@dimAfter) ||
        !identical(dim(x), tr@dimBefore) || !identical(dimnames(n), tr@dimnamesAfter) ||
        !identical(dimnames(x), tr@dimnamesBefore))
      stop("not the floor's case")
    ans <- .Call(sym, n, x, tr)
    attributes(ans) <- list(dim = dim(x), dimnames = dimnames(x))
    ans
  }
}
