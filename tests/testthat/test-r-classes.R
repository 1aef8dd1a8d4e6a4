slots_collapse <- c("indices", "dims", "dimBefore", "dimAfter", "invIndices",
                    "multiplierBefore", "multiplierAfter")
slots_extend <- c("indices", "dims", "dimAfter")

expect_same_slots <- function(obj, fixture, slots)
  expect_identical(sapply(slots, methods::slot, object = obj, simplify = FALSE),
                   sapply(slots, slot_of, tr = fixture, simplify = FALSE))

ex_tr <- function()
  collapseTransform(c(3, 2, 4), c(1, 0, 2),
                    list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))

test_that("constructors match the fixtures slot for slot", {
  tr <- ex_tr()
  expect_s4_class(tr, "CollapseTransform")
  expect_same_slots(tr, make_collapse(c(3, 2, 4), c(1, 0, 2),
                                      list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0))),
                    slots_collapse)
  set.seed(42)
  for (k in 1:100) {
    fx <- random_collapse(maxDims = 5, maxExt = 6)
    db <- slot_of(fx, "dimBefore"); dims <- slot_of(fx, "dims")
    ind <- slot_of(fx, "indices")
    if (k %% 2 == 0) { db <- as.double(db); dims <- as.double(dims) }
    if (k %% 3 == 0) ind <- lapply(ind, as.double)
    expect_same_slots(collapseTransform(db, dims, ind), fx, slots_collapse)
    expect_same_slots(collapseTransform(db, dims, ind,
                                        as.double(slot_of(fx, "dimAfter"))),
                      fx, slots_collapse)
    fe <- random_extend(slot_of(fx, "dimBefore"))
    et <- extendTransform(as.double(slot_of(fe, "dims")), slot_of(fe, "indices"),
                          slot_of(fe, "dimAfter"))
    expect_s4_class(et, "ExtendTransform")
    expect_same_slots(et, fe, slots_extend)
  }
  # candidate lists in any order are valid
  for (k in 1:20) {
    fx <- random_collapse(shuffle = TRUE)
    obj <- do.call(methods::new, c(list("CollapseTransform"),
                                   attributes(fx)[slots_collapse]))
    expect_true(validObject(obj, test = TRUE))
  }
})

test_that("constructors derive extents and accept the edge cases", {
  # an after extent of 0; every before-dimension dropped; none at all
  tr <- collapseTransform(c(2, 2), c(1, 2), list(1:2, c(0, 0)))
  expect_identical(tr@dimAfter, c(2L, 0L))
  expect_identical(tr@invIndices[[2]], list())
  tr <- collapseTransform(c(2, 2), c(0, 0), list(c(1, 1), c(1, 0)))
  expect_identical(tr@dimAfter, integer(0))
  expect_identical(tr@invIndices, list(list(1:2), list(1L)))
  expect_identical(collapseTransform(integer(0), integer(0), list())@dimAfter,
                   integer(0))
  et <- extendTransform(c(0, 1), list(NULL, c(2, 1)), dimAfter = c(3, 2))
  expect_identical(et@indices, list(integer(0), c(2L, 1L)))
  expect_identical(extendTransform(c(1, 0), list(c(1, 1, 2), rep(1, 4)))@dimAfter,
                   c(3L, 4L))
})

