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
    expect_refusal(quote(f(c(1, 0, -2, NA, 0, 0), rep(1, 24), tr)), "quadrix_error_argument",
                   "'counts' element 3 is -2 but counts must be at least 0")
  set.seed(9)
  before <- .Random.seed
  expect_refusal(quote(redistributeDraws(c(5L, -1L, 0L, 0L, 0L, 0L), rep(1, 24), tr)), "quadrix_error_argument",
                 "element 2")
  expect_identical(.Random.seed, before)
  # a labelled transform names the cell by its labels
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = age_groups(), sex = NULL)
  counts <- collapseArray(pop, tr)
  counts["[5,10)", "c", "2022"] <- -4
  expect_refusal(quote(redistributeMeans(counts, pop, tr)), "quadrix_error_argument",
                 "'counts' element 149 (age [5,10), region c, year 2022) is -4")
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
  # the native redistribution reads no 'dimBefore'
  expect_identical(qcall("redistributeInnerMeans_R", 1L, rep(1, 6), plain),
                   c(rep(0.25, 4), 0, 0))
  w <- c(2, 6, 1, 1, 3, 2)
  expect_identical(redistributeMeans(c(4, NA), w, plain),
                   c(4 / 10 * c(2, 6, 1, 1), NA, NA))
})

small_pop_r <- function()
  array(as.double(1:24), c(3, 2, 4),
        dimnames = list(age = c("0-4", "5-9", "10+"), sex = c("F", "M"),
                        region = c("N1", "N2", "S1", "Abroad")))

# Fractional shares by the definition: count / (sum of the group's weights)
# * weight, NA over the groups of NA counts, 0 elsewhere.
ref_fractions <- function(counts, w, tr) {
  ans <- numeric(length(w))
  for (i in seq_along(counts)) {
    g <- ref_ibefore(i, tr)
    if (is.na(counts[i])) ans[g] <- NA
    else if (counts[i] > 0) ans[g] <- w[g] * (counts[i] / sum(w[sort(g)]))
  }
  ans
}

test_that("fractional counts agree with the definition on random transforms", {
  set.seed(21)
  for (k in 1:80) {
    tr <- random_collapse(shuffle = k %% 2 == 0, s4 = k %% 3 == 0)
    db <- slot_of(tr, "dimBefore"); nA <- prod(slot_of(tr, "dimAfter"))
    counts <- sample(c(NA, 0, 0.25, 1.5, 3e9, 7.125), nA, replace = TRUE)
    w <- runif(prod(db)) * (runif(prod(db)) > 0.2) + 1e-3
    # weights outside every spread group are never read
    unread <- setdiff(seq_along(w), unlist(lapply(which(counts > 0), ref_ibefore, tr = tr)))
    w[unread] <- sample(c(Inf, NA, -1, 2), length(unread), replace = TRUE)
    want <- array(ref_fractions(counts, w, tr), db)
    got <- redistributeMeans(counts, w, tr)
    expect_equal(got, want, tolerance = 1e-14)
    expect_identical(is.na(got), is.na(want))
  }
})

test_that("a weight that a spread group reads and that is infinite is an error, whole or fractional", {
  tr <- collapseTransform(c(2, 3), c(0, 1), list(c(1, 1), c(1, 1, 2)))
  w <- c(2, 6, 1, 1, 3, 2)
  for (counts in list(c(0.5, 1), c(1, 1), c(1e10, 0)))
    expect_refusal(quote(redistributeMeans(counts, replace(w, 2, Inf), tr)),
                   "quadrix_error_argument",
                   "'weights' element 2 is Inf but weights must be finite and at least 0")
  # groups with no count read no weight: an infinite one gives no NaN
  for (counts in list(c(0, 1), c(0, 1.5), c(NA, 2))) {
    got <- redistributeMeans(counts, replace(w, 2, Inf), tr)
    expect_identical(c(got), c(if (is.na(counts[1])) rep(NA, 4) else numeric(4),
                               c(3, 2) * (counts[2] / 5)))
  }
  set.seed(2)
  expect_identical(c(redistributeDraws(c(0, 7), replace(w, 1, Inf), tr))[1:4], integer(4))
})

