# longToArray() against xtabs() and tapply() on long data of 1.8 million
# rows: 101 ages x 2 sexes x 300 areas x 30 years.
#
# usage: [QX_LIB=<lib>] [QX_ROUNDS=5] Rscript bench/long.R
#
# The candidates of a scenario run interleaved, one call each per round in
# a rotating order, after one warm-up call each.  The figures are the
# medians over the rounds of the seconds per call and of each candidate's
# time over longToArray()'s within a round.  Timing uses bench::hires_time()
# when the package bench is installed, else system.time().

lib <- Sys.getenv("QX_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quadrix))
rounds <- as.integer(Sys.getenv("QX_ROUNDS", "5"))

elapsed <- if (requireNamespace("bench", quietly = TRUE)) {
  function(f) {
    t0 <- bench::hires_time()
    f()
    as.double(bench::hires_time() - t0)
  }
} else {
  function(f) system.time(f(), gcFirst = FALSE)[["elapsed"]]
}

# Seconds per call of each function in 'fns', one matrix row per round.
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

report <- function(title, times) {
  ratio <- times / times[, "longToArray"]
  cat(sprintf("\n### %s\n\n", title))
  cat("| candidate | median s | ratio to longToArray |\n|---|---:|---:|\n")
  for (j in colnames(times))
    cat(sprintf("| %s | %.3f | %.1f |\n", j, median(times[, j]),
                median(ratio[, j])))
}

plain <- function(x) {
  x <- unclass(x)
  attr(x, "call") <- NULL
  x
}

set.seed(1)
grid <- expand.grid(age = 0:100, sex = c("Female", "Male"),
                    area = sprintf("E%05d", 1:300), year = 1995:2024,
                    stringsAsFactors = FALSE, KEEP.OUT.ATTRS = FALSE)
grid$value <- rpois(nrow(grid), 30)
dims <- c("age", "sex", "area", "year")
cat(sprintf("R %s, quadrix %s, %d rounds, %s\n", getRversion(),
            packageVersion("quadrix"), rounds,
            if (requireNamespace("bench", quietly = TRUE)) "bench::hires_time"
            else "system.time"))

scenarios <- list(
  "1.8 M rows, one per cell, in random order; integer and character columns" =
    grid[sample(nrow(grid)), ],
  "the same rows with factor label columns" = local({
    d <- grid[sample(nrow(grid)), ]
    for (v in dims) d[[v]] <- factor(d[[v]])
    d
  }),
  "1.8 M rows, each cell three times (606,000 cells), integers summed" =
    local({
      d <- grid[grid$year < 2005, ]
      d[sample(rep(seq_len(nrow(d)), 3)), ]
    }),
  "the same with fractional values" = local({
    d <- grid[grid$year < 2005, ]
    d <- d[sample(rep(seq_len(nrow(d)), 3)), ]
    d$value <- d$value + 0.5
    d
  })
)

for (title in names(scenarios)) {
  d <- scenarios[[title]]
  rownames(d) <- NULL
  ours <- longToArray(d, "value")
  stopifnot(identical(ours, plain(xtabs(value ~ ., d))) ||
              isTRUE(all.equal(ours, plain(xtabs(value ~ ., d)))),
            isTRUE(all.equal(ours, tapply(d$value, d[dims], sum))))
  times <- time_interleaved(list(
    longToArray = function() longToArray(d, "value"),
    xtabs = function() xtabs(value ~ ., d),
    tapply = function() tapply(d$value, d[dims], sum)
  ), rounds)
  report(sprintf("%s (%s rows)", title, format(nrow(d), big.mark = ",")),
         times)
}
