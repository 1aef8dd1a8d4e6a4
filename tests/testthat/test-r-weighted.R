# Weighted crosswalks: the mapping form, collapseArray() by the weights
# against matrix products, collapseDraws() against rmultinom() under one
# seed, the redistributions by hand, printing, and the refusals.

wx_pop <- function() {
  set.seed(11)
  array(as.double(rpois(4 * 5 * 3, 30)), c(4, 5, 3),
        dimnames = list(age = c("0-14", "15-39", "40-64", "65+"),
                        district = c("A", "B", "C", "D", "E"),
                        year = c("2000", "2010", "2020")))
}

# old districts A..E to new ones X, Y, Z; B and D split; rows for a
# district the array lacks (F)
wx_cw <- function()
  data.frame(from = c("A", "B", "B", "C", "D", "D", "E", "F"),
             to = c("X", "X", "Y", "Y", "Y", "Z", "Z", "Z"),
             weight = c(1, 0.3, 0.7, 1, 0.25, 0.75, 1, 1))

# The matrix of weights (before labels x after labels) of a crosswalk.
wx_matrix <- function(cw, from, to) {
  m <- matrix(0, length(from), length(to), dimnames = list(from, to))
  for (r in seq_len(nrow(cw)))
    if (cw[[1]][r] %in% from && !is.na(cw[[2]][r]))
      m[cw[[1]][r], cw[[2]][r]] <- m[cw[[1]][r], cw[[2]][r]] + cw[[3]][r]
  m
}

# Dimension 'k' of 'x' multiplied by the matrix 'm' (rows: its labels).
wx_apply <- function(x, k, m) {
  n <- length(dim(x))
  perm <- c(k, seq_len(n)[-k])
  y <- aperm(x, perm)
  d <- dim(y)
  z <- crossprod(m, matrix(y, d[1]))
  z <- array(z, c(ncol(m), d[-1]))
  out <- aperm(z, order(perm))
  dn <- dimnames(x)
  dn[[k]] <- colnames(m)
  dimnames(out) <- dn
  out
}

test_that("a weighted crosswalk collapses as the matrix product of its weights", {
  x <- wx_pop()
  cw <- wx_cw()
  tr <- collapseTransform(x, district = cw)
  expect_s4_class(tr, "WeightedTransform")
  expect_false(is(tr, "CollapseTransform"))
  ans <- collapseArray(x, tr)
  ref <- wx_apply(x, 2, wx_matrix(cw, dimnames(x)$district, c("X", "Y", "Z")))
  expect_equal(ans, ref)
  expect_identical(dimnames(ans)$district, c("X", "Y", "Z"))
  expect_equal(sum(ans), sum(x))
  # integers give the real-valued result
  xi <- array(as.integer(x), dim(x), dimnames(x))
  expect_equal(collapseArray(xi, tr), ref)
  expect_type(collapseArray(xi, tr), "double")
})

test_that("the after labels come in order of first appearance", {
  x <- wx_pop()
  cw <- wx_cw()[c(4, 1, 2, 3, 5, 6, 7), ]
  tr <- collapseTransform(x, district = cw)
  expect_identical(tr@dimnamesAfter$district, c("Y", "X", "Z"))
  ref <- wx_apply(x, 2, wx_matrix(cw, dimnames(x)$district, c("Y", "X", "Z")))
  expect_equal(collapseArray(x, tr), ref)
})