test_that("a count above the integer range is spread and an infinite count is refused", {
  tr <- collapseTransform(c(2, 3), c(0, 1), list(c(1, 1), c(1, 1, 2)))
  w <- c(2, 6, 1, 1, 3, 2)
  expect_identical(c(redistributeMeans(c(3e9, 5), w, tr)),
                   c(w[1:4] * (3e9 / 10), w[5:6] * (5 / 5)))
  for (f in list(redistributeMeans, redistributeDraws))
    expect_refusal(quote(f(c(1, Inf), w, tr)), "quadrix_error_argument")
  expect_refusal(quote(redistributeMeans(c(1, Inf), w, tr)), "quadrix_error_argument",
                 "'counts' element 2 is Inf but counts must be finite")
})

test_that("shares beyond the range of doubles are an error naming the group, never Inf, NaN or a lost count", {
  tr <- collapseTransform(c(2, 3), c(0, 1), list(c(1, 1), c(1, 1, 2)))
  big <- .Machine$double.xmax
  cases <- list(
    # group sums that overflow
    list(c(1, 0), c(big, big, 1, 1, 1, 1)),
    list(c(0.5, 0), c(big, big, 1, 1, 1, 1)),
    list(c(3e9, 0), c(big, big, 1, 1, 1, 1)),
    # subnormal weights: the ratio count / sum overflows
    list(c(0, 5), c(1, 1, 1, 1, 5e-324, 5e-324)),
    list(c(0, 2.5), c(1, 1, 1, 1, 5e-324, 0)),
    # counts near the largest double
    list(c(big, 0), c(0.1, 0.1, 0.1, 0.1, 1, 1)),
    list(c(1e-320, 0), c(1e10, 1e10, 1, 1, 1, 1)))
  for (cs in cases) {
    for (f in list(redistributeMeans, redistributeDraws)) {
      if (identical(f, redistributeDraws) && (any(cs[[1]] != trunc(cs[[1]])) || max(cs[[1]]) > 2^53))
        next
      res <- tryCatch(f(cs[[1]], cs[[2]], tr), quadrix_error = function(e) e)
      if (inherits(res, "error")) {
        expect_match(conditionMessage(res), "'counts' element 1 is|'counts' element 2 is")
        expect_match(conditionMessage(res), "rescale the weights")
      } else {
        expect_true(all(is.finite(res)))
        expect_equal(c(collapseArray(res, tr)), cs[[1]], tolerance = 1e-12)
      }
    }
  }
  # counts near the largest double that fit are spread
  expect_equal(c(redistributeMeans(c(1e308, 1e308), c(2, 6, 1, 1, 3, 2), tr)),
               c(c(2, 6, 1, 1) * 1e307, c(3, 2) * 2e307))
  # a labelled transform names the cell of the group, on arrays checked by a collapse too
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = age_groups(), sex = NULL)
  counts <- collapseArray(pop, tr)
  w <- pop
  w[6:10, , "c", "2022"] <- big
  for (n in list(counts, counts + 0.5)) {
    err <- expect_refusal(quote(redistributeMeans(n, w, tr)), "quadrix_error_argument")
    expect_match(conditionMessage(err), "'counts' element 149 (age [5,10), region c, year 2022) is", fixed = TRUE)
    expect_match(conditionMessage(err), "sum to more than the largest double, .*: rescale the weights")
  }
  expect_refusal(quote(redistributeDraws(counts, w, tr)), "quadrix_error_argument",
                 "element 149 (age [5,10), region c, year 2022)")
  w <- pop
  w[6:10, , "c", "2022"] <- 1e-320
  expect_refusal(quote(redistributeMeans(counts, w, tr)), "quadrix_error_argument",
                 "element 149 (age [5,10), region c, year 2022)")
  w <- pop
  w[7, 2, "c", "2022"] <- Inf
  expect_refusal(quote(redistributeMeans(counts, w, tr)), "quadrix_error_argument",
                 "'weights' element 1522 (age 6, sex M, region c, year 2022) is Inf")
  counts[149] <- 0
  expect_false(anyNA(redistributeMeans(counts, w, tr)))
})

