# pyramidPlot() and plotArray(), drawn into a png device: what they return
# against apply() sums, and their refusals.

draw <- function(expr) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 480, height = 360)
  on.exit({ grDevices::dev.off(); unlink(f) })
  force(expr)
}

pop <- local({
  set.seed(71)
  labels <- list(sex = c("Male", "Female"), age = c(as.character(0:9), "10+"),
                 region = c("N", "S", "W"), year = c("2020", "2021"))
  x <- array(rpois(2 * 11 * 3 * 2, 100), c(2, 11, 3, 2), labels)
  # ages in text order, as a table of text labels comes
  x[, order(dimnames(x)$age), , , drop = FALSE]
})

test_that("pyramidPlot draws ages in order, the other dimensions summed", {
  v <- draw(pyramidPlot(pop))
  ages <- c(as.character(0:9), "10+")
  expect_identical(v, apply(pop, c("age", "sex"), sum)[ages, ])
  v <- draw(pyramidPlot(pop, by = "year", main = "ignored"))
  expect_identical(v, apply(pop, c("age", "sex", "year"), sum)[ages, , ])
  # labels that are not ages keep their order
  odd <- pop
  dimnames(odd)$age <- paste0("g", dimnames(pop)$age)
  expect_identical(rownames(draw(pyramidPlot(odd))), dimnames(odd)$age)
  expect_invisible(draw(pyramidPlot(pop)))
})

test_that("plotArray draws along a dimension, by lines and panels", {
  v <- draw(plotArray(pop, "year"))
  expect_identical(v, array(apply(pop, "year", sum), 2, list(year = c("2020", "2021"))))
  v <- draw(plotArray(pop, "age", by = "region", panel = "sex", log = "y"))
  expect_identical(v, apply(pop, c("age", "region", "sex"), sum)[c(as.character(0:9), "10+"), , ])
  v <- draw(plotArray(pop, "region", panel = "year"))
  expect_identical(v, apply(pop, c("region", "year"), sum))
  expect_invisible(draw(plotArray(pop, "age", by = "sex")))
})

test_that("plots refuse dimensions that are not there, naming them", {
  cases <- list(
    list(quote(pyramidPlot(pop, age = "Age")), "'age' is 'Age', which is not a dimension of 'x' (sex, age, region, year)", "labels"),
    list(quote(pyramidPlot(pop, by = "sex")), "'by' names the dimension 'sex' that another argument names", "argument"),
    list(quote(pyramidPlot(pop, sex = "region")), "the sex dimension 'region' has 3 labels but a pyramid takes 2", "argument"),
    list(quote(plotArray(pop, "time")), "'along' is 'time', which is not a dimension of 'x'", "labels"),
    list(quote(plotArray(pop, "age", by = "cause")), "'by' is 'cause', which is not a dimension of 'x'", "labels"),
    list(quote(plotArray(pop, "age", panel = 2)), "'panel' must be the name of a dimension of 'x' (sex, age, region, year), not a double vector", "argument"),
    list(quote(plotArray(pop, NULL)), "'along' must be the name of a dimension of 'x' (sex, age, region, year), not NULL", "argument"),
    list(quote(plotArray(pop)), "'along' is missing: name the dimension of the horizontal axis (sex, age, region, year)", "argument"),
    list(quote(plotArray(1:3, "a")), "'x' must be an integer or double array with named dimnames, not an integer vector", "argument"),
    list(quote(pyramidPlot(unname(pop))), "the dimensions of 'x' must all be named", "labels")
  )
  for (cs in cases) {
    err <- draw(expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[3]]), cs[[2]]))
    expect_identical(conditionCall(err)[[1]], cs[[1]][[1]])
  }
})

test_that("the plots take the ordinary graphics arguments through '...'", {
  calls <- list(
    quote(pyramidPlot(pop, xlab = "People")), quote(pyramidPlot(pop, ylab = "Age")),
    quote(pyramidPlot(pop, border = "white")), quote(pyramidPlot(pop, space = 0.2)),
    quote(pyramidPlot(pop, axes = FALSE)), quote(pyramidPlot(pop, xlim = c(-5000, 5000))),
    quote(pyramidPlot(pop, by = "year", las = 2, density = 20)),
    quote(plotArray(pop, "age", xlab = "Age")), quote(plotArray(pop, "age", ylab = "People")),
    quote(plotArray(pop, "year", by = "sex", type = "b", lty = 2)),
    quote(plotArray(pop, "age", by = "region", axes = FALSE)),
    quote(plotArray(pop, "year", xlim = c(2019, 2022), lwd = 2, pch = 19, type = "o", by = "sex"))
  )
  for (cl in calls) expect_no_error(draw(eval(cl)), message = deparse1(cl))
  expect_identical(draw(pyramidPlot(pop, ylab = "Age", space = 0.1)),
                   draw(pyramidPlot(pop)))
})

test_that("a pyramid puts males on the left, whatever their place in 'x'", {
  left <- list(
    list(c("Male", "Female"), 1:2), list(c("Female", "Male"), 2:1),
    list(c("F", "M"), 2:1), list(c("women", "men"), 2:1), list(c("girls", "boys"), 2:1),
    list(c("males", "females"), 1:2), list(c("a", "b"), 1:2), list(c("Females", "Males"), 2:1)
  )
  for (l in left) expect_identical(quadrix:::leftSide(l[[1]]), l[[2]], label = l[[1]][1])
  swapped <- pop[2:1, , , ]
  expect_identical(draw(pyramidPlot(swapped)), draw(pyramidPlot(pop))[, 2:1])
})

test_that("a pyramid without an age or sex dimension is refused by name", {
  for (a in c("age", "sex")) {
    cl <- as.call(list(quote(pyramidPlot), quote(pop), NULL))
    names(cl) <- c("", "", a)
    err <- expect_refusal(cl, "quadrix_error_argument",
                          sprintf("'%s' must name the %s dimension of 'x'", a, a))
    expect_identical(err$arg, a)
  }
})
