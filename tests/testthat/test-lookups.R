small <- function(first = c(1, 1, 2), inv1 = list(1:2, 3L), s4 = FALSE)
  make_collapse(c(3, 2), c(1, 2), list(first, 1:2), dimAfter = c(2, 2), s4 = s4)
big_example <- function()
  make_collapse(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))

test_that("positions and margins convert both ways", {
  ext <- c(3L, 2L, 4L)
  cases <- list(list(1L, c(1L, 1L, 1L)), list(14L, c(2L, 1L, 3L)),
                list(24L, c(3L, 2L, 4L)), list(25L, c(1L, 1L, 1L)))
  for (cs in cases)
    expect_identical(qcall("posToMar_R", cs[[1]], ext), cs[[2]])
  expect_identical(qcall("posToMar_R", c(14L, 99L, NA), ext), c(2L, 1L, 3L))
  expect_identical(qcall("marToPos_R", c(2L, 1L, 3L), c(1L, 3L, 6L)), 14L)
  expect_identical(qcall("posToMar_R", 5L, integer(0)), integer(0))
  expect_identical(qcall("marToPos_R", integer(0), integer(0)), 1L)
  expect_identical(qcall("marToPos_R", c(4L, 9L), 1L), 4L)
  set.seed(1)
  for (k in 1:50) {
    ext <- sample(6, sample(4, 1), TRUE)
    p <- sample(prod(ext), 1)
    mar <- qcall("posToMar_R", p, ext)
    expect_identical(mar, as.integer(arrayInd(p, ext)))
    expect_identical(qcall("marToPos_R", mar, multipliers(ext)), p)
  }
})

test_that("margin mapping follows the worked examples", {
  tr <- small()
  ind <- slot_of(tr, "indices"); inv <- slot_of(tr, "invIndices")
  expect_identical(qcall("marBeforeToMarAfter_R", c(2L, 2L), ind, 1:2, 1:2),
                   c(1L, 2L))
  expect_identical(qcall("marAfterToPosBefore_R", c(1L, 2L), 1:2, c(1L, 3L), inv),
                   c(4L, 5L))
  # dropped dimension
  ind <- list(c(1L, 1L), 1:3); inv <- list(list(1:2), list(1L, 2L, 3L))
  expect_identical(qcall("marBeforeToMarAfter_R", c(2L, 3L), ind, c(0L, 1L), 1L), 3L)
  expect_identical(qcall("marAfterToPosBefore_R", 3L, c(0L, 1L), 1:2, inv), 5:6)
  ind[[1]] <- c(0L, 1L)
  expect_identical(qcall("marBeforeToMarAfter_R", c(1L, 3L), ind, c(0L, 1L), 1L), 0L)
  # an exclusion on a later dimension clears what earlier ones wrote
  ind <- list(1:2, c(1L, 0L))
  expect_identical(qcall("marBeforeToMarAfter_R", c(2L, 2L), ind, 1:2, 1:2),
                   c(0L, 0L))
  # no before-dimensions; the result is as long as the fourth argument
  expect_length(qcall("marBeforeToMarAfter_R", integer(0), list(), integer(0), 1:3), 3)
  expect_identical(qcall("marAfterToPosBefore_R", integer(0), integer(0),
                         integer(0), list()), 1L)
  # candidate lists come out in their own order, not sorted
  inv <- list(list(c(2L, 1L), 3L), list(2L, 1L))
  expect_identical(qcall("marAfterToPosBefore_R", c(1L, 1L), 1:2, c(1L, 3L), inv),
                   c(5L, 4L))
})

test_that("cell lookups give the worked example", {
  for (s4 in c(FALSE, TRUE)) {
    tr <- small(s4 = s4)
    expect_identical(vapply(1:6, function(p) qcall("getIAfter_R", p, tr), 1L),
                     c(1L, 1L, 2L, 3L, 3L, 4L))
    expect_identical(lapply(1:6, function(p) qcall("getIShared_R", p, tr)),
                     list(1:2, 1:2, 3L, 4:5, 4:5, 6L))
    expect_identical(lapply(1:4, function(p) qcall("getIBefore_R", p, tr)),
                     list(1:2, 3L, 4:5, 6L))
  }
  tr <- small(first = c(1, 2, 0))
  expect_identical(qcall("getIAfter_R", c(3L, 1L), tr), 0L)
  expect_identical(qcall("getIShared_R", 6L, tr), integer(0))
  tr <- big_example()
  expect_identical(qcall("getIAfter_R", 14L, tr), 5L)
  expect_identical(qcall("getIBefore_R", 5L, tr), c(13L, 14L, 16L, 17L))
  expect_identical(qcall("getIAfter_R", 20L, tr), 0L)
  # getIAfter reads no dimAfter
  attr(tr, "dimAfter") <- NULL
  expect_identical(qcall("getIAfter_R", 14L, tr), 5L)
  expect_error(qcall("getIBefore_R", 1L, tr), "dimAfter")
  expect_error(qcall("getIShared_R", 1L, tr), "dimAfter")
})