test_that("constructors refuse what is not a whole number", {
  ind <- list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0))
  cases <- list(
    list(quote(collapseTransform(c(3, 2.5, 4), c(1, 0, 2), ind)),
         "'dimBefore' entry 2 is 2.5 but must be a whole number"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, NA, 2), ind)),
         "'dims' entry 2 is NA"),
    list(quote(collapseTransform(c(3, 2, 4), c("1", "0", "2"), ind)),
         "'dims' must be a numeric vector, not a character vector"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2), c(1, 1, 2))),
         "'indices' must be a list, not a double vector"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2),
                                 list(c(1, 1, 2), c(1, NA), 1:4))),
         "'indices[[2]]' entry 2 is NA"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2),
                                 list(c(1, 1, 2), c(TRUE, TRUE), 1:4))),
         "'indices[[2]]' must be a numeric vector, not a logical vector"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2), ind, dimAfter = c(2, Inf))),
         "'dimAfter' entry 2 is Inf"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2), ind, dimAfter = c(2, 4))),
         "after subscript 4 of after-dimension 2 is reached by no subscript of before-dimension 3"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 3), ind)),
         "after-dimension 2 is named by no entry of 'dims'"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 1, 2), ind)),
         "after-dimension 1 is named by entries 1 and 2 of 'dims'"),
    list(quote(extendTransform(c(0, 1.5), list(NULL, 1:2))),
         "'dims' entry 2 is 1.5"),
    list(quote(extendTransform(c(0, 1), list(NULL, c(2, 1)))),
         "'dimAfter' must be given: 'indices' element 1, for new after-dimension 1, is empty"),
    list(quote(extendTransform(c(0, 1), list(1:2))),
         "'indices' has 1 element but 'dims' has 2 entries"),
    list(quote(extendTransform(1, list(c(1, 0.5)))), "'indices[[1]]' entry 2 is 0.5")
  )
  for (cs in cases)
    expect_refusal(cs[[1]], "quadrix_error", cs[[2]])
})

