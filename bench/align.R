# alignArray() against extendArray() with a prebuilt transform and the base
# idiom (aperm, indexing and rep), at 10^5 and 10^7 cells.
#
# usage: [QX_LIB=<lib>] [QX_ROUNDS=7] Rscript bench/align.R [out.md]
#
# Rates by sex and age (in that order, the ages reversed) aligned with a
# population by age, sex, region and year.  Candidates interleaved in one
# process (bench/section.R), medians over the rounds; calls on fewer than
# 10^6 cells are timed in batches of 10^6 cells.  With 'out.md', its
# section "## Alignment" is replaced.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 7)
rounds <- setup$rounds

say("R %s, quadrix %s, %d rounds; %s", getRversion(), packageVersion("quadrix"),
    rounds, load_line())
say("")
say("| cells | alignArray s | extendArray s | base idiom s | alignArray / extendArray | alignArray / base |")
say("|---:|---:|---:|---:|---:|---:|")

for (size in list(c(50, 10), c(500, 100))) {
  like <- list(age = as.character(0:100), sex = c("F", "M"),
               region = sprintf("R%03d", seq_len(size[1])),
               year = as.character(1900 + seq_len(size[2])))
  set.seed(2)
  rates <- array(runif(2 * 101), c(2, 101),
                 list(sex = c("M", "F"), age = as.character(100:0)))
  tr <- extendTransform(rates, like)
  base <- function() {
    r <- aperm(rates, c("age", "sex"))[like$age, like$sex]
    array(rep(r, times = size[1] * size[2]), lengths(like, use.names = FALSE), like)
  }
  stopifnot(identical(alignArray(rates, like), extendArray(rates, tr)),
            identical(alignArray(rates, like), base()))
  # small calls are timed in batches, so that a round is not one timer tick
  reps <- max(1L, as.integer(1e6 / prod(lengths(like))))
  batch <- function(f) function() for (i in seq_len(reps)) f()
  times <- time_interleaved(list(
    alignArray = batch(function() alignArray(rates, like)),
    extendArray = batch(function() extendArray(rates, tr)),
    base = batch(base)), rounds) / reps
  med <- apply(times, 2, median)
  say("| %s | %.5f | %.5f | %.5f | %.2f | %.2f |",
      format(prod(lengths(like)), big.mark = ","), med[1], med[2], med[3],
      median(times[, 1] / times[, 2]), median(times[, 1] / times[, 3]))
}

if (!is.na(setup$out))
  replace_section(setup$out, "Alignment", c(
    "`alignArray(rates, pop)` (the transform built from the labels, then one native extend) against `extendArray()` with a prebuilt transform and the base idiom (`aperm`, indexing, `rep`), interleaved in one process, medians (bench/align.R).  Goal: within 1.3x of `extendArray()` at 10^5 and 10^7 cells, faster than the base idiom at every size.",
    "", md))
