# roundArray(): every cell a multiple of the base next to its value, the
# kept margins and the grand total next to theirs, and no bias.

nextTo <- function(got, want, base, tol = 1e-9) {
  lo <- floor(want / base + tol) * base
  hi <- ceiling(want / base - tol) * base
  all(abs(got / base - round(got / base)) < 1e-9) &&
    all(got >= lo - 1e-9 * base & got <= hi + 1e-9 * base)
}

test_that("cells, kept margins and the total are multiples of the base next to their values", {
  set.seed(40)
  for (k in 1:40) {
    nd <- sample(1:4, 1)
    ext <- sample(1:5, nd, replace = TRUE)
    dn <- setNames(lapply(ext, function(n) letters[seq_len(n)]),
                   c("age", "sex", "region", "year")[seq_len(nd)])
    base <- sample(c(1, 3, 5, 0.5), 1)
    x <- array(round(runif(prod(ext), 0, 30), sample(0:3, 1)), ext, dn)
    x[sample(length(x), 1)] <- 3 * base # already a multiple
    sets <- if (nd >= 2 && runif(1) < 0.6) {
      p <- sample(nd)
      cut <- sample(nd - 1, 1)
      list(names(dn)[sort(p[seq_len(cut)])], names(dn)[sort(p[-seq_len(cut)])])
    } else if (nd >= 2) list(sample(names(dn), sample(nd - 1, 1))) else NULL
    method <- if (length(sets) == 2L) "controlled" else sample(c("random", "controlled"), 1)
    r <- roundArray(x, keep = sets, base = base, method = method)
    expect_identical(dimnames(r), dn)
    expect_true(nextTo(r, x, base))
    expect_true(nextTo(sum(r), sum(x), base))
    expect_identical(r[x == 3 * base], x[x == 3 * base])
    for (s in sets)
      expect_true(nextTo(apply(r, s, sum), apply(x, s, sum), base))
  }
})

test_that("a margin that is already a multiple of the base keeps its value", {
  set.seed(41)
  x <- array(runif(24, 0, 10), c(4, 6), list(a = 1:4, b = 1:6))
  x[1, 1] <- x[1, 1] + (3 - sum(x[, 1]) %% 3) # column 1 adds up to a multiple of 3
  x[2, 2] <- x[2, 2] + (3 - sum(x[2, ]) %% 3) # and row 2
  for (i in 1:20) {
    r <- roundArray(x, keep = list("a", "b"), base = 3, method = "controlled")
    expect_equal(sum(r[2, ]), sum(x[2, ]))
    r <- roundArray(x, keep = "b", base = 3)
    expect_equal(sum(r[, 1]), sum(x[, 1]))
  }
})

test_that("the mean of many rounded draws is x", {
  set.seed(42)
  x <- array(runif(30, 0, 8), c(3, 2, 5), list(a = 1:3, b = 1:2, c = 1:5))
  n <- 3000
  for (case in list(list(NULL, "random"), list(list(c("a", "c")), "random"),
                    list(list(c("a", "b"), "c"), "controlled"),
                    list(list("a", "c"), "controlled"))) {
    draws <- replicate(n, roundArray(x, keep = case[[1]], base = 2, method = case[[2]]))
    # each draw is base * Bernoulli around the floor: sd at most base / 2
    expect_lt(max(abs(apply(draws, 1:3, mean) - x)), 5 * 1 / sqrt(n))
  }
})

test_that("set.seed reproduces it; whole numbers of any size; integers stay integer", {
  x <- array(c(0.5, 1.5, 2.25, 7.75, 1, 3.5), c(3, 2), list(a = 1:3, b = 1:2))
  set.seed(5); r1 <- roundArray(x, list("a", "b"), method = "controlled")
  set.seed(5); r2 <- roundArray(x, list("a", "b"), method = "controlled")
  expect_identical(r1, r2)
  i <- array(c(3L, 14L, 15L, 92L), c(2, 2))
  expect_identical(roundArray(i), i)
  expect_type(roundArray(i, base = 5), "integer")
  big <- array(c(3e9 + 0.5, 4.66e9, 2^52 + 0.5, 7), c(2, 2))
  r <- roundArray(big, keep = list(1))
  expect_type(r, "double")
  expect_true(all(r == trunc(r)))
  expect_identical(r[2], 4.66e9)
  expect_true(r[1] %in% c(3e9, 3e9 + 1))
  expect_true(nextTo(sum(r), sum(big), 1, tol = 0))
})

test_that("margins that cannot all be kept are an error naming one, the random state untouched", {
  set.seed(43)
  x <- array(runif(64, 0, 3), c(4, 4, 4), list(a = 1:4, b = 1:4, c = 1:4))
  sets <- list(c("a", "b"), c("b", "c"), c("a", "c"))
  for (i in 1:10) {
    before <- .Random.seed
    r <- tryCatch(roundArray(x, sets, method = "controlled"),
                  quadrix_error_rounding = function(e) e)
    if (inherits(r, "error")) {
      expect_match(conditionMessage(r), "could not keep the margin over \\(")
      expect_identical(.Random.seed, before)
      runif(1)
    } else for (s in sets) expect_true(nextTo(apply(r, s, sum), apply(x, s, sum), 1))
  }
})

test_that("a set with two crossing sets within it keeps all three", {
  set.seed(44)
  x <- array(runif(60, 0, 9), c(3, 4, 5), list(a = 1:3, b = 1:4, c = 1:5))
  sets <- list(c("a", "b"), "a", "b")
  for (i in 1:10) {
    r <- roundArray(x, sets, base = 2, method = "controlled")
    for (s in sets) expect_true(nextTo(apply(r, s, sum), apply(x, s, sum), 2))
  }
})

test_that("roundArray refuses bad arguments by class before drawing", {
  x <- array(c(0.5, 1.5, 2.25, 7.75), c(2, 2), list(a = 1:2, b = 1:2))
  cases <- list(
    list(quote(roundArray(x, base = 0)), "quadrix_error_argument"),
    list(quote(roundArray(x, base = c(1, 2))), "quadrix_error_argument"),
    list(quote(roundArray(x, keep = "c")), "quadrix_error_labels"),
    list(quote(roundArray(x, keep = list(3))), "quadrix_error_argument"),
    list(quote(roundArray(x, keep = list(c("a", "a")))), "quadrix_error_argument"),
    list(quote(roundArray(x, keep = list("a", "b"))), "quadrix_error_argument"),
    list(quote(roundArray(x, method = "nearest")), "quadrix_error_argument"),
    list(quote(roundArray(replace(x, 2, NA))), "quadrix_error_argument"),
    list(quote(roundArray(replace(x, 2, 2^60))), "quadrix_error_argument"),
    list(quote(roundArray(as.vector(x))), "quadrix_error_argument"),
    # a two-way table of 10^8 cells and more
    list(quote(roundArray(array(0.5, c(2, 10000, 2)), list(1:2, 2:3), method = "controlled")),
         "quadrix_error_argument"))
  set.seed(1)
  before <- .Random.seed
  for (cs in cases)
    expect_refusal(cs[[1]], cs[[2]])
  expect_identical(.Random.seed, before)
  err <- tryCatch(roundArray(x, keep = list("a", "b")), error = identity)
  expect_identical(conditionCall(err), quote(roundArray(x, keep = list("a", "b"))))
})
