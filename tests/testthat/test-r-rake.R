# rakeArray(): iterative proportional fitting to margins, against
# stats::loglin(fit = TRUE) started from the same array.

test_that("rakeArray agrees with loglin on random tables", {
  set.seed(61)
  for (k in 1:25) {
    nd <- sample(2:4, 1)
    ext <- sample(2:4, nd, replace = TRUE)
    labels <- lapply(seq_len(nd), function(i) paste0(letters[i], seq_len(ext[i])))
    names(labels) <- c("age", "sex", "region", "year")[seq_len(nd)]
    # the target margins come from one table; the seed has some zeros
    target <- array(rpois(prod(ext), 30) + 1, ext, labels)
    seed <- array(runif(prod(ext)), ext, labels)
    seed[sample(length(seed), 1)] <- 0
    sets <- unique(lapply(seq_len(sample(2:3, 1)), function(i)
      sort(sample(nd, sample(nd - 1, 1)))))
    margins <- lapply(sets, function(s) {
      m <- apply(target, s, sum)
      if (length(s) == 1L) m <- array(m, length(m), labels[s])
      # the margin's dimensions and labels in another order
      p <- sample(length(s))
      m <- aperm(array(m, ext[s], labels[s]), p)
      do.call(`[`, c(list(m), lapply(dim(m), function(n) sample(n)), drop = FALSE))
    })
    fit <- rakeArray(seed, margins, tol = 1e-12, maxit = 2000)
    ref <- loglin(target, sets, start = seed, fit = TRUE, print = FALSE,
                  eps = 1e-10, iter = 2000)$fit
    expect_equal(fit, ref, tolerance = 1e-7)
    expect_identical(dimnames(fit), labels)
    expect_true(all(fit[seed == 0] == 0))
    for (i in seq_along(sets))
      expect_equal(as.vector(apply(fit, sets[[i]], sum)),
                   as.vector(apply(target, sets[[i]], sum)), tolerance = 1e-9)
  }
})

test_that("rakeArray refuses margins it cannot fit, naming them", {
  seed <- array(c(30, 20, 10, 25, 15, 5), c(3, 2),
                list(age = c("0-14", "15-64", "65+"), sex = c("F", "M")))
  byAge <- array(c(200, 420, 130), 3, list(age = c("0-14", "15-64", "65+")))
  bySex <- array(c(380, 370), 2, list(sex = c("F", "M")))
  expect_equal(colSums(rakeArray(seed, list(byAge, bySex))), c(F = 380, M = 370))
  expect_equal(rowSums(rakeArray(seed, byAge)), c("0-14" = 200, "15-64" = 420, "65+" = 130))
  zero <- seed
  zero["65+", ] <- 0
  cases <- list(
    list(quote(rakeArray(seed, list(byAge, bySex * 2))),
         "the margins 'margins[[1]]' (age) and 'margins[[2]]' (sex) total 750 and 1500", "argument"),
    list(quote(rakeArray(seed, list(a = byAge, s = array(1, 2, list(sex = c("F", "X")))))),
         "dimension 'sex' of 'margins$s' (sex) lacks the label 'M' of 'x'", "labels"),
    list(quote(rakeArray(seed, list(array(1, 3, list(sex = c("F", "M", "X")))))),
         "dimension 'sex' of 'margins[[1]]' (sex) has the label 'X', which is not a label of 'x'", "labels"),
    list(quote(rakeArray(seed, list(array(1, 2, list(region = c("a", "b")))))),
         "dimension 'region' of 'margins[[1]]' (region) is not a dimension of 'x' (age, sex)", "labels"),
    list(quote(rakeArray(zero, list(byAge))),
         "the margin 'margins[[1]]' (age) is 130 in the cell (age 65+), but every cell of 'x' there is 0", "labels"),
    list(quote(rakeArray(seed, list(byAge, bySex,
                                    array(c(1, 2, 3, 4, 5, 735), c(3, 2), dimnames(seed))), maxit = 5)),
         "the margins 'margins[[1]]' (age) and 'margins[[3]]' (age x sex) disagree on age: in the cell (age 0-14) they total 200 and 5", "labels"),
    list(quote(rakeArray(seed, list(byAge, bySex), maxit = 1)),
         "the fit did not converge in 1 cycle: the margins are still", "argument"),
    list(quote(rakeArray(seed, list(byAge), maxit = Inf)),
         "'maxit' must be a whole number of cycles from 1 to 2147483647, not Inf: the fit stops as soon as it converges", "argument"),
    list(quote(rakeArray(seed, list(-byAge))), "'margins[[1]]' (age) has the cell -200, but margins must be finite and at least 0", "argument"),
    list(quote(rakeArray(-seed, list(byAge))), "'x' element 1 is -30 but the cells must be finite and at least 0", "argument"),
    list(quote(rakeArray(seed, "age")), "'margins' must be a list of arrays with named dimnames, not a character vector", "argument"),
    list(quote(rakeArray(seed, list(1:3))), "'margins[[1]]' must be a numeric array with named dimnames, not an integer vector", "argument"),
    list(quote(rakeArray(seed, list(byAge), tol = 0)), "'tol' must be a single number above 0, not 0", "argument"),
    list(quote(rakeArray(seed, list(byAge), maxit = 0.5)), "'maxit' must be a whole number of cycles from 1 to 2147483647, not 0.5", "argument"),
    list(quote(rakeArray(as.data.frame(seed), list(byAge))),
         "'x' must be an integer or double array with named dimnames, not a data frame", "argument")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[3]]), cs[[2]])
    expect_identical(conditionCall(err)[[1]], quote(rakeArray))
  }
})

test_that("margins of rounded tables are rescaled within 'tol', with a classed warning", {
  seed <- array(c(30, 20, 10, 25, 15, 5), c(3, 2),
                list(age = c("0-14", "15-64", "65+"), sex = c("F", "M")))
  byAge <- array(c(200, 420, 130), 3, list(age = c("0-14", "15-64", "65+")))
  bySex <- array(c(380, 371), 2, list(sex = c("F", "M")))    # rounded: 751
  expect_refusal(quote(rakeArray(seed, list(byAge, bySex))), "quadrix_error_argument",
                 "give a 'tol' that their rounding allows")
  w <- expect_warning(fit <- rakeArray(seed, list(byAge, bySex), tol = 1e-2),
                      class = "quadrix_warning_rounding")
  expect_match(conditionMessage(w), "the margin 'margins[[2]]' (sex) totals 751", fixed = TRUE)
  expect_identical(conditionCall(w)[[1]], quote(rakeArray))
  expect_equal(rowSums(fit), c("0-14" = 200, "15-64" = 420, "65+" = 130), tolerance = 1e-2)
  expect_equal(colSums(fit), c(F = 380, M = 371) * 750 / 751, tolerance = 1e-2)
  expect_refusal(quote(rakeArray(seed, list(byAge, bySex), tol = 1e-4)), "quadrix_error_argument",
                 "(within 'tol' = 1e-04)")
  # totals within 1e-9 are taken as they are, without a note
  expect_silent(rakeArray(seed, list(byAge, bySex * 750 / 751 * (1 + 1e-12))))
})
