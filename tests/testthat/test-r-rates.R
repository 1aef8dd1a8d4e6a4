# collapseMeans(), collapseRates() and standardizeRates() against tapply()
# and sums written out by hand.

rates_fixture <- function(seed = 1) {
  set.seed(seed)
  dn <- list(age = c("0-14", "15-39", "40-64", "65+"), sex = c("F", "M"),
             region = c("N", "S", "E"))
  pop <- array(round(runif(24, 1000, 9000)), c(4, 2, 3), dn)
  deaths <- array(rpois(24, pop * rep(c(0.001, 0.002, 0.008, 0.05), 6)),
                  dim(pop), dn)
  list(pop = pop, deaths = deaths, dn = dn)
}

test_that("collapseMeans() is the weighted mean of tapply() over each after cell", {
  for (seed in 1:5) {
    f <- rates_fixture(seed)
    x <- f$deaths / f$pop
    groups <- c("young", "young", "old", "old")
    tr <- collapseTransform(x, age = groups, sex = NULL)
    # weights by age and region only, in another order
    w <- aperm(apply(f$pop, c(1, 3), sum), 2:1)
    wFull <- array(apply(f$pop, c(1, 3), sum)[cbind(as.vector(slice.index(x, 1)),
                                                    as.vector(slice.index(x, 3)))],
                   dim(x))
    g <- list(factor(groups[slice.index(x, 1)], c("young", "old")),
              factor(f$dn$region[slice.index(x, 3)], f$dn$region))
    ref <- tapply(x * wFull, g, sum) / tapply(wFull, g, sum)
    got <- collapseMeans(x, tr, weights = w)
    expect_equal(unname(got), unname(ref))
    expect_identical(dimnames(got), list(age = c("young", "old"),
                                         region = c("N", "S", "E")))
    plain <- tapply(x, g, mean)
    expect_equal(unname(collapseMeans(x, tr)), unname(plain))
  }
})

test_that("collapseMeans() and collapseRates() agree with tapply() through random mappings", {
  for (seed in 1:40) {
    set.seed(seed)
    case <- random_labelled()
    x <- case$x
    tr <- do.call(collapseTransform, c(list(x), case$maps, list(.order = case$order)))
    # weights over a random subset of the dimensions, in another order
    keep <- sample(names(dimnames(x)), sample(length(dim(x)), 1))
    w <- array(runif(prod(dim(x)[match(keep, names(dimnames(x)))]), 0.1, 2),
               dim(x)[match(keep, names(dimnames(x)))], dimnames(x)[keep])
    wFull <- aperm(array(w, c(dim(w), dim(x)[!names(dimnames(x)) %in% keep]),
                         c(dimnames(w), dimnames(x)[!names(dimnames(x)) %in% keep])),
                   names(dimnames(x)))
    num <- ref_collapse_labelled(x * wFull, case$maps, case$order)
    den <- ref_collapse_labelled(wFull, case$maps, case$order)
    empty <- den == 0
    ref <- num / den
    ref[empty] <- NA
    got <- if (any(empty)) expect_warning(collapseMeans(x, tr, w), class = "quadrix_warning")
           else collapseMeans(x, tr, w)
    expect_equal(as.vector(got), as.vector(ref))
    exposure <- wFull * 100
    rates <- collapseRates(x, exposure, tr)
    expect_equal(as.vector(rates), as.vector(ref_collapse_labelled(x, case$maps, case$order) /
                                            ifelse(empty, NA, den * 100)))
  }
})

test_that("collapseMeans() and collapseRates() go through a weighted crosswalk", {
  f <- rates_fixture(2)
  cw <- data.frame(from = c("N", "S", "S", "E"), to = c("X", "X", "Y", "Y"),
                   weight = c(1, 0.3, 0.7, 1))
  tr <- collapseTransform(f$pop, region = cw, sex = NULL)
  share <- rbind(X = c(N = 1, S = 0.3, E = 0), Y = c(0, 0.7, 1))
  byRegion <- function(a) apply(a, c(1, 3), sum) %*% t(share)
  expect_equal(unname(collapseRates(f$deaths, f$pop, tr)),
               unname(byRegion(f$deaths) / byRegion(f$pop)))
  x <- f$deaths / f$pop
  expect_equal(unname(collapseMeans(x, tr, f$pop)),
               unname(byRegion(x * f$pop) / byRegion(f$pop)))
  expect_equal(unname(collapseMeans(x, tr)),
               unname(byRegion(x) / byRegion(x * 0 + 1)))
})

