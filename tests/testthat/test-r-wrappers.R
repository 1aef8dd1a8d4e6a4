ex_pair <- function() {
  args <- list(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  list(s4 = do.call(collapseTransform, args), plain = do.call(make_collapse, args))
}

# Each wrapper with whole-number doubles, against the raw routine with
# integers.
wrapper_cases <- function(tr) list(
  list(cellAfter(14, tr), qcall("getIAfter_R", 14L, tr)),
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
  list(redistributeMeans(c(4, 0, 2, 0, 1, 3), 1:24, tr),
       array(qcall("redistributeInnerMeans_R", c(4L, 0L, 2L, 0L, 1L, 3L),
                   as.double(1:24), tr), c(3, 2, 4)))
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
  # an all-NA logical vector is an integer NA, integer means and weights are
  # double, and arrays pass as their values
  set.seed(7)
  a <- rpoisDiffConstr(c(5L, 3L, 2L), c(1L, NA, 0L), matrix(c(2, 0, NA), 1), 10)
  set.seed(7)
  b <- qcall("rpoisDiffConstr_R", c(5, 3, 2), c(1, NA, 0), c(2L, 0L, NA), 10L)
  expect_identical(a, b)
  expect_identical(rpoisDiffConstr(1, 1, 0, NA),
                   list(y1 = NA_integer_, y2 = NA_integer_, y3 = 0L))
})

test_that("the lookups run over vectors of positions", {
  tr <- ex_pair()$s4
  expect_identical(cellAfter(c(a = 14, b = 20, c = 1), tr), c(a = 5L, b = 0L, c = 1L))
  expect_identical(cellsBefore(c(x = 5, y = 2), tr),
                   list(x = c(13L, 14L, 16L, 17L), y = c(3L, 6L)))
  expect_identical(cellsShared(c(13, 20), tr), list(c(13L, 14L, 16L, 17L), integer(0)))
  expect_identical(cellAfter(integer(0), tr), integer(0))
  expect_identical(cellsBefore(numeric(0), tr), list())
  # an error names the element
  err <- expect_refusal(quote(cellAfter(c(1, 25, 2), tr)), "quadrix_error_argument",
                        "'position' entry 2: .*25", fixed = FALSE)
  expect_identical(conditionCall(err)[[1]], quote(cellAfter))
  expect_refusal(quote(cellsBefore(c(1, 7), tr)), "quadrix_error_argument",
                 "'position' entry 2: .*7", fixed = FALSE)
  expect_refusal(quote(cellsShared(c(1, NA), tr)), "quadrix_error_argument", "'position' entry 2")
  set.seed(20261222)
  for (k in 1:40) {
    tr <- random_collapse(shuffle = k %% 2 == 0, s4 = k %% 3 == 0)
    nB <- prod(slot_of(tr, "dimBefore")); nA <- prod(slot_of(tr, "dimAfter"))
    pb <- sample(nB, sample(2:6, 1), replace = TRUE)
    pa <- c(seq_len(nA), 1L)
    expect_identical(cellAfter(as.double(pb), tr),
                     vapply(pb, function(p) qcall("getIAfter_R", p, tr), 1L))
    expect_identical(cellsBefore(pa, tr), lapply(pa, function(p) qcall("getIBefore_R", p, tr)))
    expect_identical(cellsShared(pb, tr), lapply(pb, function(p) qcall("getIShared_R", p, tr)))
  }
})

test_that("posToMar and marToPos invert each other as arrayInd does", {
  set.seed(3)
  for (k in 1:30) {
    ext <- sample(5, sample(4, 1), replace = TRUE)
    n <- prod(ext)
    p <- sample(n, sample(1:8, 1), replace = TRUE)
    mar <- posToMar(as.double(p), as.double(ext))
    expect_identical(mar, arrayInd(p, ext))
    expect_identical(marToPos(mar, ext), p)
    expect_identical(marToPos(as.double(mar[1, ]), ext), p[1])
  }
  expect_identical(posToMar(14, c(age = 3, sex = 2, region = 4)),
                   matrix(c(2L, 1L, 3L), 1, dimnames = list(NULL, c("age", "sex", "region"))))
  expect_identical(posToMar(integer(0), c(3, 2)), matrix(integer(0), 0, 2))
  expect_identical(posToMar(c(1, 1), integer(0)), matrix(integer(0), 2, 0))
  expect_identical(marToPos(integer(0), integer(0)), 1L)
  expect_identical(marToPos(matrix(integer(0), 2, 0), integer(0)), c(1L, 1L))
  expect_identical(marToPos(matrix(integer(0), 0, 3), c(3, 2, 4)), integer(0))
})

