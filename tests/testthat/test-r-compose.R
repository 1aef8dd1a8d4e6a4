# composeTransforms(): one transform for a chain, against the chain done
# step by step.

cp_pop <- function() {
  set.seed(21)
  array(rpois(20 * 2 * 4, 20), c(20, 2, 4),
        dimnames = list(age = 0:19, sex = c("F", "M"),
                        region = c("a", "b", "c", "d")))
}

test_that("a chain of plain collapses is one plain collapse", {
  x <- cp_pop()
  t1 <- collapseTransform(x, age = 0:19 %/% 5 * 5, region = c("N", "N", "S", NA))
  mid <- collapseArray(x, t1)
  t2 <- collapseTransform(mid, age = c("0-9", "0-9", "10-19", NA), sex = NULL)
  tt <- composeTransforms(t1, t2)
  expect_s4_class(tt, "CollapseTransform")
  expect_true(validObject(tt))
  expect_identical(collapseArray(x, tt), collapseArray(mid, t2))
  xd <- x + 0.1
  expect_equal(collapseArray(xd, tt), collapseArray(collapseArray(xd, t1), t2))
  # the lookups work, and agree with the chain
  p <- seq_along(x)
  a1 <- cellAfter(p, t1)
  a2 <- ifelse(a1 > 0, cellAfter(pmax(a1, 1L), t2), 0L)
  expect_identical(cellAfter(p, tt), as.integer(a2))
  expect_identical(tt@dimnamesBefore, dimnames(x))
  expect_identical(tt@dimnamesAfter, dimnames(collapseArray(mid, t2)))
  # three at once
  t3 <- collapseTransform(collapseArray(mid, t2), region = NULL)
  expect_identical(collapseArray(x, composeTransforms(t1, t2, t3)),
                   collapseArray(collapseArray(mid, t2), t3))
})

test_that("the draws and redistributions through a composed collapse are those of the chain", {
  x <- cp_pop()
  t1 <- collapseTransform(x, age = 0:19 %/% 5 * 5)
  mid <- collapseArray(x, t1)
  t2 <- collapseTransform(mid, age = c("0-9", "0-9", "10-19", "10-19"), region = NULL)
  tt <- composeTransforms(t1, t2)
  expect_identical(collapseDraws(x, tt), collapseArray(mid, t2))
  counts <- collapseArray(x, tt) + 1L
  w <- x + 0.5
  seq <- redistributeMeans(redistributeMeans(counts, collapseArray(w, t1), t2), w, t1)
  expect_equal(redistributeMeans(counts, w, tt), seq)
  set.seed(4)
  d <- redistributeDraws(counts, w, tt)
  expect_identical(collapseArray(d, tt), counts)
})

test_that("weights multiply along a chain of weighted crosswalks", {
  x <- array(c(100, 60, 40, 10, 20, 30), c(3, 2),
             dimnames = list(area = c("a", "b", "c"), sex = c("F", "M")))
  cw1 <- data.frame(from = c("a", "b", "b", "c"), to = c("P", "P", "Q", "Q"),
                    weight = c(1, 0.5, 0.5, 1))
  cw2 <- data.frame(from = c("P", "Q", "Q"), to = c("U", "U", "V"),
                    weight = c(1, 0.2, 0.8))
  t1 <- collapseTransform(x, area = cw1)
  mid <- collapseArray(x, t1)
  t2 <- collapseTransform(mid, area = cw2)
  tt <- composeTransforms(t1, t2)
  expect_s4_class(tt, "WeightedTransform")
  expect_equal(collapseArray(x, tt), collapseArray(mid, t2))
  # a -> U 1; b -> U 0.5 + 0.5 * 0.2 = 0.6, b -> V 0.4; c -> U 0.2, V 0.8
  p <- tt@pairs[[1]]
  expect_equal(p$from, c(1L, 2L, 2L, 3L, 3L))
  expect_equal(p$weight, c(1, 0.6, 0.4, 0.2, 0.8))
  m <- matrix(c(1, 0.6, 0.2, 0, 0.4, 0.8), 3)
  expect_equal(unname(collapseArray(x, tt)), unname(crossprod(m, x)))
  # a weighted then a plain collapse, and a plain then a weighted one
  t3 <- collapseTransform(collapseArray(mid, t2), sex = NULL)
  expect_equal(unname(c(collapseArray(x, composeTransforms(t1, t2, t3)))),
               unname(rowSums(crossprod(m, x))))
  t0 <- collapseTransform(x, sex = keepLabels("M", "F"))
  t1b <- collapseTransform(collapseArray(x, t0), area = cw1)
  expect_equal(collapseArray(x, composeTransforms(t0, t1b)),
               collapseArray(collapseArray(x, t0), t1b))
  # draws keep every before cell's count
  set.seed(8)
  d <- collapseDraws(x, tt)
  expect_type(d, "integer")
  expect_equal(colSums(d), colSums(x))
})