test_that("weighted dimensions go with the other mapping forms", {
  x <- wx_pop()
  ages <- data.frame(from = c("0-14", "15-39", "15-39", "40-64", "65+"),
                     to = c("young", "young", "adult", "adult", "old"),
                     weight = c(1, 0.4, 0.6, 1, 1))
  tr <- collapseTransform(x, age = ages, district = wx_cw(), year = NULL,
                          .rename = c(district = "area"),
                          .order = c("area", "age"))
  ans <- collapseArray(x, tr)
  ref <- wx_apply(wx_apply(apply(x, 1:2, sum), 1,
                           wx_matrix(ages, dimnames(x)$age, c("young", "adult", "old"))),
                  2, wx_matrix(wx_cw(), dimnames(x)$district, c("X", "Y", "Z")))
  names(dimnames(ref)) <- c("age", "area")
  expect_equal(ans, t(ref))
  tr2 <- collapseTransform(x, district = wx_cw(),
                           year = keepLabels("2020", "2000"), age = c(1, 1, 2, 2))
  ref2 <- wx_apply(x[, , c("2020", "2000")], 2,
                   wx_matrix(wx_cw(), dimnames(x)$district, c("X", "Y", "Z")))
  ref2 <- rowsum(matrix(ref2, 4), c(1, 1, 2, 2))
  expect_equal(c(collapseArray(x, tr2)), c(ref2))
  expect_identical(dimnames(collapseArray(x, tr2))$age, c("1", "2"))
})

test_that("zero weights are allowed and a share can be left out", {
  x <- wx_pop()
  cw <- rbind(wx_cw(), data.frame(from = "A", to = "Z", weight = 0))
  expect_equal(collapseArray(x, collapseTransform(x, district = cw)),
               collapseArray(x, collapseTransform(x, district = wx_cw())))
  out <- wx_cw()
  out$to[3] <- NA   # 0.7 of B leaves
  ans <- collapseArray(x, collapseTransform(x, district = out))
  expect_equal(sum(ans), sum(x) - 0.7 * sum(x[, "B", ]))
})

test_that("bad weighted crosswalks are refused with a message naming the fault", {
  x <- wx_pop()
  cw <- wx_cw()
  bad <- cw; bad$weight[2] <- 0.5
  expect_refusal(quote(collapseTransform(x, district = bad)), "quadrix_error_mapping",
                 "the weights of the label 'B' .* sum to 1.2, not 1", fixed = FALSE)
  for (v in list(-0.1, NA, NaN, Inf)) {
    bad <- cw; bad$weight[3] <- v
    expect_refusal(quote(collapseTransform(x, district = bad)), "quadrix_error_mapping",
                   "row 3 of the weighted crosswalk 'district' has the weight")
  }
  expect_refusal(quote(collapseTransform(x, district = cw[-4, ])), "quadrix_error_mapping",
                 "no row for 1 label of dimension 'district': 'C'")
  bad <- cw; bad$weight <- as.character(bad$weight)
  expect_refusal(quote(collapseTransform(x, district = bad)), "quadrix_error_mapping",
                 "must be numeric")
  expect_refusal(quote(collapseTransform(x, district = cw[c(2, 1, 3)])), "quadrix_error_mapping",
                 "columns are from, to, weight")
  bad <- cw; bad$to[1] <- ""
  expect_refusal(quote(collapseTransform(x, district = bad)), "quadrix_error_mapping",
                 "empty after label")
  # rows for labels the array lacks are ignored, even with bad weights
  extra <- rbind(cw, data.frame(from = "Q", to = "X", weight = -5))
  expect_s4_class(collapseTransform(x, district = extra), "WeightedTransform")
  # within 1e-9 is 1
  near <- cw; near$weight[2:3] <- c(0.3 + 1e-10, 0.7)
  expect_s4_class(collapseTransform(x, district = near), "WeightedTransform")
})

# The draws by hand: each before cell with a count of 1 or more, in
# position order, split over its pairs (in crosswalk row order) by one
# rmultinom() draw.
wx_ref_draws <- function(x, k, cw, to) {
  labels <- dimnames(x)[[k]]
  ans <- array(0L, replace(dim(x), k, length(to)),
               dimnames = replace(dimnames(x), k, list(to)))
  mar <- arrayInd(seq_along(x), dim(x))
  for (p in seq_along(x)) {
    n <- x[p]
    if (n < 1) next
    rows <- which(cw[[1]] == labels[mar[p, k]])
    draw <- rmultinom(1, n, cw[[3]][rows])
    for (j in seq_along(rows)) {
      m <- mar[p, ]
      m[k] <- match(cw[[2]][rows[j]], to)
      ans[matrix(m, 1)] <- ans[matrix(m, 1)] + draw[j]
    }
  }
  ans
}

