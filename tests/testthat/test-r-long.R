# Long data frames to labelled arrays and back, against base R's xtabs,
# tapply and as.data.frame.table and a row-by-row reference.

# The array of a long data frame, one row at a time: the labels of factor
# columns are their levels, those of other columns factor()'s levels.
ref_long <- function(data, value, dims, absent = 0) {
  labels <- lapply(data[dims], function(x)
    if (is.factor(x)) levels(x) else levels(age_factor(x)))
  v <- data[[value]]
  out <- array(absent, unname(lengths(labels)), dimnames = labels)
  storage.mode(out) <- if (is.integer(v) && (is.na(absent) || absent == round(absent)))
    "integer" else "double"
  seen <- array(FALSE, dim(out), dimnames = labels)
  for (r in seq_len(nrow(data))) {
    key <- matrix(vapply(dims, function(d) as.character(data[[d]][r]), ""), 1)
    out[key] <- if (seen[key]) out[key] + v[r] else v[r]
    seen[key] <- TRUE
  }
  out
}

# factor(), but a character column of ages ("9", "10") in order of age.
age_factor <- function(x) {
  if (is.character(x) && length(x) && all(grepl("^[0-9]+$", x)))
    return(factor(x, levels = unique(x[order(as.numeric(x))])))
  factor(x)
}

# The label columns of long data when one of them holds fractions, which
# are only taken as labels when named.
dims_if_needed <- function(data, dims)
  if (any(vapply(data[dims], function(x) is.double(x) && any(x != trunc(x)), NA)))
    dims

# Random long data: 1 to 3 label columns of random kinds (factors with
# unused levels in a random order, character, integer, double and logical
# columns), rows for a random subset of the cells in a random order, some
# cells twice, values integer or double (quarters, so that sums are exact
# in any order), some NA.
random_long <- function() {
  nd <- sample(3, 1)
  dims <- sample(c("age", "sex", "region", "year"), nd)
  pools <- lapply(seq_len(nd), function(i) {
    kind <- sample(c("factor", "character", "integer", "double", "logical"), 1)
    n <- sample(4, 1)
    switch(kind,
      factor = factor(character(0), levels = sample(paste0("l", 1:(n + 1)))),
      character = sample(c("b", "a", "C", "b2", "10", "9"), n),
      integer = sample(-3:12, n),
      double = sample(c(-1.5, 0, 2, 9, 10, 1000, 0.25), n),
      logical = c(TRUE, FALSE)[seq_len(min(n, 2))])
  })
  grid <- expand.grid(lapply(pools, function(p) if (is.factor(p)) levels(p) else p),
                      stringsAsFactors = FALSE, KEEP.OUT.ATTRS = FALSE)
  rows <- sample(nrow(grid), sample(0:nrow(grid), 1))
  rows <- sample(c(rows, sample(rows, sample(0:length(rows), 1), replace = TRUE)))
  data <- grid[rows, , drop = FALSE]
  for (i in seq_len(nd))
    if (is.factor(pools[[i]]))
      data[[i]] <- factor(data[[i]], levels = levels(pools[[i]]))
  names(data) <- dims
  n <- nrow(data)
  data$count <- if (runif(1) < 0.5) sample(-5:20, n, replace = TRUE)
                else sample(seq(-2, 20, by = 0.25), n, replace = TRUE)
  if (runif(1) < 0.2 && n) data$count[sample(n, 1)] <- NA
  rownames(data) <- NULL
  data[sample(ncol(data))]
}

test_that("longToArray agrees with a row-by-row reference on random long data", {
  set.seed(31)
  for (k in 1:150) {
    data <- random_long()
    dims <- setdiff(names(data), "count")
    absent <- sample(list(0, NA, 2.5, 3L), 1)[[1]]
    named <- dims_if_needed(data, dims)
    long <- function(...) if (is.null(named)) longToArray(data, "count", ...)
                          else longToArray(data, "count", named, ...)
    if (!anyDuplicated(data[dims]) && runif(1) < 0.5)
      expect_identical(long(duplicates = "error", absent = absent),
                       ref_long(data, "count", dims, absent))
    expect_identical(long(absent = absent),
                     ref_long(data, "count", dims, absent))
    # dimensions in another order
    perm <- sample(dims)
    expect_identical(longToArray(data, "count", dims = perm, absent = absent),
                     ref_long(data, "count", perm, absent))
  }
})