test_that("transforms, counts and weights that do not fit are explained in the user's terms", {
  tr <- collapseTransform(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  for (slot in c("dimBefore", "dimAfter")) {
    bad <- tr
    methods::slot(bad, slot) <- replace(methods::slot(bad, slot), 2, NA)
    for (f in list(redistributeMeans, redistributeDraws))
      expect_refusal(quote(f(1:6, rep(1, 24), bad)), "quadrix_error_transform",
                     "extents of the transform .* are not all numbers: check the transform with validObject()",
                     fixed = FALSE)
  }
  # shares take the shape of weights whose dim describes them, else an error
  plain <- make_collapse(c(2, 3), c(0, 1), list(c(1, 1), c(1, 1, 2)))
  attr(plain, "dimBefore") <- NULL
  lying <- structure(c(2, 6, 1, 1, 3, 2), class = "qx_lying")
  registerS3method("dim", "qx_lying", function(x) 3L, envir = environment())
  expect_refusal(quote(redistributeMeans(c(4, 10), lying, plain)), "quadrix_error_argument",
                 "'weights' has 6 elements but its extents 3 give 3 cells")
  # counts of transposed shape: the extents with their dimension names
  pop <- small_pop_r()
  ltr <- collapseTransform(pop, sex = NULL, region = c("N", "N", "S", NA))
  counts <- collapseArray(pop, ltr)
  expect_refusal(quote(redistributeMeans(t(counts), pop, ltr)), "quadrix_error_argument",
                 "'counts' has the extents region 2 x age 3 but the after array has age 3 x region 2")
})

test_that("whatever the fast test of the arguments lets through, its explainer accepts", {
  qx <- asNamespace("quadrix")
  pop <- small_pop_r()
  ltr <- collapseTransform(pop, sex = NULL, region = c("N", "N", "S", NA))
  tr <- collapseTransform(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  counts <- collapseArray(pop, ltr)
  plain <- unclass(attributes(tr))
  plain <- do.call(structure, c(list(list()), plain[names(plain) != "class"]))
  edited <- ltr
  attr(edited, "dimBefore") <- c(3L, NA, 4L)
  cs <- list(counts, unname(counts), c(counts), t(counts), 1:5, 1:7, array(1:6, c(2, 3)),
             array(1:6, c(3, 2), list(a = NULL, b = c("x", "y"))), array(1:6, 6))
  ws <- list(pop, unname(pop), c(pop), array(pop, c(4, 6)), rep(1, 25),
             array(1, c(3, 2, 4), list(age = c("0-4", "5-9", "x"), NULL, NULL)), array(1, 24))
  for (t in list(tr, ltr, plain, edited)) for (n in cs) for (w in ws)
    if (qx$sharesFit(n, w, t))
      expect_silent(qx$explainShares(n, w, t, NULL))
  # the path of primitives: whatever it takes, the general path accepts and
  # spreads alike
  n <- collapseArray(pop, ltr)
  storage.mode(n) <- "integer"
  big <- .Machine$double.xmax
  ns <- list(n, replace(n, 2, NA), replace(n, 2, -1L), c(n), n + 0.5, unname(n))
  ws <- list(pop, replace(pop, 3, NA), replace(pop, 3, Inf), replace(pop, 3, -1),
             replace(pop, 1:2, big), replace(pop, 4, 5e-324) * 1e-300, unname(pop), c(pop))
  expect_true(qx$sharesFast(ns[[1]], ws[[1]], ltr))
  for (t in list(ltr, tr)) for (n in ns) for (w in ws) {
    if (!qx$sharesFast(n, w, t))
      next
    expect_silent(r <- qx$sharesArgs(n, w, t, FALSE, NULL))
    ans <- .Call("redistributeInnerMeans_R", r$counts, r$weights, t, PACKAGE = "quadrix")
    attributes(ans) <- r$shape
    expect_silent(qx$meansChecked(ans, r, t, NULL))
    expect_identical(redistributeMeans(n, w, t), ans)
  }
})

test_that("arrays checked by a collapse of the shares: the same errors, and NA groups however many", {
  set.seed(5)
  tr <- collapseTransform(c(60, 40, 3), c(1, 0, 2), list(rep(1:30, 2), rep(1, 40), c(1, 0, 2)))
  w <- array(runif(7200) + 0.5, c(60, 40, 3))
  counts <- sample(0:9, 60, replace = TRUE)
  counts[sample(60, 20)] <- NA
  groups <- lapply(seq_along(counts), function(k) .Call("getIBefore_R", k, tr, PACKAGE = "quadrix"))
  for (n in list(counts, counts + 0.5)) {
    want <- array(ref_fractions(n, w, tr), dim(w))
    expect_equal(redistributeMeans(n, w, tr), want, tolerance = 1e-14)
    expect_identical(which(is.na(redistributeMeans(n, w, tr))), sort(unlist(groups[is.na(n)])))
  }
  set.seed(1)
  draws <- redistributeDraws(counts, w, tr)
  expect_identical(which(is.na(draws)), sort(unlist(groups[is.na(counts)])))
  k <- which(counts > 0)[3]
  cell <- groups[[k]][2]
  for (n in list(counts, counts + 0.5)) {
    expect_refusal(quote(redistributeMeans(n, replace(w, cell, Inf), tr)), "quadrix_error_argument",
                   sprintf("'weights' element %d is Inf", cell))
    expect_refusal(quote(redistributeMeans(n, replace(w, groups[[k]], 1e308), tr)), "quadrix_error_argument",
                   sprintf("'counts' element %d is", k))
    # an infinite weight where nothing is spread
    quiet <- replace(w, groups[[which(counts == 0)[1]]], Inf)
    quiet[, , 2] <- NA
    expect_false(anyNA(redistributeMeans(replace(n, is.na(n) | counts == 0, 0), quiet, tr)))
  }
})

test_that("redistributeDraws() takes whole counts beyond the integer range, drawn in pieces", {
  tr <- collapseTransform(c(2, 3), dims = c(0, 1), indices = list(c(1, 1), c(1, 1, 2)))
  w <- c(2, 6, 1, 1, 3, 2)
  set.seed(4)
  seed <- .Random.seed
  ans <- redistributeDraws(c(4.66e9, 10), w, tr)
  expect_type(ans, "double")
  expect_identical(c(sum(ans[1:4]), sum(ans[5:6])), c(4.66e9, 10))
  expect_true(all(ans == trunc(ans)))
  expect_equal(ans[1:4], 4.66e9 * w[1:4] / 10, tolerance = 1e-3)
  # the pieces: every count up to 2^31 - 1, then what is left, ...
  .Random.seed <<- seed
  p1 <- redistributeDraws(c(2147483647, 10), w, tr)
  p2 <- redistributeDraws(c(2147483647, 0), w, tr)
  p3 <- redistributeDraws(c(4.66e9 - 2 * 2147483647, 0), w, tr)
  expect_identical(ans, as.double(p1) + p2 + p3)
  # shares that fit stay integer; 2^53 is the top
  expect_type(redistributeDraws(c(3e9, 1), c(1, 1, 1, 1, 1, 1), tr), "integer")
  expect_refusal(quote(redistributeDraws(c(2^54, 1), w, tr)), "quadrix_error_argument")
  # a before cell that collects more than 2^31 - 1 through a weighted crosswalk
  pop <- array(c(1, 1, 1), 3, dimnames = list(area = c("A", "B", "C")))
  cw <- data.frame(from = c("A", "A", "B", "C"), to = c("X", "Y", "Y", "Y"),
                   weight = c(0.5, 0.5, 1, 1))
  tw <- collapseTransform(pop, area = cw)
  ans <- redistributeDraws(c(X = 2e9, Y = 2e9), c(A = 1e6, B = 1, C = 1), tw)
  expect_type(ans, "double")
  expect_identical(sum(ans), 4e9)
  expect_gt(ans[["A"]], 2147483647)
})

test_that("the labelled fast path refuses weights whose ratio overflows, and fractional counts whose shares underflow", {
  pop <- array(1:12, c(3, 4), dimnames = list(age = c("0", "1", "2"), area = c("a", "b", "c", "d")))
  tr <- collapseTransform(pop, age = NULL)
  n <- collapseArray(pop, tr)
  expect_type(n, "integer")
  cases <- list(
    # count / sum overflows: shares Inf, and NaN beside a weight of 0
    list(n, c(rep(1, 6), rep(5e-324, 3), rep(1, 3)), "element 3 (area c) is 24"),
    list(n, c(rep(1, 6), 5e-324, 0, 0, rep(1, 3)), "element 3 (area c) is 24"),
    # fractional counts whose every share underflows to 0
    list(n * 1e-300, c(rep(1, 3), 1e300, 1e300, 1, rep(1, 6)), "element 2 (area b) is 1.5e-299"),
    # shares in the subnormal range that lose the count's digits
    list(c(1e-323, 1, 1, 1), rep(1, 12), "element 1 (area a) is 9.88131291682493e-324"),
    list(n + 1e-310 * c(1, 0, 0, 0), c(1e300, 1, 1, rep(1, 9)), NULL))
  for (cs in cases) {
    w <- array(cs[[2]], dim(pop), dimnames(pop))
    if (is.null(cs[[3]])) {
      expect_equal(c(collapseArray(redistributeMeans(cs[[1]], w, tr), tr)), c(cs[[1]]))
      next
    }
    err <- expect_refusal(quote(redistributeMeans(cs[[1]], w, tr)), "quadrix_error_argument")
    expect_match(conditionMessage(err), cs[[3]], fixed = TRUE)
    expect_match(conditionMessage(err), "rescale the weights", fixed = TRUE)
  }
})
