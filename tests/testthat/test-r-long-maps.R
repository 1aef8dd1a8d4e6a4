# longToArray() with mappings of its label columns: the grouped array is
# the fine array collapsed by the same mappings, and xtabs() of the mapped
# columns.

# Long data by age, sex and area, some cells absent, some twice.
random_long_ages <- function() {
  ages <- 0:sample(12:30, 1)
  grid <- expand.grid(age = ages, sex = c("F", "M"),
                      area = sprintf("A%d", 1:sample(3:6, 1)),
                      stringsAsFactors = FALSE, KEEP.OUT.ATTRS = FALSE)
  rows <- sample(nrow(grid), round(nrow(grid) * runif(1, 0.5, 1)))
  d <- grid[sample(c(rows, sample(rows, 5))), ]
  if (runif(1) < 0.3) d$age <- as.character(d$age)
  if (runif(1) < 0.3) d$area <- factor(d$area, levels = rev(unique(grid$area)))
  d$n <- if (runif(1) < 0.5) sample(0:40, nrow(d), replace = TRUE)
         else sample(seq(0, 10, by = 0.25), nrow(d), replace = TRUE)
  rownames(d) <- NULL
  d
}

# A mapping of one of the forms the labelled collapse takes, for labels.
random_mapping <- function(labels, dim) {
  n <- length(labels)
  kind <- sample(c("NULL", "logical", "keep", "factor", "character", "codes",
                   "crosswalk", "named", if (dim == "age") c("ages", "ages")), 1)
  switch(kind,
    "NULL" = list(NULL),
    logical = { v <- runif(n) < 0.7; v[1] <- TRUE; list(v) },
    keep = list(do.call(keepLabels, as.list(sample(labels, sample(n, 1))))),
    factor = list(droplevels(factor(sample(c("g1", "g2", "g3"), n, replace = TRUE),
                                    levels = c("g3", "g2", "g1")))),
    character = list(c(sample(c("u", "v", NA), n - 1, replace = TRUE), "u")),
    codes = list(seq_len(n) %/% 3),
    crosswalk = list(data.frame(from = c(labels, "extra"), to = c(sample(c("p", "q"), n, replace = TRUE), "r"))),
    named = list(setNames(sample(c("s", "t"), n, replace = TRUE), labels)[sample(n)]),
    ages = list(if (runif(1) < 0.5) ageGroups(width = sample(2:6, 1))
                else ageGroups(breaks = c(0, sort(sample(1:10, 2))))))
}

test_that("mapped columns give the fine array collapsed by the same mappings", {
  set.seed(81)
  for (k in 1:80) {
    d <- random_long_ages()
    fine <- longToArray(d, "n")
    dims <- names(dimnames(fine))
    maps <- list()
    for (dm in sample(dims, sample(3, 1)))
      maps[dm] <- random_mapping(dimnames(fine)[[dm]], dm)
    if (all(vapply(maps, function(m) is.null(m) || is.logical(m), NA)) &&
        length(maps) == length(dims)) maps[[1]] <- NULL
    want <- collapseArray(fine, collapseTransform(fine, .maps = maps))
    expect_identical(longToArray(d, "n", .maps = maps), want)
    expect_identical(do.call(longToArray, c(list(d, "n"), maps)), want)
  }
})

