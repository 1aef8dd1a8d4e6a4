# Means, rates and life tables: lifeTable() against one collapseArray()
# over the same array, the strict limit of writing its result
# (bench/limits.c) and a vector life-table function applied over the other
# dimensions; collapseMeans() and collapseRates() against one collapse.
#
# usage: QX_LIB=<lib> Rscript bench/rates.R [out.md]
#   prints the section in Markdown; with 'out.md' (bench/RESULTS.md) its
#   section "## Means, rates and life tables" is replaced, or appended.
#   QX_BENCH_ROUNDS (default 7) rounds; QX_BENCH_LARGE=0 leaves out the
#   arrays of 10^7 cells.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 7)
out <- setup$out
rounds <- setup$rounds
large <- Sys.getenv("QX_BENCH_LARGE", "1") != "0"
limits <- load_limits(setup$dir)
# one pure read pass over the input and a fresh result-sized vector
read_write_limit <- function(x, n) .Call(limits$qxb_limit, x, x, n, TRUE)
load0 <- load_line()

## ---- data -------------------------------------------------------------------

ages <- c("0", "1-4", sprintf("%d-%d", seq(5, 95, 5), seq(9, 99, 5)), "100+")
rates_array <- function(areas, years) {
  set.seed(1)
  base <- exp(seq(-9, -0.7, length.out = 22))
  base[1] <- 0.01
  dn <- list(age = ages, sex = c("F", "M"), area = sprintf("A%05d", seq_len(areas)),
             year = as.character(2000 + seq_len(years)))
  array(base * runif(22 * 2 * areas * years, 0.6, 1.6), lengths(dn), dn)
}

# A life table of one series, written as a vector function.
life_vector <- function(m, lo = c(0, 1, seq(5, 100, 5)), female = TRUE,
                        radix = 1e5) {
  k <- length(m)
  n <- c(diff(lo), Inf)
  a <- n / 2
  a[1] <- if (female) { if (m[1] >= 0.107) 0.350 else 0.053 + 2.800 * m[1] }
          else { if (m[1] >= 0.107) 0.330 else 0.045 + 2.684 * m[1] }
  a[2] <- if (female) { if (m[1] >= 0.107) 1.361 else 1.522 - 1.518 * m[1] }
          else { if (m[1] >= 0.107) 1.352 else 1.651 - 2.816 * m[1] }
  a[k] <- 1 / m[k]
  q <- pmin(n * m / (1 + (n - a) * m), 1)
  q[k] <- 1
  l <- radix * cumprod(c(1, 1 - q[-k]))
  d <- l * q
  L <- n * c(l[-1], 0) + a * d
  L[k] <- l[k] / m[k]
  Tx <- rev(cumsum(rev(L)))
  cbind(mx = m, qx = q, ax = a, lx = l, dx = d, Lx = L, Tx = Tx, ex = Tx / l)
}
# The idiom: the vector function applied over the other dimensions, for
# each sex.
apply_idiom <- function(mx) {
  one <- function(s) apply(mx[, s, , , drop = FALSE], 2:4, life_vector,
                           female = s == "F")
  ans <- array(c(one("F"), one("M")), c(22, 8, dim(mx)[3:4], 2))
  aperm(ans, c(2, 1, 5, 3, 4))
}

## ---- life tables ------------------------------------------------------------

life_case <- function(areas, years, idiom) {
  mx <- rates_array(areas, years)
  tr <- collapseTransform(mx, sex = NULL)
  lt <- lifeTable(mx, sex = "sex")
  n_out <- length(lt)
  if (idiom) {
    small <- mx[, , 1:50, 1, drop = FALSE]
    stopifnot(isTRUE(all.equal(as.vector(lifeTable(small, sex = "sex")),
                               as.vector(apply_idiom(small)))))
  }
  rm(lt)
  fns <- list(lifeTable = function() lifeTable(mx, sex = "sex"),
              collapse = function() collapseArray(mx, tr),
              limit = function() read_write_limit(mx, n_out))
  if (idiom) fns$apply <- function() apply_idiom(mx)
  t <- time_interleaved(fns, if (idiom) min(rounds, 3L) else rounds)
  list(cells = length(mx), out = n_out, t = t)
}

## ---- means and rates --------------------------------------------------------

means_case <- function() {
  set.seed(2)
  dn <- list(age = as.character(0:100), sex = c("F", "M"),
             area = sprintf("A%04d", 1:1000), year = as.character(1971:2020))
  ext <- lengths(dn)
  exposure <- array(runif(prod(ext), 100, 1000), ext, dn)
  deaths <- exposure * 0.01
  x <- deaths / exposure
  byAgeArea <- apply(exposure, c(1, 3), sum)
  tr <- collapseTransform(x, age = ageGroups(width = 5, open = 85), sex = NULL)
  fns <- list(
    collapse = function() collapseArray(x, tr),
    means = function() collapseMeans(x, tr, exposure),
    plain = function() collapseMeans(x, tr),
    rates = function() collapseRates(deaths, exposure, tr),
    fewer = function() collapseMeans(x, tr, byAgeArea))
  list(cells = length(x), t = time_interleaved(fns, rounds))
}

small <- life_case(1000, 20, TRUE)
big <- if (large) life_case(1000, 228, FALSE)
rates <- if (large) means_case()
load1 <- load_line()

## ---- report -----------------------------------------------------------------

cells <- function(n) format(n, big.mark = ",")

