# Every refusal of an exported function, native or R, is a quadrix_error of
# its subclass under the user's own call, with fields a handler can read.

pop <- array(1:24, c(3, 2, 4),
             dimnames = list(age = c("0-4", "5-9", "10+"), sex = c("F", "M"),
                             region = c("a", "b", "c", "d")))
tr <- collapseTransform(pop, age = c("0-9", "0-9", "10+"), sex = NULL,
                        region = c("a", "b", "c", NA))
rates <- array(c(0.1, 0.3), 2, dimnames = list(sex = c("F", "M")))
et <- extendTransform(rates, list(sex = c("F", "M"), year = c("2024", "2025")))
margin_age <- array(c(20, 30, 40), 3, list(age = c("0-4", "5-9", "10+")))
broken <- tr
attr(broken, "dims") <- c(1L, 0L, 9L)
broken_et <- et
attr(broken_et, "indices") <- list(3:1, integer(0))

# A valid call of each exported function, by its arguments.
valid_calls <- list(
  collapseArray = list(x = pop, transform = tr),
  extendArray = list(x = rates, transform = et),
  collapseDraws = list(x = pop, transform = tr),
  cellAfter = list(position = 14L, transform = tr),
  cellsBefore = list(position = 5L, transform = tr),
  cellsShared = list(position = 13L, transform = tr),
  transformedIndex = list(margin = c(2, 1, 3), transform = tr),
  affectingIndices = list(margin = c(1, 3), transform = tr),
  relatedIndices = list(margin = c(2, 1, 3), transform = tr),
  marBeforeToMarAfter = list(marBefore = c(2, 1, 3), transform = tr),
  marAfterToPosBefore = list(marAfter = c(1, 3), transform = tr),
  posToMar = list(positions = 14, extents = c(3, 2, 4)),
  marToPos = list(margins = c(2, 1, 3), extents = c(3, 2, 4)),
  redistributeMeans = list(counts = collapseArray(pop, tr), weights = pop,
                           transform = tr),
  redistributeDraws = list(counts = collapseArray(pop, tr), weights = pop,
                           transform = tr),
  rpoisDiffConstr = list(mean1 = 5, mean2 = 2, lower = 0, maxAttempt = 10),
  alignArray = list(x = rates, like = pop),
  rollupArray = list(x = pop, sex = "All"),
  rakeArray = list(x = pop, margins = list(margin_age)),
  longToArray = list(data = arrayToLong(pop)),
  arrayToLong = list(x = pop),
  collapseTransform = list(x = pop, sex = NULL),
  extendTransform = list(x = rates, dimnamesAfter = dimnames(et@dimnamesAfter)),
  composeTransforms = list(first = tr, second = collapseTransform(
    tr@dimnamesAfter, region = c("ab", "ab", "c"))),
  ageGroups = list(width = 5, open = 85),
  plotArray = list(x = pop, along = "age"),
  pyramidPlot = list(x = pop)
)
valid_calls$extendTransform$dimnamesAfter <- et@dimnamesAfter
# the positional forms too (a name's suffix after '#' tells the forms apart)
valid_calls[["collapseTransform#positional"]] <-
  list(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
valid_calls[["extendTransform#positional"]] <-
  list(c(0, 1), list(NULL, c(2, 1)), c(3, 2))
fn <- function(key) as.name(sub("#.*", "", key))

# the exported functions of the rates, graduation, rounding and cohort
# mappings: a valid call of each
more_pop <- array(c(5200, 4100, 3900, 5000, 4300, 3600, 800, 950, 400, 420, 380, 300), c(3, 2, 2),
                  dimnames = list(age = c("0-14", "15-64", "65+"), sex = c("F", "M"), region = c("N", "S")))
more_deaths <- round(more_pop * c(0.001, 0.004, 0.05))
more_tr <- collapseTransform(more_pop, age = NULL, sex = NULL)
more_mx <- array(c(0.006, 0.0003, 0.002, 0.009, 0.0004, 0.003), c(3, 2),
                 list(age = c("0", "1-64", "65+"), sex = c("F", "M")))
more_lexis <- array(round(1000 * exp(-outer(0:20, rep(1, 11)) / 30)), c(21, 11),
                    list(age = 0:20, year = 2000:2010))
more_cohort <- array(c(10, 20, 30, 40, 11, 21, 31, 41), c(4, 2),
                     dimnames = list(age = c("0-4", "5-9", "10-14", "15-19"), year = c("1990", "1995")))
more_district <- array(c(100, 200, 300), 3, list(district = c("A", "B", "C")))
more_cw <- data.frame(from = c("A", "B", "B", "C"), to = c("X", "X", "Y", "Y"), weight = c(1, 0.33, 0.66, 1))
more_single <- array(c(4817, 4722, 4680, 4563, 4470, 4301, 4135, 3970, 3744, 3482, 3140, 2749, 2301, 1780, 1252, 1790), 16,
                     dimnames = list(age = c(sprintf("%d-%d", seq(0, 70, 5), seq(4, 74, 5)), "75+")))
valid_more <- list(
  collapseMeans = list(x = more_deaths / more_pop, transform = more_tr, weights = more_pop),
  collapseRates = list(events = more_deaths, exposure = more_pop, transform = more_tr),
  graduateArray = list(x = more_single, along = "age", method = "sprague"),
  lifeTable = list(mx = more_mx, sex = "sex"),
  roundArray = list(x = more_deaths, keep = "region", base = 5),
  standardizeRates = list(rates = more_deaths / more_pop,
                          standard = array(c(55000, 36000, 9000), 3, list(age = c("0-14", "15-64", "65+")))),
  lexisPlot = list(x = more_lexis),
  "collapseTransform#cohorts" = list(x = more_cohort, age = quote(cohorts(by = "year"))),
  "collapseTransform#rounded" = list(x = more_district, district = quote(roundedWeights(more_cw, tol = 0.02))),
  cohorts = list(by = "year"), periods = list(by = "age"),
  roundedWeights = list(map = more_cw, tol = 0.02),
  crosswalkBy = list(data = data.frame(from = c("A", "B", "C", "A", "B", "C"),
                                       to = c("N", "N", "S", "N", "S", "S"),
                                       year = rep(c("2000", "2010"), each = 3)),
                     by = "year")
)
valid_calls <- c(valid_calls, valid_more)


hostile_values <- list(
  NULL, "a", c(a = 1), data.frame(a = 1), factor("a"), NA, NA_integer_,
  -2147483648, 2147483648, 1e10, 2.5, -1, 0, Inf, NaN, 1i, TRUE,
  character(0), integer(0), list(), list(1), sum, matrix("a"),
  array(1:24, 24), broken, broken_et, et, tr, new.env(), c(NA, 1), 1e300,
  -pop, pop + 0.5, list(pop), table(sex = c("F", "M", "M")), "age",
  c("age", "sex"), list(age = NULL), array(1:4, c(2, 2), list(a = 1:2, b = 1:2))
)

draw_null <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  force(expr)
}

