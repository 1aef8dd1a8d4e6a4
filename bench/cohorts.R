# Mappings that read a second dimension on the 80 MB case of bench/ (101
# ages x 50 districts x 40 causes x 50 years, doubles): birth cohorts from
# age and year, two dimensions that are not adjacent, against the plain
# collapse of the same array and the data-frame idiom (long data, a
# computed cohort column, a grouped sum with data.table on one thread),
# and its memory.
#
# usage: QX_LIB=<lib> Rscript bench/cohorts.R [out.md]
#   prints the section in Markdown; with 'out.md' (bench/RESULTS.md) its
#   section "## Cohorts and crosswalks by year" is replaced, or appended.
#   QX_BENCH_ROUNDS (default 9) rounds; data.table in the first 3 only.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 9, packages = "data.table")
out <- setup$out
rounds <- setup$rounds
dt_rounds <- min(3L, rounds)
setDTthreads(1L)
load0 <- load_line()

## ---- data -------------------------------------------------------------------

x <- case80(1)
ext <- dim(x)
dn <- dimnames(x)
input_bytes <- 8 * prod(ext)

# cohort totals by district and cause; the same with the years kept
t_coh <- collapseTransform(x, age = cohorts(by = "year"), year = NULL)
t_cy <- collapseTransform(x, age = cohorts(by = "year"))
# the plain collapse of the same array: the years summed
t_plain <- collapseTransform(x, year = NULL)

DT <- as.data.table(expand.grid(dn, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = TRUE))
DT[, value := as.vector(x)]
age_num <- as.integer(levels(DT$age))
year_num <- as.integer(levels(DT$year))
dt_idiom <- function() {
  DT[, cohort := year_num[as.integer(year)] - age_num[as.integer(age)]]
  DT[, .(value = sum(value)), keyby = .(cohort, district, cause)]
}

## ---- checks -------------------------------------------------------------------

ans <- collapseArray(x, t_coh)
ref <- dt_idiom()
stopifnot(isTRUE(all.equal(as.vector(ans), ref[order(cause, district, cohort)]$value,
                           tolerance = 1e-10)))
stopifnot(isTRUE(all.equal(apply(collapseArray(x, t_cy), c(1, 3, 4), sum), ans)))
rm(ans, ref)

## ---- timing -------------------------------------------------------------------

# the two steps of the route, apart
joined <- quadrix:::joinedOf(x, t_coh)
fns <- list(
  cohorts = function() collapseArray(x, t_coh),
  step_extend = function() quadrix:::joinedOf(x, t_coh),
  step_collapse = function() .Call(quadrix:::C_collapse_R, joined, t_coh@direct),
  plain = function() collapseArray(x, t_plain),
  cohorts_years = function() collapseArray(x, t_cy),
  datatable = dt_idiom)
t <- time_in_order(fns, rounds, "datatable", dt_rounds)
mem_c <- memory_of(fns$cohorts)
mem_cy <- memory_of(fns$cohorts_years)
load1 <- load_line()

c_plain <- ratio(t, "cohorts", "plain")
c_dt <- ratio(t, "cohorts", "datatable", seq_len(dt_rounds))
cy_plain <- ratio(t, "cohorts_years", "plain")
m_c <- mem_c[["peak"]] / input_bytes
m_cy <- mem_cy[["peak"]] / input_bytes

## ---- report -------------------------------------------------------------------

lines <- c(
  date_line(load0, load1, setup$dir),
  "",
  "The 80 MB case (101 ages x 50 districts x 40 causes x 50 years, doubles), written by bench/cohorts.R. `age = cohorts(by = \"year\"), year = NULL` gives the 150 birth cohorts by district and cause: age and year are dimensions 1 and 4, so the route is one extend that puts district x cause first and age x year last (the one intermediate, 80 MB), then one collapse of that array read as 2000 x 5050 cells, rows of 2000 cells added into the 150 cohorts. The plain collapse sums the years of the same array (`year = NULL`); the data-frame idiom computes a cohort column on the long data (10^7 rows with factor columns, built before the timing) and sums by cohort, district and cause with data.table on one thread. With the years kept (`age = cohorts(by = \"year\")`) the result has every cohort x year pair, 150 x 50 x 50 x 40 cells (1.5 times the input; pairs that no age reaches hold 0). Ratios: median over the rounds of the ratio within each round; data.table in the first rounds only. Memory: the peak of R's heap during one call over what was live before, in arrays of the input's size (80 MB).",
  "",
  "| case | ratio | goal | met |",
  "|---|---|---|---|",
  sprintf("| cohorts / plain collapse | %s | <= 2.5 | %s |", r2(c_plain), met(c_plain <= 2.5)),
  sprintf("| cohorts / data.table idiom | %.3f | <= 0.1 | %s |", c_dt, met(c_dt <= 0.1)),
  sprintf("| memory of the cohort collapse / input | %s | <= 2 | %s |", r2(m_c), met(m_c <= 2)),
  sprintf("| cohorts with the years kept / plain collapse | %s | | |", r2(cy_plain)),
  sprintf("| memory with the years kept / input | %s | | |", r2(m_cy)),
  "",
  "| candidate | median ms |",
  "|---|---|",
  sprintf("| %s | %s |", c("collapseArray(), cohorts by district and cause",
                          "  its extend into joined order",
                          "  its collapse of the joined array",
                          "collapseArray(), plain (years summed)",
                          "collapseArray(), cohorts x years by district and cause",
                          "data.table: cohort column, grouped sum"),
          vapply(names(fns), function(k) as.character(ms(med(t, k))), "")),
  "",
  sprintf("Where the time goes: the extend into joined order moves the ages from the innermost dimension to the third, a transpose that reads and writes the 80 MB (%s ms, %s times the plain collapse, which reads the input once); the collapse of the joined array then reads it once more at the speed of the plain collapse (%s ms). Within the sixteen routines the extend cannot be skipped: a collapse maps each dimension on its own, and the age x year pairs are a run in memory only once the two dimensions are adjacent. So the goal of 2.5x, set against a plain collapse that runs at memory speed, is missed by the cost of the one transpose. With the years kept, the result is 1.5 times the input, the pairs stay at the place of the ages (the extend moves the years next to them, runs of 101 doubles) and the collapse writes every cohort x year cell; the memory is that result and the intermediate.", ms(med(t, "step_extend")), r2(ratio(t, "step_extend", "plain")), ms(med(t, "step_collapse"))))
write_section(out, "Cohorts and crosswalks by year", lines)