test_that("a weighted dimension summed over by the next transform stays weighted", {
  x <- array(c(100, 60, 40, 10, 20, 30), c(3, 2),
             dimnames = list(area = c("a", "b", "c"), sex = c("F", "M")))
  cw1 <- data.frame(from = c("a", "b", "b", "c"), to = c("P", "P", "Q", NA),
                    weight = c(1, 0.5, 0.5, 1))
  t1 <- collapseTransform(x, area = cw1)
  mid <- collapseArray(x, t1)
  t2 <- collapseTransform(mid, area = c(TRUE, FALSE))
  tt <- composeTransforms(t1, t2)
  expect_equal(collapseArray(x, tt), collapseArray(mid, t2))
})

test_that("a chain of extends is one extend", {
  rates <- array(c(0.1, 0.2, 0.3, 0.4), c(2, 2),
                 dimnames = list(agegrp = c("young", "old"), sex = c("F", "M")))
  e1 <- extendTransform(rates, list(age = 0:5, sex = c("F", "M")),
                        .from = c(age = "agegrp"),
                        age = rep(c("young", "old"), each = 3))
  mid <- extendArray(rates, e1)
  e2 <- extendTransform(mid, list(sex = c("M", "F"), age = c(5, 0, 1),
                                  year = 2020:2021))
  ee <- composeTransforms(e1, e2)
  expect_s4_class(ee, "ExtendTransform")
  expect_identical(extendArray(rates, ee), extendArray(mid, e2))
  ri <- array(1:4, c(2, 2), dimnames = dimnames(rates))
  expect_identical(extendArray(ri, ee), extendArray(extendArray(ri, e1), e2))
})

test_that("transforms that do not chain are refused, naming the first mismatch", {
  x <- cp_pop()
  t1 <- collapseTransform(x, age = 0:19 %/% 5 * 5)
  other <- collapseTransform(x, sex = NULL)
  expect_error(composeTransforms(t1, other),
               "dimension 'age' has 4 labels after transform 1 but 20 before transform 2",
               class = "quadrix_error_labels")
  t2 <- collapseTransform(list(age = c("0", "5", "10", "20"), sex = c("F", "M"),
                               region = c("a", "b", "c", "d")), sex = NULL)
  expect_error(composeTransforms(t1, t2),
               "dimension 'age' has the label '15' at 4 after transform 1 but '20' before transform 2")
  t3 <- collapseTransform(list(agegrp = c("0", "5", "10", "15"), sex = c("F", "M"),
                               region = c("a", "b", "c", "d")), sex = NULL)
  expect_error(composeTransforms(t1, t3), "is 'age' but before-dimension 1 of transform 2 is 'agegrp'")
  expect_error(composeTransforms(t1, collapseTransform(collapseArray(x, t1), sex = NULL),
                                 other),
               "the after array of transforms 1 to 2 has 2 dimensions")
  e <- extendTransform(x, list(age = 0:19, sex = c("F", "M"), region = c("a", "b", "c", "d")))
  expect_error(composeTransforms(t1, e), "compose collapses with collapses")
  expect_error(composeTransforms(t1, 3), "must be a collapse or an extend transform")
  expect_error(composeTransforms(t1), "at least two")
})

test_that("positional collapses compose by their extents", {
  t1 <- collapseTransform(c(4, 3, 2), dims = c(1, 2, 0),
                          indices = list(c(1, 1, 2, 0), c(2, 1, 2), c(1, 1)))
  t2 <- collapseTransform(c(2, 2), dims = c(0, 1), indices = list(c(1, 0), c(2, 1)))
  tt <- composeTransforms(t1, t2)
  x <- array(1:24, c(4, 3, 2))
  expect_identical(collapseArray(x, tt), collapseArray(collapseArray(x, t1), t2))
  expect_identical(cellsBefore(1, tt),
                   sort(unlist(lapply(cellsBefore(1, t2), cellsBefore, t1))))
  expect_error(composeTransforms(t1, t1), "has 2 dimensions but the before array of transform 2 has 3")
})