test_that("age groups and crosswalks agree with xtabs of the mapped columns", {
  set.seed(82)
  d <- data.frame(age = sample(0:90, 3000, replace = TRUE),
                  district = sample(sprintf("D%03d", 1:40), 3000, replace = TRUE),
                  sex = sample(c("F", "M"), 3000, replace = TRUE),
                  n = rpois(3000, 20))
  cw <- data.frame(district = sprintf("D%03d", 1:45),
                   region = rep(c("North", "South", "East"), 15))
  got <- longToArray(d, "n", age = ageGroups(width = 5, open = 85), district = cw,
                     sex = NULL)
  mapped <- data.frame(
    age = factor(findInterval(d$age, c(seq(0, 85, 5))),
                 labels = c(sprintf("%d-%d", seq(0, 80, 5), seq(4, 84, 5)), "85+")),
    district = factor(cw$region[match(d$district, cw$district)],
                      levels = c("North", "South", "East")),
    n = d$n)
  xt <- unclass(xtabs(n ~ age + district, mapped))
  attr(xt, "call") <- NULL
  expect_identical(got, xt)
  # the mapped dimension renamed, as in collapseTransform()
  renamed <- longToArray(d, "n", age = ageGroups(width = 5, open = 85), district = cw,
                         sex = NULL, .rename = c(district = "region"))
  expect_identical(unname(renamed), unname(xt))
  expect_identical(names(dimnames(renamed)), c("age", "region"))
  expect_refusal(quote(longToArray(d, "n", sex = NULL, .rename = c(sex = "gender"))), "quadrix_error_argument",
                 "'.rename' names 'sex', which is dropped")
  # integer sums stay integer; cells that no row gives are 'absent'
  expect_identical(storage.mode(got), "integer")
  few <- d[d$age < 3, ]
  g <- longToArray(few, "n", age = ageGroups(breaks = c(0, 1)), district = cw,
                   sex = NULL, absent = NA)
  expect_identical(g, tapply(few$n, list(age = ifelse(few$age < 1, "0", "1+"),
                                         district = factor(cw$region[match(few$district, cw$district)],
                                                           levels = c("North", "South", "East"))),
                             sum))
})

test_that("rows left out by a mapping add nothing, and duplicates are fine cells", {
  d <- data.frame(age = c(0, 1, 1, 2, 7), sex = c("F", "F", "F", "M", "M"),
                  n = c(1L, 2L, 3L, 4L, 5L))
  expect_identical(longToArray(d, "n", age = c(TRUE, TRUE, FALSE, FALSE)),
                   array(c(6L, 0L), 2, list(sex = c("F", "M"))))
  expect_identical(longToArray(d, "n", age = keepLabels("7", "0")),
                   array(c(0L, 1L, 5L, 0L), c(2, 2), list(age = c("7", "0"), sex = c("F", "M"))))
  # two rows of one fine cell are refused, rows of one group are not
  expect_identical(longToArray(d[-3, ], "n", age = c("a", "a", "a", "b"), duplicates = "error"),
                   array(c(3L, 0L, 4L, 5L), c(2, 2), list(age = c("a", "b"), sex = c("F", "M"))))
  expect_refusal(quote(longToArray(d, "n", age = c("a", "a", "a", "b"), duplicates = "error")), "quadrix_error_argument",
                 "row 2 and row 3 of 'data' are the same cell (age 1, sex F)")
  # an integer group sum beyond the integer range
  big <- data.frame(age = c(0, 1), n = c(.Machine$integer.max, 1L), sex = "F")
  expect_warning(res <- longToArray(big, "n", age = NULL),
                 "integer overflow in the sum of 1 cell(s), which become NA (the first is sex F)",
                 fixed = TRUE, class = "quadrix_warning")
  expect_identical(res, array(NA_integer_, 1, list(sex = "F")))
  # columns named like arguments are mapped through '.maps'
  dd <- data.frame(dims = c("a", "b"), absent = c("x", "x"), n = 1:2)
  expect_identical(longToArray(dd, "n", .maps = list(dims = NULL)),
                   array(3L, 1, list(absent = "x")))
})