test_that("the exported functions called validly give no error here", {
  draw_null(for (f in names(valid_calls))
    expect_null(refusal_of(as.call(c(fn(f), valid_calls[[f]]))),
                label = f))
})

test_that("an argument left out is refused by name under the user's call", {
  for (f in names(valid_calls)) {
    fm <- formals(getExportedValue("quadrix", as.character(fn(f))))
    for (a in names(fm)[vapply(fm, function(v) identical(v, quote(expr = )), NA)]) {
      if (a == "...") next
      args <- valid_calls[[f]]
      if (!a %in% names(args)) next
      args[[a]] <- NULL
      err <- expect_refusal(as.call(c(fn(f), args)), "quadrix_error_argument")
      if (!as.character(fn(f)) %in% c("collapseTransform", "extendTransform", "composeTransforms"))
        expect_identical(err$arg, a)
    }
  }
})

test_that("hostile arguments are refused as quadrix errors under the user's call", {
  # each argument of each function in turn given each hostile value, the
  # others valid: whatever is refused is refused under that call
  draw_null(for (f in names(valid_calls)) {
    args <- valid_calls[[f]]
    for (a in seq_along(args)) for (v in hostile_values) {
      bad <- args
      bad[a] <- list(v)
      cl <- as.call(c(fn(f), bad))
      err <- refusal_of(cl)
      if (is.null(err)) next
      expect_true(inherits(err, "quadrix_error"),
                  label = sprintf("%s(argument %d = <%s>) refused as a quadrix_error (\"%s\")",
                                  f, a, class(v)[1L], conditionMessage(err)))
      expect_identical(conditionCall(err), cl,
                       label = sprintf("the call of the refusal of %s(argument %d = <%s>)",
                                       f, a, class(v)[1L]))
    }
  })
})