test_that("lookups agree with the references on random transforms", {
  # whole result vectors per transform: the same checks as cell by cell
  set.seed(42)
  for (k in 1:150) {
    tr <- random_collapse(shuffle = k %% 2 == 0, s4 = k %% 3 == 0)
    dimBefore <- slot_of(tr, "dimBefore"); dimAfter <- slot_of(tr, "dimAfter")
    multB <- slot_of(tr, "multiplierBefore")
    nB <- prod(dimBefore); nA <- prod(dimAfter)
    positions_of <- function(subscripts)
      sort(as.integer(1 + (as.matrix(expand.grid(subscripts)) - 1) %*% multB))
    after <- vapply(seq_len(nB), function(p) qcall("getIAfter_R", p, tr), 1L)
    expect_identical(after, vapply(seq_len(nB), ref_iafter, 1L, tr = tr))
    groups <- lapply(seq_len(nA), function(p) qcall("getIBefore_R", p, tr))
    expect_identical(groups, lapply(seq_len(nA), ref_ibefore, tr = tr))
    # the groups cover every kept before cell exactly once
    expect_identical(sort(unlist(groups)), which(after > 0))

    shared <- lapply(seq_len(nB), function(p) qcall("getIShared_R", p, tr))
    expect_identical(shared, lapply(seq_len(nB), ref_ishared, tr = tr))
    margins <- lapply(seq_len(nB), function(p) as.integer(arrayInd(p, dimBefore)))
    related <- lapply(margins, function(m) qcall("get_related_indices_R", m, tr))
    kept <- which(after > 0)
    expect_identical(shared[kept], groups[after[kept]])
    expect_identical(lapply(shared[kept], sort), lapply(related[kept], positions_of))
    want <- lapply(margins[kept], ref_mar_after, tr = tr)
    expect_identical(lapply(margins[kept], function(m)
                       qcall("get_transformed_index_R", m, tr)), want)
    expect_identical(lapply(margins[kept], function(m)
                       qcall("marBeforeToMarAfter_R", m, slot_of(tr, "indices"),
                             slot_of(tr, "dims"), dimAfter)), want)
    excluded <- which(after == 0)
    expect_identical(related[excluded], lapply(margins[excluded], as.list))

    aff <- lapply(seq_len(nA), function(p)
      qcall("get_affecting_indices_R", as.integer(arrayInd(p, dimAfter)), tr))
    expect_identical(lapply(groups, sort), lapply(aff, positions_of))
    expect_identical(lapply(aff, function(a) lapply(a, sort)), aff)
  }
})

test_that("index queries follow the worked examples", {
  tr <- big_example()
  expect_identical(qcall("get_transformed_index_R", c(2L, 1L, 3L), tr), c(1L, 3L))
  expect_null(qcall("get_transformed_index_R", c(2L, 1L, 4L), tr))
  expect_identical(qcall("get_affecting_indices_R", c(1L, 3L), tr),
                   list(1:2, 1:2, 3L))
  expect_identical(qcall("get_affecting_indices_R", c(2L, 1L), tr),
                   list(3L, 1:2, 1L))
  expect_identical(qcall("get_related_indices_R", c(2L, 1L, 3L), tr),
                   list(1:2, 1:2, 3L))
  expect_identical(qcall("get_related_indices_R", c(3L, 2L, 4L), tr),
                   list(3L, 2L, 4L))
  ind <- slot_of(tr, "indices"); ind[[2]] <- c(1L, 0L); attr(tr, "indices") <- ind
  expect_identical(qcall("get_transformed_index_R", c(2L, 2L, 3L), tr), c(1L, 3L))
  expect_identical(qcall("get_related_indices_R", c(2L, 2L, 3L), tr),
                   list(2L, 2L, 3L))
  expect_identical(qcall("get_affecting_indices_R", c(1L, 3L), tr),
                   list(1:2, 1L, 3L))
  empty <- structure(list(), indices = list(), dims = integer(0),
                     dimBefore = integer(0), dimAfter = integer(0))
  expect_identical(qcall("get_affecting_indices_R", integer(0), empty), list())
  expect_identical(qcall("get_related_indices_R", integer(0), empty), list())
})

test_that("a transform without after-dimensions still recognises excluded cells", {
  tr <- make_collapse(3, 0, list(c(1, 0, 1)), dimAfter = integer(0))
  expect_identical(vapply(1:3, function(p) qcall("getIAfter_R", p, tr), 1L),
                   c(1L, 0L, 1L))
  expect_identical(qcall("getIShared_R", 1L, tr), c(1L, 3L))
  expect_identical(qcall("getIShared_R", 2L, tr), integer(0))
  expect_identical(qcall("getIBefore_R", 1L, tr), c(1L, 3L))
})

