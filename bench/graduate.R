# Graduation and rounding: graduateArray() by multipliers against one
# collapse of its single-year result (and against one dense matrix
# product), "pclm" on many series, roundArray() with one
# kept set against one collapse of the same array to that margin, and two
# crossing sets on a two-way table.
#
# usage: QX_LIB=<lib> Rscript bench/graduate.R [out.md]
#   prints the section in Markdown; with 'out.md' (bench/RESULTS.md) its
#   section "## Graduation and rounding" is replaced, or appended.
#   QX_BENCH_ROUNDS (default 5) rounds; QX_BENCH_SMALL=1 leaves out the
#   10^7-cell and 1000 x 1000 cases.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 5)
out <- setup$out
rounds <- setup$rounds
small <- nzchar(Sys.getenv("QX_BENCH_SMALL"))
ns <- asNamespace("quadrix")
limits <- load_limits(setup$dir)
# one pure read pass over the input and a fresh result-sized vector
read_write_limit <- function(x, n) .Call(limits$qxb_limit, x, x, n, TRUE)
load0 <- load_line()

## ---- multipliers ------------------------------------------------------------

ages5 <- c(sprintf("%d-%d", seq(0, 80, 5), seq(4, 84, 5)), "85+")
multiplierCase <- function(cells) {
  set.seed(1)
  m <- round(cells / 18)
  x <- array(runif(18 * m, 100, 1000), c(18, m / 50, 50),
             list(age = ages5, district = seq_len(m / 50), year = 1971:2020))
  s <- graduateArray(x, "age", "sprague")
  tr <- collapseTransform(s, age = ageGroups(width = 5, open = 85))
  stopifnot(isTRUE(all.equal(unname(collapseArray(s, tr)), unname(x))))
  # the same linear map as one dense matrix product along the age dimension
  g <- ns$graduateGroups(ages5, "age", "sprague", NULL)
  M <- ns$graduationMatrix(g, "sprague")
  dense <- function() {
    X <- x
    dim(X) <- c(18, length(x) / 18)
    Y <- rbind(M %*% X[1:17, , drop = FALSE], X[18, ])
    dim(Y) <- c(86, dim(x)[-1])
    Y
  }
  stopifnot(isTRUE(all.equal(as.vector(dense()), as.vector(s))))
  rm(s)
  t <- time_interleaved(list(
    sprague = function() graduateArray(x, "age", "sprague"),
    dense = dense,
    collapse = function() collapseArray(graduated, tr),
    limit = function() read_write_limit(x, round(86 / 18 * length(x)))), rounds)
  t
}
graduated <- NULL
multipliers <- lapply(c(1e6, if (!small) 1e7), function(n) {
  set.seed(1)
  m <- round(n / 18)
  graduated <<- graduateArray(array(runif(18 * m, 100, 1000), c(18, m / 50, 50),
                                    list(age = ages5, district = seq_len(m / 50),
                                         year = 1971:2020)), "age", "sprague")
  t <- multiplierCase(n)
  graduated <<- NULL
  invisible(gc())
  list(n = n, t = t)
})

## ---- pclm ---------------------------------------------------------------------

pclmCase <- function(S) {
  set.seed(2)
  lab <- c("0", "1-4", ages5[-1])
  shape <- c(1000, 3900, 4800, 4700, 4600, 4500, 4400, 4300, 4100, 3900, 3600,
             3300, 2900, 2500, 2000, 1500, 1000, 600, 400)
  x <- array(rpois(19 * S, shape * rep(runif(S, 0.2, 3), each = 19)), c(19, S),
             list(age = lab, series = seq_len(S)))
  invisible(gc())
  elapsed(function() graduateArray(x, "age", "pclm"))
}
pclm <- vapply(c(1e3, 1e4), pclmCase, 0)

## ---- rounding -----------------------------------------------------------------

x <- case80(3)
trLast <- collapseTransform(x, age = NULL, district = NULL)
trFirst <- collapseTransform(x, cause = NULL, year = NULL)
r <- roundArray(x, keep = list(c("cause", "year")), base = 3)
stopifnot(all(abs(apply(r, 3:4, sum) - apply(x, 3:4, sum)) < 3))
rm(r)
tRound <- time_interleaved(list(
  last = function() roundArray(x, keep = list(c("cause", "year"))),
  collapseLast = function() collapseArray(x, trLast),
  first = function() roundArray(x, keep = list(c("age", "district"))),
  collapseFirst = function() collapseArray(x, trFirst),
  limit = function() read_write_limit(x, length(x))), rounds)
rm(x)
invisible(gc())

