# lifeTable() against a life table of one series written out by hand, and
# against published life expectancies.

# One table from the textbook definitions (Preston, Heuveline and Guillot
# 2001): lo, the lower bounds of the age groups, the last open.
ref_life_table <- function(m, lo, female = NA, ax = "cd", radix = 1e5) {
  k <- length(m)
  n <- c(diff(lo), Inf)
  a <- n / 2
  if (ax == "cd" && lo[1] == 0 && n[1] == 1) {
    if (female) {
      a[1] <- if (m[1] >= 0.107) 0.350 else 0.053 + 2.800 * m[1]
      if (k > 2 && lo[2] == 1 && n[2] == 4)
        a[2] <- if (m[1] >= 0.107) 1.361 else 1.522 - 1.518 * m[1]
    } else {
      a[1] <- if (m[1] >= 0.107) 0.330 else 0.045 + 2.684 * m[1]
      if (k > 2 && lo[2] == 1 && n[2] == 4)
        a[2] <- if (m[1] >= 0.107) 1.352 else 1.651 - 2.816 * m[1]
    }
  }
  a[k] <- 1 / m[k]
  q <- l <- d <- L <- numeric(k)
  l[1] <- radix
  for (i in seq_len(k)) {
    q[i] <- if (i == k) 1 else min(1, n[i] * m[i] / (1 + (n[i] - a[i]) * m[i]))
    d[i] <- l[i] * q[i]
    if (i < k) l[i + 1] <- l[i] - d[i]
    L[i] <- if (i == k) l[i] / m[i] else n[i] * l[i + 1] + a[i] * d[i]
  }
  Tx <- rev(cumsum(rev(L)))
  cbind(mx = m, qx = q, ax = a, lx = l, dx = d, Lx = L, Tx = Tx, ex = Tx / l)
}

abridged <- c("0", "1-4", sprintf("%d-%d", seq(5, 80, 5), seq(9, 84, 5)), "85+")
abridged_lo <- c(0, 1, seq(5, 85, 5))

random_rates <- function(k, n) {
  base <- exp(seq(-9, -1.5, length.out = k))
  base[1] <- 0.02
  array(base * runif(k * n, 0.5, 2), c(k, n))
}

test_that("lifeTable() gives the textbook columns for every table at once", {
  set.seed(1)
  cases <- list(
    list(lo = abridged_lo, labels = abridged, ax = "cd"),
    list(lo = abridged_lo, labels = abridged, ax = "mid"),
    list(lo = 0:10, labels = c(0:9, "10+"), ax = "cd"),
    list(lo = c(15, 20, 30, 50), labels = c("15-19", "20-29", "30-49", "50+"), ax = "cd"),
    list(lo = 60, labels = "60+", ax = "mid"))
  for (cs in cases) {
    k <- length(cs$lo)
    m <- random_rates(k, 12)
    m[1, 5] <- 0.2       # the high-mortality branch of the Coale-Demeny rules
    m[3 %% k + 1, 7] <- 9  # a rate that caps qx at 1
    # sex x age x region, the ages out of order
    perm <- sample(k)
    mx <- aperm(array(m, c(k, 2, 6)), c(2, 1, 3))[, perm, , drop = FALSE]
    dimnames(mx) <- list(sex = c("Female", "m"), age = cs$labels[perm],
                         region = letters[1:6])
    lt <- lifeTable(mx, sex = "sex", ax = cs$ax)
    expect_identical(dimnames(lt), list(column = c("mx", "qx", "ax", "lx", "dx", "Lx", "Tx", "ex"),
                                        sex = c("Female", "m"), age = cs$labels,
                                        region = letters[1:6]))
    for (s in 1:2) for (r in 1:6) {
      ref <- ref_life_table(m[, s + 2 * (r - 1)], cs$lo, female = s == 1, ax = cs$ax)
      expect_equal(t(lt[, s, , r]), ref, ignore_attr = TRUE, tolerance = 1e-12)
    }
  }
})

