# lexisPlot(), drawn into a png device: what it returns against apply()
# sums, the cohorts it draws, and its refusals.

lexis_draw <- function(expr) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 480, height = 360)
  on.exit({ grDevices::dev.off(); unlink(f) })
  force(expr)
}

test_that("lexisPlot draws the age x period values in order of age, with the cohort diagonals", {
  set.seed(3)
  x <- array(rpois(2 * 11 * 3, 50), c(2, 11, 3),
             list(sex = c("F", "M"), age = c("10+", as.character(0:9)), year = 2000:2002))
  d <- lexis_draw(lexisPlot(x))
  ages <- c(as.character(0:9), "10+")
  expect_identical(d$values, apply(x, c("age", "year"), sum)[ages, ])
  expect_identical(unname(d$ages[, "lower"]), as.double(0:10))
  # the open group as wide as the one below it
  expect_identical(unname(d$ages[11, "upper"]), 11)
  expect_identical(unname(d$periods[, "upper"]), c(2001, 2002, 2003))
  # birth years every 5 over a span of fewer than 40 years
  expect_identical(d$cohorts, c(1990, 1995, 2000))
  g <- array(1:6, c(3, 2), list(age = c("0-4", "5-9", "10-14"), year = c(1990, 1995)))
  d <- lexis_draw(lexisPlot(g, cohorts = c(1980, 1985, 1990)))
  expect_identical(d$cohorts, c(1980, 1985, 1990))
  expect_identical(unname(d$periods[, "upper"]), c(1995, 2000))
  expect_invisible(lexis_draw(lexisPlot(g)))
})

test_that("lexisPlot refuses dimensions and labels it cannot read, by class", {
  g <- array(1:6, c(3, 2), list(age = c("0-4", "5-9", "old"), year = c(1990, 1995)))
  lexis_draw(expect_refusal(quote(lexisPlot(g)), "quadrix_error_mapping",
                            "'old' of dimension 'age' is not an age"))
  lexis_draw(expect_refusal(quote(lexisPlot(g, period = "period")), "quadrix_error_labels",
                            "not a dimension"))
  h <- array(1:4, c(2, 2), list(age = c("0", "1"), year = c("y1", "y2")))
  lexis_draw(expect_refusal(quote(lexisPlot(h)), "quadrix_error_mapping",
                            "'y1' of dimension 'year' is not a year"))
})