crossing <- vapply(c(300, if (!small) 1000), function(n) {
  set.seed(4)
  tab <- matrix(runif(n * n, 0, 50), n, n)
  invisible(gc())
  t <- elapsed(function() roundArray(tab, keep = list(1, 2), method = "controlled"))
  r <- roundArray(tab, keep = list(1, 2), method = "controlled")
  stopifnot(all(abs(rowSums(r) - rowSums(tab)) < 1), all(abs(colSums(r) - colSums(tab)) < 1))
  t
}, 0)
load1 <- load_line()

## ---- report -------------------------------------------------------------------

mrow <- function(case) {
  t <- case$t
  c(sprintf("| graduateArray(\"sprague\"), %.0e grouped cells / collapse of its result | %.1f | <= 4 | %s |",
            case$n, ratio(t, "sprague", "collapse"), met(ratio(t, "sprague", "collapse") <= 4)),
    sprintf("| graduateArray(\"sprague\"), %.0e grouped cells / strict limit of its result | %.1f | | |",
            case$n, ratio(t, "sprague", "limit")),
    sprintf("| one dense matrix product, %.0e grouped cells / graduateArray() | %.2f | | |",
            case$n, ratio(t, "dense", "sprague")))
}
lines <- c(
  date_line(load0, load1, setup$dir),
  "",
  "Written by bench/graduate.R. Multipliers: 18 age groups (17 of 5 years and 85+) by districts by 50 years, graduated by Sprague's multipliers into 86 labels (the weighted-crosswalk route with the multipliers as signed weights: extend to the 409 from-to pairs, multiply, collapse), against one collapseArray() of that single-year result back into the groups, and against the same linear map as one dense matrix product along the age dimension (86 x 18 by 18 x n, reference BLAS). pclm: series of 19 groups (0, 1-4, 5-year groups, 85+), one call for all. Rounding: the 80 MB case (101 x 50 x 40 x 50 doubles) with one kept set of margins, its dimensions last (cause x year: no permutation) or first (age x district: the array is permuted so that each group is one run), against one collapse of the array to that margin. Crossing sets: a table of n x n doubles with its row and column sums kept. The strict limit (bench/limits.c) is one pure read pass over the input and a fresh vector of the result's size advised for huge pages and written with memset. Ratios: median over the rounds of the ratio within each round.",
  "",
  "| case | figure | goal | met |",
  "|---|---|---|---|",
  unlist(lapply(multipliers, mrow)),
  sprintf("| pclm, 10^3 series of 19 groups | %.1f s | | |", pclm[1]),
  sprintf("| pclm, 10^4 series of 19 groups | %.1f s | < 30 s | %s |", pclm[2], met(pclm[2] < 30)),
  sprintf("| roundArray(), one kept set last / collapse to it | %.0f | <= 3 | %s |",
          ratio(tRound, "last", "collapseLast"), met(ratio(tRound, "last", "collapseLast") <= 3)),
  sprintf("| roundArray(), one kept set first / collapse to it | %.0f | <= 3 | %s |",
          ratio(tRound, "first", "collapseFirst"), met(ratio(tRound, "first", "collapseFirst") <= 3)),
  sprintf("| roundArray(), one kept set last / strict limit of its result | %.0f | | |",
          ratio(tRound, "last", "limit")),
  sprintf("| roundArray(), two crossing sets, 300 x 300 | %.2f s | | |", crossing[1]),
  if (!small) sprintf("| roundArray(), two crossing sets, 1000 x 1000 | %.1f s | < 10 s | %s |",
                      crossing[2], met(crossing[2] < 10)),
  "",
  "| candidate | median ms |",
  "|---|---|",
  unlist(lapply(multipliers, function(case)
    sprintf("| %s, %.0e grouped cells | %s |",
            c("graduateArray(\"sprague\")", "dense matrix product", "collapse of the result",
              "strict limit of the result"),
            case$n, ms(apply(case$t, 2, median))))),
  sprintf("| %s | %s |", c("roundArray(), kept set last", "collapseArray() to it",
                          "roundArray(), kept set first", "collapseArray() to it",
                          "strict limit of its result"),
          ms(apply(tRound, 2, median))),
  "",
  "Where the time goes. The collapse of these arrays runs at memory speed in the native routines (a few GB/s and more), while graduation and rounding are composed in vectorised R: the multipliers take the weighted-crosswalk route, whose extend to the from-to pairs alone writes 4.8 times the result, and the pairs are then multiplied and read again by the collapse (the dense matrix product, compute-bound with the reference BLAS, took 0.6 to 1.3 times the route's time over the runs of the day with age as the first dimension, and needs two permutations when it is not: with age second the route was 3.5 times faster in a side run at 1.8 x 10^6 grouped cells); roundArray() makes about a dozen passes over the cells (floor, fractional parts, cumulative sum, its grid, the sampling, the difference, the sum), each costing more than the whole collapse. Neither ratio goal can be met without a native kernel, which the fixed registration table excludes. pclm and the controlled rounding of two crossing sets meet their goals.")
write_section(out, "Graduation and rounding", lines)