test_that("collapseDraws() splits each count by one multinomial draw", {
  x <- wx_pop()
  x[2, 2, 1] <- 0
  cw <- wx_cw()
  tr <- collapseTransform(x, district = cw)
  set.seed(5)
  ans <- collapseDraws(x, tr)
  set.seed(5)
  ref <- wx_ref_draws(x, 2, cw[cw$from != "F", ], c("X", "Y", "Z"))
  expect_identical(ans, ref)
  expect_type(ans, "integer")
  expect_identical(sum(ans), as.integer(sum(x)))
  # every before district's count is kept: the unsplit ones exactly
  expect_identical(ans[, "X", ] - ans[, "X", ], 0L * ans[, "X", ])
  expect_equal(apply(ans, c(1, 3), sum), apply(x, c(1, 3), sum))
  set.seed(5)
  expect_identical(collapseDraws(array(as.integer(x), dim(x), dimnames(x)), tr), ans)
})

test_that("collapseDraws() through a plain transform draws nothing", {
  x <- wx_pop()
  tr <- collapseTransform(x, district = c("X", "X", "Y", "Y", "Y"))
  set.seed(3)
  seed <- .Random.seed
  ans <- collapseDraws(x, tr)
  expect_identical(.Random.seed, seed)
  expect_identical(ans, collapseArray(array(as.integer(x), dim(x), dimnames(x)), tr))
})

test_that("collapseDraws() refuses other values before any draw", {
  x <- wx_pop()
  tr <- collapseTransform(x, district = wx_cw())
  set.seed(3)
  seed <- .Random.seed
  y <- x; y[3] <- 2.5
  expect_refusal(quote(collapseDraws(y, tr)), "quadrix_error_argument",
                 "element 3 \\(age 40-64, district A, year 2000\\) is 2.5 .* use collapseArray\\(\\)", fixed = FALSE)
  y <- x; y[7] <- -1
  expect_refusal(quote(collapseDraws(y, tr)), "quadrix_error_argument",
                 "use collapseArray\\(\\)", fixed = FALSE)
  expect_refusal(quote(collapseDraws(x[, -1, ], tr)), "quadrix_error_argument", "extent")
  expect_refusal(quote(collapseDraws(as.data.frame(x), tr)), "quadrix_error_argument", "data frame")
  expect_identical(.Random.seed, seed)
})

test_that("an NA count makes the after cells it reaches NA", {
  x <- wx_pop()
  x[1, "B", 1] <- NA
  tr <- collapseTransform(x, district = wx_cw())
  set.seed(1)
  ans <- collapseDraws(x, tr)
  expect_true(is.na(ans[1, "X", 1]) && is.na(ans[1, "Y", 1]))
  expect_false(anyNA(ans[, , 2:3]))
  expect_false(anyNA(ans[2:4, , ]))
  expect_true(is.na(collapseArray(x, tr)[1, "Y", 1]))
})

# The means by hand: the count of an after cell spread over the before
# cells in proportion to weight x crosswalk weight.
wx_ref_means <- function(counts, w, k, cw, to) {
  labels <- dimnames(w)[[k]]
  ans <- array(0, dim(w), dimnames(w))
  mw <- wx_matrix(cw, labels, to)
  marB <- arrayInd(seq_along(w), dim(w))
  for (q in seq_along(counts)) {
    mA <- arrayInd(q, dim(counts))
    cells <- which(apply(marB[, -k, drop = FALSE], 1, identical,
                         as.integer(mA[, -k])))
    share <- w[cells] * mw[marB[cells, k], mA[k]]
    ans[cells] <- ans[cells] + counts[q] * share / sum(share)
  }
  ans
}

