pair <- make_collapse(c(2, 1), c(0, 1), list(c(1, 1), 1))
triple <- make_collapse(c(3, 1), c(0, 1), list(c(1, 1, 1), 1))
grouped <- make_collapse(c(3, 2), c(1, 2), list(c(1, 1, 2), 1:2))

ref_means <- function(counts, weights, tr) {
  ans <- numeric(length(weights))
  for (i in seq_along(counts)) {
    if (is.na(counts[i]) || counts[i] < 1) next
    g <- ref_ibefore(i, tr)
    w <- weights[g]
    s <- 0
    for (v in w) s <- s + v
    ans[g] <- w * (counts[i] / s)
  }
  ans
}

ref_draws <- function(counts, weights, tr) {
  ans <- integer(length(weights))
  for (i in seq_along(counts)) {
    if (is.na(counts[i]) || counts[i] < 1) next
    g <- ref_ibefore(i, tr)
    ans[g] <- stats::rmultinom(1, counts[i], weights[g])[, 1]
  }
  ans
}

# Means over a before array of A x L x B cells whose middle L cells are
# summed: the sums added in order over L, as every route must add them.
ref_means_regular <- function(counts, w, A, L, B) {
  W <- array(w[seq_len(A * L * B)], c(A, L, B))
  s <- array(0, c(A, 1, B))
  for (l in seq_len(L)) s <- s + W[, l, , drop = FALSE]
  cnt <- rep(NA_integer_, A * B)
  cnt[seq_along(counts)] <- counts
  r <- ifelse(!is.na(cnt) & cnt >= 1L, cnt / as.vector(s), NA)
  R <- aperm(array(r, c(A, B, L)), c(1, 3, 2))
  ans <- W * R
  ans[is.na(R)] <- 0
  c(as.vector(ans), numeric(length(w) - A * L * B))
}

# A transform with kept dimensions of extents pre, dropped ones of extents
# mid and kept ones of extents post, in that order.
regular_collapse <- function(pre, mid, post, s4 = FALSE) {
  d <- c(pre, mid, post)
  np <- length(pre)
  dims <- c(seq_len(np), integer(length(mid)), np + seq_along(post))
  make_collapse(d, dims, lapply(seq_along(d), function(i)
    if (dims[i] > 0) seq_len(d[i]) else rep(1L, d[i])), s4 = s4)
}

test_that("means follow the examples", {
  expect_identical(qcall("redistributeInnerMeans_R", 4L, c(2, 6), pair), c(1, 3))
  expect_identical(qcall("redistributeInnerMeans_R", 1L, c(1, 1, 1), triple),
                   rep(1 * (1 / 3), 3))
  # counts shorter than the after array; counts below 1 and NA spread nothing
  res <- qcall("redistributeInnerMeans_R", c(NA, 3L), as.numeric(1:6), grouped)
  expect_identical(res, c(0, 0, 3, 0, 0, 0))
  expect_identical(qcall("redistributeInnerMeans_R", integer(0), c(1, 2, 3, 4, 5, 6), grouped),
                   numeric(6))
  expect_identical(qcall("redistributeInnerMeans_R", c(0L, -2L), numeric(0), grouped),
                   numeric(0))
  expect_identical(qcall("redistributeInnerDistn_R", integer(0), numeric(0), grouped),
                   integer(0))
  # a negative weight with a positive sum is kept in the means
  expect_identical(qcall("redistributeInnerMeans_R", 2L, c(-1, 3), pair), c(-1, 3))
  expect_null(attributes(qcall("redistributeInnerMeans_R", 1L, c(1, 1), pair)))
  expect_null(attributes(qcall("redistributeInnerDistn_R", 1L, c(1, 1), pair)))
})