test_that("native refusals are classed, named and under the user's call", {
  x <- array(1:24, c(3, 2, 4))
  cases <- list(
    list(quote(collapseArray(pop, broken)), "quadrix_error_transform", "'dims' entry 3 is 9"),
    list(quote(collapseArray(x, broken)), "quadrix_error_transform", "validObject()"),
    list(quote(extendArray(rates, broken_et)), "quadrix_error_transform", "'indices'"),
    list(quote(collapseDraws(pop, broken)), "quadrix_error_transform", "'dims'"),
    list(quote(cellAfter(999, tr)), "quadrix_error_argument", "999"),
    list(quote(cellAfter(999L, tr)), "quadrix_error_argument", "999"),
    list(quote(cellAfter(c(1, 999), tr)), "quadrix_error_argument", "'position' entry 2"),
    list(quote(cellsBefore(99, tr)), "quadrix_error_argument", "99"),
    list(quote(cellsShared(999, tr)), "quadrix_error_argument", "999"),
    list(quote(transformedIndex(c(1, 1), tr)), "quadrix_error_argument", "'margin'"),
    list(quote(relatedIndices(c(9, 1, 1), tr)), "quadrix_error_argument", "'margin'"),
    list(quote(marBeforeToMarAfter(c(1, 1), tr)), "quadrix_error_argument", "'marBefore'"),
    list(quote(marAfterToPosBefore(c(1, 1), broken)), "quadrix_error_transform", "'dims'"),
    list(quote(redistributeMeans(c(1, 0, 0, 0, 0, 0), rep(0, 24), tr)), "quadrix_error_argument", "sum to 0"),
    list(quote(redistributeDraws(c(1, 0, 0, 0, 0, 0), rep(0, 24), tr)), "quadrix_error_argument", "sum to 0"),
    list(quote(collapseDraws(pop)), "quadrix_error_argument", "argument 'transform' is missing"),
    list(quote(alignArray(rates)), "quadrix_error_argument", "argument 'like' is missing"),
    list(quote(alignArray(rates, list(sex = "F", a = 1:70000, b = 1:70000))),
         "quadrix_error_argument", "'like' gives the result 4900000000 cells, more than 2147483647")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], cs[[2]], cs[[3]])
    expect_false(grepl("dimAfter", conditionMessage(err)) &&
                   !grepl("validObject", conditionMessage(err)))
  }
  err <- refusal_of(quote(collapseArray(pop, broken)))
  expect_identical(err$arg, "transform")
  err <- refusal_of(quote(cellAfter(c(1, 999), tr)))
  expect_identical(c(err$arg, err$entry), c("position", "2"))
})