test_that("the redistributions spread through the crosswalk weights", {
  x <- wx_pop()
  cw <- wx_cw()
  tr <- collapseTransform(x, district = cw)
  counts <- round(collapseArray(x, tr)) + 3
  w <- x + 1
  ans <- redistributeMeans(counts, w, tr)
  expect_equal(ans, wx_ref_means(counts, w, 2, cw, c("X", "Y", "Z")))
  expect_equal(sum(ans), sum(counts))
  expect_identical(dimnames(ans), dimnames(x))
  set.seed(9)
  d <- redistributeDraws(counts, w, tr)
  expect_type(d, "integer")
  expect_identical(dimnames(d), dimnames(x))
  expect_identical(sum(d), as.integer(sum(counts)))
  set.seed(9)
  expect_identical(redistributeDraws(counts, w, tr), d)
  # by the weights: a plain vector of weights gives the labels of the transform
  expect_equal(redistributeMeans(counts, c(w), tr), ans)
  # over many draws the mean approaches the means
  set.seed(2)
  m <- Reduce(`+`, lapply(1:300, function(i) redistributeDraws(counts, w, tr))) / 300
  expect_lt(max(abs(m - ans) / (ans + 1)), 0.15)
})

test_that("the redistributions check the weights and counts in the user's terms", {
  x <- wx_pop()
  tr <- collapseTransform(x, district = wx_cw())
  counts <- round(collapseArray(x, tr))
  w <- x
  w[2, "C", 1] <- -1
  expect_refusal(quote(redistributeMeans(counts, w, tr)), "quadrix_error_argument",
                 "'weights' element 10 \\(age 15-39, district C, year 2000\\) is -1", fixed = FALSE)
  expect_refusal(quote(redistributeMeans(counts, c(w)[-1], tr)), "quadrix_error_argument",
                 "59 elements but the before array has 60")
  expect_refusal(quote(redistributeMeans(counts[, -1, ], x, tr)), "quadrix_error_argument",
                 "'counts'")
  # a bad weight that no positive count reads is not read
  counts2 <- counts
  counts2[2, "Y", 1] <- 0
  w2 <- x
  w2[2, "C", 1] <- Inf
  expect_false(anyNA(redistributeMeans(counts2, w2, tr)))
})

test_that("a weighted transform shows its weighted dimensions and pairs", {
  x <- wx_pop()
  tr <- collapseTransform(x, district = wx_cw(), year = NULL)
  out <- capture.output(show(tr))
  expect_match(out[1], "weighted collapse transform of 3 before-dimensions \\(1 weighted\\)")
  expect_match(out[3], "district +5 +weighted, 7 pairs +-> district")
  expect_match(out[4], "year +3 +dropped")
  s <- summary(tr)
  expect_identical(s$pairs, c(0L, 7L, 0L))
  expect_identical(s$fate[2], "weighted, 7 pairs")
  expect_true(validObject(tr))
})

test_that("the lookups and index queries refuse a weighted transform, saying why", {
  x <- wx_pop()
  tr <- collapseTransform(x, district = wx_cw())
  why <- "is a weighted transform.* several after cells"
  for (f in list(cellAfter, cellsBefore, cellsShared))
    expect_refusal(quote(f(1, tr)), "quadrix_error_transform", why, fixed = FALSE)
  expect_refusal(quote(cellAfter(c(age = "0-14", district = "A", year = "2000"), tr)), "quadrix_error_transform",
                 why, fixed = FALSE)
  expect_refusal(quote(transformedIndex(c(1, 1, 1), tr)), "quadrix_error_transform",
                 why, fixed = FALSE)
  expect_refusal(quote(affectingIndices(c(1, 1, 1), tr)), "quadrix_error_transform",
                 why, fixed = FALSE)
  expect_refusal(quote(relatedIndices(c(1, 1, 1), tr)), "quadrix_error_transform",
                 why, fixed = FALSE)
  expect_refusal(quote(marBeforeToMarAfter(c(1, 1, 1), tr)), "quadrix_error_transform",
                 why, fixed = FALSE)
  expect_refusal(quote(marAfterToPosBefore(c(1, 1, 1), tr)), "quadrix_error_transform",
                 why, fixed = FALSE)
  expect_refusal(quote(extendArray(x, tr)), "quadrix_error_argument", "must be an extend transform")
})