test_that("groups whose weights do not sum above 0 are an error", {
  w <- c(1, 1, 1, 0, 0, 1)
  for (r in c("redistributeInnerMeans_R", "redistributeInnerDistn_R")) {
    expect_error(qcall(r, c(1L, 0L, 2L, 0L), w, grouped),
                 "weights for element 3 of 'counts' sum to 0", fixed = TRUE)
    expect_error(qcall(r, 1L, c(NA, 1, 1, 1, 1, 1), grouped),
                 "weights for element 1 of 'counts' sum to 0", fixed = TRUE)
    expect_silent(qcall(r, c(0L, 1L), c(NA, 1, 1, 1, 1, 1), grouped))
  }
  # an empty group
  tr <- grouped
  inv <- slot_of(tr, "invIndices"); inv[[1]][[2]] <- integer(0)
  attr(tr, "invIndices") <- inv
  for (r in c("redistributeInnerMeans_R", "redistributeInnerDistn_R"))
    expect_error(qcall(r, c(1L, 1L), as.numeric(1:6), tr),
                 "weights for element 2 of 'counts' sum to 0", fixed = TRUE)
  # a group of more cells than the weights have
  inv <- slot_of(grouped, "invIndices"); inv[[1]][[1]] <- rep(1L, 7)
  attr(tr, "invIndices") <- inv
  for (r in c("redistributeInnerMeans_R", "redistributeInnerDistn_R"))
    expect_error(qcall(r, 1L, as.numeric(1:6), tr),
                 "the group of element 1 of 'counts' has 7 cells but 'weights' has 6 elements",
                 fixed = TRUE)
  # in runs, a group past the last four
  tr <- regular_collapse(NULL, 3, 5)
  w <- replace(rep(1, 15), 13:15, 0)
  expect_error(qcall("redistributeInnerMeans_R", rep(1L, 5), w, tr),
               "weights for element 5 of 'counts' sum to 0", fixed = TRUE)
})

test_that("a failed draw leaves the random state as it was", {
  set.seed(7)
  before <- .Random.seed
  expect_error(qcall("redistributeInnerDistn_R", c(5L, 1L), c(1, 1, 0, 1, 1, 1), grouped),
               "element 2")
  expect_identical(.Random.seed, before)
  qcall("redistributeInnerDistn_R", c(0L, NA, 0L, -1L), as.numeric(1:6), grouped)
  expect_identical(.Random.seed, before)
})

test_that("draws keep the properties of a multinomial split", {
  set.seed(3)
  res <- qcall("redistributeInnerDistn_R", c(10L, 7L, 4L, 9L), c(1, 0, 2, 3, 1, 5), grouped)
  expect_identical(sum(res[1:2]), 10L)
  expect_identical(res[[2]], 0L)
  expect_identical(res[[3]], 7L)
  expect_identical(sum(res[4:5]), 4L)
  expect_identical(res[[6]], 9L)
  set.seed(3)
  expect_identical(qcall("redistributeInnerDistn_R", c(10L, 7L, 4L, 9L),
                         c(1, 0, 2, 3, 1, 5), grouped), res)
})

test_that("redistribution agrees with the references on random transforms", {
  set.seed(11)
  for (k in 1:150) {
    tr <- random_collapse(shuffle = k %% 2 == 0, s4 = k %% 3 == 0)
    nB <- prod(slot_of(tr, "dimBefore")); nA <- prod(slot_of(tr, "dimAfter"))
    counts <- sample(c(-1L, 0L, NA, 1:20), sample(0:nA, 1), replace = TRUE)
    w <- runif(nB) * (runif(nB) > 0.2) + 1e-3
    expect_identical(qcall("redistributeInnerMeans_R", counts, w, tr),
                     ref_means(counts, w, tr))
    seed <- sample.int(1e6, 1)
    set.seed(seed)
    got <- qcall("redistributeInnerDistn_R", counts, w, tr)
    after <- .Random.seed
    set.seed(seed)
    expect_identical(got, ref_draws(counts, w, tr))
    expect_identical(after, .Random.seed)
  }
})

test_that("means with a first dimension kept in order agree with the reference", {
  set.seed(4)
  tr <- make_collapse(c(4, 3), c(1, 0), list(1:4, c(1, 0, 1)))
  w <- c(runif(11) + 0.1, -0.05)
  counts <- c(2L, NA, 0L, 5L)
  expect_identical(qcall("redistributeInnerMeans_R", counts, w, tr),
                   ref_means(counts, w, tr))
  expect_identical(qcall("redistributeInnerMeans_R", counts[1:2], c(w, 1, 1), tr),
                   c(ref_means(counts[1:2], w, tr), 0, 0))
})