test_that("mappings and columns that cannot be read are refused, naming them", {
  d <- data.frame(age = c(0, 1, 5), sex = c("F", "M", "F"), rate = c(0.5, 1, 0.25),
                  n = c(1, 2, 3))
  cases <- list(
    list(quote(longToArray(d, "n")),
         "column 'rate' of 'data' holds numbers that are not whole (row 1 is 0.5), so it is not taken as a label column: give 'dims' to name the label columns",
         "argument"),
    list(quote(longToArray(d, "n", c("age", "sex"), region = NULL)),
         "'region' is not a label column of 'data' (age, sex)", "mapping"),
    list(quote(longToArray(d, "n", c("age", "sex"), n = NULL)),
         "'n' is not a label column of 'data' (age, sex): it is the value column", "mapping"),
    list(quote(longToArray(d, "n", c("age", "sex"), .maps = list(NULL))),
         "the mappings in '...' and '.maps' must be named after label columns of 'data' (age, sex)", "mapping"),
    list(quote(longToArray(d, "n", c("age", "sex"), sex = NULL, .maps = list(sex = NULL))),
         "'sex' is given twice", "mapping"),
    list(quote(longToArray(d, "n", c("age", "sex"), sex = NULL, age = NULL)),
         "every label column is summed over: use sum() for the total", "mapping"),
    list(quote(longToArray(d, "n", c("age", "sex"), .maps = "x")),
         "'.maps' must be a named list of mappings, not a character vector", "argument"),
    list(quote(longToArray(d, "n", c("age", "sex"), age = ageGroups(breaks = c(1, 2, 6)))),
         "dimension 'age' has ages below the first break 1 (from '0')", "mapping"),
    list(quote(longToArray(transform(d, age = c("0", "0-4", "5")), "n", c("age", "sex"),
                           age = ageGroups(width = 5))),
         "the labels '0' and '0-4' of dimension 'age' overlap", "mapping"),
    list(quote(longToArray(d, "n", c("age", "sex"), sex = c("a", "b", "c"))),
         "'sex' has 3 entries but dimension 'sex' has 2 labels", "mapping"),
    list(quote(longToArray(transform(d, n = as.difftime(n, units = "days")), "n", c("age", "sex"))),
         "the 'value' column 'n' must be numeric, not a difftime: give it as numbers with as.numeric()",
         "argument"),
    list(quote(longToArray(d, "", c("age", "sex"))),
         "'value' is \"\": give the name of the column of values", "argument")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[3]]), cs[[2]])
    expect_identical(conditionCall(err)[[1]], quote(longToArray))
  }
  # ages without rows: groups labelled by their breaks, empty ones absent
  expect_identical(longToArray(d, "n", c("age", "sex"), age = ageGroups(breaks = c(0, 2, 6, 10))),
                   array(c(1, 3, 0, 0, 2, 0, 0, 0), c(4, 2),
                         list(age = c("0-1", "2-5", "6-9", "10+"), sex = c("F", "M"))))
  expect_identical(dimnames(longToArray(d, "n", c("age", "sex"), age = ageGroups(width = 2)))$age,
                   c("0-1", "2-3", "4-5"))
  # a column of fractions is a label column when 'dims' names it
  expect_identical(dimnames(longToArray(d, "n", c("rate", "sex")))$rate,
                   c("0.25", "0.5", "1"))
})

test_that("a column summed over still needs a label in every row", {
  d <- data.frame(sex = c("F", "M", "F"), area = c("a", "b", "b"), n = 1:3)
  expect_identical(longToArray(d, "n", sex = NULL),
                   array(c(1L, 5L), 2, list(area = c("a", "b"))))
  cases <- list(
    list(replace(d$sex, 2, NA), "column 'sex' of 'data' has an NA label in row 2"),
    list(replace(d$sex, 3, ""), "column 'sex' of 'data' has an empty label \"\" in row 3"),
    list(c(1, NaN, 2), "column 'sex' of 'data' has an NA label in row 2"),
    list(I(list(1, 2, 3)), "column 'sex' of 'data' must hold labels")
  )
  for (cs in cases) {
    bad <- d
    bad$sex <- cs[[1]]
    expect_refusal(quote(longToArray(bad, "n", sex = NULL)), "quadrix_error_argument", cs[[2]])
  }
})