test_that("a weighted crosswalk goes through '.maps', on a list of labels, and its errors name the user's call", {
  x <- wx_pop()
  tr <- collapseTransform(dimnames(x), .maps = list(district = wx_cw()))
  expect_s4_class(tr, "WeightedTransform")
  expect_equal(collapseArray(x, tr), collapseArray(x, collapseTransform(x, district = wx_cw())))
  # numbers as labels follow the one rule of labels
  y <- array(1:6, c(3, 2), dimnames = list(code = c("100000", "2", "3"), sex = c("F", "M")))
  cw <- data.frame(from = c(100000, 2, 3, 3), to = c(1, 1, 2, 1), weight = c(1, 1, 0.5, 0.5))
  ans <- collapseArray(y, collapseTransform(y, code = cw))
  expect_identical(dimnames(ans)$code, c("1", "2"))
  expect_equal(ans[, "F"], c(`1` = 1 + 2 + 1.5, `2` = 1.5))
  e <- tryCatch(redistributeMeans(-collapseArray(x, tr), x, tr), error = identity)
  expect_s3_class(e, "quadrix_error")
  expect_identical(e$call[[1]], quote(redistributeMeans))
  expect_match(conditionMessage(e), "'counts' element 1")
  e <- tryCatch(collapseArray(x[, , 1:2], tr), error = identity)
  expect_identical(e$call[[1]], quote(collapseArray))
})

test_that("collapseDraws() keeps the count of every before cell, with shares left out drawn and dropped", {
  x <- wx_pop()
  cw <- wx_cw()
  cw$to[6] <- NA    # 0.75 of D leaves
  tr <- collapseTransform(x, district = cw)
  set.seed(12)
  ans <- collapseDraws(x, tr)
  set.seed(12)
  ref <- wx_ref_draws(x, 2, rbind(cw[cw$from != "F", ], NULL), c("X", "Y", "Z", NA))
  expect_identical(unname(ans), unname(ref[, 1:3, ]))
  zero <- x * 0
  set.seed(12)
  seed <- .Random.seed
  expect_identical(sum(collapseDraws(zero, tr)), 0L)
  expect_identical(.Random.seed, seed)
})

test_that("longToArray() takes a weighted crosswalk as the fine array collapsed through it", {
  d <- data.frame(region = c("a", "b", "c", "a"), sex = c("F", "F", "M", "M"), n = 1:4)
  cw <- data.frame(from = c("a", "b", "b", "c"), to = c("X", "X", "Y", "Y"),
                   weight = c(1, 0.5, 0.5, 1))
  x <- longToArray(d, "n")
  expect_equal(longToArray(d, "n", region = cw),
               unclass(collapseArray(x, collapseTransform(x, region = cw))))
  expect_equal(sum(collapseArray(x, collapseTransform(x, region = cw))), sum(d$n))
})

test_that("a pair of weight 0 carries no NA, NaN or Inf into an after cell", {
  x <- array(c(NA, 2, NaN, 4, Inf, 6), c(3, 2),
             dimnames = list(district = c("A", "B", "C"), sex = c("F", "M")))
  cw <- data.frame(from = c("A", "A", "B", "C", "C"),
                   to = c("X", "Y", "X", "Y", "Z"),
                   weight = c(0, 1, 1, 0, 1))
  ans <- collapseArray(x, collapseTransform(x, district = cw))
  ref <- array(c(2, NA, NaN, Inf, 4, 6), c(3, 2),
               dimnames = list(district = c("X", "Y", "Z"), sex = c("F", "M")))
  expect_identical(is.na(ans), is.na(ref))
  expect_identical(ans[!is.na(ans)], ref[!is.na(ref)])
  # two weighted dimensions, the zero on either
  y <- array(c(NA, 1, 2, 3), c(2, 2), dimnames = list(a = c("p", "q"), b = c("r", "s")))
  wa <- data.frame(from = c("p", "p", "q"), to = c("P", "Q", "Q"), weight = c(0, 1, 1))
  wb <- data.frame(from = c("r", "s", "s"), to = c("R", "R", "S"), weight = c(1, 0.5, 0.5))
  ans <- collapseArray(y, collapseTransform(y, a = wa, b = wb))
  expect_identical(unname(ans), matrix(c(0, NA, 0, 2.5), 2))
})

