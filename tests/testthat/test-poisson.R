rpdc <- function(a, b, L, M) qcall("rpoisDiffConstr_R", a, b, L, M)

ref_rpdc <- function(a, b, L, M) {
  n <- length(a)
  y1 <- y2 <- y3 <- rep(NA_integer_, n)
  for (i in seq_len(n)) {
    if (is.na(a[i]) && !is.nan(a[i]) || is.na(b[i]) && !is.nan(b[i]) ||
        is.na(L[i])) next
    y3[i] <- L[i]
    if (is.na(M[1]) || M[1] < 1) next
    for (t in seq_len(M[1])) {
      u <- suppressWarnings(rpois(1, a[i])); v <- suppressWarnings(rpois(1, b[i]))
      if (is.na(u) || is.na(v) || u > .Machine$integer.max ||
          v > .Machine$integer.max) { y3[i] <- NA; break }
      if (u - v >= L[i]) {
        y1[i] <- as.integer(u); y2[i] <- as.integer(v); y3[i] <- as.integer(u - v)
        break
      }
    }
  }
  list(y1 = y1, y2 = y2, y3 = y3)
}

test_that("each case of an element gives its values", {
  set.seed(1)
  empty <- rpdc(numeric(0), numeric(0), integer(0), 5L)
  expect_identical(empty, list(y1 = integer(0), y2 = integer(0), y3 = integer(0)))
  for (M in list(0L, -3L, NA_integer_)) {
    seed <- .Random.seed
    expect_identical(rpdc(c(1, NA), c(1, 1), c(2L, 0L), M),
                     list(y1 = c(NA_integer_, NA), y2 = c(NA_integer_, NA),
                          y3 = c(2L, NA)))
    expect_identical(.Random.seed, seed)
  }
  res <- rpdc(c(3, 0, 2), c(0, 0, 1), c(0L, 1L, NA), 4L)
  expect_identical(res$y2[1], 0L)
  expect_identical(res$y3[1], res$y1[1])
  expect_identical(lapply(res, `[`, 2:3),
                   list(y1 = c(NA_integer_, NA), y2 = c(NA_integer_, NA), y3 = c(1L, NA)))
})

test_that("draws agree with rpois in the same order under the same seed", {
  set.seed(99)
  for (k in 1:40) {
    n <- sample(0:30, 1)
    a <- sample(c(0, 0.5, 2, 5, NA), n, TRUE)
    b <- sample(c(0, 1, 3, NA), n, TRUE)
    L <- sample(c(-2:3, NA), n, TRUE)
    M <- sample(c(1L, 3L, 10L, 0L), 1)
    seed <- sample.int(1e6, 1)
    set.seed(seed); got <- rpdc(a, b, L, M); after <- .Random.seed
    set.seed(seed); expect_identical(got, ref_rpdc(a, b, L, M))
    expect_identical(after, .Random.seed)
    ok <- !is.na(got$y1)
    expect_identical(got$y3[ok], got$y1[ok] - got$y2[ok])
    expect_true(all(got$y3[ok] >= L[ok]))
  }
})

test_that("means that cannot give a count give NA with one warning", {
  set.seed(5)
  a <- c(-1, Inf, NaN, 1e12, 2)
  expect_warning(res <- rpdc(a, rep(1, 5), rep(-100L, 5), 3L), "NAs produced")
  expect_identical(res$y3[1:4], rep(NA_integer_, 4))
  expect_identical(res$y1[1:4], rep(NA_integer_, 4))
  expect_false(is.na(res$y1[5]))
  set.seed(5)
  expect_identical(res, ref_rpdc(a, rep(1, 5), rep(-100L, 5), 3L))
  # the largest difference fits in 32 bits
  res <- suppressWarnings(rpdc(2e9, 0, -1L, 1L))
  expect_identical(res$y3, res$y1)
})

test_that("malformed input to the Poisson pairs is an error", {
  cases <- list(
    list(c(1, 1), 1, c(0L, 0L), 1L, "'mean2' has 1 elements but the first means have 2"),
    list(c(1, 1), c(1, 1), 0L, 1L, "'lower' has 1 elements"),
    list(1, 1, 0L, integer(0), "'maxAttempt' is empty"),
    list(1L, 1, 0L, 1L, "'mean1' must be a real vector"),
    list(1, 1, 0, 1L, "'lower' must be an integer vector"),
    list(1, 1, 0L, 1, "'maxAttempt' must be an integer vector")
  )
  for (cs in cases)
    expect_error(rpdc(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]], fixed = TRUE)
})

test_that("refused calls leave the random state untouched", {
  set.seed(8)
  before <- .Random.seed
  bad <- list(list(1, 1L, 0L, 5L), list(c(1, 2), 1, 0L, 5L),
              list(1, 1, 0, 5L), list(1, 1, 0L, integer(0)))
  for (args in bad) {
    expect_error(do.call(rpdc, args))
    expect_identical(.Random.seed, before)
  }
})
