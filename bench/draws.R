# Draws, weights and raking: collapseDraws() through a weighted crosswalk
# against a vectorised rbinom() chain over the split labels, the weighted
# collapse against the plain one from 10^4 to 10^7 cells, rakeArray() with
# three two-way margins against stats::loglin(fit = TRUE) with its memory,
# and redistributeMeans() per call against the floor of a safe R function
# over the same routine.
#
# usage: QX_LIB=<lib> Rscript bench/draws.R [out.md]
#   prints the section in Markdown; with 'out.md' (bench/RESULTS.md) its
#   section "## Draws, weights and raking" is replaced, or appended.
#   QX_BENCH_ROUNDS (default 7) rounds.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 7)
out <- setup$out
rounds <- setup$rounds
load0 <- load_line()
S_redistributeInnerMeans_R <- getNativeSymbolInfo("redistributeInnerMeans_R", "quadrix")

lines <- character(0)
add <- function(...) lines <<- c(lines, ...)

## ---- a crosswalk of 50 districts into 40, 15 split in two ------------------------

districts <- function(lead, tail) {
  set.seed(1)
  ext <- c(lead, 50, tail)
  dn <- list(age = sprintf("a%d", seq_len(lead)), district = sprintf("D%02d", 1:50),
             year = sprintf("y%d", seq_len(tail)))
  w <- crosswalk50()
  counts <- array(rpois(prod(ext), 20), ext, dimnames = dn)
  list(counts = counts, x = counts + runif(length(counts)),
       tw = collapseTransform(counts, district = w$cw),
       tp = collapseTransform(counts, district = w$plain),
       split = w$split, main = w$main[w$split], other = w$other, p = 1 - w$share)
}

## ---- collapseDraws() against the rbinom() chain ----------------------------------

draws_rows <- list()
for (size in c("10^6", "10^7")) {
  d <- districts(101, if (size == "10^6") 200 else 2000)
  lead <- 101
  # the chain a user writes: every count to its main district by a plain
  # collapse, the first share of each split district drawn by one
  # vectorised rbinom() over its cells, and the rest moved to the other
  chain <- function() {
    ans <- collapseArray(d$counts, d$tp)
    ns <- d$counts[, d$split, , drop = FALSE]
    second <- ns - rbinom(length(ns), ns, rep_len(rep(d$p, each = lead), length(ns)))
    for (j in seq_along(d$split)) {
      ans[, d$main[j], ] <- ans[, d$main[j], ] - second[, j, ]
      ans[, d$other[j], ] <- ans[, d$other[j], ] + second[, j, ]
    }
    ans
  }
  # the draws alone: the counts of the split districts and one rbinom()
  draws_only <- function() {
    ns <- d$counts[, d$split, , drop = FALSE]
    rbinom(length(ns), ns, rep_len(rep(d$p, each = lead), length(ns)))
  }
  every <- d$tw
  every@drawRoute <- list()
  set.seed(2); a <- collapseDraws(d$counts, d$tw)
  set.seed(2); b <- chain()
  stopifnot(identical(dim(a), dim(b)), identical(c(a), c(b)))
  set.seed(2); stopifnot(identical(collapseDraws(d$counts, every), a))
  t <- time_interleaved(list(quadrix = function() collapseDraws(d$counts, d$tw),
                             chain = chain, draws = draws_only,
                             every = function() collapseDraws(d$counts, every)),
                        rounds)
  draws_rows[[size]] <- data.frame(
    size = size, quadrix = ms(median(t[, "quadrix"])), chain = ms(median(t[, "chain"])),
    draws = ms(median(t[, "draws"])), every = ms(median(t[, "every"])),
    r_chain = ratio(t, "quadrix", "chain"), r_draws = ratio(t, "quadrix", "draws"),
    r_every = ratio(t, "quadrix", "every"))
  rm(d, a, b); invisible(gc())
}

## ---- the weighted collapse against the plain one ---------------------------------

weighted_rows <- list()
for (size in c("10^4", "10^5", "10^6", "10^7")) {
  tail <- c("10^4" = 10, "10^5" = 20, "10^6" = 200, "10^7" = 2000)[[size]]
  d <- districts(if (size == "10^4") 20 else 101, tail)
  n <- if (size %in% c("10^4", "10^5")) 50L else 1L
  t <- time_interleaved(list(
    weighted = function() for (i in seq_len(n)) collapseArray(d$x, d$tw),
    plain = function() for (i in seq_len(n)) collapseArray(d$x, d$tp)), rounds)
  weighted_rows[[size]] <- data.frame(size = size, cells = length(d$x),
                                      weighted = ms(median(t[, "weighted"]) / n),
                                      plain = ms(median(t[, "plain"]) / n),
                                      ratio = ratio(t, "weighted", "plain"))
  rm(d); invisible(gc())
}