test_that("refusals carry the argument, dimension, label and entry", {
  other <- pop
  dimnames(other)$sex <- c("F", "X")
  err <- refusal_of(quote(collapseArray(other, tr)))
  expect_s3_class(err, "quadrix_error_labels")
  expect_identical(list(err$arg, err$dim, err$label, err$entry),
                   list("x", "sex", "X", 2L))
  err <- refusal_of(quote(posToMar(c(1, 2.5), 4)))
  expect_identical(list(err$arg, err$entry), list("positions", 2L))
  err <- refusal_of(quote(collapseArray(factor(1:3), tr)))
  expect_identical(err$arg, "x")
})

test_that("-2147483648 is refused by every whole-number argument", {
  v <- -2147483648
  cases <- list(
    quote(cellAfter(v, tr)), quote(cellsBefore(v, tr)),
    quote(posToMar(v, 4)), quote(posToMar(1, v)), quote(marToPos(v, 4)),
    quote(marToPos(1, c(2, v))), quote(transformedIndex(c(1, v, 1), tr)),
    quote(affectingIndices(c(1, v), tr)), quote(rpoisDiffConstr(1, 1, v, 10)),
    quote(rpoisDiffConstr(1, 1, 0, v)),
    quote(collapseTransform(c(3, 2), c(1, 0), list(c(1, v, 1), c(1, 1)))),
    quote(collapseTransform(c(3, v), c(1, 0), list(1:3, c(1, 1)))),
    quote(extendTransform(c(0, v), list(NULL, 1:2), c(3, 2))),
    quote(redistributeMeans(c(v, 0, 0, 0, 0, 0), pop, tr))
  )
  for (cl in cases) expect_refusal(cl, "quadrix_error_argument")
})

test_that("extendTransform() reads the after labels the same, named in full or abbreviated", {
  labs <- list(a = c("x", "y", "z"), b = c("p", "q"))
  full <- extendTransform(c(0, 1), list(NULL, c(2, 1)), c(3, 2), dimnamesAfter = labs)
  short <- extendTransform(c(0, 1), list(NULL, c(2, 1)), c(3, 2), dimnames = labs)
  expect_identical(short, full)
  expect_identical(full@dimnamesAfter, labs)
})

test_that("messages say '1 element', not '1 elements'", {
  err <- refusal_of(quote(marToPos(2, integer(0))))
  expect_match(conditionMessage(err), "'margins' has 1 entry but 'extents' has 0", fixed = TRUE)
  err <- refusal_of(quote(redistributeMeans(1, pop, tr)))
  expect_false(grepl("1 elements", conditionMessage(err)))
})

test_that("tables and xtabs are taken as the arrays they are, everywhere", {
  tab <- function(v) {
    if (is.array(v) && is.numeric(v) && !is.null(names(dimnames(v)))) as.table(v)
    else if (is.list(v) && !is.object(v) && !is.data.frame(v)) lapply(v, tab)
    else v
  }
  draw_null(for (f in names(valid_calls)) {
    args <- valid_calls[[f]]
    for (a in seq_along(args)) {
      tabled <- args
      tabled[a] <- list(tab(args[[a]]))
      if (identical(tabled, args)) next
      set.seed(3)
      want <- suppressWarnings(eval(as.call(c(fn(f), args))))
      set.seed(3)
      expect_identical(suppressWarnings(eval(as.call(c(fn(f), tabled)))), want,
                       label = sprintf("%s with argument %d a table", f, a))
    }
  })
  xt <- xtabs(~ a + b, data.frame(a = c("p", "q", "q"), b = c("r", "r", "s")))
  expect_identical(rollupArray(xt, a = "All")["All", ], c(r = 2L, s = 1L))
})

