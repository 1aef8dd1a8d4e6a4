# longToArray() of database tables against the same data frames in memory,
# and arrayToLong() into tables, on SQLite and PostgreSQL.

# Random person records: integer ages, character sexes and districts, whole
# double years, counts integer or double (quarters, exact in any order).
random_census <- function(n) {
  d <- data.frame(age = sample(0:30, n, TRUE),
                  sex = sample(c("F", "M"), n, TRUE),
                  district = sample(sprintf("d%02d", sample(1:90, sample(c(3, 80), 1))), n, TRUE),
                  year = sample(c(2000, 2010, 2020), n, TRUE),
                  stringsAsFactors = FALSE)
  d$n <- if (runif(1) < 0.5) sample(0:9, n, TRUE) else sample(seq(0, 5, 0.25), n, TRUE)
  d
}

# A random mapping of column 'col' of 'd', by any of the forms.
random_map <- function(d, col) {
  labels <- dimnames(longToArray(d, "n", c("age", "sex", "district", "year")))[[col]]
  k <- length(labels)
  form <- if (col == "age") sample(c("ages", "codes", "logical", "null", "keep"), 1)
          else sample(c("crosswalk", "weighted", "character", "factor", "keep", "null",
                        "many"), 1)
  switch(form,
    ages = ageGroups(width = sample(2:10, 1), open = if (runif(1) < 0.5) 20),
    codes = stats::setNames(as.integer(labels) %/% 7, labels),
    logical = stats::setNames(as.integer(labels) < 15, labels),
    null = NULL,
    keep = do.call(keepLabels, as.list(sample(labels, min(k, 2)))),
    crosswalk = data.frame(from = c(sample(labels), "zz"),
                           to = c(sample(c("A", "B", "C", NA), k, TRUE), "Z")),
    character = stats::setNames(sample(c("a", "b"), k, TRUE), labels),
    many = data.frame(from = labels, to = sample(sprintf("g%03d", seq_len(k)))),
    factor = stats::setNames(factor(sample(c("x", "y", NA), k, TRUE), c("y", "x")), labels),
    weighted = {
      split <- labels[1]
      data.frame(from = c(split, labels),
                 to = c("P", sample(c("Q", "P", NA), k, TRUE)),
                 w = c(0.25, 0.75, rep(1, k - 1)))
    })
}

