# longToArray() of a database table against the hand-written SQL GROUP BY
# and longToArray() of its result; arrayToLong() into a table against
# DBI::dbWriteTable() of the whole long data frame.  SQLite (a file in a
# temporary directory) and, where QX_PG_HOST names a server (tools/postgres.sh
# starts one), PostgreSQL.
#
# usage: [QX_LIB=<lib>] [QX_ROUNDS=3] [QX_DB_ROWS=1e7] Rscript bench/database.R [out.md]
#
# Candidates run interleaved (bench/section.R); the figures are medians over
# the rounds of the seconds per call and of each candidate's time over
# quadrix's within a round.  Memory: the peak of R's heap during one call
# over what was live before it.  With 'out.md', its section "## Databases"
# is replaced.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 3, packages = "DBI")
rounds <- setup$rounds
nrows <- as.double(Sys.getenv("QX_DB_ROWS", "1e7"))
mb <- function(bytes) sprintf("%.1f MB", bytes / 2^20)

report <- function(title, times, lead) {
  ratio <- times / times[, lead]
  say("")
  say("### %s", title)
  say("")
  say("| candidate | median s | ratio to %s |", lead)
  say("|---|---:|---:|")
  for (j in colnames(times))
    say("| %s | %.3f | %.2f |", j, median(times[, j]), median(ratio[, j]))
  invisible(median(ratio[, 2]))
}

# Person records: age 0-100, sex, district of 3,000, year; written in pieces.
set.seed(1)
districts <- sprintf("D%04d", 1:3000)
crosswalk <- data.frame(district = districts,
                        region = sprintf("R%02d", (seq_along(districts) - 1) %/% 100))
census <- function(con) {
  if (dbExistsTable(con, "census")) dbRemoveTable(con, "census")
  piece <- 1e6
  for (start in seq(1, nrows, by = piece)) {
    n <- min(piece, nrows - start + 1)
    dbWriteTable(con, "census", data.frame(
      age = sample(0:100, n, TRUE), sex = sample(c("F", "M"), n, TRUE),
      district = sample(districts, n, TRUE), year = sample(2015:2024, n, TRUE)),
      append = start > 1, row.names = FALSE)
  }
  if (dbExistsTable(con, "crosswalk")) dbRemoveTable(con, "crosswalk")
  dbWriteTable(con, "crosswalk", crosswalk, row.names = FALSE)
}

# The query a user would write: a CASE for the age groups, a join for the
# crosswalk, one GROUP BY; then longToArray() of its rows.
breaks <- seq(0, 85, 5)
ageCase <- paste0("CASE ", paste(sprintf("WHEN c.age < %d THEN '%d-%d'", breaks[-1],
                                         breaks[-length(breaks)], breaks[-1] - 1),
                                 collapse = " "), " ELSE '85+' END")
handSql <- paste0("SELECT ", ageCase, " AS age, x.region AS region, c.year AS year, ",
                  "COUNT(*) AS n FROM census c JOIN crosswalk x ON c.district = x.district ",
                  "GROUP BY 1, 2, 3")

