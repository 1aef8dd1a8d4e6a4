# graduateArray(): age groups to single years, against the multiplier
# tables applied by hand, the defining properties of the tables, the
# monotone spline of stats::splinefun() and a dense reference fit of the
# penalised composite link model.

fiveYear <- function(K, open = TRUE)
  c(sprintf("%d-%d", seq(0, 5 * (K - 1), 5), seq(4, 5 * K - 1, 5)),
    if (open) sprintf("%d+", 5 * K))

test_that("the multipliers applied by hand to one vector", {
  G <- c(1200, 1100, 1050, 990, 930, 880, 820)
  x <- array(c(G, 400), 8, list(age = fiveYear(7)))
  s <- graduateArray(x, "age", "sprague")
  b <- graduateArray(x, "age", "beers")
  # first year of the first group, of the middle group 4, last year of the
  # last group, by the printed multipliers
  expect_equal(s[["0"]], sum(c(0.3616, -0.2768, 0.1488, -0.0336) * G[1:4]))
  expect_equal(s[["6"]], sum(c(0.0080, 0.2320, -0.0480, 0.0080) * G[1:4]))
  expect_equal(s[["16"]], sum(c(-0.0016, 0.0144, 0.2224, -0.0416, 0.0064) * G[2:6]))
  expect_equal(s[["34"]], sum(c(-0.0336, 0.1488, -0.2768, 0.3616) * G[4:7]))
  expect_equal(b[["0"]], sum(c(0.3333, -0.1636, -0.0210, 0.0796, -0.0283) * G[1:5]))
  expect_equal(b[["9"]], sum(c(-0.0191, 0.1468, 0.0822, -0.0084, -0.0015) * G[1:5]))
  expect_equal(b[["16"]], sum(c(-0.0020, 0.0160, 0.2200, -0.0400, 0.0060) * G[2:6]))
  expect_equal(b[["34"]], sum(c(-0.0283, 0.0796, -0.0210, -0.1636, 0.3333) * G[3:7]))
  expect_identical(names(s), c(as.character(0:34), "35+"))
  expect_identical(s[["35+"]], 400)
})

test_that("the multiplier tables reproduce group totals and polynomials up to degree 3", {
  ages <- 0:49
  cases <- list(function(a) 500 + 0 * a, function(a) 800 - 7 * a,
                function(a) 1000 - 3 * a + 0.05 * a^2,
                function(a) 300 + 20 * a - 0.9 * a^2 + 0.011 * a^3)
  for (method in c("sprague", "beers")) {
    # each group's years add up to the group, for every panel
    for (k in 1:10) {
      x <- array(replace(double(10), k, 1), 10, list(age = fiveYear(10, FALSE)))
      y <- graduateArray(x, "age", method)
      expect_equal(as.vector(tapply(y, rep(1:10, each = 5), sum)),
                   replace(double(10), k, 1), tolerance = 1e-12)
    }
    for (f in cases) {
      G <- tapply(f(ages), rep(1:10, each = 5), sum)
      x <- array(G, 10, list(age = fiveYear(10, FALSE)))
      expect_equal(as.vector(graduateArray(x, "age", method)), f(ages),
                   tolerance = 1e-12)
    }
  }
  # a quartic is not reproduced: the tables are of degree 3
  G <- tapply((ages / 10)^4, rep(1:10, each = 5), sum)
  x <- array(G, 10, list(age = fiveYear(10, FALSE)))
  expect_gt(max(abs(graduateArray(x, "age", "sprague") - (ages / 10)^4)), 1e-3)
})

parseLower <- function(labels) as.numeric(sub("[-+].*$", "", labels))

test_that("every method keeps the totals, the other dimensions and the open group", {
  set.seed(30)
  abridged <- c("0", "1-4", fiveYear(17)[-1])
  for (labels in list(fiveYear(17), abridged, fiveYear(8, FALSE))) {
    K <- length(labels)
    ext <- c(3, K, 2)
    dn <- list(region = c("N", "S", "W"), age = labels, sex = c("F", "M"))
    x <- array(rpois(prod(ext), 400) + 1, ext, dn)
    p <- sample(K)
    shuffled <- x[, p, ]
    for (method in c("sprague", "beers", "mono", "uniform", "pclm")) {
      y <- graduateArray(shuffled, "age", method)
      expect_identical(dimnames(y)[-2], dn[-2])
      open <- grepl("\\+$", labels[K])
      expect_identical(dimnames(y)$age,
                       c(as.character(seq_len(if (open) parseLower(labels[K]) else 5 * K) - 1),
                         if (open) labels[K]))
      back <- collapseArray(y, collapseTransform(y, age = ageGroups(
        breaks = parseLower(labels))))
      expect_equal(unname(back), unname(x), tolerance = 1e-10)
    }
    expect_true(all(graduateArray(x, "age", "mono") >= 0))
  }
})

