# Faults found by the fuzz script (tools/fuzz.R) and the sanitizer build:
# each input once reached undefined behaviour, or scratch sized by a bogus
# extent, and must now raise an R error.  Under `make sanitize` the
# overflows themselves would be reported.

imax <- .Machine$integer.max

test_that("before positions beyond the integer range are refused, not overflowed", {
  # an NA candidate beyond the first before-dimension: NA - 1 overflowed int
  expect_error(qcall("marAfterToPosBefore_R", c(1L, 1L), 1:2, c(1L, 3L),
                     list(list(1L), list(NA_integer_))),
               "before position outside")
  # three huge terms overflowed the 64-bit sum
  expect_error(qcall("marAfterToPosBefore_R", rep(1L, 4), 1:4,
                     c(1L, rep(imax, 3)),
                     list(list(1L), list(imax), list(imax), list(imax))),
               "before position outside")
})

test_that("an after position beyond the integer range is refused, not overflowed", {
  # three huge terms overflowed the 64-bit sum of getIAfter
  tr <- structure(list(), indices = list(imax, imax, imax), dims = 1:3,
                  dimBefore = c(1L, 1L, 1L), multiplierAfter = rep(imax, 3))
  expect_error(qcall("getIAfter_R", 1L, tr), "after position outside")
})

test_that("an after extent beyond the candidate lists is refused before its tables", {
  # the redistribution sized a table by the after extent (16 GB here) before
  # finding that 'invIndices' has only three lists
  tr <- make_collapse(c(3, 2), c(1, 0), list(1:3, c(1, 1)))
  attr(tr, "dimAfter") <- imax
  limit <- mem.maxVSize()
  mem.maxVSize(4096)
  on.exit(mem.maxVSize(limit))
  expect_error(qcall("redistributeInnerMeans_R", c(1L, 2L), runif(6), tr),
               "selects no vector of element 1 of 'invIndices'")
})
