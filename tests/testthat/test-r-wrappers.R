ex_pair <- function() {
  args <- list(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  list(s4 = do.call(collapseTransform, args), plain = do.call(make_collapse, args))
}

# Each wrapper with whole-number doubles, against the raw routine with
# integers; 'raw' receives the transform.
wrapper_cases <- function(tr) list(
  list(cellAfter(14, tr), qcall("getIAfter_R", 14L, tr)),
  list(cellAfter(c(20, 1), tr), qcall("getIAfter_R", c(20L, 1L), tr)),
  list(cellsBefore(5, tr), qcall("getIBefore_R", 5L, tr)),
  list(cellsShared(13, tr), qcall("getIShared_R", 13L, tr)),
  list(cellsShared(20, tr), qcall("getIShared_R", 20L, tr)),
  list(transformedIndex(c(2, 1, 3), tr), qcall("get_transformed_index_R", c(2L, 1L, 3L), tr)),
  list(transformedIndex(c(2, 1, 4), tr), NULL),
  list(affectingIndices(c(1, 3), tr), qcall("get_affecting_indices_R", c(1L, 3L), tr)),
  list(relatedIndices(c(3, 2, 4), tr), qcall("get_related_indices_R", c(3L, 2L, 4L), tr)),
  list(marBeforeToMarAfter(c(2, 1, 3), tr),
       qcall("marBeforeToMarAfter_R", c(2L, 1L, 3L), slot_of(tr, "indices"),
             slot_of(tr, "dims"), slot_of(tr, "dimAfter"))),
  list(marAfterToPosBefore(c(1, 3), tr),
       qcall("marAfterToPosBefore_R", c(1L, 3L), slot_of(tr, "dims"),
             slot_of(tr, "multiplierBefore"), slot_of(tr, "invIndices"))),
  list(collapseArray(array(1:24, c(3, 2, 4)), tr),
       qcall("collapse_R", array(1:24, c(3, 2, 4)), tr)),
  list(redistributeMeans(c(4, 0, 2, NA, 1, 3), 1:24, tr),
       qcall("redistributeInnerMeans_R", c(4L, 0L, 2L, NA, 1L, 3L), as.double(1:24), tr))
)

test_that("wrappers coerce whole numbers and give what the routine gives", {
  for (tr in ex_pair()) {
    for (cs in wrapper_cases(tr))
      expect_identical(cs[[1]], cs[[2]])
    expect_identical(cellsBefore(5L, tr), c(13L, 14L, 16L, 17L))
    expect_identical(c(collapseArray(array(1:24, c(3, 2, 4)), tr)),
                     c(12L, 9L, 36L, 21L, 60L, 33L))
  }
  et <- extendTransform(c(0, 1), list(NULL, c(2, 1)), c(3, 2))
  x <- array(c(10, 20), 2)
  expect_identical(extendArray(x, et), qcall("extend_R", x, et))
  expect_identical(posToMar(14, c(3, 2, 4)), c(2L, 1L, 3L))
  expect_identical(posToMar(25, c(3, 2, 4)), qcall("posToMar_R", 25L, c(3L, 2L, 4L)))
  expect_identical(marToPos(c(2, 1, 3), c(1, 3, 6)), 14L)
  expect_identical(marToPos(2, integer(0)), 1L)
  # an all-NA logical vector is an integer NA, integer means and weights are double
  set.seed(7)
  a <- rpoisDiffConstr(c(5L, 3L, 2L), c(1L, NA, 0L), c(2, 0, NA), 10)
  set.seed(7)
  b <- qcall("rpoisDiffConstr_R", c(5, 3, 2), c(1, NA, 0), c(2L, 0L, NA), 10L)
  expect_identical(a, b)
  expect_identical(rpoisDiffConstr(1, 1, 0, NA),
                   list(y1 = NA_integer_, y2 = NA_integer_, y3 = 0L))
})

test_that("wrappers refuse non-whole numbers and pass native errors through", {
  tr <- ex_pair()$s4
  cases <- list(
    list(quote(cellAfter(1.5, tr)), "'position' must hold whole numbers"),
    list(quote(cellsBefore(Inf, tr)), "'position' must hold whole numbers"),
    list(quote(transformedIndex(c(1, 1, 2.5), tr)), "'margin' must hold whole numbers"),
    list(quote(posToMar(3, c(2, 1e10))), "'extents' must hold whole numbers"),
    list(quote(marToPos(c(1, 1), c(1, 0.5))), "'multipliers' must hold whole numbers"),
    list(quote(redistributeMeans(c(1.5, 0), rep(1, 24), tr)), "'counts' must hold whole numbers"),
    list(quote(rpoisDiffConstr(1, 1, 0, 2.5)), "'maxAttempt' must hold whole numbers"),
    # native messages, unchanged
    list(quote(cellAfter("1", tr)), "'position' must be an integer vector, not character"),
    list(quote(cellAfter(25, tr)), "the before position is 25 but the before array has 24 cells"),
    list(quote(cellsBefore(integer(0), tr)), "'position' is empty"),
    list(quote(collapseArray(array(TRUE, c(3, 2, 4)), tr)),
         "can only handle real and integer array types"),
    list(quote(redistributeMeans(c(1, 0, 0, 0, 0, 0), rep(0, 24), tr)),
         "weights for element 1 of 'counts' sum to 0"),
    list(quote(redistributeDraws(1:7, rep(1, 24), tr)),
         "'counts' has 7 elements but the after array has 6 cells"),
    list(quote(redistributeMeans(1L, "a", tr)), "'weights' must be a real vector, not character"),
    list(quote(rpoisDiffConstr("1", 1, 0, 1)), "'mean1' must be a real vector, not character")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  # the wrapper's own call is reported
  expect_error(cellAfter(1.5, tr), class = "simpleError")
  err <- tryCatch(cellAfter(1.5, tr), error = identity)
  expect_identical(conditionCall(err)[[1]], quote(cellAfter))
  # transforms are not validated: a broken one reaches the native checks
  bad <- tr
  bad@dims <- c(1L, 0L, 3L)
  expect_false(isTRUE(validObject(bad, test = TRUE)))
  expect_error(collapseArray(array(1:24, c(3, 2, 4)), bad),
               "'dims' entry 3 is 3 but must lie in 0..2", fixed = TRUE)
  bad <- tr
  bad@multiplierAfter <- c(1L, 3L)
  expect_false(isTRUE(validObject(bad, test = TRUE)))
  expect_identical(cellAfter(14, bad), 7L)
})

test_that("wrappers agree with the raw routines on random transforms", {
  set.seed(20261221)
  for (k in 1:60) {
    tr <- random_collapse(shuffle = k %% 2 == 0, s4 = k %% 3 == 0)
    db <- slot_of(tr, "dimBefore"); da <- slot_of(tr, "dimAfter")
    pb <- sample(prod(db), 1); pa <- sample(prod(da), 1)
    mb <- arrayInd(pb, db)[1, ]; ma <- arrayInd(pa, da)[1, ]
    x <- array(round(rnorm(prod(db)), 2), db)
    counts <- sample(0:5, prod(da), replace = TRUE)
    w <- runif(prod(db)) + 0.1
    pairs <- list(
      list(cellAfter(pb, tr), qcall("getIAfter_R", pb, tr)),
      list(cellsBefore(pa, tr), qcall("getIBefore_R", pa, tr)),
      list(cellsShared(pb, tr), qcall("getIShared_R", pb, tr)),
      list(transformedIndex(as.double(mb), tr), qcall("get_transformed_index_R", mb, tr)),
      list(affectingIndices(as.double(ma), tr), qcall("get_affecting_indices_R", ma, tr)),
      list(relatedIndices(as.double(mb), tr), qcall("get_related_indices_R", mb, tr)),
      list(marAfterToPosBefore(ma, tr), ref_group(ma, tr)),
      list(collapseArray(x, tr), ref_collapse(x, tr)),
      list(redistributeMeans(as.double(counts), w, tr),
           qcall("redistributeInnerMeans_R", counts, w, tr)),
      list({ set.seed(k); redistributeDraws(as.double(counts), w, tr) },
           { set.seed(k); qcall("redistributeInnerDistn_R", counts, w, tr) }))
    for (p in pairs)
      expect_identical(p[[1]], p[[2]])
    a <- marBeforeToMarAfter(mb, tr)
    r <- ref_mar_after(mb, tr)
    expect_identical(a, if (is.null(r)) integer(length(da)) else r)
  }
})
