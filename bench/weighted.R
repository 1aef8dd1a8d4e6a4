# Weighted crosswalks and rollups on the 80 MB case of bench/ (101 x 50 x
# 40 x 50 doubles): collapseArray() through a weighted crosswalk against
# the plain collapse through the same crosswalk without weights and the
# data-frame idiom (join, multiply, grouped sum with data.table), its
# memory, collapseDraws(), and rollupArray() against the strict limit of
# writing its result (bench/limits.c).
#
# usage: QX_LIB=<lib> Rscript bench/weighted.R [out.md]
#   prints the section in Markdown; with 'out.md' (bench/RESULTS.md) its
#   section "## Weighted crosswalks and rollups" is replaced, or appended.
#   QX_BENCH_ROUNDS (default 9) rounds; data.table in the first 3 only.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 9, packages = c("bench", "data.table"))
out <- setup$out
rounds <- setup$rounds
dt_rounds <- min(3L, rounds)
setDTthreads(1L)
limits <- load_limits(setup$dir)
# one pure read pass over the input and a fresh result-sized vector
read_write_limit <- function(x, n, huge) .Call(limits$qxb_limit, x, x, n, huge)
load0 <- load_line()

## ---- data -------------------------------------------------------------------

x <- case80(1)
ext <- dim(x)
dn <- dimnames(x)
# 50 old districts to 40 new ones, 15 split in two; and without weights
d50 <- crosswalk50()
cw <- d50$cw
plain_cw <- d50$plain
tw <- collapseTransform(x, district = cw)
tp <- collapseTransform(x, district = plain_cw)
counts <- array(as.integer(round(x)), ext, dimnames = dn)

# the data-frame idiom: long data with a factor column per dimension (so
# that the garbage collector, which may run inside the other candidates'
# calls, need not walk 10^7-element character columns), built before the
# timing
DT <- as.data.table(expand.grid(dn, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = TRUE))
DT[, value := as.vector(x)]
CW <- as.data.table(cw)
dt_idiom <- function() {
  j <- CW[DT, on = c(from = "district"), allow.cartesian = TRUE]
  j[, .(value = sum(value * weight)), by = .(age, to, cause, year)]
}

# rollups: districts to 8 regions to the country; with causes to all causes
regions <- data.frame(district = dn$district,
                      region = sprintf("Region %d", ceiling(1:50 / 6.25)))
roll1 <- function() rollupArray(x, district = list(regions, "Country"))
roll2 <- function() rollupArray(x, district = list(regions, "Country"),
                                cause = "All causes")
n_roll1 <- prod(ext[-2]) * (50 + 8 + 1)
n_roll2 <- n_roll1 / 40 * 41

## ---- checks -------------------------------------------------------------------

ans <- collapseArray(x, tw)
ref <- dt_idiom()
stopifnot(isTRUE(all.equal(as.vector(ans),
                           ref[order(year, cause, to, as.integer(age))]$value,
                           tolerance = 1e-10)))
r1 <- roll1()
stopifnot(isTRUE(all.equal(r1[, "Country", , ], apply(x, c(1, 3, 4), sum))))
rm(ans, ref, r1)

## ---- timing -------------------------------------------------------------------

fns <- list(
  weighted = function() collapseArray(x, tw),
  plain = function() collapseArray(x, tp),
  draws = function() collapseDraws(counts, tw),
  rollup = roll1,
  rollup_limit = function() read_write_limit(x, n_roll1, TRUE),
  rollup_limit_4k = function() read_write_limit(x, n_roll1, FALSE),
  cube = roll2,
  cube_limit = function() read_write_limit(x, n_roll2, TRUE),
  datatable = dt_idiom)
# a full collection before each call: no garbage of the last candidate
# left to free inside the next one
t <- time_in_order(fns, rounds, "datatable", dt_rounds)
invisible(gc(FALSE))
mem_w <- memory_of(fns$weighted)[["alloc"]]
mem_p <- memory_of(fns$plain)[["alloc"]]
result_bytes <- 8 * prod(ext[-2]) * 40
load1 <- load_line()