for (engine in db_names) {
  test_that(sprintf("tables give the arrays of their data frames, through every mapping form (%s)", engine), {
    con <- db_connect(engine)
    set.seed(31)
    for (i in 1:25) {
      d <- random_census(sample(c(1, 40, 300), 1))
      tb <- db_table(con, "census", d)
      maps <- list()
      for (col in sample(c("age", "sex", "district", "year"), sample(0:3, 1)))
        maps[col] <- list(random_map(d, col))
      value <- if (runif(1) < 0.2) NULL else "n"
      absent <- sample(list(0, NA, 0.5), 1)[[1]]
      dims <- c("age", "sex", "district", "year")
      want <- tryCatch(longToArray(d, value, dims, absent = absent, .maps = maps),
                       error = function(e) e)
      if (inherits(want, "error")) {
        expect_refusal(quote(longToArray(tb, value, dims, absent = absent, .maps = maps)),
                       class(want)[1], conditionMessage(want))
        next
      }
      got <- longToArray(tb, value, dims, absent = absent, .maps = maps)
      weighted <- any(vapply(maps, function(m) is.data.frame(m) && length(m) == 3, NA))
      if (weighted) {
        expect_equal(got, want)
        expect_type(got, "double")
      } else {
        expect_identical(got, want)
      }
    }
    expect_false(any(grepl("^qx_", DBI::dbListTables(con))))
  })

  test_that(sprintf("tables: counts, renames, age order and values left out (%s)", engine), {
    con <- db_connect(engine)
    d <- data.frame(age = c("10-14", "5-9", "0-4", "15+", "5-9"),
                    district = c("b", "a", "a", "c", "a"), n = c(1L, 2L, 3L, 4L, NA))
    tb <- db_table(con, "ages", d)
    cw <- data.frame(district = c("a", "b", "c"), region = c("S", "N", "N"))
    for (args in list(list("n"), list("n", district = cw, .rename = c(district = "region")),
                      list(NULL, c("age", "district"), age = ageGroups(width = 10)),
                      list("n", district = NULL))) {
      expect_identical(do.call("longToArray", c(list(tb), args)),
                       do.call("longToArray", c(list(d), args)))
    }
    expect_identical(dimnames(longToArray(tb, "n"))$age, c("0-4", "5-9", "10-14", "15+"))
    # a crosswalk of more labels than a statement fills in its temporary table
    many <- data.frame(area = sprintf("a%04d", 1:2500), n = 1L)
    cw <- data.frame(area = many$area, region = sprintf("r%03d", sample(1:300, 2500, TRUE)))
    expect_identical(longToArray(db_table(con, "many", many), "n", area = cw),
                     longToArray(many, "n", area = cw))
    big <- db_table(con, "big", data.frame(sex = c("F", "F", "M"),
                                           n = c(.Machine$integer.max, 1L, 2L)))
    expect_warning(res <- longToArray(big, "n"),
                   "integer overflow in the sum of 1 cell(s), which become NA (the first is sex F)",
                   fixed = TRUE, class = "quadrix_warning")
    expect_identical(res, array(c(NA, 2L), 2, list(sex = c("F", "M"))))
  })

  test_that(sprintf("tables: what cannot be read is refused, naming it (%s)", engine), {
    con <- db_connect(engine)
    d <- data.frame(age = c(0L, 1L, 1L), sex = c("F", NA, "M"), area = c("a", "b", "b"),
                    n = c(1, 2, 3))
    tb <- db_table(con, "bad", d)
    cases <- list(
      list(quote(longToArray(tb, "m")),
           "'value' is 'm', which is not a column of 'data' (age, sex, area, n)", "argument"),
      list(quote(longToArray(tb, "n", region = NULL)),
           "'region' is not a label column of 'data' (age, sex, area)", "mapping"),
      list(quote(longToArray(tb, "n", area = data.frame(a = "a", r = "x"))),
           "'area' gives no after label for 1 label of dimension 'area': 'b'", "mapping"),
      list(quote(longToArray(tb, "n", sex = keepLabels("F"))),
           "column 'sex' of 'data' has an NA label in a row of the table", "argument"),
      list(quote(longToArray(tb, "n")),
           "column 'sex' of 'data' has an NA label in a row of the table", "argument"),
      list(quote(longToArray(tb, "n", sex = NULL)),
           "column 'sex' of 'data' has an NA label in a row of the table", "argument"),
      list(quote(longToArray(tb, "area")),
           "the 'value' column 'area' must be numeric, not a character vector", "argument"),
      list(quote(longToArray(tb, "n", c("age", "area"), duplicates = "error")),
           "2 rows of 'data' are the same cell (age 1, area b): give duplicates = \"sum\" to add them",
           "argument"))
    for (cs in cases) {
      err <- expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[3]]), cs[[2]])
      expect_identical(conditionCall(err)[[1]], quote(longToArray))
    }
    expect_false(any(grepl("^qx_", DBI::dbListTables(con))))
  })

  test_that(sprintf("arrayToLong writes the cells into a table (%s)", engine), {
    con <- db_connect(engine)
    x <- unclass(Titanic)
    x[1, 1, 1, ] <- 0
    for (t in c("cells", "some")) if (DBI::dbExistsTable(con, t)) DBI::dbRemoveTable(con, t)
    expect_identical(withVisible(arrayToLong(x, "n", con = con, name = "cells")),
                     list(value = "cells", visible = FALSE))
    back <- DBI::dbReadTable(con, "cells")
    expect_identical(nrow(back), length(x))
    long <- arrayToLong(x, "n", stringsAsFactors = FALSE)
    expect_equal(back[do.call(order, back[1:4]), ], long[do.call(order, long[1:4]), ],
                 ignore_attr = TRUE)
    # absent cells left out; the array read back from the table
    arrayToLong(x, "n", absent = 0, con = con, name = "some")
    expect_identical(nrow(DBI::dbReadTable(con, "some")), sum(x != 0))
    expect_identical(longToArray(suppressWarnings(dplyr::tbl(con, "some")), "n",
                                 dims = names(dimnames(x))),
                     longToArray(arrayToLong(x, "n", FALSE, absent = 0), "n"))
    # appending to a table with other columns
    err <- expect_refusal(quote(arrayToLong(x, "count", con = con, name = "cells")), "quadrix_error_argument",
                          "the table 'cells' has the columns Class, Sex, Age, Survived, n, not those of the rows of 'x' (Class, Sex, Age, Survived, count)")
    expect_identical(conditionCall(err)[[1]], quote(arrayToLong))
    arrayToLong(x, "n", con = con, name = "cells")
    expect_identical(nrow(DBI::dbReadTable(con, "cells")), 2L * length(x))
  })
}

