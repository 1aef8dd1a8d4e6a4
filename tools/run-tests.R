# Runs the test suite against the package installed in the library given by
# QX_LIB and ends with the line "N passed, M failed".
lib <- Sys.getenv("QX_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", package = "quadrix",
                          load_package = "installed",
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
