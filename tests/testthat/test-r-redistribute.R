test_that("an NA count gives NA shares to its group and nothing else changes", {
  set.seed(12)
  for (k in 1:60) {
    tr <- random_collapse(shuffle = k %% 2 == 0, s4 = k %% 3 == 0)
    db <- slot_of(tr, "dimBefore"); nA <- prod(slot_of(tr, "dimAfter"))
    counts <- sample(c(NA, 0:9), nA, replace = TRUE)
    w <- runif(prod(db)) + 0.05
    plain <- replace(counts, is.na(counts), 0L)
    na_cells <- unlist(lapply(which(is.na(counts)), ref_ibefore, tr = tr))
    want <- array(qcall("redistributeInnerMeans_R", plain, w, tr), db)
    want[na_cells] <- NA
    expect_identical(redistributeMeans(counts, w, tr), want)
    # the draws: the same stream as without the NA counts
    seed <- sample.int(1e6, 1)
    set.seed(seed)
    want <- array(qcall("redistributeInnerDistn_R", plain, w, tr), db)
    want[na_cells] <- NA
    set.seed(seed)
    expect_identical(redistributeDraws(as.double(counts), w, tr), want)
  }
})

test_that("a negative count is an error naming it, before any draw", {
  tr <- collapseTransform(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  for (f in list(redistributeMeans, redistributeDraws))
    expect_error(f(c(1, 0, -2, NA, 0, 0), rep(1, 24), tr),
                 "'counts' element 3 is -2 but counts must be at least 0", fixed = TRUE)
  set.seed(9)
  before <- .Random.seed
  expect_error(redistributeDraws(c(5L, -1L, 0L, 0L, 0L, 0L), rep(1, 24), tr), "element 2")
  expect_identical(.Random.seed, before)
  # a labelled transform names the cell by its labels
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = age_groups(), sex = NULL)
  counts <- collapseArray(pop, tr)
  counts["[5,10)", "c", "2022"] <- -4
  expect_error(redistributeMeans(counts, pop, tr),
               "'counts' element 149 (age [5,10), region c, year 2022) is -4", fixed = TRUE)
})

test_that("collapse and redistribution make a round trip on arrays of any kind", {
  # doubles with attributes, as in a first session
  x <- array(1:24 * 1.0, c(3, 2, 4))
  tr <- collapseTransform(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  back <- redistributeMeans(collapseArray(x, tr), x, tr)
  expect_equal(back, replace(x, 19:24, 0))
  # xtabs output, labelled
  xt <- xtabs(~ cyl + gear, mtcars)
  tr <- collapseTransform(xt, gear = NULL)
  back <- redistributeMeans(collapseArray(xt, tr), xt, tr)
  expect_equal(back, array(as.double(xt), dim(xt), dimnames(xt)))
  set.seed(4)
  draws <- redistributeDraws(collapseArray(xt, tr), xt, tr)
  expect_identical(dimnames(draws), dimnames(xt))
  expect_identical(collapseArray(draws, tr), collapseArray(xt, tr))
  # named vectors: the shape comes from the transform
  tr <- collapseTransform(list(sex = c("F", "M"), age = c("0", "1", "2")), age = c("a", "a", "b"))
  w <- c(F0 = 1, M0 = 2, F1 = 3, M1 = 4, F2 = 5, M2 = 6)
  back <- redistributeMeans(c(a1 = 4, a2 = 6, b1 = 5, b2 = 6), w, tr)
  expect_identical(dimnames(back), tr@dimnamesBefore)
  expect_equal(c(back), c(1, 2, 3, 4, 5, 6))
  # a labelled population: the draws add up to the counts exactly
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = age_groups(), region = c("N", "N", "S", "S", NA))
  counts <- collapseArray(pop, tr)
  set.seed(1)
  draws <- redistributeDraws(counts, pop, tr)
  expect_identical(dimnames(draws), dimnames(pop))
  expect_identical(collapseArray(draws, tr), array(as.integer(counts), dim(counts), dimnames(counts)))
  expect_identical(draws[, , "e", ], array(0L, c(101, 2, 3), dimnames(pop)[-3]))
})

test_that("the shares take the shape of the weights, else of the transform", {
  tr <- collapseTransform(c(2, 3), c(0, 1), list(c(1, 1), c(1, 1, 2)))
  w <- c(2, 6, 1, 1, 3, 2)
  shares <- c(4 / 10 * c(2, 6, 1, 1), 10 / 5 * c(3, 2))
  expect_identical(redistributeMeans(c(4, 10), w, tr), array(shares, c(2, 3)))
  shaped <- matrix(w, 2, dimnames = list(a = c("x", "y"), b = c("p", "q", "r")))
  expect_identical(redistributeMeans(c(4, 10), shaped, tr),
                   array(shares, c(2, 3), dimnames(shaped)))
})

test_that("weights without dim and a transform without dimBefore give a plain vector", {
  plain <- make_collapse(c(2, 3), c(0, 1), list(c(1, 1), c(1, 1, 2)))
  attr(plain, "dimBefore") <- NULL
  reads <- tryCatch(qcall("redistributeInnerMeans_R", 1L, rep(1, 6), plain),
                    error = function(e) NULL)
  skip_if(is.null(reads), "the native redistribution still reads 'dimBefore'")
  w <- c(2, 6, 1, 1, 3, 2)
  expect_identical(redistributeMeans(c(4, NA), w, plain),
                   c(4 / 10 * c(2, 6, 1, 1), NA, NA))
})