test_that("positions and margins outside their array are errors naming the entry", {
  cases <- list(
    list(quote(posToMar(c(1, 25), c(3, 2, 4))), "'positions' entry 2 is 25 but the array has 24 cells"),
    list(quote(posToMar(c(0, 1), c(3, 2, 4))), "'positions' entry 1 is 0"),
    list(quote(posToMar(NA, c(3, 2, 4))), "'positions' entry 1 is NA"),
    list(quote(posToMar("1", 3)), "'positions' must be a numeric vector, not a character vector"),
    list(quote(posToMar(1, c(3, 0))), "'extents' entry 2 is 0 but must be at least 1"),
    list(quote(posToMar(1, c(70000, 70000))), "the extents in 'extents' give the array 4900000000 cells, more than 2147483647"),
    list(quote(posToMar(3, c(2, 1e10))), "'extents' must hold whole numbers"),
    list(quote(marToPos(c(2, 3, 3), c(3, 2, 4))), "'margins' entry 2 is 3 but must lie in 1..2 (the extent of dimension 2)"),
    list(quote(marToPos(c(1, NA, 1), c(3, 2, 4))), "'margins' entry 2 is NA"),
    list(quote(marToPos(rbind(c(1, 1, 1), c(4, 1, 1)), c(3, 2, 4))),
         "'margins' row 2 column 1 is 4 but must lie in 1..3"),
    list(quote(marToPos(c(1, 1), c(3, 2, 4))), "'margins' has 2 entries but 'extents' has 3"),
    list(quote(marToPos(matrix(1, 2, 2), c(3, 2, 4))), "'margins' has 2 columns but 'extents' has 3"),
    list(quote(marToPos(2, integer(0))), "'margins' has 1 entry but 'extents' has 0"),
    list(quote(marToPos("1", 3)), "'margins' must be a numeric vector or matrix"),
    list(quote(marToPos(c(1, 1), c(1, 0.5))), "'extents' must hold whole numbers"),
    list(quote(marToPos(c(1, 1.5), c(3, 2))), "'margins' must hold whole numbers")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], "quadrix_error_argument", cs[[2]])
    expect_identical(conditionCall(err)[[1]], cs[[1]][[1]])
  }
})

test_that("wrappers refuse non-whole numbers and pass native errors through", {
  tr <- ex_pair()$s4
  cases <- list(
    list(quote(cellAfter(1.5, tr)), "'position' must hold whole numbers"),
    list(quote(cellsBefore(Inf, tr)), "'position' must hold whole numbers"),
    list(quote(transformedIndex(c(1, 1, 2.5), tr)), "'margin' must hold whole numbers"),
    list(quote(redistributeDraws(c(1.5, 0, 0, 0, 0, 0), rep(1, 24), tr)), "'counts' element 1 is 1.5 but redistributeDraws() draws whole numbers"),
    list(quote(rpoisDiffConstr(1, 1, 0, 2.5)), "'maxAttempt' must hold whole numbers"),
    # native messages, by a distinctive part
    list(quote(cellAfter("1", tr)), "'position'"),
    list(quote(cellAfter(25, tr)), "25"),
    list(quote(cellsBefore(7, tr)), "7"),
    list(quote(collapseArray(array(TRUE, c(3, 2, 4)), tr)), "'x' must be an integer or double array, not a logical array"),
    list(quote(redistributeMeans(c(1, 0, 0, 0, 0, 0), rep(0, 24), tr)), "sum to 0"),
    list(quote(redistributeDraws(1:7, rep(1, 24), tr)), "'counts'"),
    list(quote(redistributeMeans(1L, "a", tr)), "'weights'"),
    list(quote(rpoisDiffConstr("1", 1, 0, 1)), "'mean1'")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], "quadrix_error_argument", cs[[2]])
    expect_identical(conditionCall(err)[[1]], cs[[1]][[1]])
  }
  # transforms are not validated: a broken one reaches the native checks
  bad <- tr
  bad@dims <- c(1L, 0L, 3L)
  expect_false(isTRUE(validObject(bad, test = TRUE)))
  expect_refusal(quote(collapseArray(array(1:24, c(3, 2, 4)), bad)), "quadrix_error_transform",
                 "'dims'")
  bad <- tr
  bad@multiplierAfter <- c(1L, 3L)
  expect_false(isTRUE(validObject(bad, test = TRUE)))
  expect_identical(cellAfter(14, bad), 7L)
})