test_that("collapseRates() is the ratio of the tapply() sums, NA for no exposure", {
  f <- rates_fixture(3)
  tr <- collapseTransform(f$pop, age = c("a", "a", "b", "b"), region = NULL)
  g <- list(c("a", "a", "b", "b")[slice.index(f$pop, 1)], f$dn$sex[slice.index(f$pop, 2)])  # sorted already
  expect_equal(unname(collapseRates(f$deaths, f$pop, tr)),
               unname(tapply(f$deaths, g, sum) / tapply(f$pop, g, sum)))
  f$pop[1:2, "F", ] <- 0
  f$deaths[1:2, "F", ] <- 0
  r <- collapseRates(f$deaths, f$pop, tr)
  expect_true(is.na(r["a", "F"]) && !is.nan(r["a", "F"]))
  expect_false(anyNA(r[-1]))
})

test_that("weights that sum to 0 give NA with one warning", {
  f <- rates_fixture(4)
  w <- f$pop
  w[1:2, , "N"] <- 0
  tr <- collapseTransform(w, age = c("a", "a", "b", "b"))
  expect_warning(m <- collapseMeans(f$deaths / f$pop, tr, w),
                 class = "quadrix_warning", regexp = "2 cells")
  expect_equal(sum(is.na(m)), 2)
  expect_true(all(is.na(m["a", , "N"])))
})

test_that("bad weights, labels and exposure are errors naming the cell", {
  f <- rates_fixture(5)
  tr <- collapseTransform(f$pop, sex = NULL)
  x <- f$deaths / f$pop
  neg <- f$pop; neg[2, "M", "S"] <- -1
  na <- f$pop; na[3, "F", "E"] <- NA
  relabel <- f$pop; dimnames(relabel)$region[2] <- "W"
  zero <- f$pop; zero[1, "F", "N"] <- 0
  cases <- list(
    list(quote(collapseMeans(x, tr, neg)), "quadrix_error_argument", "age 15-39, sex M, region S"),
    list(quote(collapseMeans(x, tr, na)), "quadrix_error_argument", "age 40-64, sex F, region E"),
    list(quote(collapseMeans(x, tr, f$pop[, , 1:2])), "quadrix_error_labels", "'E'"),
    list(quote(collapseRates(f$deaths, relabel, tr)), "quadrix_error_labels", "'W' where 'events' has 'S'"),
    list(quote(collapseRates(f$deaths, neg, tr)), "quadrix_error_argument", "region S"),
    list(quote(collapseRates(f$deaths, zero, tr)), "quadrix_error_argument", "whose 'exposure' is 0"),
    list(quote(collapseRates(f$deaths, as.data.frame(f$pop), tr)), "quadrix_error_argument", "'exposure'"))
  for (k in cases) {
    e <- expect_refusal(k[[1]], k[[2]])
    expect_match(conditionMessage(e), k[[3]], fixed = TRUE)
    expect_identical(conditionCall(e)[[1]], k[[1]][[1]])
  }
})

test_that("direct standardisation is the standard-weighted mean by hand", {
  f <- rates_fixture(6)
  r <- f$deaths / f$pop
  std <- array(c(20, 35, 30, 15), 4, list(age = rev(f$dn$age)))   # in another order
  s <- rev(c(20, 35, 30, 15))
  got <- standardizeRates(r, std)
  expect_equal(got, apply(r, 2:3, function(v) sum(v * s) / sum(s)))
  expect_identical(dimnames(got), f$dn[2:3])
  # over age and sex; and from events and exposure
  std2 <- apply(f$pop, 1:2, sum)
  expect_equal(as.vector(standardizeRates(r, std2)),
               unname(apply(r, 3, function(v) sum(v * std2) / sum(std2))))
  expect_equal(standardizeRates(events = f$deaths, exposure = f$pop, standard = std), got)
  # every dimension standardised: one cell
  expect_equal(as.vector(standardizeRates(r[, , 1], std2)), sum(r[, , 1] * std2) / sum(std2))
})

