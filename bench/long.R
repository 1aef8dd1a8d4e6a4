# longToArray() against collapse::qtab(), xtabs() and tapply() on long data.
#
# usage: [QX_LIB=<lib>] [QX_ROUNDS=5] Rscript bench/long.R [out.md]
#
# The candidates of a scenario run interleaved (bench/section.R); the
# figures are the medians over the rounds of the seconds per call and of
# each candidate's time over longToArray()'s within a round.  Memory: the
# bytes R allocates in one call (bench::mark's mem_alloc) and the peak of
# R's heap over what was live before, per row, less the result.  With
# 'out.md', its section "## Long data" is replaced.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 5)
rounds <- setup$rounds
hasQtab <- requireNamespace("collapse", quietly = TRUE)

report <- function(title, times, mem = NULL, rows = NULL, goal = 1, most = 100) {
  ratio <- times / times[, "longToArray"]
  say("")
  say("### %s", title)
  say("")
  say("| candidate | median s | ratio to longToArray |")
  say("|---|---:|---:|")
  for (j in colnames(times))
    say("| %s | %.3f | %.2f |", j, median(times[, j]), median(ratio[, j]))
  if (!is.null(mem)) {
    peer <- grep("^qtab", colnames(times), value = TRUE)
    r <- median(ratio[, peer])
    say("")
    say("Goal: %s (qtab / longToArray %.2f, at least %.2f); memory %s (%.0f bytes allocated and %.0f bytes peak per row, less the result; peak at most %d)",
        if (r >= goal) "met" else "not met", r, goal,
        if (mem[["peak"]] / rows <= most) "met" else "not met",
        mem[["alloc"]] / rows, mem[["peak"]] / rows, most)
  }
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
say("R %s, quadrix %s, %d rounds, %s; %s", getRversion(),
    packageVersion("quadrix"), rounds,
    if (requireNamespace("bench", quietly = TRUE)) "bench::hires_time"
    else "system.time", load_line())

# 1.6 and 10 million rows of four label columns (integer ages and years,
# character sexes and areas), in random order (10 million: some cells
# several times): qtab() with and without mappings, the mapped columns
# made by the usual idiom for qtab().  Goals: at most 1.5x qtab() and 40
# bytes a row without mappings, ahead of it with them.
for (size in as.double(strsplit(Sys.getenv("QX_LONG_ROWS", "1.6e6 1e7"), " ")[[1]])) {
d <- grid[sample(nrow(grid), size, replace = size > nrow(grid)), ]
rownames(d) <- NULL
crosswalk <- data.frame(area = sprintf("E%05d", 1:300),
                        region = sprintf("R%02d", (0:299) %/% 30))
breaks <- c(seq(0, 85, 5))
ageLabels <- c(sprintf("%d-%d", seq(0, 80, 5), seq(4, 84, 5)), "85+")
ours <- longToArray(d, "value")
if (hasQtab) {
  stopifnot(all(ours == plain(collapse::qtab(d[dims], w = d$value))))
  grouped <- longToArray(d, "value", age = ageGroups(width = 5, open = 85),
                         area = crosswalk, sex = NULL)
  byIdiom <- function() {
    g <- list(age = factor(findInterval(d$age, breaks), labels = ageLabels),
              area = crosswalk$region[match(d$area, crosswalk$area)],
              year = d$year)
    collapse::qtab(g, w = d$value)
  }
  stopifnot(all(grouped == plain(byIdiom())))
  # the native collapse over the rows that longToArray() ends with, alone
  labs <- dimnames(ours)
  pos <- match(d$age, labs$age) +
    101L * (match(d$sex, labs$sex) - 1L + 2L * (match(d$area, labs$area) - 1L +
                                                 300L * (match(d$year, labs$year) - 1L)))
  rows <- array(d$value, nrow(d))
  tr <- structure(list(), dims = 1L, indices = list(pos), dimAfter = length(ours))
  collapseRows <- get("C_collapse_R", asNamespace("quadrix"))
  stopifnot(all(c(.Call(collapseRows, rows, tr)) == c(ours)))
  times <- time_interleaved(list(
    longToArray = function() longToArray(d, "value"),
    qtab = function() collapse::qtab(d[dims], w = d$value),
    "its collapse of the rows alone (.Call)" = function() .Call(collapseRows, rows, tr)
  ), rounds)
  report(sprintf("%s rows of four label columns, no mappings (%s cells)",
                 format(nrow(d), big.mark = ","), format(length(ours), big.mark = ",")),
         times, memory_of(function() longToArray(d, "value")) -
           rep(as.double(object.size(ours)), 2), nrow(d), goal = 1 / 1.5, most = 40)
  times <- time_interleaved(list(
    longToArray = function()
      longToArray(d, "value", age = ageGroups(width = 5, open = 85),
                  area = crosswalk, sex = NULL),
    "qtab of the mapped columns" = byIdiom
  ), rounds)
  report("the same rows, ages in five-year groups, areas into regions by a crosswalk, sexes summed",
         times, memory_of(function()
           longToArray(d, "value", age = ageGroups(width = 5, open = 85),
                       area = crosswalk, sex = NULL)) -
           rep(as.double(object.size(grouped)), 2), nrow(d))
}
}

scenarios <- list(
  "1.8 M rows, one per cell, in random order; integer and character columns" =
    grid[sample(nrow(grid)), ],
  "1.8 M rows, each cell three times (606,000 cells), integers summed" =
    local({
      g <- grid[grid$year < 2005, ]
      g[sample(rep(seq_len(nrow(g)), 3)), ]
    })
)
for (title in names(scenarios)) {
  g <- scenarios[[title]]
  rownames(g) <- NULL
  ours <- longToArray(g, "value")
  stopifnot(identical(ours, plain(xtabs(value ~ ., g))))
  times <- time_interleaved(list(
    longToArray = function() longToArray(g, "value"),
    qtab = function() collapse::qtab(g[dims], w = g$value),
    xtabs = function() xtabs(value ~ ., g),
    tapply = function() tapply(g$value, g[dims], sum)
  ), rounds)
  report(sprintf("%s (%s rows)", title, format(nrow(g), big.mark = ",")), times)
}

if (!is.na(setup$out))
  replace_section(setup$out, "Long data", c(
    "`longToArray()` against `collapse::qtab()` (weights summed into a table), `xtabs()` and `tapply()`, interleaved in one process (bench/long.R).  Goals on 1.6 and 10 million rows of four label columns: without mappings at most 1.5x the time of `qtab()` and at most 40 bytes a row (peak, less the result); with mappings ahead of it.",
    md))