test_that("what is not a transform of the right kind is refused as such", {
  tr <- ex_pair()$s4
  et <- extendTransform(c(0, 1), list(NULL, c(2, 1)), c(3, 2))
  uses <- list(
    quote(collapseArray(array(1:24, c(3, 2, 4)), t)),
    quote(cellAfter(1, t)), quote(cellsBefore(1, t)),
    quote(cellsShared(1, t)), quote(transformedIndex(c(1, 1, 1), t)),
    quote(affectingIndices(c(1, 1), t)), quote(relatedIndices(c(1, 1, 1), t)),
    quote(marBeforeToMarAfter(c(1, 1, 1), t)), quote(marAfterToPosBefore(c(1, 1), t)),
    quote(redistributeMeans(1, rep(1, 24), t)), quote(redistributeDraws(1, rep(1, 24), t)))
  wrong <- list(list(list(), "a list"), list(NULL, "NULL"), list(1:3, "an integer vector"),
                list(et, "an ExtendTransform"))
  for (use in uses) for (w in wrong) {
    t <- w[[1]]
    expect_refusal(use, "quadrix_error_argument",
                   paste("'transform' must be a collapse transform, not", w[[2]]))
  }
  expect_refusal(quote(extendArray(array(1:2, 2), tr)), "quadrix_error_argument",
                 "'transform' must be an extend transform, not a CollapseTransform")
  err <- expect_refusal(quote(redistributeMeans(1, 1, list())), "quadrix_error_argument")
  expect_identical(conditionCall(err)[[1]], quote(redistributeMeans))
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
           array(qcall("redistributeInnerMeans_R", counts, w, tr), db)),
      list({ set.seed(k); redistributeDraws(as.double(counts), w, tr) },
           { set.seed(k); array(qcall("redistributeInnerDistn_R", counts, w, tr), db) }))
    for (p in pairs)
      expect_identical(p[[1]], p[[2]])
    a <- marBeforeToMarAfter(mb, tr)
    r <- ref_mar_after(mb, tr)
    expect_identical(a, if (is.null(r)) integer(length(da)) else r)
  }
})

test_that("the package calls its routines through the registered symbols", {
  ns <- asNamespace("quadrix")
  first <- list()
  walk <- function(e) {
    if (!is.call(e)) return()
    if (identical(e[[1]], quote(.Call))) first[[length(first) + 1]] <<- e[[2]]
    lapply(as.list(e)[-1], function(a) if (!missing(a)) walk(a))
  }
  for (f in Filter(is.function, mget(ls(ns, all.names = TRUE), ns)))
    walk(body(f))
  expect_gt(length(first), 10)
  expect_false(any(vapply(first, is.character, NA)))
  symbols <- grep("^C_", ls(ns, all.names = TRUE), value = TRUE)
  expect_setequal(sub("^C_", "", symbols), names(getDLLRegisteredRoutines("quadrix")$.Call))
  for (s in symbols) expect_s3_class(get(s, ns), "NativeSymbolInfo")
})

