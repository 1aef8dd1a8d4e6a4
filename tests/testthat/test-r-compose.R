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
  expect_refusal(quote(composeTransforms(t1, other)), "quadrix_error_labels",
                 "dimension 'age' has 4 labels after transform 1 but 20 before transform 2")
  t2 <- collapseTransform(list(age = c("0", "5", "10", "20"), sex = c("F", "M"),
                               region = c("a", "b", "c", "d")), sex = NULL)
  expect_refusal(quote(composeTransforms(t1, t2)), "quadrix_error_labels",
                 "dimension 'age' has the label '15' at 4 after transform 1 but '20' before transform 2")
  t3 <- collapseTransform(list(agegrp = c("0", "5", "10", "15"), sex = c("F", "M"),
                               region = c("a", "b", "c", "d")), sex = NULL)
  expect_refusal(quote(composeTransforms(t1, t3)), "quadrix_error_labels",
                 "is 'age' but before-dimension 1 of transform 2 is 'agegrp'")
  expect_refusal(quote(composeTransforms(t1, collapseTransform(collapseArray(x, t1), sex = NULL),
                                 other)), "quadrix_error_labels",
                 "the after array of transforms 1 to 2 has 2 dimensions")
  e <- extendTransform(x, list(age = 0:19, sex = c("F", "M"), region = c("a", "b", "c", "d")))
  expect_refusal(quote(composeTransforms(t1, e)), "quadrix_error_transform",
                 "compose collapses with collapses")
  expect_refusal(quote(composeTransforms(t1, 3)), "quadrix_error_transform",
                 "must be a collapse or an extend transform")
  expect_refusal(quote(composeTransforms(t1)), "quadrix_error_argument", "at least two")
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
  expect_refusal(quote(composeTransforms(t1, t1)), "quadrix_error_labels",
                 "has 2 dimensions but the before array of transform 2 has 3")
})

# A random positional collapse of the array of extents 'dimBefore'.
random_collapse_of <- function(dimBefore) {
  nB <- length(dimBefore)
  kept <- runif(nB) >= 0.3
  if (!any(kept)) kept[sample(nB, 1)] <- TRUE
  dims <- integer(nB)
  dims[kept] <- sample(sum(kept))
  indices <- lapply(seq_len(nB), function(i) {
    e <- dimBefore[i]
    if (!kept[i]) {
      v <- as.integer(runif(e) >= 0.2)
      v[sample(e, 1)] <- 1L
      return(v)
    }
    fA <- sample(e, 1)
    sample(c(seq_len(fA), sample(0:fA, e - fA, replace = TRUE)))
  })
  collapseTransform(dimBefore, dims, indices)
}

test_that("random chains of collapses and of extends give what the chain gives", {
  set.seed(27)
  for (case in 1:150) {
    ext <- sample(2:3, sample(1:4, 1), replace = TRUE)
    x <- array(sample(-50:50, prod(ext), replace = TRUE), ext)
    t1 <- random_collapse_of(ext)
    t2 <- random_collapse_of(t1@dimAfter)
    tt <- composeTransforms(t1, t2)
    expect_identical(collapseArray(x, tt), collapseArray(collapseArray(x, t1), t2))
    expect_identical(tt, collapseTransform(ext, tt@dims, tt@indices, tt@dimAfter))
    # extends, often permuting dimensions of equal extent
    e1 <- random_extend(ext, s4 = FALSE)
    e1 <- extendTransform(slot_of(e1, "dims"), slot_of(e1, "indices"), slot_of(e1, "dimAfter"))
    mid <- extendArray(x, e1)
    e2 <- random_extend(dim(mid))
    e2 <- extendTransform(slot_of(e2, "dims"), slot_of(e2, "indices"), slot_of(e2, "dimAfter"))
    ee <- tryCatch(composeTransforms(e1, e2), quadrix_error_transform = function(e) NULL)
    if (is.null(ee)) next
    expect_identical(extendArray(x, ee), extendArray(mid, e2))
  }
})

test_that("an extend that permutes dimensions of equal extent composes as a permutation", {
  x <- array(1:9, c(3, 3), dimnames = list(a = c("p", "q", "r"), b = c("u", "v", "w")))
  swap <- extendTransform(x, list(b = c("u", "v", "w"), a = c("p", "q", "r")))
  mid <- extendArray(x, swap)
  again <- extendTransform(mid, list(b = c("w", "u", "v"), a = c("p", "q", "r"),
                                     year = c("2020", "2021")))
  both <- composeTransforms(swap, again)
  expect_identical(extendArray(x, both), extendArray(mid, again))
  expect_identical(extendArray(x, both)[, , "2021"], t(x)[c(3, 1, 2), ])
  # and positional, where no labels would catch a transposition
  p1 <- extendTransform(c(2, 1), list(1:3, 1:3))
  p2 <- extendTransform(c(1, 2), list(c(2, 1, 3), 1:3))
  expect_identical(extendArray(unname(x), composeTransforms(p1, p2)),
                   t(unname(x))[c(2, 1, 3), ])
})

test_that("random chains through weighted crosswalks give what the chain gives", {
  set.seed(32)
  crosswalk <- function(labels, weighted) {
    to <- sprintf("g%d", sample(max(1, length(labels) %/% 2), length(labels), TRUE))
    if (!weighted) return(to)
    cw <- data.frame(from = labels, to = to, weight = 1)
    k <- sample(length(labels), 1)
    cw$weight[k] <- 0.25
    rbind(cw, data.frame(from = labels[k], to = sample(to, 1), weight = 0.75))
  }
  for (case in 1:60) {
    lab <- list(a = sprintf("a%d", 1:sample(2:6, 1)), b = c("F", "M"))
    x <- array(runif(2 * length(lab$a), 0, 100), lengths(lab), dimnames = lab)
    t1 <- collapseTransform(x, a = crosswalk(lab$a, runif(1) < 0.6))
    y <- collapseArray(x, t1)
    t2 <- if (runif(1) < 0.2) collapseTransform(y, b = NULL)
          else collapseTransform(y, a = crosswalk(dimnames(y)$a, runif(1) < 0.6))
    expect_equal(collapseArray(x, composeTransforms(t1, t2)), collapseArray(y, t2),
                 tolerance = 1e-12)
  }
})
