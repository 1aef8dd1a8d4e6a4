# Collapses and means over first dimensions in runs (helper-runs.R): runs
# of one length are added in one pass only while their after offsets are
# evenly spaced, and every other shape takes the general loop.

# collapse_R against the reference, bit for bit, and with its warning for
# integer totals beyond 32 bits.
expect_collapse_ref <- function(x, tr) {
  ref <- ref_collapse_big(x, tr)
  over <- attr(ref, "overflow")
  attr(ref, "overflow") <- NULL
  if (isTRUE(over > 0))
    expect_warning(res <- qcall("collapse_R", x, tr), "integer overflow")
  else
    res <- qcall("collapse_R", x, tr)
  expect_identical(attributes(res), attributes(ref))
  expect_true(identical(res, ref, num.eq = FALSE))
}

test_that("runs of one length whose after offsets are not evenly spaced add into their own cells", {
  # pairs to after cells 1, 2, 4, 3
  tr <- make_collapse(8, 1, list(c(1, 1, 2, 2, 4, 4, 3, 3)))
  expect_identical(c(qcall("collapse_R", array(as.numeric(1:8), 8), tr)),
                   c(3, 7, 15, 11))
  expect_identical(c(qcall("collapse_R", array(1:8, 8), tr)), c(3L, 7L, 15L, 11L))
  cases <- list(
    c(1, 1, 1, 3, 3, 3, 5, 5, 5, 6, 6, 6),     # steps 2, 2, 1
    c(2, 2, 1, 1, 3, 3),                       # steps -1, 2
    c(1, 1, 2, 2, 0, 3, 3, 4, 4),              # a gap between runs
    c(1, 1, 2, 2, 3, 3, 3, 4, 4),              # one run longer
    c(1, 1, 2, 2, 3, 3, 4, 4, 6, 6, 5, 5),     # even, then not
    c(4, 4, 3, 3, 2, 2, 1, 1),                 # even, decreasing
    rep(c(1, 3, 2, 4), each = 8))              # the longest even runs
  for (v in cases) {
    tr <- make_collapse(length(v), 1, list(v))
    x <- array(2^(seq_along(v) - 1), length(v))  # each cell its own bit
    expect_identical(qcall("collapse_R", x, tr), ref_collapse(x, tr))
    # the same runs along a first dimension kept as after-dimension 2
    tr <- make_collapse(c(length(v), 3), 2:1, list(v, c(2, 1, 3)))
    x <- array(round(rnorm(3 * length(v)), 2), c(length(v), 3))
    expect_identical(qcall("collapse_R", x, tr), ref_collapse(x, tr))
  }
})

test_that("collapses of every run shape agree with the reference", {
  set.seed(20261225)
  for (shape in run_shapes)
    for (k in 1:25) {
      tr <- random_runs_collapse(shape)
      db <- slot_of(tr, "dimBefore")
      n <- prod(db)
      x <- array(round(rnorm(n), 3), db)
      if (k %% 4 == 0) x[sample(n, 1)] <- NA
      expect_collapse_ref(x, tr)
      expect_collapse_ref(array(sample(c(-99:99, NA), n, TRUE), db), tr)
    }
  # large arrays, where integers take the exact routes
  M <- .Machine$integer.max
  for (shape in run_shapes) {
    tr <- random_runs_collapse(shape, nr = sample(20:60, 1), cells = 2^16.5,
                               more = sample(1:2, 1))
    db <- slot_of(tr, "dimBefore")
    n <- prod(db)
    x <- array(round(rnorm(n), 2), db)
    x[sample(n, 3)] <- c(NaN, -0, Inf)
    expect_collapse_ref(x, tr)
    expect_collapse_ref(array(sample(c(-1000:1000, NA), n, TRUE), db), tr)
    expect_collapse_ref(array(sample(c(M, -M, 1L, -1L), n, TRUE), db), tr)
  }
})

test_that("means over every run shape agree with the reference", {
  set.seed(20261226)
  for (shape in run_shapes)
    for (k in 1:10) {
      tr <- if (k < 10) random_runs_collapse(shape)
            else random_runs_collapse(shape, cells = 2^16.5, more = 2)
      db <- slot_of(tr, "dimBefore")
      nA <- prod(slot_of(tr, "dimAfter"))
      w <- runif(prod(db)) + 0.01
      sums <- ref_collapse_big(array(w, db), tr)
      counts <- sample(c(NA, -1L, 0L, 1:30), sample(nA, 1), TRUE)
      counts[sums[seq_along(counts)] == 0] <- 0L  # groups without a cell
      cnt <- c(counts, integer(nA))[seq_len(nA)]
      ratio <- ifelse(!is.na(cnt) & cnt >= 1, cnt / sums, NaN)[after_positions(tr)]
      ref <- ifelse(is.na(ratio), 0, w * ratio)
      expect_identical(qcall("redistributeInnerMeans_R", counts, w, tr), ref)
    }
})