# The lookups over many positions, against the routine called once per
# position: the same results, and the same error (with the entry at fault)
# for positions outside the array and for transforms edited into shapes
# that the routine refuses or reads differently.
test_that("lookups over many positions give what the routine gives one by one", {
  vectorised <- function(f, p, tr)
    tryCatch(f(p, tr), error = function(e) conditionMessage(e))
  edits <- list(
    function(tr) tr,
    function(tr) { i <- sample(length(slot_of(tr, "indices")), 1)
                   attr(tr, "indices")[[i]][1] <- 99L; tr },
    function(tr) { attr(tr, "indices")[[1]] <- as.double(slot_of(tr, "indices")[[1]]); tr },
    function(tr) { attr(tr, "dims")[1] <- 7L; tr },
    function(tr) { attr(tr, "dims") <- rep(max(slot_of(tr, "dims")), length(slot_of(tr, "dims"))); tr },
    function(tr) { attr(tr, "multiplierAfter")[1] <- 0L; tr },
    function(tr) { attr(tr, "multiplierBefore")[1] <- -1L; tr },
    function(tr) { attr(tr, "invIndices")[[1]][[1]] <- c(1, 2); tr },
    function(tr) { attr(tr, "invIndices")[[1]][[1]] <- c(0L, 1L); tr },
    function(tr) { attr(tr, "invIndices")[[1]] <- attr(tr, "invIndices")[[1]][1]; tr },
    function(tr) { attr(tr, "dimBefore") <- as.double(slot_of(tr, "dimBefore")); tr })
  set.seed(99)
  for (k in 1:120) {
    tr <- edits[[(k - 1) %% length(edits) + 1]](random_collapse(shuffle = k %% 4 == 0))
    nB <- prod(slot_of(tr, "dimBefore")); nA <- prod(slot_of(tr, "dimAfter"))
    pb <- sample(nB, sample(2:8, 1), replace = TRUE)
    pa <- sample(nA, sample(2:8, 1), replace = TRUE)
    if (k %% 5 == 0) { pb[2] <- as.integer(nB) + 1L; pa[2] <- NA }
    expect_identical(vectorised(cellAfter, pb, tr), lookup_one_by_one("getIAfter_R", pb, tr, FALSE))
    expect_identical(vectorised(cellsBefore, pa, tr), lookup_one_by_one("getIBefore_R", pa, tr, TRUE))
    expect_identical(vectorised(cellsShared, pb, tr), lookup_one_by_one("getIShared_R", pb, tr, TRUE))
  }
})

# Enough positions for the vectors (beyond the crossover, and on both sides
# of the before and after cell counts), against the routine one position at
# a time, on valid transforms and on transforms edited slot by slot, some
# of which the slot guard lets through (candidate lists swapped, an
# 'indices' entry moved within range), some not.
test_that("lookups over many positions agree with the routine on valid and edited transforms", {
  vectorised <- function(f, p, tr)
    tryCatch(f(p, tr), error = function(e) {
      expect_s3_class(e, "quadrix_error_argument")
      conditionMessage(e)
    })
  edits <- list(
    function(tr) tr,
    function(tr) { attr(tr, "invIndices") <- lapply(slot_of(tr, "invIndices"), rev); tr },
    function(tr) { i <- which.max(slot_of(tr, "dimBefore"))
                   v <- slot_of(tr, "indices")[[i]]; top <- max(v)
                   attr(tr, "indices")[[i]][1] <- sample(0:top, 1); tr },
    function(tr) { i <- sample(length(slot_of(tr, "indices")), 1)
                   attr(tr, "indices")[[i]][1] <- 99L; tr },
    function(tr) { attr(tr, "indices")[[1]] <- as.double(slot_of(tr, "indices")[[1]]); tr },
    function(tr) { attr(tr, "dims")[1] <- 7L; tr },
    function(tr) { attr(tr, "multiplierAfter")[1] <- 0L; tr },
    function(tr) { attr(tr, "multiplierBefore")[1] <- -1L; tr },
    function(tr) { attr(tr, "invIndices")[[1]][[1]] <- c(1, 2); tr },
    function(tr) { attr(tr, "invIndices")[[1]][[1]] <- c(0L, 1L); tr },
    function(tr) { attr(tr, "invIndices")[[1]][[1]] <- rep(1L, 9); tr },
    function(tr) { attr(tr, "invIndices")[[1]] <- attr(tr, "invIndices")[[1]][1]; tr },
    function(tr) { attr(tr, "dimAfter") <- NULL; tr },
    function(tr) { attr(tr, "dimBefore") <- as.double(slot_of(tr, "dimBefore")); tr })
  set.seed(2026)
  for (k in 1:140) {
    tr <- edits[[(k - 1) %% length(edits) + 1]](
      random_collapse(maxDims = 5, shuffle = k %% 3 == 0, s4 = k %% 4 == 0))
    nB <- prod(slot_of(tr, "dimBefore")); nA <- prod(slot_of(tr, "dimAfter"))
    n <- sample(c(40, 90, 400, 700), 1)
    pb <- sample(nB, n, replace = TRUE)
    pa <- sample(nA, n, replace = TRUE)
    if (k %% 7 == 0) { pb[n - 1] <- as.integer(nB) + 1L; pa[3] <- NA }
    expect_identical(vectorised(cellAfter, pb, tr), lookup_one_by_one("getIAfter_R", pb, tr, FALSE))
    expect_identical(vectorised(cellsBefore, pa, tr), lookup_one_by_one("getIBefore_R", pa, tr, TRUE))
    expect_identical(vectorised(cellsShared, pb, tr), lookup_one_by_one("getIShared_R", pb, tr, TRUE))
  }
  # every cell, in order and as doubles, and a transform with no after
  # dimensions, dropped dimensions that exclude a subscript, and extents 1
  trs <- list(make_collapse(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(0, 1), c(1, 2, 3, 0))),
              make_collapse(c(1, 5, 1), c(0, 1, 0), list(1, c(2, 0, 1, 2, 1), 1)),
              make_collapse(c(4, 1, 3), c(0, 0, 0), list(c(1, 0, 1, 1), 1, c(0, 1, 1)),
                            dimAfter = integer(0)))
  for (tr in trs) {
    nB <- prod(slot_of(tr, "dimBefore")); nA <- prod(slot_of(tr, "dimAfter"))
    all <- rep(seq_len(nB), 30)
    expect_identical(cellAfter(as.double(all), tr), lookup_one_by_one("getIAfter_R", all, tr, FALSE))
    expect_identical(cellsShared(all, tr), lookup_one_by_one("getIShared_R", all, tr, TRUE))
    expect_identical(cellsBefore(rep(seq_len(nA), 60), tr),
                     lookup_one_by_one("getIBefore_R", rep(seq_len(nA), 60), tr, TRUE))
  }
})