test_that("direct standardisation agrees with epitools::ageadjust.direct()", {
  skip_if_not_installed("epitools")
  # the example of ageadjust.direct() (Fleiss 1981; Fay and Feuer 1997, table 1)
  population <- matrix(c(230061, 329449, 114920, 39487, 14208, 3052, 72202,
    326701, 208667, 83228, 28466, 5375, 15050, 175702, 207081, 117300, 45026,
    8660, 2293, 68800, 132424, 98301, 46075, 9834, 327, 30666, 123419, 149919,
    104088, 34392), 6, 5, dimnames = list(age = c("Under 20", "20-24", "25-29",
    "30-34", "35-39", "40 and over"), order = c("1", "2", "3", "4", "5+")))
  count <- matrix(c(107, 141, 60, 40, 39, 25, 25, 150, 110, 84, 82, 39, 3, 71,
    114, 103, 108, 75, 1, 26, 64, 89, 137, 96, 0, 8, 63, 112, 262, 295), 6, 5,
    dimnames = dimnames(population))
  standard <- array(rowMeans(population), 6, dimnames(population)[1])
  got <- standardizeRates(count / population, standard, exposure = population,
                          events = count, level = 0.95)
  ref <- sapply(1:5, function(j)
    epitools::ageadjust.direct(count[, j], population[, j], stdpop = standard))
  expect_equal(unname(got), unname(ref[-1, ]))
  expect_identical(dimnames(got)$limit, c("rate", "lower", "upper"))
  # published: Fay and Feuer's table 1, per 100,000
  expect_equal(round(1e5 * got[, "1"], 1), c(rate = 92.3, lower = 80.4, upper = 105.8))
})

test_that("indirect standardisation gives the ratio with exact Poisson limits", {
  f <- rates_fixture(7)
  stdEvents <- array(c(30, 80, 400, 2500), 4, f$dn[1])
  stdExposure <- array(c(40000, 60000, 50000, 20000), 4, f$dn[1])
  got <- standardizeRates(standard = list(events = stdEvents, exposure = stdExposure),
                          method = "indirect", exposure = f$pop,
                          events = f$deaths, level = 0.9)
  expected <- apply(f$pop * c(stdEvents / stdExposure), 2:3, sum)
  observed <- apply(f$deaths, 2:3, sum)
  expect_equal(unname(got["expected", , ]), unname(expected))
  expect_equal(unname(got["ratio", , ]), unname(observed / expected))
  ci <- mapply(function(o, e) stats::poisson.test(o, e, conf.level = 0.9)$conf.int,
               observed, expected)
  expect_equal(unname(got[c("ratio.lower", "ratio.upper"), , ]),
               array(ci, c(2, 2, 3)))
  crude <- sum(stdEvents) / sum(stdExposure)
  expect_equal(got["rate", , ], got["ratio", , ] * crude)
  # observed totals may be given summed over age; standard rates alone
  got2 <- standardizeRates(standard = stdEvents / stdExposure, method = "indirect",
                           exposure = f$pop, events = observed)
  expect_identical(dimnames(got2)$measure, c("observed", "expected", "ratio"))
  expect_equal(got2, got[1:3, , ])
})

test_that("standardizeRates() refuses what it cannot read, by class", {
  f <- rates_fixture(8)
  r <- f$deaths / f$pop
  std <- array(1:4, 4, f$dn[1])
  cases <- list(
    list(quote(standardizeRates(r, array(1:2, 2, f$dn[2]))), "quadrix_error_labels"),
    list(quote(standardizeRates(r, array(1:3, 3, list(year = 1:3)))), "quadrix_error_labels"),
    list(quote(standardizeRates(r, array(1:5, 5, list(age = c(f$dn$age, "90+"))))), "quadrix_error_labels"),
    list(quote(standardizeRates(r, -std)), "quadrix_error_argument"),
    list(quote(standardizeRates(r, std, level = 1.5)), "quadrix_error_argument"),
    list(quote(standardizeRates(r, std, level = 0.95)), "quadrix_error_argument"),
    list(quote(standardizeRates(r, std, method = "both")), "quadrix_error_argument"))
  for (k in cases) {
    e <- expect_refusal(k[[1]], k[[2]])
    expect_identical(conditionCall(e)[[1]], quote(standardizeRates))
  }
})