## ---- rakeArray() against loglin() --------------------------------------------------

rake_rows <- list()
for (size in c("10^4", "10^5", "10^6", "10^7")) {
  ext <- list("10^4" = c(20, 25, 20), "10^5" = c(50, 40, 50), "10^6" = c(100, 100, 100),
              "10^7" = c(200, 250, 200))[[size]]
  set.seed(1)
  dn <- lapply(seq_along(ext), function(i) sprintf("l%d", seq_len(ext[i])))
  names(dn) <- c("a", "b", "c")
  seed <- array(runif(prod(ext)), ext, dimnames = dn)
  truth <- array(runif(prod(ext)) * 10, ext, dimnames = dn)
  margins <- list(apply(truth, 1:2, sum), apply(truth, 2:3, sum), apply(truth, c(1, 3), sum))
  # the same stopping rule: loglin's 'eps' is the largest absolute gap of
  # a fitted margin, rakeArray()'s 'tol' that gap over the largest cell
  eps <- 1e-6 * max(vapply(margins, max, 0))
  ll <- function() loglin(truth, list(1:2, 2:3, c(1, 3)), start = seed, fit = TRUE,
                          print = FALSE, eps = eps, iter = 200)$fit
  rk <- function() rakeArray(seed, margins, tol = 1e-6, maxit = 200)
  stopifnot(isTRUE(all.equal(c(rk()), c(ll()), tolerance = 1e-5)))
  n <- if (size == "10^4") 20L else 1L
  r <- if (size == "10^7") min(rounds, 3L) else rounds
  t <- time_interleaved(list(quadrix = function() for (i in seq_len(n)) rk(),
                             loglin = function() for (i in seq_len(n)) ll()), r)
  m_q <- memory_of(rk)
  m_l <- memory_of(ll)
  rake_rows[[size]] <- data.frame(size = size, quadrix = ms(median(t[, "quadrix"]) / n),
                                  loglin = ms(median(t[, "loglin"]) / n),
                                  ratio = ratio(t, "quadrix", "loglin"),
                                  peak = m_q[["peak"]] / (8 * prod(ext)),
                                  peak_ll = m_l[["peak"]] / (8 * prod(ext)))
  rm(seed, truth, margins); invisible(gc())
}

## ---- redistributeMeans() per call against its floor -----------------------------

floor_rows <- list()
for (ext in list(c(5, 2), c(101, 2, 4))) {
  set.seed(1)
  labels <- list(age = as.character(seq_len(ext[1]) - 1L), sex = c("F", "M"))
  if (length(ext) > 2) labels$area <- sprintf("a%03d", seq_len(ext[3]))
  x <- array(as.double(rpois(prod(ext), 50)), ext, dimnames = labels)
  tr <- do.call(collapseTransform, list(x, age = factor((seq_len(ext[1]) - 1L) %/% 5), sex = NULL))
  n <- collapseArray(x, tr)
  storage.mode(n) <- "integer"
  flr <- redistribution_floor(S_redistributeInnerMeans_R, n, x, tr)
  stopifnot(identical(flr(), redistributeMeans(n, x, tr)))
  k <- 2000L
  t <- time_interleaved(list(quadrix = function() for (i in seq_len(k)) redistributeMeans(n, x, tr),
                             floor = function() for (i in seq_len(k)) flr()), rounds)
  floor_rows[[length(floor_rows) + 1L]] <- data.frame(
    cells = length(x), quadrix = sprintf("%.2f", median(t[, "quadrix"]) / k * 1e6),
    floor = sprintf("%.2f", median(t[, "floor"]) / k * 1e6),
    ratio = ratio(t, "quadrix", "floor"))
}
load1 <- load_line()

## ---- report -------------------------------------------------------------------------