test_that("an empty candidate list gives no before cells", {
  tr <- small()
  inv <- slot_of(tr, "invIndices"); inv[[1]][[2]] <- integer(0)
  attr(tr, "invIndices") <- inv
  expect_identical(qcall("getIBefore_R", 2L, tr), integer(0))
  expect_identical(qcall("getIShared_R", 3L, tr), integer(0))
})

test_that("malformed input to the lookups is an error", {
  tr <- big_example()
  mod <- function(...) { t2 <- tr; a <- list(...); for (n in names(a)) attr(t2, n) <- a[[n]]; t2 }
  inv <- slot_of(tr, "invIndices")
  cases <- list(
    list("getIAfter_R", 0L, tr, "before position is 0 but the before array has 24 cells"),
    list("getIAfter_R", 25L, tr, "before position is 25"),
    list("getIAfter_R", NA_integer_, tr, "before position is NA"),
    list("getIAfter_R", integer(0), tr, "'position' is empty"),
    list("getIAfter_R", 1.5, tr, "'position' must be an integer vector"),
    list("getIBefore_R", 7L, tr, "after position is 7 but the after array has 6 cells"),
    list("getIShared_R", -1L, tr, "before position is -1"),
    list("getIAfter_R", 14L, mod(dims = c(1L, 0L, 3L)), "'dims' entry 3 is 3 but the after array has 2"),
    list("getIAfter_R", 14L, mod(dims = 1L), "'dims' has 1 entries"),
    list("getIAfter_R", 24L, mod(indices = list(1:3, 1:2, 1:3)),
         "before subscript 4 on before-dimension 3 is outside element 3 of 'indices' (length 3)"),
    list("getIAfter_R", 14L, mod(indices = list(1:3, 1:2)), "'indices' has 2 elements"),
    list("getIAfter_R", 14L, mod(indices = list(1:3, c(1, 1), 1:4)), "element 2 of 'indices' must be an integer vector"),
    list("getIAfter_R", 14L, mod(dimBefore = c(3L, 0L, 4L)), "before position is 14 but the before array has 0 cells"),
    list("getIAfter_R", 14L, mod(dimBefore = c(65536L, 65536L, 4L)), "more than 2147483647"),
    list("getIBefore_R", 1L, mod(invIndices = c(inv, inv[1])), "'dims' has 3 entries but the before array has 4 dimensions"),
    list("getIBefore_R", 1L, mod(multiplierBefore = 1L), "'multiplierBefore' has 1 entries"),
    list("getIBefore_R", 6L, mod(invIndices = list(inv[[1]], inv[[2]], inv[[3]][1:2])),
         "after subscript 3 selects no vector of element 3"),
    list("getIBefore_R", 1L, mod(invIndices = list(inv[[1]], list(), inv[[3]])),
         "after subscript 1 selects no vector of element 2"),
    list("getIBefore_R", 1L, mod(invIndices = list(inv[[1]], 1:2, inv[[3]])),
         "element 2 of 'invIndices' must be a list"),
    list("getIBefore_R", 1L, mod(invIndices = list(inv[[1]], list(c(1, 2)), inv[[3]])),
         "vector 1 of element 2 of 'invIndices' must be an integer vector"),
    list("getIBefore_R", 6L, mod(multiplierBefore = c(1L, 3L, .Machine$integer.max)),
         "before position outside"),
    list("getIShared_R", 1L, mod(dims = c(3L, 0L, 2L)), "'dims' entry 1 is 3"),
    list("get_transformed_index_R", c(4L, 1L, 1L), tr, "'margin' entry 1 is 4 but before-dimension 1 has extent 3"),
    list("get_transformed_index_R", c(1L, 1L), tr, "'margin' has 2 entries but the before array has 3"),
    list("get_transformed_index_R", c(1L, 1L, 1L), mod(dims = c(1L, 0L, 5L)), "'dims' entry 3 is 5"),
    list("get_affecting_indices_R", 1L, tr, "'dims' entry 3 is 2 but 'margin' has 1 entries"),
    list("get_affecting_indices_R", c(0L, 1L), tr, "'margin' entry 1 is 0 but must be at least 1"),
    list("get_affecting_indices_R", c(1L, 1L), mod(dimBefore = c(3L, 2L, 5L)), "element 3 of 'indices' has 4 entries"),
    list("get_related_indices_R", c(1L, NA, 1L), tr, "'margin' entry 2 is NA"),
    list("get_related_indices_R", c(1L, 2L, 1L), mod(dimBefore = c(3L, 1L, 4L)), "'margin' entry 2 is 2 but before-dimension 2 has extent 1"),
    list("posToMar_R", 1L, c(3L, 0L), "'extents' entry 2 is 0"),
    list("posToMar_R", 0L, 3L, "the position is 0"),
    list("posToMar_R", NA_integer_, 3L, "the position is NA"),
    list("get_transformed_index_R", c(1L, 1L, 1L), mod(dims = c(1L, -1L, 2L)),
         "'dims' entry 2 is -1 but the after array has 2 dimensions"),
    # 2^15 x 2^16 before cells for one after cell
    list("getIBefore_R", 1L, structure(list(), invIndices = list(list(seq_len(2^15)), list(seq_len(2^16))),
                                       dims = c(0L, 0L), dimAfter = integer(0),
                                       multiplierBefore = c(1L, 32768L)),
         "the after cell has more than 2147483647 before cells"),
    list("posToMar_R", integer(0), 3L, "'position' is empty"),
    list("marToPos_R", 1L, c(1L, 3L), "'margin' has 1 entries but 'multipliers' has 2"),
    list("marToPos_R", c(1L, NA), c(1L, 3L), "'margin' entry 2 is NA but must be at least 1"),
    list("marToPos_R", c(1L, 0L), c(1L, 3L), "'margin' entry 2 is 0 but must be at least 1"),
    list("marToPos_R", c(0L, 1L), c(1L, 3L), "'margin' entry 1 is 0 but must be at least 1"),
    list("marToPos_R", c(1L, 1L), c(1L, 0L), "'multipliers' entry 2 is 0 but must be at least 1"),
    list("marToPos_R", c(3L, 2L), c(1L, .Machine$integer.max), "beyond 2147483647"),
    list("marBeforeToMarAfter_R", c(1L, 5L), list(1:2, 1:2), 1:2, 1:2, "before subscript 5 on before-dimension 2"),
    list("marBeforeToMarAfter_R", c(1L, 1L), list(1:2, 1:2), c(1L, 3L), 1:2, "'dims' entry 2 is 3"),
    list("marBeforeToMarAfter_R", 1L, list(1:2, 1:2), 1:2, 1:2, "'marBefore' has 1 entries"),
    list("marAfterToPosBefore_R", 3L, 1L, 1L, list(list(1L, 2L)), "after subscript 3 selects no vector"),
    list("marAfterToPosBefore_R", 1L, 2L, 1L, list(list(1L, 2L)), "'dims' entry 1 is 2 but the after array has 1")
  )
  for (cs in cases) {
    n <- length(cs)
    expect_error(do.call(qcall, cs[-n]), cs[[n]], fixed = TRUE)
  }
})