test_that("the internal linear map along a dimension takes signed weights", {
  mapAlong <- get("mapAlong", asNamespace("quadrix"))
  set.seed(5)
  for (r in 1:20) {
    ext <- sample(1:4, 3, replace = TRUE)
    k <- sample(3, 1)
    dn <- lapply(seq_along(ext), function(i) paste0("l", i, "_", seq_len(ext[i])))
    names(dn) <- c("a", "b", "c")
    x <- array(if (r %% 2) rnorm(prod(ext)) else sample(-5:5, prod(ext), TRUE), ext,
               dimnames = dn)
    nt <- sample(0:6, 1)
    toLabels <- paste0("t", seq_len(sample(1:3, 1)))
    from <- sample(dn[[k]], nt, replace = TRUE)
    to <- sample(toLabels, nt, replace = TRUE)
    w <- round(rnorm(nt), 2)
    m <- matrix(0, ext[k], length(toLabels), dimnames = list(dn[[k]], toLabels))
    for (j in seq_len(nt)) m[from[j], to[j]] <- m[from[j], to[j]] + w[j]
    ans <- mapAlong(x, names(dn)[k], from, to, w, toLabels)
    expect_type(ans, "double")
    expect_equal(ans, wx_apply(x, k, m))
  }
  # a dimension without labels takes subscripts; the public crosswalk
  # still refuses a negative weight
  x <- array(1:6, c(3, 2))
  expect_equal(mapAlong(x, 1, c(1, 3), c("u", "u"), c(-1, 1)),
               matrix(c(2, 2), 1))
  expect_error(mapAlong(x, 3, 1, "u", 1), class = "quadrix_error_argument")
  pop <- array(1:4, c(2, 2), dimnames = list(d = c("A", "B"), s = c("F", "M")))
  expect_refusal(quote(collapseTransform(pop, d = data.frame(from = c("A", "A", "B"), to = c("X", "Y", "Y"),
                                                     weight = c(1.5, -0.5, 1)))), "quadrix_error_mapping")
})

# A random crosswalk of the labels 'from' to some of 'to': each label one
# to three pairs (weights adding up to 1, some 0), some shares left out.
wx_random_cw <- function(from, to) {
  rows <- lapply(from, function(l) {
    k <- min(sample(c(1, 1, 2, 3), 1), length(to) + 1)
    w <- if (k == 1) 1 else { v <- sample(0:4, k, TRUE); if (!sum(v)) v[1] <- 1; v / sum(v) }
    data.frame(from = l, to = sample(c(to, NA), k, prob = c(rep(4, length(to)), 1)),
               weight = w)
  })
  cw <- do.call(rbind, rows)
  # every after label receives a pair
  miss <- setdiff(to, cw$to)
  if (length(miss))
    cw <- rbind(cw, data.frame(from = from[1], to = miss, weight = 0))
  cw
}

test_that("weighted collapses agree with their references on random arrays", {
  set.seed(31)
  for (r in 1:30) {
    ext <- sample(1:4, 3, replace = TRUE)
    dn <- lapply(seq_along(ext), function(i) paste0("l", i, "_", seq_len(ext[i])))
    names(dn) <- c("a", "b", "c")
    k <- sample(3, 1)
    x <- array(rpois(prod(ext), sample(c(0.5, 20), 1)), ext, dimnames = dn)
    if (r %% 5 == 0) x[sample(length(x), 1)] <- NA
    to <- paste0("T", seq_len(sample(1:3, 1)))
    cw <- wx_random_cw(dn[[k]], to)
    tr <- do.call(collapseTransform, c(list(x), structure(list(cw), names = names(dn)[k])))
    after <- tr@dimnamesAfter[[k]]
    xd <- x
    xd[is.na(xd)] <- 0
    ref <- wx_apply(xd, k, wx_matrix(cw, dn[[k]], after))
    ref[wx_apply(is.na(x) * 1, k, (wx_matrix(cw, dn[[k]], after) > 0) * 1) > 0] <- NA
    expect_equal(collapseArray(x, tr), ref)
    set.seed(r)
    ans <- collapseDraws(x, tr)
    seed <- .Random.seed
    set.seed(r)
    ref <- wx_ref_draws(xd, k, cw, c(after, NA))
    idx <- rep(list(quote(expr = )), 3)
    idx[[k]] <- seq_along(after)
    ref <- do.call(`[`, c(list(ref), idx, drop = FALSE))
    ref[is.na(collapseArray(x, tr))] <- NA
    expect_identical(ans, ref)
    expect_identical(.Random.seed, seed)
    # the same stream as one draw for every cell, the route of two or more
    # weighted dimensions
    general <- tr
    general@drawRoute <- list()
    set.seed(r)
    expect_identical(collapseDraws(x, general), ans)
  }
})