test_that("validity names the invariant that fails", {
  set_slot <- function(obj, ...) {
    a <- list(...)
    for (n in names(a)) methods::slot(obj, n, check = FALSE) <- a[[n]]
    obj
  }
  tr <- ex_tr()
  cases <- list(
    # types of list contents
    list(indices = list(c(1L, 1L, 2L), c(1, 1), c(1L, 2L, 3L, 0L)),
         "'indices' element 2 must be an integer vector, not double"),
    list(invIndices = list(list(1:2, 3L), 1:2, list(1L, 2L, 3L)),
         "'invIndices' element 2 must be a list, not integer"),
    list(invIndices = list(list(1:2, 3), list(1:2), list(1L, 2L, 3L)),
         "'invIndices' element 1 vector 2 must be an integer vector, not double"),
    # invariant 1: lengths
    list(dims = c(1L, 0L), "'dims' has 2 entries but 'dimBefore' has 3"),
    list(indices = tr@indices[1:2], "'indices' has 2 elements but 'dimBefore' has 3"),
    list(invIndices = tr@invIndices[1:2],
         "'invIndices' has 2 elements but 'dimBefore' has 3"),
    list(multiplierBefore = c(1L, 3L),
         "'multiplierBefore' has 2 entries but 'dimBefore' has 3"),
    list(multiplierAfter = 1L, "'multiplierAfter' has 1 entries but 'dimAfter' has 2"),
    list(indices = list(c(1L, 1L, 2L), c(1L, 1L), 1:3),
         "'indices' element 3 has 3 entries but 'dimBefore' entry 3 is 4"),
    list(invIndices = list(list(1:2, 3L), list(1:2), list(1L, 2L)),
         "'invIndices' element 3 has 2 vectors but after-dimension 2 has extent 3"),
    list(invIndices = list(list(1:2, 3L), list(1L, 2L), list(1L, 2L, 3L)),
         "'invIndices' element 2 has 2 vectors but before-dimension 2 is dropped and needs exactly 1"),
    # extents
    list(dimBefore = c(3L, 0L, 4L), "'dimBefore' entry 2 is 0 but must be at least 1"),
    list(dimAfter = c(2L, NA), "'dimAfter' entry 2 is NA"),
    list(dimAfter = c(2L, -3L), "'dimAfter' entry 2 is -3 but must be at least 0"),
    list(dimBefore = c(3L, 2L, 400000000L),
         "the extents in 'dimBefore' give the before array 2400000000 cells, more than 2147483647"),
    # invariant 2: dims
    list(dims = c(1L, 0L, 3L), "'dims' entry 3 is 3 but must lie in 0..2"),
    list(dims = c(1L, -1L, 2L), "'dims' entry 2 is -1 but must lie in 0..2"),
    list(dims = c(1L, NA, 2L), "'dims' entry 2 is NA but must lie in 0..2"),
    list(dims = c(1L, 1L, 2L), "'dims' entries 1 and 2 both name after-dimension 1"),
    list(dims = c(1L, 0L, 0L), "after-dimension 2 is named by no entry of 'dims'"),
    # invariant 3: indices in range
    list(indices = list(c(1L, 1L, 3L), c(1L, 1L), c(1L, 2L, 3L, 0L)),
         "'indices' element 1 entry 3 is 3 but must lie in 0..2 (the extent of after-dimension 1)"),
    list(indices = list(c(1L, NA, 2L), c(1L, 1L), c(1L, 2L, 3L, 0L)),
         "'indices' element 1 entry 2 is NA but must lie in 0..2"),
    list(indices = list(c(1L, 1L, 2L), c(1L, 2L), c(1L, 2L, 3L, 0L)),
         "'indices' element 2 entry 2 is 2 but before-dimension 2 is dropped, so entries must be 0 or 1"),
    # invariant 4: invIndices the inverse of indices, nothing empty
    list(indices = list(c(1L, 1L, 0L), c(1L, 1L), c(1L, 2L, 3L, 0L)),
         invIndices = list(list(1:2, integer(0)), list(1:2), list(1L, 2L, 3L)),
         "after subscript 2 of after-dimension 1 is reached by no subscript of before-dimension 1"),
    list(indices = list(c(1L, 1L, 2L), c(0L, 0L), c(1L, 2L, 3L, 0L)),
         invIndices = list(list(1:2, 3L), list(integer(0)), list(1L, 2L, 3L)),
         "dropped before-dimension 2 has no included subscript"),
    list(invIndices = list(list(1L, 3L), list(1:2), list(1L, 2L, 3L)),
         "'invIndices' element 1 vector 1 is (1) but must list the subscripts (1, 2) whose 'indices' entry is 1"),
    list(invIndices = list(list(c(1L, 2L, 2L), 3L), list(1:2), list(1L, 2L, 3L)),
         "'invIndices' element 1 vector 1 is (1, 2, 2)"),
    list(invIndices = list(list(c(1L, NA), 3L), list(1:2), list(1L, 2L, 3L)),
         "'invIndices' element 1 vector 1 is (1, NA)"),
    list(invIndices = list(list(1:2, 3L), list(2L), list(1L, 2L, 3L)),
         "'invIndices' element 2 vector 1 is (2) but must list the subscripts (1, 2) whose 'indices' entry is 1"),
    # invariant 5: multipliers
    list(multiplierBefore = c(1L, 3L, 3L),
         "'multiplierBefore' is (1, 3, 3) but 'dimBefore' gives (1, 3, 6)"),
    list(multiplierAfter = c(1L, 3L),
         "'multiplierAfter' is (1, 3) but 'dimAfter' gives (1, 2)")
  )
  for (cs in cases) {
    n <- length(cs)
    bad <- do.call(set_slot, c(list(tr), cs[-n]))
    expect_error(validObject(bad), cs[[n]], fixed = TRUE)
  }
  # the constructor reports the same failures
  expect_refusal(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2),
                                 list(c(1, 1, 2), c(1, 2), c(1, 2, 3, 0)))), "quadrix_error_transform",
                 "before-dimension 2 is dropped, so entries must be 0 or 1")
  expect_refusal(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2),
                                 list(c(1, 1, 3), c(1, 1), c(1, 2, 3, 0)))), "quadrix_error_transform",
                 "after subscript 2 of after-dimension 1 is reached by no subscript")

  et <- extendTransform(c(0, 1), list(NULL, c(2, 1)), dimAfter = c(3, 2))
  cases <- list(
    list(indices = list(NULL, 2:1), "'indices' element 1 must be an integer vector, not NULL"),
    list(dims = 1L, "'dims' has 1 entries but 'dimAfter' has 2"),
    list(indices = list(2:1), "'indices' has 1 elements but 'dimAfter' has 2"),
    list(dimAfter = c(3L, NA), "'dimAfter' entry 2 is NA"),
    list(dimAfter = c(70000L, 70000L),
         "the extents in 'dimAfter' give the after array 4900000000 cells, more than 2147483647"),
    list(dims = c(-1L, 1L), "'dims' entry 1 is -1 but must be 0 or a before-dimension number"),
    list(dims = c(1L, 1L), indices = list(1:3, 2:1),
         "'dims' entries 1 and 2 both name before-dimension 1"),
    list(indices = list(integer(0), 2L),
         "'indices' element 2 has 1 entries but 'dimAfter' entry 2 is 2"),
    list(indices = list(integer(0), c(2L, 0L)),
         "'indices' element 2 entry 2 is 0 but must be a subscript of before-dimension 1"),
    list(indices = list(integer(0), c(NA, 1L)), "'indices' element 2 entry 1 is NA")
  )
  for (cs in cases) {
    n <- length(cs)
    bad <- do.call(set_slot, c(list(et), cs[-n]))
    expect_error(validObject(bad), cs[[n]], fixed = TRUE)
  }
})