add(date_line(load0, load1, setup$dir), "",
  "Written by bench/draws.R: candidates interleaved in one process, garbage collected outside the timed calls, medians over the rounds of the ratio within each round; the machine is shared, so the ratios are the figures, not the times. The arrays have 50 districts mapped to 40 by a weighted crosswalk of 65 rows (15 districts split in two). Sizes up to 10^7 cells only, on this shared machine; 10^8 was not measured.", "",
  "collapseDraws() of integer counts (101 ages x 50 districts x 200 or 2000 years) against the chain a user writes: a plain collapse of every count to its main district, one vectorised `rbinom()` for the first share of the cells of split districts, and the rest moved to the other district slice by slice (its result is identical to collapseDraws() under the same seed); 'draws alone' is the extraction of the split cells and the `rbinom()` only, a lower bound of any chain; 'one draw per cell' is the route that draws every cell through the multinomial routine (the route of two or more weighted dimensions).", "",
  "| cells | quadrix ms | chain ms | draws alone ms | one draw per cell ms | quadrix / chain | quadrix / draws alone | quadrix / one draw per cell | goal | met |",
  "|---|---|---|---|---|---|---|---|---|---|")
for (r in draws_rows)
  add(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | <= 1.0 (chain) | %s |", r$size, r$quadrix,
              r$chain, r$draws, r$every, r2(r$r_chain), r2(r$r_draws), r2(r$r_every),
              met(r$r_chain <= 1)))
add("", "collapseArray() through the weighted crosswalk against the plain collapse through the same crosswalk without weights (each district to its main share), on doubles:", "",
    "| cells | weighted ms | plain ms | ratio | goal | met |", "|---|---|---|---|---|---|")
for (r in weighted_rows)
  add(sprintf("| %s | %s | %s | %s | <= 3 | %s |", r$size, r$weighted, r$plain, r2(r$ratio),
              met(r$ratio <= 3)))
add("", "rakeArray() with the three two-way margins of a random table, started from a random seed, against `stats::loglin(fit = TRUE)` from the same start with the same stopping rule (loglin's `eps` is the largest absolute gap of a fitted margin, rakeArray()'s `tol` that gap over the largest margin cell: `eps = 1e-6 * max cell`, `tol = 1e-6`; the fits agree to 1e-5). Memory: the peak of R's heap during one call over what was live before it, in units of the array's size (8 bytes a cell).", "",
    "| cells | quadrix ms | loglin ms | quadrix / loglin | peak memory / array | loglin's peak / array | goal | met |",
    "|---|---|---|---|---|---|---|---|")
for (r in rake_rows)
  add(sprintf("| %s | %s | %s | %s | %s | %s | <= 1.0, <= 3x memory | %s |", r$size, r$quadrix,
              r$loglin, r2(r$ratio), r2(r$peak), r2(r$peak_ll), met(r$ratio <= 1 && r$peak <= 3)))
add("", "redistributeMeans() of integer counts over a labelled collapse (ages into 5-year groups, sex dropped) against the floor of a safe R function over the same routine: the class test, `identical()` of the dims and labels of counts and weights, the `.Call`, the attributes of the result; microseconds per call over batches of 2000 calls.", "",
    "| cells | quadrix us | floor us | ratio | goal | met |", "|---|---|---|---|---|---|")
for (r in floor_rows)
  add(sprintf("| %d | %s | %s | %s | <= 1.5 | %s |", r$cells, r$quadrix, r$floor, r2(r$ratio),
              met(r$ratio <= 1.5)))

add("", "Where the time goes. collapseDraws() adds the cells of districts with one pair by a plain collapse (no random number is drawn for them, by either route), takes the cells of split districts out by one extend, draws their first shares by one vectorised `rbinom()` (the same binomial draws in the same order as the multinomial routine makes, so the result under a seed is the one of a draw per cell) and adds both shares by two collapses; what it spends beyond the draws alone is those collapses and the sum of the after arrays. The weighted collapse is unchanged (extend to the 65 pairs, one multiplication by the pair weights recycled along the array, collapse of the pairs): at 10^6 cells the plain collapse runs from cache while R's recycling multiplication is bound by compute, and at 10^7 the route moves about four times the plain collapse's memory; adding the one-pair districts by a plain collapse apart would change the order of the additions of after cells that also receive shares of split districts, so their doubles would change, and no pass can be dropped within the sixteen routines. rakeArray() makes per step one collapse of the fit (its gap) and one mean redistribution of the margin (a fresh fit); its peak memory is R's high-water mark, which counts the fits of earlier steps that the collector has not freed yet (R frees a large vector only when it collects): updating the fit in place needs a routine that writes into an existing vector, which the `.Call` interface of the routines does not offer. redistributeMeans() spends its time over the floor in its fast test (no count or weight below 0 or NA, a total of weights that no group sum can overflow, no infinite share) and in the calling handler that turns a refusal of the routine into a classed condition under the user's call (about a microsecond).")

write_section(out, "Draws, weights and raking", lines)