test_that("'labels' is TRUE or FALSE, and a logical position is refused", {
  tr <- ex_pair()$s4
  cases <- list(list(NA, "NA"), list("yes", "\"yes\""), list(1, "1"), list("TRUE", "\"TRUE\""),
                list(c(TRUE, FALSE), "a logical vector"), list(NULL, "NULL"),
                list(list(TRUE), "a list"))
  for (f in c("cellAfter", "cellsBefore", "cellsShared")) {
    for (cs in cases) {
      err <- expect_refusal(as.call(list(as.name(f), 1, tr, labels = cs[[1]])),
                            "quadrix_error_argument",
                            paste("'labels' must be TRUE or FALSE, not", cs[[2]]))
      expect_s3_class(err, "quadrix_error_argument")
      expect_identical(conditionCall(err)[[1]], as.name(f))
    }
    for (p in list(TRUE, c(TRUE, FALSE), c(a = FALSE))) {
      err <- expect_refusal(as.call(list(as.name(f), p, tr)), "quadrix_error_argument",
                            "'position' must be a numeric vector, not a logical vector")
      expect_s3_class(err, "quadrix_error_argument")
    }
  }
  # the entry at fault is named under the user's call on the vectorised path too
  err <- expect_refusal(quote(cellsShared(c(rep(13, 60), 25, 1), tr)), "quadrix_error_argument",
                        "'position' entry 61: ")
  expect_s3_class(err, "quadrix_error_argument")
  expect_identical(conditionCall(err)[[1]], quote(cellsShared))
})

test_that("numbers given as labels are labels by the one rule", {
  x <- array(1:6, c(3, 2), dimnames = list(size = c("0", "2.5", "100000"), sex = c("F", "M")))
  tr <- collapseTransform(x, sex = NULL)
  expect_identical(cellAfter(data.frame(size = c(100000, 2.5, -0), sex = "M"), tr), 3:1)
  expect_identical(cellAfter(data.frame(size = 100000L, sex = "F"), tr), 3L)
  expect_identical(cellsBefore(data.frame(size = c(1e5, 0)), tr), list(c(3L, 6L), c(1L, 4L)))
  expect_identical(cellsShared(data.frame(size = 1e5, sex = "F"), tr), c(3L, 6L))
  err <- expect_refusal(quote(cellAfter(data.frame(size = 1e6, sex = "F"), tr)), "quadrix_error_argument",
                        "'position' row 1 gives '1000000' for dimension 'size', which is not one of its labels")
  expect_s3_class(err, "quadrix_error_argument")
})

test_that("a weighted transform is refused by the lookups and index queries, saying why", {
  weighted <- structure(list(), class = "WeightedTransform")
  for (f in c("cellAfter", "cellsBefore", "cellsShared", "transformedIndex",
              "affectingIndices", "relatedIndices", "marBeforeToMarAfter",
              "marAfterToPosBefore")) {
    err <- expect_refusal(as.call(list(as.name(f), 1, weighted)), "quadrix_error_transform",
                          "'transform' is a weighted transform: its before cells send shares to several after cells, so there is no single after cell")
    expect_s3_class(err, "quadrix_error_transform")
    expect_identical(conditionCall(err)[[1]], as.name(f))
  }
})
