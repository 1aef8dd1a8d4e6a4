# Shared by the benchmark scripts: timing candidates interleaved in one
# process, and replacing one section of bench/RESULTS.md.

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

load_line <- function() {
  la <- tryCatch(readLines("/proc/loadavg")[1], error = function(e) NA)
  sprintf("load average %s", paste(strsplit(la, " ")[[1]][1:3], collapse = " "))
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