test_that("the positional forms take their arguments in order or by name", {
  ind <- list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0))
  tr <- ex_tr()
  for (other in list(collapseTransform(dimBefore = c(3, 2, 4), dims = c(1, 0, 2), indices = ind),
                     collapseTransform(indices = ind, dims = c(1, 0, 2), dimBefore = c(3, 2, 4)),
                     collapseTransform(c(3, 2, 4), indices = ind, dims = c(1, 0, 2)),
                     collapseTransform(c(3, 2, 4), c(1, 0, 2), ind, c(2, 3))))
    expect_identical(other, tr)
  et <- extendTransform(c(0, 1), list(NULL, c(2, 1)), c(3, 2))
  for (other in list(extendTransform(dims = c(0, 1), indices = list(NULL, c(2, 1)), dimAfter = c(3, 2)),
                     extendTransform(dimAfter = c(3, 2), list(NULL, c(2, 1)), dims = c(0, 1)),
                     extendTransform(c(0, 1), indices = list(NULL, c(2, 1)), c(3, 2))))
    expect_identical(other, et)
  expect_identical(tr@dimnamesBefore, list())
  expect_identical(et@dimnamesAfter, list())
})

test_that("constructor errors are the constructor's own", {
  ind <- list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0))
  cases <- list(
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 3), ind)), "named by no entry of 'dims'"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0, 2), list(factor(c("a", "a", "b")), c(1, 1), 1:4))),
         "'indices[[1]]' is a factor: give after labels in the labelled form"),
    list(quote(collapseTransform(c(3, 2, 4), c(1, 0))), "'indices' is missing: the positional form is collapseTransform(dimBefore, dims, indices, dimAfter = NULL)"),
    list(quote(extendTransform(c(0, 1), list(NULL, factor(c("a", "b"))), c(3, 2))),
         "'indices[[2]]' is a factor"),
    list(quote(extendTransform(c(0, -1), list(NULL, 1:2), c(3, 2))), "'dims' entry 2 is -1")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], "quadrix_error", cs[[2]])
    expect_identical(conditionCall(err)[[1]], cs[[1]][[1]])
    expect_no_match(conditionMessage(err), "validObject|invalid class")
  }
})