test_that("messages say what to do", {
  x <- array(1:4, c(2, 2), list(agegroup = c("0-4", "5+"), sex = c("F", "M")))
  pop3 <- array(1:6, c(3, 2), list(district = c("a", "b", "c"), sex = c("F", "M")))
  swapped <- data.frame(weight = c(1, 0.5, 0.5, 1), from = c("a", "b", "b", "c"),
                        to = c("X", "X", "Y", "Y"))
  four <- data.frame(from = c("a", "b", "b", "c"), to = c("X", "X", "Y", "Y"),
                     weight = c(1, 0.5, 0.5, 1), note = "")
  un <- array(c(100, 380, 450, 430, 2100), 5, list(age = c("0", "1", "5", "10", "15")))
  r <- array(c(0.1, 0.2, 0.3), 3, list(age = c("0", "1", "5")))
  cases <- list(
    list(quote(collapseTransform(x, age = ageGroups(width = 5))), "quadrix_error_mapping",
         "'age' is not a dimension of 'x' (agegroup, sex): did you mean 'agegroup'? Name the mapping after it (agegroup = ...), or rename the dimension of 'x' to 'age' first"),
    list(quote(longToArray(arrayToLong(x), age = ageGroups(width = 5))), "quadrix_error_mapping",
         "did you mean 'agegroup'?"),
    list(quote(rollupArray(x, age = "All")), "quadrix_error_argument", "did you mean 'agegroup'?"),
    list(quote(pyramidPlot(x)), "quadrix_error_labels", "did you mean 'agegroup'? Give age = \"agegroup\""),
    list(quote(collapseTransform(pop3, district = swapped)), "quadrix_error_mapping",
         "has its weights in column 1 ('weight'): its columns are in the wrong order, which is from, to, weight (here from, to, weight)"),
    list(quote(collapseTransform(pop3, district = four)), "quadrix_error_mapping",
         "'district' is a data frame with 4 columns (from, to, weight, note): a crosswalk has two, the labels and their after labels, or three for a weighted one"),
    list(quote(collapseTransform(un, age = ageGroups(width = 5))), "quadrix_error_mapping",
         "'5' was read as the single year 5; if the labels are the lower bounds of their groups (\"0\", \"1\", \"5\", ...), give ageGroups(..., lower = TRUE)"),
    list(quote(extendTransform(r, list(age = 0:9), age = ageGroups())), "quadrix_error_mapping",
         "'1' was read as the single year 1"),
    list(quote(collapseTransform(pop, age = ageGroups(lower = TRUE))), "quadrix_error_mapping",
         "the label '0-4' of dimension 'age' is not a whole number, but with ageGroups(lower = TRUE)"),
    list(quote(ageGroups(lower = NA)), "quadrix_error_argument", "'lower' must be TRUE or FALSE, not NA")
  )
  for (cs in cases) expect_refusal(cs[[1]], cs[[2]], cs[[3]])
})

test_that("ageGroups(lower = TRUE) reads labels as the lower bounds of groups", {
  un <- array(c(100, 380, 450, 430, 2100), 5, list(age = c("0", "1", "5", "10", "15")))
  expect_identical(collapseArray(un, collapseTransform(un, age = ageGroups(lower = TRUE))),
                   array(c(100, 380, 450, 430, 2100), 5,
                         list(age = c("0", "1-4", "5-9", "10-14", "15+"))))
  expect_identical(collapseArray(un, collapseTransform(un, age = ageGroups(width = 5, lower = TRUE))),
                   array(c(480, 450, 430, 2100), 4, list(age = c("0-4", "5-9", "10-14", "15+"))))
  # labels in any order
  shuffled <- un[c(3, 1, 5, 2, 4), drop = FALSE]
  expect_identical(collapseArray(shuffled, collapseTransform(shuffled, age = ageGroups(breaks = c(0, 5), lower = TRUE))),
                   array(c(480, 2980), 2, list(age = c("0-4", "5+"))))
  r <- array(c(0.1, 0.2, 0.3), 3, list(age = c("0", "1", "5")))
  e <- extendTransform(r, list(age = 0:9), age = ageGroups(lower = TRUE))
  expect_identical(as.vector(extendArray(r, e)), rep(c(0.1, 0.2, 0.3), c(1, 4, 5)))
  expect_output(print(ageGroups(width = 5, lower = TRUE)), "ageGroups(width = 5, lower = TRUE)", fixed = TRUE)
})