test_that("longToArray agrees with xtabs and tapply", {
  set.seed(32)
  for (k in 1:100) {
    data <- random_long()
    data$count[is.na(data$count)] <- 1
    dims <- setdiff(names(data), "count")
    if (!nrow(data)) next
    # character ages in order of age
    byAge <- data
    byAge[dims] <- lapply(data[dims], function(x)
      if (is.character(x)) age_factor(x) else x)
    xt <- unclass(xtabs(count ~ ., byAge[c(dims, "count")]))
    attr(xt, "call") <- NULL
    expect_identical(longToArray(data, "count", dims), xt)
    expect_identical(longToArray(data, "count", dims, absent = NA),
                     tapply(data$count, byAge[dims], sum))
  }
  # a population by age, sex and year, in a random order
  set.seed(33)
  pop <- expand.grid(age = 0:100, sex = c("F", "M"), year = 2021:2023,
                     stringsAsFactors = FALSE)
  pop$n <- rpois(nrow(pop), 40)
  pop <- pop[sample(nrow(pop)), ]
  xt <- unclass(xtabs(n ~ ., pop))
  attr(xt, "call") <- NULL
  expect_identical(longToArray(pop, "n"), xt)
  expect_identical(dimnames(longToArray(pop, "n"))$age, as.character(0:100))
})

test_that("arrayToLong is as.data.frame.table and longToArray undoes it", {
  set.seed(34)
  for (k in 1:100) {
    ext <- sample(0:4, sample(4, 1), replace = TRUE)
    if (runif(1) < 0.8) ext[ext == 0] <- 1L
    labels <- lapply(seq_along(ext), function(i) sample(paste0(letters[i], 1:9), ext[i]))
    names(labels) <- sample(c("age", "sex", "region", "year", "cause"), length(ext))
    x <- array(sample(c(-3:30, NA), prod(ext), replace = TRUE), ext, dimnames = labels)
    if (runif(1) < 0.5) storage.mode(x) <- "double"
    value <- sample(c("value", "n", "Freq"), 1)
    # as.data.frame.table loses the dimensions of an empty array
    if (all(ext > 0)) for (saf in c(TRUE, FALSE))
      expect_identical(arrayToLong(x, value, stringsAsFactors = saf),
                       as.data.frame.table(x, responseName = value,
                                           stringsAsFactors = saf))
    long <- arrayToLong(x, value)
    expect_identical(longToArray(long, value), x)
    # rows in any order, character labels when every label occurs
    long <- long[sample(nrow(long)), c(value, sample(names(labels)))]
    expect_identical(longToArray(long, value, dims = names(labels)), x)
  }
  expect_identical(longToArray(arrayToLong(Titanic, "n"), "n"), unclass(Titanic))
  expect_identical(longToArray(as.data.frame(UCBAdmissions), "Freq"),
                   unclass(UCBAdmissions))
  v <- matrix(1:6, 2, dimnames = list(sex = c("F", "M"), age = c("0", "1", "2")))
  expect_identical(longToArray(arrayToLong(v, stringsAsFactors = FALSE)), v)
  expect_identical(arrayToLong(v)$value, 1:6)
})