test_that("positions at the edge of the 32-bit range are given, one beyond is refused", {
  imax <- .Machine$integer.max
  beyond <- "beyond 2147483647"
  # marToPos_R: 2^31 - 1 in one term and in two, 2^31 both ways
  expect_identical(qcall("marToPos_R", imax, 1L), imax)
  expect_identical(qcall("marToPos_R", c(imax, 1L), c(1L, 1L)), imax)
  expect_identical(qcall("marToPos_R", c(2L, 2L), c(imax - 2L, 1L)), imax)
  expect_error(qcall("marToPos_R", c(1L, 2L), c(1L, imax)), beyond, fixed = TRUE)
  expect_error(qcall("marToPos_R", c(imax, 2L), c(1L, 1L)), beyond, fixed = TRUE)
  expect_error(qcall("marToPos_R", c(2L, 2L), c(imax - 1L, 1L)), beyond, fixed = TRUE)

  tr <- big_example()
  mod <- function(...) { t2 <- tr; a <- list(...); for (n in names(a)) attr(t2, n) <- a[[n]]; t2 }
  # getIAfter: before cell 3 goes to after margin (2, 1)
  expect_identical(qcall("getIAfter_R", 3L, mod(multiplierAfter = c(imax - 1L, 1L))), imax)
  expect_error(qcall("getIAfter_R", 3L, mod(multiplierAfter = c(imax, 1L))),
               "'multiplierAfter' gives an after position outside 1..2147483647", fixed = TRUE)
  # getIBefore: after cell 6 holds before positions 3 + 2M and 3 + s + 2M
  expect_identical(qcall("getIBefore_R", 6L, mod(multiplierBefore = c(1L, 4L, as.integer(2^30 - 4)))),
                   c(imax - 4L, imax))
  expect_error(qcall("getIBefore_R", 6L, mod(multiplierBefore = c(1L, 3L, as.integer(2^30 - 3)))),
               "'invIndices' and 'multiplierBefore' give a before position outside 1..2147483647",
               fixed = TRUE)
})