w_plain <- ratio(t, "weighted", "plain")
w_dt <- ratio(t, "weighted", "datatable", seq_len(dt_rounds))
roll_l <- ratio(t, "rollup", "rollup_limit")
cube_l <- ratio(t, "cube", "cube_limit")
mem_ratio <- mem_w / result_bytes

## ---- report -------------------------------------------------------------------

lines <- c(
  date_line(load0, load1, setup$dir),
  "",
  "The 80 MB case (101 x 50 x 40 x 50 doubles) with its 50 districts mapped to 40 new ones by a weighted crosswalk of 65 rows (15 districts split in two, 1.3 after cells per before cell), written by bench/weighted.R. The plain collapse goes through the same crosswalk without weights (each district to its main share); the data-frame idiom is a data.table join of the long data (10^7 rows with factor columns, built before the timing) with the crosswalk, `value * weight` and a grouped sum (one thread). The rollups are `rollupArray(x, district = list(regions, \"Country\"))` (8 regions, 59 labels along the district dimension) and the cube with `cause = \"All causes\"` as well, against the strict limit of the job (bench/limits.c: one pure read pass over `x` and a fresh vector of the result's size advised for huge pages and written with memset; the 4 KB limit, without the advice, beside it). Ratios: median over the rounds of the ratio within each round; data.table in the first rounds only. Memory: `bench::mark`'s `mem_alloc` of one call.",
  "",
  "| case | ratio | goal | met |",
  "|---|---|---|---|",
  sprintf("| weighted / plain collapse | %s | <= 3 | %s |", r2(w_plain), met(w_plain <= 3)),
  sprintf("| weighted / data.table idiom | %.4f | <= 0.1 | %s |", w_dt, met(w_dt <= 0.1)),
  sprintf("| memory of the weighted collapse / result size | %s | <= 3 | %s |", r2(mem_ratio), met(mem_ratio <= 3)),
  sprintf("| rollup / strict limit of its result | %s | <= 2 | %s |", r2(roll_l), met(roll_l <= 2)),
  sprintf("| cube rollup / strict limit of its result | %s | <= 2 | %s |", r2(cube_l), met(cube_l <= 2)),
  "",
  "| candidate | median ms |",
  "|---|---|",
  sprintf("| %s | %s |", c("collapseArray(), weighted", "collapseArray(), plain",
                          "collapseDraws() of integer counts", "rollupArray(), districts",
                          "strict limit of its result", "4 KB limit of its result",
                          "rollupArray(), districts x causes", "strict limit of its result",
                          "data.table join, multiply, grouped sum"),
          vapply(names(fns), function(k) as.character(ms(med(t, k))), "")),
  "",
  sprintf("Memory: weighted collapse %.0f MB, plain collapse %.0f MB, result %.0f MB.",
          mem_w / 2^20, mem_p / 2^20, result_bytes / 2^20),
  "",
  "Where the time goes. The weighted collapse is composed from the native routines in three passes at memory speed: the extend of `x` to its from-to pairs (reads 80 MB, writes 104 MB), the multiplication by the weights in place (reads and writes 104 MB) and the collapse of the pairs (reads 104 MB, writes 62 MB), 558 MB moved against the plain collapse's 142 MB, a ratio of 3.9, which the measured ratio follows (3.7 to 4.4 over the runs of the day; the plain collapse runs nearer its limit than the extend and the in-place multiplication). Within the sixteen routines no pass can be fused or skipped (the multiplication touches every pair, the weight-1 ones included, because R has no in-place multiplication of part of a vector), so the goal of 3x needs a native weighted kernel, which the registration table excludes. The rollup extends `x` into its result (one read, one write), collapses the first level of each rolled-up dimension from `x` (one more read of `x` each), every other block from its smallest parent, and writes each block into its cells (R's matrix assignment, a few ns per cell); so a rollup of one dimension reads `x` twice and the cube of two three times, where the limit reads it once. The figures move with the load of this shared machine (the plain collapse took 11 to 23 ms over the runs of the day); the ratios are taken within each round.")
write_section(out, "Weighted crosswalks and rollups", lines)