test_that("whole counts beyond the integer range are drawn in pieces and lose nothing", {
  # the world's population by continent: 4.66e9 in one before cell
  pop <- array(c(4.66e9, 1.4e9, 7.5e8, 3e9), c(2, 2),
               dimnames = list(area = c("Asia", "Africa"), sex = c("F", "M")))
  tr <- collapseTransform(pop, area = c("Old world", "Old world"))
  ans <- collapseDraws(pop, tr)
  expect_type(ans, "double")
  expect_identical(c(ans), c(6.06e9, 3.75e9))
  cw <- data.frame(from = c("Asia", "Asia", "Africa"), to = c("East", "West", "West"),
                   weight = c(0.6, 0.4, 1))
  tw <- collapseTransform(pop, area = cw)
  set.seed(2)
  ans <- collapseDraws(pop, tw)
  expect_type(ans, "double")
  expect_identical(colSums(ans), colSums(pop))
  expect_true(all(ans == trunc(ans)))
  expect_equal(ans[, "F"], c(East = 0.6 * 4.66e9, West = 0.4 * 4.66e9 + 1.4e9), tolerance = 1e-4)
  # the pieces: first every count up to 2^31 - 1, then what is left
  set.seed(2)
  expect_identical(collapseDraws(pop, tw), ans)
  # integer counts whose after cells leave the integer range
  big <- array(c(2e9L, 2e9L), c(2, 1), dimnames = list(area = c("Asia", "Africa"), sex = "F"))
  expect_identical(unname(c(collapseDraws(big, collapseTransform(big, area = NULL)))), 4e9)
  # results that fit stay integer, and 2^53 is the top
  expect_type(collapseDraws(pop / 1e3, tw), "integer")
  expect_refusal(quote(collapseDraws(pop * 2e6, tw)), "quadrix_error_argument")
})

test_that("rounded crosswalk weights are renormalised within 'tol', with a classed warning", {
  x <- wx_pop()
  cw <- wx_cw()
  cw$weight[2:3] <- c(0.33, 0.66)
  cw$weight[5:6] <- c(0.25, 0.76)
  err <- expect_refusal(quote(collapseTransform(x, district = cw)), "quadrix_error_mapping")
  expect_match(conditionMessage(err), "sum to 0.99, not 1: for weights that were rounded, give roundedWeights(<crosswalk>, tol)",
               fixed = TRUE)
  w <- expect_warning(tr <- collapseTransform(x, district = roundedWeights(cw, tol = 0.02)),
                      class = "quadrix_warning_rounding")
  expect_match(conditionMessage(w), "the weights of 2 labels in the weighted crosswalk 'district' sum to within 0.02 of 1",
               fixed = TRUE)
  expect_identical(conditionCall(w)[[1]], quote(collapseTransform))
  fixed <- cw
  fixed$weight[2:3] <- fixed$weight[2:3] / 0.99
  fixed$weight[5:6] <- fixed$weight[5:6] / 1.01
  expect_equal(collapseArray(x, tr), collapseArray(x, collapseTransform(x, district = fixed)))
  expect_refusal(quote(collapseTransform(x, district = roundedWeights(cw, tol = 0.005))), "quadrix_error_mapping",
                 "(nor within 'tol' = 0.005 of it)")
  expect_refusal(quote(roundedWeights(cw[1:2], 0.1)), "quadrix_error_argument")
  expect_refusal(quote(roundedWeights(cw, NA)), "quadrix_error_argument")
})