test_that("labels come from factor levels, else sorted values", {
  lab <- function(col, v = seq_along(col))
    dimnames(longToArray(data.frame(a = col, v = v), "v", dims = "a"))$a
  cases <- list(
    list(c(10, 9, 100), c("9", "10", "100")),
    list(c(10L, 9L, -1L), c("-1", "9", "10")),
    list(c("10", "9", "100"), c("9", "10", "100")),
    list(c("b", "10", "9"), sort(c("b", "10", "9"))),
    list(c("10-14", "5-9", "100+", "0-4"), c("0-4", "5-9", "10-14", "100+")),
    list(c("85+", "1-4", "0", "5-84"), c("0", "1-4", "5-84", "85+")),
    # overlapping ages are not read as ages
    list(c("5+", "1", "0-4"), sort(c("5+", "1", "0-4"))),
    list(c(100000, 2e6, 0.5), c("0.5", "100000", "2000000")),
    list(c(0, -0), "0"),
    list(c(Inf, -Inf, 1), c("-Inf", "1", "Inf")),
    list(c(TRUE, FALSE, TRUE), c("FALSE", "TRUE")),
    list(as.Date(c("2021-03-01", "2020-12-31")), c("2020-12-31", "2021-03-01")),
    list(factor(c("b", "a"), levels = c("z", "b", "a")), c("z", "b", "a"))
  )
  for (cs in cases)
    expect_identical(lab(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # values with one label are one cell, summed
  expect_identical(longToArray(data.frame(a = c(0.1 + 0.2, 0.3), v = 1:2), "v", "a"),
                   array(3L, 1, list(a = "0.3")))
  # cells of unused levels are absent
  x <- longToArray(data.frame(a = factor("b", levels = c("a", "b")), v = 4L), "v",
                   absent = NA)
  expect_identical(x, array(c(NA, 4L), 2, list(a = c("a", "b"))))
})

test_that("value types, sums and absent cells", {
  d <- data.frame(sex = c("F", "M", "F"), v = c(1L, 2L, 3L))
  expect_identical(longToArray(d, "v"), array(c(4L, 2L), 2, list(sex = c("F", "M"))))
  expect_identical(longToArray(d[1:2, ], "v", absent = 0.5),
                   array(c(1, 2), 2, list(sex = c("F", "M"))))
  d2 <- data.frame(sex = c("F", "F", "M"), age = c(0, 0, 1), v = c(1L, 2L, 3L))
  expect_identical(longToArray(d2, "v", absent = 0.5),
                   array(c(3, 0.5, 0.5, 3), c(2, 2), list(sex = c("F", "M"), age = c("0", "1"))))
  expect_identical(storage.mode(longToArray(d2, "v", absent = NA)), "integer")
  # an integer sum beyond the integer range is NA, with a warning naming the cell
  big <- data.frame(sex = c("F", "M", "F"), age = c(0, 1, 0),
                    v = c(.Machine$integer.max, 5L, 1L))
  expect_warning(res <- longToArray(big, "v"),
                 "integer overflow in the sum of 1 cell(s), which become NA (the first is sex F, age 0)",
                 fixed = TRUE)
  expect_identical(c(res), c(NA, 0L, 0L, 5L))
  expect_identical(c(longToArray(transform(big, v = as.numeric(v)), "v"))[1],
                   .Machine$integer.max + 1)
  # non-whole, infinite and missing values
  d3 <- data.frame(a = c("x", "x", "y", "y", "z", "z"),
                   v = c(0.1, 0.2, Inf, 1, NA, 1))
  expect_equal(as.vector(longToArray(d3, "v")), c(0.1 + 0.2, Inf, NA))
  # cells of many rows, and integer labels far apart
  set.seed(35)
  d5 <- data.frame(a = sample(c(-.Machine$integer.max, -3L, 5L, 1e9L),
                              400, replace = TRUE, prob = c(1, 1, 10, 20)),
                   b = sample(c(2L, 7L, 40L), 400, replace = TRUE),
                   v = sample(seq(-3, 9, by = 0.25), 400, replace = TRUE))
  d5$v[17] <- NA
  for (vals in list(d5$v, round(d5$v), as.integer(round(d5$v))))
    expect_identical(longToArray(transform(d5, v = vals), "v", absent = NA),
                     tapply(vals, d5[c("a", "b")], sum))
  expect_identical(dimnames(longToArray(d5, "v"))$a,
                   c("-2147483647", "-3", "5", "1000000000"))
  # whole doubles beyond exact partial sums still add as in row order
  d4 <- data.frame(a = c("x", "x", "x"), v = c(2^53, 1, -2^53))
  expect_identical(as.vector(longToArray(d4, "v")), (2^53 + 1) - 2^53)
})

test_that("data without rows give the levels of factor columns", {
  d <- data.frame(sex = factor(character(0), levels = c("F", "M")),
                  region = character(0), v = integer(0))
  expect_identical(longToArray(d, "v", dims = "sex"),
                   array(0L, 2, list(sex = c("F", "M"))))
  expect_identical(longToArray(d, "v", absent = NA),
                   array(NA_integer_, c(2, 0), list(sex = c("F", "M"), region = character(0))))
  x <- array(integer(0), c(2, 0), list(sex = c("F", "M"), region = character(0)))
  expect_identical(arrayToLong(x),
                   data.frame(sex = factor(character(0), levels = c("F", "M")),
                              region = factor(character(0)), value = integer(0)))
  expect_identical(longToArray(arrayToLong(x)), x)
})

test_that("longToArray and arrayToLong refuse what they cannot convert, naming it", {
  d <- data.frame(age = c(0, 1, 0), sex = c("F", "F", "F"), n = c(1, 2, 3))
  dup <- data.frame(a = c("x", "y"), a = c("x", "y"), n = 1:2, check.names = FALSE)
  named <- data.frame(age = c(1, NA), n = 1:2, row.names = c("r1", "r2"))
  x <- array(1:4, c(2, 2), list(sex = c("F", "M"), age = c("0", "1")))
  cases <- list(
    list(quote(longToArray(as.matrix(d), "n")),
         "'data' must be a data frame with a column per dimension and a value column, or a database table (dplyr::tbl()), not a character array"),
    list(quote(longToArray(list(a = 1, n = 2), "n")), "'data' must be a data frame"),
    list(quote(longToArray(d)), "'value' is 'value', which is not a column of 'data' (age, sex, n)"),
    list(quote(longToArray(d, c("n", NA))), "'value' must be the name of a column of 'data' (or the names of several)"),
    list(quote(longToArray(d, c("n", "n"))), "'value' names 'n' twice"),
    list(quote(longToArray(d, c("n", "nn"))), "'value' is 'nn', which is not a column of 'data' (age, sex, n)"),
    list(quote(longToArray(d, c(a = "n", a = "age"), "sex")), "the names of 'value' give the label 'a' twice"),
    list(quote(longToArray(d, c("n", "age"), "sex", valueDim = "sex")),
         "'valueDim' is 'sex', the name of a dimension of the result"),
    list(quote(longToArray(d, 3)), "'value' must be the name of a column of 'data' (or the names of several) or NULL to count the rows, not a double vector"),
    list(quote(longToArray(transform(d, n = factor(n)), "n")),
         "the 'value' column 'n' must be numeric, not a factor"),
    list(quote(longToArray(transform(d, n = as.character(n)), "n")),
         "the 'value' column 'n' must be numeric, not a character vector"),
    list(quote(longToArray(transform(d, n = n > 1), "n")),
         "the 'value' column 'n' must be numeric, not a logical vector"),
    list(quote(longToArray(d, "n", dims = c("age", "region"))),
         "'dims' names 'region', which is not a column of 'data' (age, sex, n)"),
    list(quote(longToArray(d, "n", dims = 1:2)), "'dims' must be a character vector of column names"),
    list(quote(longToArray(d, "n", dims = character(0))), "'dims' must name at least one column"),
    list(quote(longToArray(d["n"], "n")), "'data' has no column besides the value column 'n'"),
    list(quote(longToArray(d, "n", dims = c("age", "age"))), "'dims' names 'age' twice"),
    list(quote(longToArray(d, "n", dims = c("age", "n"))), "'n' is named both in 'value' and in 'dims'"),
    list(quote(longToArray(dup, "n")), "'data' has two columns named 'a'"),
    list(quote(longToArray(d, "n", duplicates = "mean")), "'duplicates' must be \"sum\" or \"error\""),
    list(quote(longToArray(d, "n", duplicates = "error")),
         "row 1 and row 3 of 'data' are the same cell (age 0, sex F): give duplicates = \"sum\" to add them"),
    list(quote(longToArray(d, "n", absent = "0")), "'absent' must be a single number or NA, not a character vector"),
    list(quote(longToArray(d, "n", absent = c(0, 1))), "'absent' must be a single number or NA"),
    list(quote(longToArray(d, "n", absent = TRUE)), "'absent' must be a single number or NA"),
    list(quote(longToArray(transform(d, sex = c("F", NA, "M")), "n")),
         "column 'sex' of 'data' has an NA label in row 2: drop the row or give it a label"),
    list(quote(longToArray(transform(d, sex = c("F", "M", "")), "n")),
         "column 'sex' of 'data' has an empty label \"\" in row 3"),
    list(quote(longToArray(transform(d, age = c(0, NaN, 1)), "n")), "column 'age' of 'data' has an NA label in row 2"),
    list(quote(longToArray(named, "n")), "column 'age' of 'data' has an NA label in row 2 ('r2')"),
    list(quote(longToArray(transform(d, sex = factor(c("F", NA, "M"))), "n")),
         "column 'sex' of 'data' has an NA label in row 2"),
    list(quote(longToArray(transform(d, sex = factor(c("F", "", "M"))), "n")),
         "column 'sex' of 'data' has an empty label \"\" in row 2"),
    list(quote(longToArray(transform(d, sex = factor(sex, levels = c("F", NA), exclude = NULL)), "n")),
         "column 'sex' of 'data' has the unused level NA: drop it with droplevels()"),
    list(quote(longToArray(transform(d, sex = factor(sex, levels = c("", "F"))), "n")),
         "column 'sex' of 'data' has the unused level \"\""),
    list(quote(longToArray(data.frame(a = I(list(1, 2, 3)), n = 1:3), "n")),
         "column 'a' of 'data' must hold labels (character, factor, numbers, dates or logical), not a list"),
    list(quote(longToArray(data.frame(a = 1:70000, b = 1:70000, n = 1), "n")),
         "the labels of (a: 70000, b: 70000) give 4900000000 cells, more than 2147483647"),
    list(quote(arrayToLong(d)), "'x' is a data frame, which is long already"),
    list(quote(arrayToLong(1:3)), "'x' must be an integer or double array with named dimnames, not an integer vector"),
    list(quote(arrayToLong(array(1:4, c(2, 2)))), "'x' has no dimnames"),
    list(quote(arrayToLong(array(1:4, c(2, 2), list(c("a", "b"), age = c("0", "1"))))),
         "the dimensions of 'x' must all be named"),
    list(quote(arrayToLong(array(1:4, c(2, 2), list(sex = c("a", "b"), sex = c("0", "1"))))),
         "'x' has two dimensions named 'sex'"),
    list(quote(arrayToLong(array(1:4, c(2, 2), list(sex = c("a", "a"), age = c("0", "1"))))),
         "dimension 'sex' of 'x' has the label 'a' twice"),
    list(quote(arrayToLong(array(1:4, c(2, 2), list(sex = c("a", NA), age = c("0", "1"))))),
         "dimension 'sex' of 'x' has an NA label"),
    list(quote(arrayToLong(array(1:4, c(2, 2), list(sex = c("a", "b"), age = NULL)))),
         "dimension 'age' of 'x' has no labels"),
    list(quote(arrayToLong(array(letters[1:4], c(2, 2), dimnames(x)))),
         "'x' must be an integer or double array with named dimnames, not a character array"),
    list(quote(arrayToLong(x, "sex")),
         "'value' is 'sex', the name of a dimension of 'x': choose another name for the value column"),
    list(quote(arrayToLong(x, "")), "'value' must be a name for the value column, not \"\""),
    list(quote(arrayToLong(x, NA_character_)), "'value' must be a name for the value column"),
    list(quote(arrayToLong(x, stringsAsFactors = NA)), "'stringsAsFactors' must be TRUE or FALSE")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], "quadrix_error", cs[[2]])
    expect_identical(conditionCall(err)[[1]], cs[[1]][[1]])
  }
})

test_that("long columns find labels that a sample of their rows misses", {
  set.seed(36)
  n <- 70001
  d <- data.frame(a = sample(c("x", "y"), n, replace = TRUE),
                  b = sample(c(1, 2, 3), n, replace = TRUE),
                  v = rpois(n, 3))
  # rows 2 and 3 lie between the sampled rows; their labels are rare
  d$a[2] <- "rare"
  d$b[3] <- 1e5
  ref <- unclass(xtabs(v ~ a + b, d))
  attr(ref, "call") <- NULL
  dimnames(ref)$b <- c("1", "2", "3", "100000")
  expect_identical(longToArray(d, "v"), ref)
  cases <- list(
    list(replace(d$a, 2, NA), "a", "column 'a' of 'data' has an NA label in row 2"),
    list(replace(d$a, 2, ""), "a", "column 'a' of 'data' has an empty label \"\" in row 2"),
    list(replace(d$b, 3, 0.5), "b", "column 'b' of 'data' holds numbers that are not whole (row 3 is 0.5)")
  )
  for (cs in cases) {
    bad <- d
    bad[[cs[[2]]]] <- cs[[1]]
    expect_refusal(quote(longToArray(bad, "v")), "quadrix_error_argument", cs[[3]])
  }
})