life_rows <- function(cs, what) {
  t <- cs$t
  c(sprintf("| %s: lifeTable / one collapseArray | %s | <= 3 | %s |", what,
            r2(ratio(t, "lifeTable", "collapse")),
            met(ratio(t, "lifeTable", "collapse") <= 3)),
    sprintf("| %s: lifeTable / strict limit of its result | %s | | |", what,
            r2(ratio(t, "lifeTable", "limit"))),
    if ("apply" %in% colnames(t))
      sprintf("| %s: vector life table applied over the tables / lifeTable | %.0f | >= 20 | %s |",
              what, ratio(t, "apply", "lifeTable"),
              met(ratio(t, "apply", "lifeTable") >= 20)))
}

lines <- c(
  date_line(load0, load1, setup$dir),
  "",
  sprintf("Written by bench/rates.R. Life tables: abridged rates (22 ages, 0 to 100+) x 2 sexes x 1,000 areas x 20 years (%s cells, a result of %s), and x 228 years (%s cells, a result of %s); `lifeTable(mx, sex = \"sex\")` against one `collapseArray()` of the same array (the sexes added), the strict limit of its result (bench/limits.c: one read pass over `mx` and a fresh vector of the result's size, advised for huge pages and written with memset), and a vector life-table function (the same definitions for one series) applied over the other dimensions with `apply(mx[, s, , , drop = FALSE], 2:4, f)` for each sex (40,000 tables) (in the smaller case only: it takes seconds). Means and rates: 101 single ages x 2 sexes x 1,000 areas x 50 years (%s cells) through `collapseTransform(x, age = ageGroups(width = 5, open = 85), sex = NULL)`. Ratios: medians over the rounds of the ratio within each round.",
          cells(small$cells), cells(small$out),
          if (large) cells(big$cells) else "not run",
          if (large) cells(big$out) else "-",
          if (large) cells(rates$cells) else "not run"),
  "",
  "| case | ratio | goal | met |",
  "|---|---|---|---|",
  life_rows(small, sprintf("%s cells", cells(small$cells))),
  if (large) life_rows(big, sprintf("%s cells", cells(big$cells))),
  if (large) c(
    sprintf("| collapseMeans(), weights of the same shape / one collapse | %s | <= 2.5 | %s |",
            r2(ratio(rates$t, "means", "collapse")), met(ratio(rates$t, "means", "collapse") <= 2.5)),
    sprintf("| collapseMeans(), no weights / one collapse | %s | <= 2.5 | %s |",
            r2(ratio(rates$t, "plain", "collapse")), met(ratio(rates$t, "plain", "collapse") <= 2.5)),
    sprintf("| collapseMeans(), weights by age and area / one collapse | %s | | |",
            r2(ratio(rates$t, "fewer", "collapse"))),
    sprintf("| collapseRates() / one collapse | %s | <= 2.5 | %s |",
            r2(ratio(rates$t, "rates", "collapse")), met(ratio(rates$t, "rates", "collapse") <= 2.5))),
  "",
  "| candidate | median ms |",
  "|---|---|",
  sprintf("| %s, %s | %s |", c("lifeTable()", "collapseArray()", "strict limit of the result",
                               if ("apply" %in% colnames(small$t)) "vector function applied"),
          sprintf("%s cells", cells(small$cells)),
          vapply(colnames(small$t), function(k) as.character(ms(med(small$t, k))), "")),
  if (large) sprintf("| %s, %s cells | %s |", c("lifeTable()", "collapseArray()", "strict limit of the result"),
                     cells(big$cells),
                     vapply(colnames(big$t), function(k) as.character(ms(med(big$t, k))), "")),
  if (large) sprintf("| %s | %s |", c("collapseArray()", "collapseMeans(), weights", "collapseMeans(), no weights",
                                      "collapseRates()", "collapseMeans(), weights by age and area"),
                     vapply(colnames(rates$t), function(k) as.character(ms(med(rates$t, k))), "")),
  "",
  "Where the time goes. The collapse that every goal is measured against runs near memory speed (well under 1 ns per cell here), faster than any single pass of base R over the same cells (`min()`, `x * w`), so each such pass costs one or more collapses. A life table writes eight columns for every cell it reads: its floor is the write of a result eight times the size of its input, and the strict limit of that write alone is several collapses, so the goal of 3x one collapse cannot be met by a route that writes the table. `lifeTable()` is about two dozen vectorised passes over the cells (ax, qx, the recurrences of lx and Tx over the 22 ages, each a block of all the tables at once, dx, Lx, ex), one `rbind()` that interleaves the eight columns into the result, and the garbage collections that the fresh vectors bring; nothing loops over tables, and the applied vector function takes over 20 times as long. `collapseMeans()` without weights is one collapse (the denominators are the numbers of before cells, from the transform alone). With weights it checks them (`min()`), writes `x * w` into a native copy of `x` (a fresh array advised for huge pages, which R reuses for the product: a fresh R vector of the input's size, in 4 KB pages, cost twice as much again in page faults), and collapses the products and the weights: the copy, the product and the check are each about one collapse or more, so 2.5x is out of reach through the sixteen routines. `collapseRates()` is two collapses and the check that the exposure is positive (`min()`, one pass that takes longer than a collapse, and the only one that catches a negative exposure that a positive one in the same after cell hides); the cells of zero exposure are looked for only when the smallest collapsed exposure is 0. Weights of fewer dimensions are aligned to the values first (one extend).")
write_section(out, "Means, rates and life tables", lines)