test_that("lifeTable() of deaths and exposure is that of their rates", {
  set.seed(2)
  exposure <- array(runif(19 * 2 * 3, 1e3, 1e5), c(19, 2, 3),
                    list(age = abridged, sex = c("F", "M"), year = 2001:2003))
  deaths <- round(exposure * c(random_rates(19, 6)))
  lt <- lifeTable(deaths, exposure, sex = "sex")
  expect_identical(lt, lifeTable(deaths / exposure, sex = "sex"))
  expect_identical(lt, lifeTable(deaths = deaths, exposure = exposure, sex = "sex"))
  tr <- collapseTransform(exposure, year = NULL)
  agg <- lifeTable(collapseArray(deaths, tr), collapseArray(exposure, tr), sex = "sex")
  expect_equal(agg, lifeTable(apply(deaths, 1:2, sum) / apply(exposure, 1:2, sum),
                              sex = "sex"))
  # one sex for the whole array
  expect_equal(lifeTable(deaths[, "F", ] / exposure[, "F", ], sex = "female"),
               lt[, , "F", ])
})

test_that("lifeTable() refuses what it cannot read, naming the cell", {
  mx <- array(c(random_rates(19, 2)), c(19, 2), list(age = abridged, sex = c("F", "M")))
  zero <- mx; zero["85+", "M"] <- 0
  neg <- mx; neg["5-9", "F"] <- -0.1
  total <- mx; dimnames(total)$sex <- c("F", "Total")
  cases <- list(
    list(quote(lifeTable(mx[-19, ], sex = "sex")), "quadrix_error_labels", "no open age group"),
    list(quote(lifeTable(mx[-5, ], sex = "sex")), "quadrix_error_mapping", "15 to 19"),
    list(quote(lifeTable(zero, sex = "sex")), "quadrix_error_argument", "(age 85+, sex M)"),
    list(quote(lifeTable(neg, sex = "sex")), "quadrix_error_argument", "(age 5-9, sex F)"),
    list(quote(lifeTable(mx)), "quadrix_error_argument", "sex = \"sex\""),
    list(quote(lifeTable(total, sex = "sex")), "quadrix_error_labels", "'Total'"),
    list(quote(lifeTable(mx, sex = "both")), "quadrix_error_argument", "'both'"),
    list(quote(lifeTable(mx, along = "year", sex = "sex")), "quadrix_error_argument", "'year'"),
    list(quote(lifeTable(mx, ax = "pclm", sex = "sex")), "quadrix_error_argument", "'ax'"))
  for (k in cases) {
    e <- expect_refusal(k[[1]], k[[2]])
    expect_match(conditionMessage(e), k[[3]], fixed = TRUE)
    expect_identical(conditionCall(e)[[1]], quote(lifeTable))
  }
  # an NA rate at a closed age: NA what depends on it, the other table intact
  gap <- mx; gap["40-44", "M"] <- NA
  lt <- lifeTable(gap, sex = "sex")
  young <- 1:9
  expect_false(anyNA(lt[c("qx", "lx", "dx", "Lx"), young, "M"]))
  expect_true(all(is.na(lt[c("lx", "dx", "Lx"), -(1:10), "M"])))
  expect_true(all(is.na(lt[c("Tx", "ex"), , "M"])))
  expect_identical(lt[, , "F"], lifeTable(mx, sex = "sex")[, , "F"])
  # without the ages 0 and 1-4, the sex is not needed
  expect_silent(lifeTable(mx[-(1:2), ]))
})

test_that("life expectancies agree with the published ones of wpp2019", {
  skip_if_not_installed("wpp2019")
  env <- new.env()
  utils::data(list = c("mxF", "mxM", "e0F", "e0M"), package = "wpp2019", envir = env)
  periods <- c("1950-1955", "1980-1985", "2010-2015")
  codes <- c(900, 392, 566, 840, 76)  # the world, Japan, Nigeria, USA, Brazil
  pick <- function(mx) {
    s <- mx[mx$country_code %in% codes, ]
    as.matrix(s[order(match(s$country_code, codes), s$age), periods])
  }
  ages <- c("0", "1-4", sprintf("%d-%d", seq(5, 95, 5), seq(9, 99, 5)), "100+")
  mx <- array(c(pick(env$mxF), pick(env$mxM)), c(22, 5, 3, 2),
              list(age = ages, country = codes, period = periods,
                   sex = c("female", "male")))
  e0 <- lifeTable(mx, sex = "sex")["ex", "0", , , ]
  pub <- function(e) as.matrix(e[match(codes, e$country_code), periods])
  published <- array(c(pub(env$e0F), pub(env$e0M)), dim(e0))
  # the published tables use other rules for ax above age 5: within 0.1 years
  expect_lt(max(abs(e0 - published)), 0.1)
})