test_that("validity checks the label slots", {
  tr <- ex_tr()
  et <- extendTransform(c(0, 1), list(NULL, c(2, 1)), dimAfter = c(3, 2))
  labels <- list(a = c("x", "y", "z"), b = c("p", "q"), c = c("k", "l", "m", "n"))
  good <- tr
  good@dimnamesBefore <- labels
  good@dimnamesAfter <- list(a = c("x", "z"), c = NULL)
  expect_true(validObject(good, test = TRUE))
  cases <- list(
    list(tr, dimnamesBefore = labels[1:2], "'dimnamesBefore' has 2 elements but 'dimBefore' has 3"),
    list(tr, dimnamesBefore = unname(labels), "'dimnamesBefore' must have distinct, non-empty names"),
    list(tr, dimnamesBefore = setNames(labels, c("a", "a", "b")), "distinct, non-empty names"),
    list(tr, dimnamesBefore = replace(labels, 2, list(1:2)),
         "'dimnamesBefore' element 2 must be a character vector or NULL, not integer"),
    list(tr, dimnamesAfter = list(a = "x", c = c("k", "l", "m")),
         "'dimnamesAfter' element 1 has 1 labels but 'dimAfter' entry 1 is 2"),
    list(et, dimnamesAfter = list(a = c("x", "y", "z")), "'dimnamesAfter' has 1 elements but 'dimAfter' has 2"),
    list(et, dimnamesBefore = list(), dimnamesAfter = list(n = NULL, m = c("p", "q", "r")),
         "'dimnamesAfter' element 2 has 3 labels but 'dimAfter' entry 2 is 2"),
    list(et, dimnamesBefore = list(u = "only"),
         "'indices' element 2 entry 1 is 2 but before-dimension 1 has 1 labels"),
    list(extendTransform(c(0, 2), list(NULL, 1:2), c(3, 2)), dimnamesBefore = list(u = "a"),
         "'dims' entry 2 is 2 but 'dimnamesBefore' has 1 elements")
  )
  for (cs in cases) {
    obj <- cs[[1]]
    for (n in setdiff(names(cs), "")) methods::slot(obj, n, check = FALSE) <- cs[[n]]
    expect_error(validObject(obj), cs[[length(cs)]], fixed = TRUE)
  }
})

test_that("a transform shows one line per dimension", {
  expect_identical(capture.output(ex_tr()), c(
    "A collapse transform of 3 before-dimensions",
    "  before-dimension 1  3  2 groups          -> after-dimension 1",
    "  before-dimension 2  2  dropped",
    "  before-dimension 3  4  kept, 1 excluded  -> after-dimension 2",
    "After: 2 x 3"))
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = age_groups(), sex = NULL,
                          region = c("N", "N", "S", "S", NA),
                          year = factor(2021:2023, levels = c(2023, 2021, 2022)),
                          .order = c("region", "age", "year"))
  expect_identical(capture.output(tr), c(
    "A collapse transform of 4 before-dimensions",
    "  age     101  21 groups             -> age",
    "  sex       2  dropped",
    "  region    5  2 groups, 1 excluded  -> region",
    "  year      3  kept, reordered       -> year",
    "After: region 2 x age 21 x year 3"))
  expect_identical(summary(tr),
                   data.frame(dimension = c("age", "sex", "region", "year"),
                              extent = c(101L, 2L, 5L, 3L),
                              fate = c("21 groups", "dropped", "2 groups, 1 excluded",
                                       "kept, reordered"),
                              after = c("age", NA, "region", "year")))
  et <- extendTransform(collapseArray(pop, tr),
                        list(age = 0:100, year = 2021:2023, variant = c("lo", "hi"),
                             region = c("S", "N")),
                        age = age_groups())
  expect_identical(capture.output(et), c(
    "An extend transform to 4 after-dimensions",
    "  age      101  spread from 21 subscripts  <- age",
    "  year       3  reordered or subset        <- year",
    "  variant    2  new",
    "  region     2  reordered or subset        <- region",
    "After: age 101 x year 3 x variant 2 x region 2"))
  # a broken object says what is wrong instead
  bad <- ex_tr()
  bad@dims <- c(1L, 0L, 3L)
  expect_identical(capture.output(bad)[2], "  invalid: 'dims' entry 3 is 3 but must lie in 0..2")
})