test_that("malformed input to the redistribution is an error", {
  w <- as.numeric(1:6)
  for (r in c("redistributeInnerMeans_R", "redistributeInnerDistn_R")) {
    cases <- list(
      list(1:5, w, grouped, "'counts' has 5 elements but the after array has 4 cells"),
      list(c(0L, 0L, 0L, 1L), w[1:5], grouped, "holds a position outside 'weights'"),
      list(1, w, grouped, "'counts' must be an integer vector"),
      list(1L, 1:6, grouped, "'weights' must be a real vector"),
      list(1L, w, structure(list(), dims = 1:2), "invIndices")
    )
    for (cs in cases)
      expect_error(qcall(r, cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE)
  }
  # a group that points outside the weights
  tr <- grouped
  attr(tr, "multiplierBefore") <- c(1L, 30L)
  expect_error(qcall("redistributeInnerMeans_R", c(0L, 0L, 1L), w, tr),
               "holds a position outside 'weights'")
  for (bad in c(-1, Inf)) {
    expect_error(qcall("redistributeInnerDistn_R", 3L, c(bad, 2, 1, 1, 1, 1), grouped),
                 "weights for element 1 of 'counts' must be finite, non-negative",
                 fixed = TRUE)
  }
  expect_error(qcall("redistributeInnerDistn_R", 3L, c(1e308, 1e308, 1, 1, 1, 1), grouped),
               "of finite sum")
})

test_that("the redistributions read only the slots of the group lookup", {
  # invIndices, dims, dimAfter and multiplierBefore: no dimBefore, no indices
  lean <- function(tr)
    do.call(structure, c(list(list()), lapply(
      c(invIndices = "invIndices", dims = "dims", dimAfter = "dimAfter",
        multiplierBefore = "multiplierBefore"), slot_of, tr = tr)))
  set.seed(12)
  for (k in 1:40) {
    tr <- random_collapse(shuffle = k %% 2 == 0)
    nB <- prod(slot_of(tr, "dimBefore")); nA <- prod(slot_of(tr, "dimAfter"))
    counts <- sample(c(0L, NA, 1:9), nA, replace = TRUE)
    w <- runif(nB) + 0.01
    expect_identical(qcall("redistributeInnerMeans_R", counts, w, lean(tr)),
                     ref_means(counts, w, tr))
    set.seed(k)
    got <- qcall("redistributeInnerDistn_R", counts, w, lean(tr))
    set.seed(k)
    expect_identical(got, ref_draws(counts, w, tr))
    # weights longer than the before array: the cells beyond stay 0
    expect_identical(qcall("redistributeInnerMeans_R", counts, c(w, 1, 1), lean(tr)),
                     c(ref_means(counts, w, tr), 0, 0))
  }
  # the error for counts longer than the after array stays
  expect_error(qcall("redistributeInnerMeans_R", 1:5, as.numeric(1:6), lean(grouped)),
               "'counts' has 5 elements but the after array has 4 cells", fixed = TRUE)
})

test_that("refused draws leave the random state untouched", {
  set.seed(21)
  before <- .Random.seed
  w <- as.numeric(1:6)
  bad <- list(list(1:5, w, grouped), list(1, w, grouped), list(1L, 1:6, grouped),
              list(1L, w, structure(list(), dims = 1:2)),
              list(c(0L, 0L, 0L, 1L), w[1:5], grouped))
  for (args in bad) {
    expect_error(do.call(qcall, c("redistributeInnerDistn_R", args)))
    expect_identical(.Random.seed, before)
  }
})

test_that("means of groups in runs and in slices agree with the references at their edges", {
  set.seed(31)
  cases <- list(
    # groups one after the other: 4k - 1, 4k, 4k + 1 groups, groups of 1
    list(NULL, 3, 7), list(NULL, 3, 8), list(NULL, 3, 9), list(NULL, 1, 6),
    list(NULL, c(2, 3), c(3, 2)), list(NULL, 10, 1), list(NULL, c(3, 2), NULL),
    # groups in slices: block edges, fewer groups than a vector, groups of 1
    list(8191, 2, NULL), list(8192, 2, NULL), list(8193, 2, NULL),
    list(16385, 1, NULL), list(3, 4, NULL), list(c(2, 3), 5, 4),
    list(c(5, 4), NULL, NULL), list(600, 2, 3), list(7, c(2, 2), c(2, 3)))
  for (cs in cases) {
    A <- prod(cs[[1]]); L <- prod(cs[[2]]); B <- prod(cs[[3]])
    tr <- regular_collapse(cs[[1]], cs[[2]], cs[[3]])
    n <- A * L * B
    w <- runif(n) * (runif(n) > 0.1) + 1e-3
    for (m in unique(c(A * B, max(0, A * B - 5), 1))) {
      counts <- sample(c(-1L, 0L, NA, 1:30), m, replace = TRUE)
      want <- ref_means_regular(counts, w, A, L, B)
      expect_identical(qcall("redistributeInnerMeans_R", counts, w, tr), want)
      # weights beyond the before array: their cells stay 0
      expect_identical(qcall("redistributeInnerMeans_R", counts, c(w, 2, 3), tr),
                       c(want, 0, 0))
    }
  }
  # the regular reference is the group-by-group reference
  for (cs in list(list(3, 2, 2), list(NULL, 2, 5), list(c(2, 2), c(3, 1), 2))) {
    tr <- regular_collapse(cs[[1]], cs[[2]], cs[[3]])
    nB <- prod(unlist(cs)); nA <- prod(c(cs[[1]], cs[[3]]))
    counts <- sample(c(NA, 0:5), nA, replace = TRUE)
    w <- runif(nB)
    expect_identical(ref_means_regular(counts, w, prod(cs[[1]]), prod(cs[[2]]),
                                       prod(cs[[3]])),
                     ref_means(counts, w, tr))
  }
})

test_that("means of groups in runs and in slices name the first group without weight", {
  for (cs in list(list(NULL, 3, 20000), list(20000, 3, NULL), list(9000, 2, 2))) {
    tr <- regular_collapse(cs[[1]], cs[[2]], cs[[3]])
    nA <- prod(c(cs[[1]], cs[[3]])); nB <- nA * prod(cs[[2]])
    groups <- lapply(c(8195L, 17000L), function(p) qcall("getIBefore_R", p, tr))
    w <- rep(1, nB)
    w[unlist(groups)] <- 0
    # a missing weight in a group without a count is never an error
    w[qcall("getIBefore_R", 5L, tr)] <- NA
    counts <- rep(2L, nA)
    counts[5] <- 0L
    expect_error(qcall("redistributeInnerMeans_R", counts, w, tr),
                 "weights for element 8195 of 'counts' sum to 0", fixed = TRUE)
    counts[8195] <- NA
    expect_error(qcall("redistributeInnerMeans_R", counts, w, tr),
                 "weights for element 17000 of 'counts' sum to 0", fixed = TRUE)
    counts[17000] <- -3L
    res <- qcall("redistributeInnerMeans_R", counts, w, tr)
    expect_identical(res[unlist(groups)], numeric(length(unlist(groups))))
    expect_identical(res[qcall("getIBefore_R", 5L, tr)], numeric(prod(cs[[2]])))
    expect_equal(sum(res), 2 * (nA - 3))
  }
})

test_that("weights one short of a regular layout take the group walk", {
  tr <- regular_collapse(4, 3, 2)
  w <- runif(23) + 0.1
  # the last group reaches cell 24: an error only when it has a count
  expect_error(qcall("redistributeInnerMeans_R", c(rep(1L, 7), 2L), w, tr),
               "the group of element 8 of 'counts' holds a position outside 'weights' (23 elements)",
               fixed = TRUE)
  counts <- c(rep(1L, 7), 0L)
  expect_identical(qcall("redistributeInnerMeans_R", counts, w, tr),
                   ref_means(counts, c(w, 0), tr)[1:23])
})
