# Runs the test suite against the package installed in the library given by
# QX_LIB: one line per test file (expectations passed and failed, time), the
# details of every failure, error, warning and skip, and the closing line
# "N passed, M failed".
# usage: Rscript tools/run-tests.R [--label=NAME] [--counts=FILE] [file ...]
#   files       only these files of tests/testthat (default: all)
#   --label     NAME before each file's line, for a second build
#   --counts    append "passed failed" to FILE instead of the closing line,
#               for a caller that adds up several runs
lib <- Sys.getenv("QX_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))

args <- commandArgs(trailingOnly = TRUE)
option <- function(name) {
  hit <- startsWith(args, paste0("--", name, "="))
  if (any(hit)) sub("^[^=]*=", "", args[hit][1L]) else ""
}
label <- option("label")
counts <- option("counts")
files <- basename(args[!startsWith(args, "--")])

FileReporter <- R6::R6Class("FileReporter", inherit = testthat::Reporter,
  public = list(
    file = NULL, passed = 0L, failed = 0L, started = NULL, notes = NULL,
    start_file = function(filename) {
      self$file <- filename
      self$passed <- 0L
      self$failed <- 0L
      self$notes <- character(0)
      self$started <- proc.time()[["elapsed"]]
    },
    add_result = function(context, test, result) {
      if (inherits(result, "expectation_success")) {
        self$passed <- self$passed + 1L
        return()
      }
      kind <- if (inherits(result, "expectation_error")) "error"
        else if (inherits(result, "expectation_failure")) "failure"
        else if (inherits(result, "expectation_skip")) "skip"
        else if (inherits(result, "expectation_warning")) "warning"
        else class(result)[1L]
      if (kind %in% c("error", "failure"))
        self$failed <- self$failed + 1L
      ref <- result$srcref
      where <- if (is.null(ref)) "" else sprintf(" (line %d)", ref[1L])
      self$notes <- c(self$notes, sprintf("  %s in '%s'%s:\n    %s", kind, test,
        where, gsub("\n", "\n    ", conditionMessage(result))))
    },
    end_file = function() {
      self$cat_line(sprintf("%s%-28s %6d passed %4d failed %7.1f s",
        if (nzchar(label)) paste0(label, ": ") else "", self$file,
        self$passed, self$failed,
        proc.time()[["elapsed"]] - self$started))
      for (n in self$notes) self$cat_line(n)
    }
  ))

# only the named files, by their names as test_dir matches them (without
# "test-" and ".R")
filter <- if (length(files))
  paste0("^(", paste(sub("^test[-_]?(.*)[.][rR]$", "\\1", files),
                     collapse = "|"), ")$")
res <- testthat::test_dir("tests/testthat", filter = filter, package = "quadrix",
                          load_package = "installed",
                          reporter = FileReporter$new(),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
if (nzchar(counts)) {
  cat(passed, failed, "\n", file = counts, append = TRUE)
} else {
  cat(sprintf("%d passed, %d failed\n", passed, failed))
}
quit(status = if (failed > 0) 1 else 0)
