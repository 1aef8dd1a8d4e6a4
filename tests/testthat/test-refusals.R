# Entries that would index outside the vectors a routine was given, each
# refused with an R error by the check that guards it.

test_that("negative 'dims' entries are refused by collapse and extend", {
  x <- array(as.numeric(1:24), c(3, 2, 4))
  tr <- make_collapse(c(3, 2, 4), c(1, 0, 2),
                      list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  et <- make_extend(c(3, 2), c(0, 1), list(integer(0), c(2, 1)))
  y <- array(c(10, 20), 2)
  for (d in c(-1L, -2L, -3L, -.Machine$integer.max)) {
    msg <- sprintf("'dims' entry 2 is %d but must lie in 0..2", d)
    attr(tr, "dims") <- c(1L, d, 2L)
    expect_error(qcall("collapse_R", x, tr), msg, fixed = TRUE)
    expect_error(qcall("collapse_R", array(1:24, c(3, 2, 4)), tr), msg,
                 fixed = TRUE)
    attr(tr, "dims") <- c(d, 0L, 1L)
    expect_error(qcall("collapse_R", x, tr), sub("entry 2", "entry 1", msg),
                 fixed = TRUE)
    attr(et, "dims") <- c(0L, d)
    expect_error(qcall("extend_R", y, et),
                 sprintf("'dims' entry 2 is %d but must lie in 0..1", d),
                 fixed = TRUE)
    attr(et, "dims") <- c(d, 1L)
    expect_error(qcall("extend_R", y, et),
                 sprintf("'dims' entry 1 is %d but must lie in 0..1", d),
                 fixed = TRUE)
  }
})

test_that("a before position below 1 from 'invIndices' is refused by every group lookup", {
  # before array 4 x 3 x 5 (60 cells, weights on their own heap block),
  # after array 2 x 5 from dimensions 1 and 3, dimension 2 dropped
  tr <- make_collapse(c(4, 3, 5), c(1, 0, 2),
                      list(c(1, 1, 2, 2), c(1, 1, 1), 1:5))
  inv <- slot_of(tr, "invIndices")
  w <- runif(60) + 0.1
  bad <- list(
    # a subscript 0 or negative on the first dimension: position 0 or less
    list(1, 1, 0L), list(1, 1, -1L), list(1, 2, c(3L, 0L)),
    list(1, 1, c(1L, NA)),
    # on a higher dimension: the partial position below 1
    list(2, 1, c(1L, 0L, 2L)), list(3, 2, -4L), list(3, 1, NA_integer_))
  for (b in bad) {
    i <- b[[1]]; k <- b[[2]]
    inv2 <- inv; inv2[[i]][[k]] <- b[[3]]
    t2 <- tr; attr(t2, "invIndices") <- inv2
    # the after position whose group holds the entry
    p <- as.integer(if (i == 1) k else if (i == 3) 1 + 2 * (k - 1) else 1)
    expect_error(qcall("getIBefore_R", p, t2),
                 "'invIndices' and 'multiplierBefore' give a before position outside 1..2147483647",
                 fixed = TRUE)
    marA <- arrayInd(p, c(2L, 5L))[1, ]
    expect_error(qcall("marAfterToPosBefore_R", marA, c(1L, 0L, 2L),
                       slot_of(tr, "multiplierBefore"), inv2),
                 "before position outside", fixed = TRUE)
    # the before cell 1 shares its after cell with every cell of group 1
    if (p == 1)
      expect_error(qcall("getIShared_R", 1L, t2), "before position outside",
                   fixed = TRUE)
    counts <- replace(integer(10), p, 3L)
    msg <- sprintf("the group of element %d of 'counts' holds a position outside 'weights' (60 elements)", p)
    expect_error(qcall("redistributeInnerMeans_R", counts, w, t2), msg, fixed = TRUE)
    expect_error(qcall("redistributeInnerDistn_R", counts, w, t2), msg, fixed = TRUE)
  }
})

test_that("a partial before position below 1 is refused where the first dimension would bring it back", {
  # subscript 0 on dimension 3 (multiplier 20) takes the higher dimensions
  # to -19, -15, -11; the first dimension's 21 would give 1, 5, 9
  tr <- make_collapse(c(4, 3, 5), c(1, 0, 2),
                      list(c(1, 1, 2, 2), c(1, 1, 1), 1:5))
  inv <- slot_of(tr, "invIndices")
  inv[[1]][[1]] <- 21L
  inv[[3]][[1]] <- 0L
  attr(tr, "invIndices") <- inv
  expect_error(qcall("getIBefore_R", 1L, tr), "before position outside",
               fixed = TRUE)
  expect_error(qcall("marAfterToPosBefore_R", c(1L, 1L), c(1L, 0L, 2L),
                     slot_of(tr, "multiplierBefore"), inv),
               "before position outside", fixed = TRUE)
  expect_error(qcall("redistributeInnerMeans_R", 3L, runif(60), tr),
               "the group of element 1 of 'counts' holds a position outside 'weights'",
               fixed = TRUE)
})