test_that("a weighted crosswalk sends the shares of each row", {
  set.seed(2)
  d <- expand.grid(age = 0:4, district = c("a", "b", "c"), stringsAsFactors = FALSE)
  d$n <- sample(0:9, nrow(d), TRUE)
  d <- d[sample(nrow(d), 20, TRUE), ]
  cw <- data.frame(from = c("a", "b", "b", "c"), to = c("X", "X", NA, "Y"),
                   w = c(1, 0.4, 0.6, 1))
  fine <- longToArray(d, "n")
  want <- unclass(collapseArray(fine, collapseTransform(fine, district = cw)))
  expect_equal(longToArray(d, "n", district = cw), want)
  expect_equal(longToArray(d, "n", district = cw, age = ageGroups(width = 2)),
               unclass(collapseArray(fine, collapseTransform(fine, district = cw,
                                                             age = ageGroups(width = 2)))))
  expect_equal(longToArray(d, NULL, district = data.frame(cw$from, cw$to, 1)[-3, ]),
               longToArray(d, NULL, district = c(a = "X", b = "X", c = "Y")))
})

test_that("several value columns, or wide data, give a last dimension of their own", {
  w <- data.frame(area = c("a", "b", "c", "a"), sex = c("F", "F", "M", "M"),
                  pop2020 = c(1L, 2L, 3L, 4L), pop2021 = c(5, NA, 7, 8))
  x <- longToArray(w, c("2020" = "pop2020", "2021" = "pop2021"), valueDim = "year")
  expect_identical(x, array(c(1, 2, 0, 4, 0, 3, 5, NA, 0, 8, 0, 7), c(3, 2, 2),
                            list(area = c("a", "b", "c"), sex = c("F", "M"),
                                 year = c("2020", "2021"))))
  expect_identical(x[, , "2020"], longToArray(w, "pop2020", c("area", "sex")) + 0)
  # mappings apply to every value column; the labels are the column names by default
  y <- longToArray(w, c("pop2020", "pop2021"), sex = NULL,
                   area = c(a = "A", b = "B", c = NA))
  expect_identical(dimnames(y), list(area = c("A", "B"), variable = c("pop2020", "pop2021")))
  expect_identical(y[, "pop2021"], c(A = 13, B = NA))
  for (engine in db_names) {
    if (is.character(db_engines()[[engine]]) || is.null(db_engines()[[engine]])) next
    con <- db_engines()[[engine]]()
    tb <- db_table(con, "wide", w)
    expect_identical(longToArray(tb, c("2020" = "pop2020", "2021" = "pop2021"),
                                 valueDim = "year"), x)
    expect_identical(longToArray(tb, c("pop2020", "pop2021"), sex = NULL,
                                 area = c(a = "A", b = "B", c = NA)), y)
    DBI::dbDisconnect(con)
  }
})

test_that("an array of more than 100 cells a row is warned of, when 'dims' is not given", {
  d <- data.frame(id = 1:30, area = rep(letters[1:10], 3), age = 0:29 %% 20, n = 1)
  expect_warning(longToArray(d, "n"),
                 "the label columns give 6,000 cells, more than 100 times the 30 rows of 'data': is 'id' (30 labels) a column of ids?",
                 fixed = TRUE, class = "quadrix_warning_argument")
  expect_no_warning(longToArray(d, "n", c("area", "age")))
  expect_no_warning(longToArray(d[1:2], NULL))
})

test_that("value = NULL counts the rows", {
  d <- data.frame(sex = c("F", "M", "F"), area = c("a", "b", "a"))
  expect_identical(longToArray(d, NULL), array(c(2L, 0L, 0L, 1L), c(2, 2),
                                               list(sex = c("F", "M"), area = c("a", "b"))))
  expect_identical(longToArray(d, NULL, sex = NULL), array(c(2L, 1L), 2, list(area = c("a", "b"))))
})

test_that("duplicates = \"error\" refuses duplicated rows whose label a mapping leaves out", {
  d <- data.frame(age = c(0, 7, 7, 1), sex = "F", n = 1:4)
  for (map in list(keepLabels("0", "1"), c(`0` = "a", `1` = "a", `7` = NA),
                   c(TRUE, TRUE, FALSE)))
    expect_refusal(quote(longToArray(d, "n", age = map, duplicates = "error")),
                   "quadrix_error_argument",
                   "row 2 and row 3 of 'data' are the same cell (age 7, sex F)")
})