run <- function(engine, con) {
  say("")
  say("## %s", engine)
  t0 <- proc.time()[["elapsed"]]
  census(con)
  say("")
  say("%s person records written in %.0f s; %s", format(nrows, big.mark = ",", scientific = FALSE),
      proc.time()[["elapsed"]] - t0, load_line())
  tb <- suppressWarnings(dplyr::tbl(con, "census"))
  ours <- function()
    longToArray(tb, NULL, age = ageGroups(width = 5, open = 85), sex = NULL,
                district = crosswalk, .rename = c(district = "region"))
  hand <- function() {
    rows <- dbGetQuery(con, handSql)
    longToArray(rows, "n", age = ageGroups())
  }
  a <- ours()
  b <- hand()
  storage.mode(b) <- "integer"
  stopifnot(all(a == b), sum(a) == nrows)
  r <- report(sprintf("%s person records, 5-year age groups, 3,000 districts into 30 regions by a crosswalk, sexes summed (%s cells)",
                      format(nrows, big.mark = ",", scientific = FALSE), format(length(a), big.mark = ",")),
              time_interleaved(list(longToArray = ours,
                                    "hand-written GROUP BY + longToArray" = hand), rounds),
              "longToArray")
  rows <- dbGetQuery(con, handSql)
  budget <- as.double(object.size(a)) + as.double(object.size(rows))
  peak <- memory_of(ours)[["peak"]]
  say("")
  say("Time: hand-written / longToArray %.2f (goal at least 1/1.3 = 0.77: %s).  R's peak memory %s, against the result plus the grouped rows %s: %.2fx (goal at most 2: %s); the hand-written query and its longToArray() take %s.",
      r, if (r >= 1 / 1.3) "met" else "not met", mb(peak), mb(budget), peak / budget,
      if (peak <= 2 * budget) "met" else "not met", mb(memory_of(hand)[["peak"]]))

  # writing an array of 10^7 cells (a tenth with QX_DB_ROWS=1e6)
  ncell <- nrows
  x <- array(as.double(rpois(ncell, 3)), c(101, 2, ncell / 202 / 10, 10),
             list(age = 0:100, sex = c("F", "M"),
                  district = sprintf("D%05d", seq_len(ncell / 202 / 10)),
                  year = 2015:2024))
  drop <- function() for (t in c("cells", "whole"))
    if (dbExistsTable(con, t)) dbRemoveTable(con, t)
  write <- function() { drop(); arrayToLong(x, "n", con = con, name = "cells") }
  whole <- function() { drop(); dbWriteTable(con, "whole", arrayToLong(x, "n"), row.names = FALSE) }
  r <- report(sprintf("an array of %s cells written to a table", format(length(x), big.mark = ",")),
              time_interleaved(list(arrayToLong = write,
                                    "dbWriteTable of arrayToLong(x)" = whole), rounds),
              "arrayToLong")
  mine <- memory_of(write)[["peak"]]
  theirs <- memory_of(whole)[["peak"]]
  say("")
  say("Time: dbWriteTable / arrayToLong %.2f (goal at least 1/1.5 = 0.67: %s).  R's peak memory %s against %s for the whole long data frame written at once: %.2f (goal at most 0.1: %s).",
      r, if (r >= 1 / 1.5) "met" else "not met", mb(mine), mb(theirs), mine / theirs,
      if (mine <= 0.1 * theirs) "met" else "not met")
  drop()
  dbRemoveTable(con, "census")
  dbRemoveTable(con, "crosswalk")
}

say("R %s, quadrix %s, %d rounds, %s", getRversion(), packageVersion("quadrix"), rounds, load_line())
file <- tempfile(fileext = ".sqlite")
con <- dbConnect(RSQLite::SQLite(), file)
run(sprintf("SQLite %s (a file)", RSQLite::rsqliteVersion()[[2]]), con)
dbDisconnect(con)
unlink(file)
if (nzchar(Sys.getenv("QX_PG_HOST")) && requireNamespace("RPostgreSQL", quietly = TRUE)) {
  con <- dbConnect(RPostgreSQL::PostgreSQL(), host = Sys.getenv("QX_PG_HOST"),
                   port = as.integer(Sys.getenv("QX_PG_PORT", "5432")),
                   user = Sys.getenv("QX_PG_USER", "postgres"),
                   dbname = Sys.getenv("QX_PG_DB", "postgres"))
  run(sprintf("PostgreSQL %s", dbGetQuery(con, "SHOW server_version")[[1]]), con)
  dbDisconnect(con)
}

if (!is.na(setup$out)) {
  md <- sub("^## ", "### ", sub("^### ", "#### ", md))
  replace_section(setup$out, "Databases", c(
    "`longToArray()` of a database table (dbplyr) against the hand-written SQL `GROUP BY` and `longToArray()` of its rows, and `arrayToLong()` into a table against `DBI::dbWriteTable()` of the whole long data frame, interleaved in one process (bench/database.R).",
    "", md))
}