test_that("the multiplier methods are linear; negative = 'adjust' keeps totals", {
  set.seed(31)
  dn <- list(age = fiveYear(9), sex = c("F", "M"))
  x <- array(runif(20, 0, 100), c(10, 2), dn)
  z <- array(runif(20, 0, 100), c(10, 2), dn)
  for (method in c("sprague", "beers", "uniform"))
    expect_equal(graduateArray(2 * x - 3 * z, "age", method),
                 2 * graduateArray(x, "age", method) - 3 * graduateArray(z, "age", method))
  low <- array(c(0, 0, 9, 0, 1, 30, 2, 0, 0, 5, 50, 1, 0, 3, 0, 0, 0, 1, 0, 2),
               c(10, 2), dn)
  kept <- graduateArray(low, "age", "sprague")
  expect_true(any(kept < 0))
  adj <- graduateArray(low, "age", "sprague", negative = "adjust")
  expect_true(all(adj >= 0))
  groups <- rep(1:10, c(rep(5, 9), 1))
  expect_equal(rowsum(unname(adj), groups), unname(low), ignore_attr = TRUE)
  # groups without a negative year are as they were
  clean <- !(apply(kept < 0, 2, function(neg) tapply(neg, groups, any)))[groups, ]
  expect_equal(adj[clean], kept[clean])
  # NA spreads to its group's years in the linear methods
  na <- replace(x, 3, NA)
  expect_true(all(is.na(graduateArray(na, "age", "uniform")[11:15, 1])))
})

test_that("'mono' is the difference of stats::splinefun(method = 'hyman')", {
  G <- c(5000, 4300, 4100, 3000, 2500, 1200)
  x <- array(G, 6, list(age = c("0", "1-4", "5-9", "10-19", "20-29", "30-44")))
  f <- splinefun(c(0, 1, 5, 10, 20, 30, 45), c(0, cumsum(G)), method = "hyman")
  expect_equal(as.vector(graduateArray(x, "age", "mono")), diff(f(0:45)))
})

# One series by the textbook iteration, with dense solves.
pclmReference <- function(y, widths, lambda) {
  y <- as.vector(y)
  n <- sum(widths)
  C <- t(sapply(seq_along(widths), function(k) rep(seq_along(widths) == k, widths)))
  B <- quadrix:::pclmBasis(n)
  D <- diff(diag(ncol(B)), differences = 2)
  P <- crossprod(D)
  eta0 <- log(pmax(rep(y / widths, widths), 1e-8 * max(y)))
  beta <- solve(crossprod(B) + 1e-6 * P, crossprod(B, eta0))
  for (it in 1:100) {
    gam <- as.vector(exp(B %*% beta))
    mu <- as.vector(C %*% gam)
    Q <- C %*% (gam * B)
    A <- t(Q) %*% (Q / mu) + lambda * P
    new <- solve(A, t(Q) %*% ((y - mu + Q %*% beta) / mu))
    done <- max(abs(new - beta)) < 1e-10
    beta <- new
    if (done) break
  }
  gam <- as.vector(exp(B %*% beta))
  mu <- as.vector(C %*% gam)
  Q <- C %*% (gam * B)
  H <- solve(t(Q) %*% (Q / mu) + lambda * P, t(Q) %*% (Q / mu))
  dev <- 2 * sum(ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
  list(single = unname(gam * rep(y / mu, widths)), bic = dev + log(length(y)) * sum(diag(H)))
}

test_that("'pclm' agrees with a dense reference fit, with lambda by BIC", {
  set.seed(32)
  labels <- c("0", "1-4", fiveYear(12, FALSE)[-1])
  widths <- c(1, 4, rep(5, 11))
  x <- array(rpois(13 * 3, c(900, 3500, rep(4000, 5), 3500, 3000, 2400, 1800, 900, 400)),
             c(13, 3), list(age = labels, id = 1:3))
  x[, 3] <- round(x[, 3] / 100)
  grid <- 10^seq(6, -2, by = -1)
  for (s in 1:3) {
    fixed <- graduateArray(x, "age", "pclm", lambda = 10)[, s]
    expect_equal(as.vector(fixed), pclmReference(x[, s], widths, 10)$single,
                 tolerance = 1e-6)
    fits <- lapply(grid, function(l) pclmReference(x[, s], widths, l))
    best <- fits[[which.min(vapply(fits, `[[`, 0, "bic"))]]$single
    expect_equal(as.vector(graduateArray(x, "age", "pclm")[, s]), best,
                 tolerance = 1e-5)
  }
  # a series of zeros stays zeros
  expect_identical(as.vector(graduateArray(x * 0, "age", "pclm")), double(60 * 3))
})

test_that("graduateArray refuses what it cannot graduate, by class", {
  x <- array(1:8 * 100, 8, list(age = fiveYear(7)))
  cases <- list(
    list(quote(graduateArray(x, "sex")), "quadrix_error_labels"),
    list(quote(graduateArray(x, "age", "spline")), "quadrix_error_argument"),
    list(quote(graduateArray(x, "age", "sprague", lambda = 2)), "quadrix_error_argument"),
    list(quote(graduateArray(x, "age", "pclm", lambda = -1)), "quadrix_error_argument"),
    list(quote(graduateArray(as.vector(x), "age")), "quadrix_error_argument"),
    list(quote(graduateArray(array(1:5, 5, list(age = fiveYear(4))), "age", "beers")),
         "quadrix_error_labels"),
    list(quote(graduateArray(array(1:6, 6, list(age = c(fiveYear(4, FALSE), "20-29", "30+"))),
                             "age")), "quadrix_error_labels"),
    list(quote(graduateArray(array(1:3, 3, list(age = c("0-4", "10-14", "15+"))), "age",
                             "uniform")), "quadrix_error_mapping"),
    list(quote(graduateArray(replace(x, 2, -1), "age", "mono")), "quadrix_error_argument"),
    list(quote(graduateArray(replace(x, 2, NA), "age", "pclm")), "quadrix_error_argument"))
  for (cs in cases)
    expect_refusal(cs[[1]], cs[[2]])
  err <- tryCatch(graduateArray(x, "age", "mono", lambda = 1), error = identity)
  expect_identical(conditionCall(err), quote(graduateArray(x, "age", "mono", lambda = 1)))
})
