ex_collapse <- function(s4 = FALSE)
  make_collapse(c(3, 2, 4), c(1, 0, 2),
                list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)), s4 = s4)

test_that("collapse gives the worked example, with NA only where kept", {
  for (s4 in c(FALSE, TRUE)) {
    tr <- ex_collapse(s4)
    x <- array(1:24, c(3, 2, 4))
    expect_identical(qcall("collapse_R", x, tr),
                     array(c(12L, 9L, 36L, 21L, 60L, 33L), c(2, 3)))
    x[14] <- NA
    expect_identical(c(qcall("collapse_R", x, tr)),
                     c(12L, 9L, 36L, 21L, NA, 33L))
    x <- array(1:24, c(3, 2, 4)); x[20] <- NA
    expect_identical(c(qcall("collapse_R", x, tr)),
                     c(12L, 9L, 36L, 21L, 60L, 33L))
  }
})

test_that("collapse handles exclusion, permutation and dropped dimensions", {
  tr <- make_collapse(4, 1, list(c(2, 0, 1, 2)), dimAfter = 2)
  expect_identical(c(qcall("collapse_R", array(c(5L, 7L, 11L, 13L), 4), tr)),
                   c(11L, 18L))
  tr <- make_collapse(c(2, 3), c(2, 1), list(1:2, 1:3))
  expect_identical(qcall("collapse_R", array(1:6, c(2, 3)), tr),
                   t(array(1:6, c(2, 3))))
  tr <- make_collapse(c(2, 2), c(0, 1), list(c(1, 1), c(1, 0)))
  res <- qcall("collapse_R", array(c(1.5, 2.5, 3, 4), c(2, 2)), tr)
  expect_identical(res, array(4, 1))
  x <- array(c(1, NaN, 3, NA), c(2, 2))
  expect_true(is.nan(qcall("collapse_R", x, tr)))
  # every subscript of one dimension excluded: all zero, never NA
  tr <- make_collapse(c(2, 3), c(1, 2), list(c(1, 2), c(0, 0, 0)),
                      dimAfter = c(2, 3))
  expect_identical(qcall("collapse_R", array(NA_integer_, c(2, 3)), tr),
                   array(0L, c(2, 3)))
  expect_identical(qcall("collapse_R", array(1, c(2, 3)), tr),
                   array(0, c(2, 3)))
})

test_that("zero after extents give an empty array of any type", {
  tr <- make_collapse(c(2, 2), c(1, 2), list(1:2, c(0, 0)), dimAfter = c(2, 0))
  for (x in list(array(1:4, c(2, 2)), array(TRUE, c(2, 2)),
                 array("a", c(2, 2)))) {
    res <- qcall("collapse_R", x, tr)
    expect_identical(typeof(res), typeof(x))
    expect_identical(dim(res), c(2L, 0L))
  }
  attr(tr, "dimAfter") <- c(65536L, 65536L, 0L)
  expect_identical(dim(qcall("collapse_R", array(1, c(2, 2)), tr)),
                   c(65536L, 65536L, 0L))
  et <- make_extend(c(0, 3), c(1, 0), list(integer(0), integer(0)))
  expect_identical(dim(qcall("extend_R", array("a", 2), et)), c(0L, 3L))
  expect_error(qcall("collapse_R", array(TRUE, c(3, 2, 4)), ex_collapse()),
               "can only handle real and integer array types", fixed = TRUE)
  expect_error(qcall("extend_R", array(TRUE, 2),
                     make_extend(3, 0, list(integer(0)))),
               "can only handle real and integer array types", fixed = TRUE)
})

test_that("arrays of 63, 64 and 65 dimensions collapse and extend", {
  # the check of 'dims' keeps a fixed buffer for fewer than 64 after
  # dimensions: a build with AddressSanitizer sees an overrun at 64
  for (n in 63:65) {
    d <- rep(1L, n)
    d[c(1, n)] <- 2:3
    perm <- c(n, seq_len(n - 1))
    tr <- make_collapse(d, perm, lapply(d, seq_len), dimAfter = d[order(perm)])
    x <- array(seq_len(prod(d)), d)
    y <- qcall("collapse_R", x, tr)
    expect_identical(y, aperm(x, order(perm)))
    et <- make_extend(d, perm, lapply(d, seq_len))
    expect_identical(qcall("extend_R", y, et), x)
    # and a dimension named twice is still refused
    bad <- tr
    attr(bad, "dims")[2] <- perm[3]
    expect_error(qcall("collapse_R", x, bad),
                 sprintf("'dims' names dimension %d twice", perm[3]), fixed = TRUE)
  }
})

test_that("integer totals beyond 32 bits become NA with one warning", {
  big <- .Machine$integer.max
  tr <- make_collapse(c(2, 2), c(1, 0), list(1:2, c(1, 1)))
  x <- array(c(big, 1L, 1L, 1L), c(2, 2))
  expect_warning(res <- qcall("collapse_R", x, tr), "integer overflow")
  expect_identical(c(res), c(NA, 2L))
  # a partial sum that leaves the range while the total does not
  tr <- make_collapse(c(3, 1), c(0, 1), list(c(1, 1, 1), 1))
  x <- array(c(big, 1L, -1L), c(3, 1))
  expect_silent(res <- qcall("collapse_R", x, tr))
  expect_identical(c(res), big)
  x <- array(c(-big, -1L, 1L), c(3, 1))
  expect_identical(c(qcall("collapse_R", x, tr)), -big)
})

test_that("extend gives the worked examples", {
  for (s4 in c(FALSE, TRUE)) {
    et <- make_extend(c(3, 2), c(0, 1), list(integer(0), c(2, 1)), s4 = s4)
    expect_identical(qcall("extend_R", array(c(10L, 20L), 2), et),
                     array(c(20L, 20L, 20L, 10L, 10L, 10L), c(3, 2)))
  }
  x <- array(1:6, c(2, 3))
  et <- make_extend(c(3, 2), c(2, 1), list(1:3, 1:2))
  expect_identical(qcall("extend_R", x, et), t(x))
  et <- make_extend(c(3, 1), c(2, 1), list(c(3, 3, 1), 2))
  expect_identical(c(qcall("extend_R", x, et)), c(6L, 6L, 2L))
  et <- make_extend(3, 0, list(integer(0)))
  expect_identical(c(qcall("extend_R", array(c(7, 8), 2), et)), c(7, 7, 7))
  x <- array(c(NA, NaN, 1), 3)
  res <- qcall("extend_R", x, make_extend(c(2, 3), c(0, 1), list(1:2, 3:1)))
  expect_identical(c(res), rep(c(1, NaN, NA), each = 2))
})

test_that("collapse and extend agree with the reference on random transforms", {
  set.seed(20261220)
  for (k in 1:300) {
    tr <- random_collapse(s4 = k %% 2 == 0)
    db <- slot_of(tr, "dimBefore")
    x <- if (k %% 3 == 0) array(sample(c(-50:50, NA), prod(db), TRUE), db)
         else array(round(rnorm(prod(db)), 3), db)
    if (k %% 5 == 0) x[sample(length(x), 1)] <- NA
    expect_identical(qcall("collapse_R", x, tr), ref_collapse(x, tr))
    et <- random_extend(db, s4 = k %% 2 == 1)
    expect_identical(qcall("extend_R", x, et), ref_extend(x, et))
  }
})

# Large arrays take other routes (one-to-one maps in tiles, exact integer
# totals in any order, huge pages): the same results, bit for bit.
expect_collapse_big <- function(x, tr) {
  ref <- ref_collapse_big(x, tr)
  over <- attr(ref, "overflow")
  attr(ref, "overflow") <- NULL
  if (isTRUE(over > 0)) {
    expect_warning(res <- qcall("collapse_R", x, tr),
                   sprintf("integer overflow: %d cell", over), fixed = TRUE)
  } else {
    expect_silent(res <- qcall("collapse_R", x, tr))
  }
  # identical values, -0, NA and NaN bits included (waldo cannot show the
  # difference of arrays this large)
  expect_identical(attributes(res), attributes(ref))
  expect_true(identical(res, ref, num.eq = FALSE))
}

test_that("large collapses agree with the reference on every route", {
  set.seed(20261221)
  M <- .Machine$integer.max
  for (route in c("permutation", "transpose", "one-to-one", "chunks", "runs",
                  "ordered", "merging", "vertical", "shadow", "wide"))
    for (k in 1:5) {
      tr <- random_big_collapse(route)
      db <- slot_of(tr, "dimBefore")
      n <- prod(db)
      x <- array(round(rnorm(n), 2), db)
      x[sample(n, 5)] <- c(NA, NaN, -0, Inf, -Inf)
      expect_collapse_big(x, tr)
      expect_collapse_big(array(sample(c(-1000:1000, NA), n, TRUE), db), tr)
      # totals and partial sums beyond the 32-bit range, both ways
      expect_collapse_big(array(sample(c(M, -M, M - 1L, 1L, -1L), n, TRUE),
                                db), tr)
    }
})

test_that("large collapses agree with the reference at the edges of each route", {
  set.seed(20261224)
  M <- .Machine$integer.max
  perm <- function(d, dims)
    make_collapse(d, dims, lapply(d, seq_len), dimAfter = d[order(dims)])
  chunks <- function(d, ind2)
    make_collapse(d, seq_along(d), c(list(seq_len(d[1])), list(ind2),
                                     lapply(d[-(1:2)], seq_len)),
                  dimAfter = replace(d, 2, max(ind2)))
  cases <- list(
    # two, then three, before cells per after cell: never one-to-one
    make_collapse(c(2, 2^15), 1:2, list(c(1, 1), seq_len(2^15))),
    make_collapse(c(2^15, 2), 1:2, list(seq_len(2^15), c(1, 1))),
    make_collapse(c(3, 2^15), 1:2, list(c(2, 1, 2), seq_len(2^15))),
    make_collapse(c(2^14, 4), 1:2, list(seq_len(2^14), c(1, 2, 1, 3))),
    # just below and at the size of the large routes
    perm(c(2^16 - 1, 1), 2:1), perm(c(2^8, 2^8), 2:1),
    perm(c(3, 5, 4369), 3:1), perm(c(2, 2^15), 2:1),
    # transposes whose plane is a multiple of 4 and 16, or 1 to 3 more
    perm(c(16, 16, 256), c(2, 1, 3)), perm(c(17, 19, 203), c(2, 1, 3)),
    perm(c(20, 33, 99), c(3, 1, 2)), perm(c(4, 4097, 4), c(3, 2, 1)),
    perm(c(18, 4, 911), c(2, 1, 3)), perm(c(64, 1, 2, 3, 171), 5:1),
    # the first dimension scattering, the plane with 3 or 4 kept subscripts
    make_collapse(c(64, 4, 256), c(2, 1, 3), list(1:64, 1:4, 1:256)),
    make_collapse(c(64, 3, 350), c(2, 1, 3), list(1:64, 1:3, 1:350)),
    make_collapse(c(64, 5, 205), c(2, 1, 3),
                  list(1:64, c(1, 2, 0, 3, 4), 1:205), dimAfter = c(4, 64, 205)),
    # chunks that join, break at a gap of the after subscripts, an excluded
    # subscript or a reversal, and a whole identity
    chunks(c(101, 10, 70), c(1:4, 6:9, 0, 5)),
    chunks(c(101, 10, 70), c(0, 1:9)), chunks(c(101, 10, 70), c(1:9, 0)),
    chunks(c(101, 10, 70), 10:1), chunks(c(7, 12, 800), c(1:5, 7:13)),
    perm(c(40, 40, 41), 1:3),
    # one after cell not reached: the result is cleared
    make_collapse(c(256, 256), 1:2, list(1:256, c(1:254, 0, 256)),
                  dimAfter = c(256, 256)))
  for (tr in cases) {
    db <- slot_of(tr, "dimBefore")
    n <- prod(db)
    junk <- rep(-7, n); rm(junk)  # memory that is not zero, for reuse
    x <- array(round(rnorm(n), 2), db)
    x[sample(n, 4)] <- c(NA, NaN, -0, Inf)
    expect_collapse_big(x, tr)
    expect_collapse_big(array(sample(c(-9:9, NA), n, TRUE), db), tr)
  }
  # totals that leave the 32-bit range in rows redone exactly: the first
  # dimension in order, or not
  for (ind in list(seq_len(2^16), rev(seq_len(2^16)))) {
    tr <- make_collapse(c(2^16, 2), c(1, 0), list(ind, c(1, 1)))
    x <- array(c(M, rep(1L, 2^16 - 1), 1L, rep(-1L, 2^16 - 1)), c(2^16, 2))
    expect_collapse_big(x, tr)
  }
})

test_that("exact integer totals hold over more rows than a double keeps exact", {
  # 2^22 + 1 cells of 2^31 - 1 already pass 2^53: only 64-bit totals get 5
  n <- 2^22 + 1
  x <- array(c(rep(.Machine$integer.max, n), rep(-.Machine$integer.max, n), 5L),
             c(1, 2 * n + 1))
  tr <- make_collapse(dim(x), c(1, 0), list(1L, rep(1L, 2 * n + 1)))
  expect_identical(c(qcall("collapse_R", x, tr)), 5L)
  x[] <- .Machine$integer.max
  expect_warning(res <- qcall("collapse_R", x, tr), "integer overflow: 1 cell")
  expect_identical(c(res), NA_integer_)
  # totals at the edges of the range, on a large array
  M <- .Machine$integer.max
  x <- array(0L, c(4, 2^14))
  x[1:2, 1:2] <- c(-M, M - 1L, -1L, 1L)
  tr <- make_collapse(dim(x), c(1, 0), list(1:4, rep(1L, 2^14)))
  expect_warning(res <- qcall("collapse_R", x, tr), "integer overflow: 1 cell")
  expect_identical(c(res), c(NA, M, 0L, 0L))
})

test_that("large extends agree with the reference, in tiles or not", {
  set.seed(20261222)
  for (k in 1:10) repeat {
    d <- sample(8:40, 3, replace = TRUE)
    x <- array(rnorm(prod(d)), d)
    x[1:3] <- c(NA, NaN, -0)
    p <- sample(3)
    new <- k %% 3 == 0
    dims <- if (new) append(p, 0L, sample(0:3, 1)) else p
    indices <- lapply(dims, function(b)
      if (b == 0) integer(0) else sample(d[b], sample(4:(2 * d[b]), 1), TRUE))
    dimAfter <- vapply(seq_along(dims), function(j)
      if (dims[j] == 0) 3L else length(indices[[j]]), 1L)
    if (prod(dimAfter) < 2^16) next
    et <- make_extend(dimAfter, dims, indices)
    res <- qcall("extend_R", x, et)
    expect_true(identical(res, ref_extend_big(x, et), num.eq = FALSE))
    xi <- array(sample(c(1:100, NA), prod(d), TRUE), d)
    expect_identical(qcall("extend_R", xi, et), ref_extend_big(xi, et))
    break
  }
  # a result of more than 8 MB, first and last dimensions swapped
  x <- array(rnorm(1100 * 1000), c(1100, 1000))
  et <- make_extend(c(1000, 1100), 2:1, list(1:1000, 1100:1))
  expect_identical(qcall("extend_R", x, et), t(x)[, 1100:1])
})

test_that("large extends agree with the reference on every route", {
  set.seed(20261225)
  for (route in c("gather", "broadcast", "blocks", "tiles", "transpose"))
    for (k in 1:6) {
      d <- sample(20:40, 3, replace = TRUE)
      et <- random_big_extend(route, d)
      x <- array(rnorm(prod(d)), d)
      x[sample(length(x), 3)] <- c(NA, NaN, -0)
      expect_true(identical(qcall("extend_R", x, et), ref_extend_big(x, et),
                            num.eq = FALSE))
      xi <- array(sample(c(1:100, NA), prod(d), TRUE), d)
      expect_identical(qcall("extend_R", xi, et), ref_extend_big(xi, et))
    }
  # a new first dimension of every extent around the vector widths, and
  # blocks just above two pieces (32768 reals, 65536 integers) copied twice
  for (f in 1:10) {
    x <- array(c(-0, NA, rnorm(7)), c(9, 2))
    et <- make_extend(c(f, 9, 2), 0:2, list(integer(0), 1:9, 1:2))
    expect_true(identical(qcall("extend_R", x, et), ref_extend(x, et),
                          num.eq = FALSE))
    expect_identical(qcall("extend_R", array(c(NA, 1:17), c(9, 2)), et),
                     ref_extend(array(c(NA, 1:17), c(9, 2)), et))
  }
  for (x in list(array(rnorm(65537), 65537), array(c(1:131072, NA), 131073))) {
    et <- make_extend(c(length(x), 2), c(1, 0), list(seq_along(x), integer(0)))
    expect_identical(qcall("extend_R", x, et), array(c(x, x), c(length(x), 2)))
  }
})

test_that("the means over large transforms agree with their reference", {
  set.seed(20261223)
  for (route in c("permutation", "one-to-one", "runs", "ordered", "merging")) {
    tr <- random_big_collapse(route)
    nA <- prod(slot_of(tr, "dimAfter"))
    w <- runif(prod(slot_of(tr, "dimBefore"))) + 0.01
    sums <- ref_collapse_big(array(w, slot_of(tr, "dimBefore")), tr)
    counts <- sample(c(NA, 0L, 1:30), sample(nA, 1), TRUE)
    counts[sums[seq_along(counts)] == 0] <- 0L  # groups without a cell
    cnt <- c(counts, integer(nA))[seq_len(nA)]
    ratio <- ifelse(!is.na(cnt) & cnt >= 1, cnt / sums, NaN)[after_positions(tr)]
    ref <- ifelse(is.na(ratio), 0, w * ratio)
    expect_identical(qcall("redistributeInnerMeans_R", counts, w, tr), ref)
  }
})

test_that("malformed input to collapse and extend is an error", {
  tr <- ex_collapse()
  x <- array(1:24, c(3, 2, 4))
  mod <- function(tr, ...) { a <- list(...); for (n in names(a)) attr(tr, n) <- a[[n]]; tr }
  cases <- list(
    list(x, mod(tr, dims = c(1L, 0L, 3L)), "'dims' entry 3 is 3"),
    list(x, mod(tr, dims = c(1L, 1L, 2L)), "names dimension 1 twice"),
    list(x, mod(tr, dims = c(1L, 0L)), "'dims' has 2 entries"),
    list(x, mod(tr, dims = c(1, 0, 2)), "'dims' must be an integer vector"),
    list(x, mod(tr, indices = list(c(1L, 1L, 3L), c(1L, 1L), c(1L, 2L, 3L, 0L))),
         "element 1 of 'indices' has 3 at subscript 3, outside 0..2"),
    list(x, mod(tr, indices = list(c(1L, 1L, 2L), c(1L, 2L), c(1L, 2L, 3L, 0L))),
         "outside 0..1"),
    list(x, mod(tr, indices = list(c(1L, 1L, 2L), c(1L, 1L), c(1L, 2L, 3L))),
         "element 3 of 'indices' has 3 entries"),
    list(x, mod(tr, indices = list(c(1L, 1L, 2L), c(1, 1), 1:4)),
         "element 2 of 'indices' must be an integer vector"),
    list(x, mod(tr, indices = list(c(1L, 1L, 2L), c(1L, NA), 1:4)), "NA at subscript 2"),
    list(x, mod(tr, indices = c(1L, 2L)), "'indices' must be a list"),
    list(x, mod(tr, indices = list(1L)), "'indices' has 1 elements"),
    list(x, mod(tr, dimAfter = c(2L, -1L)), "cannot be negative"),
    list(x, mod(tr, dimAfter = integer(0)), "'dimAfter' is empty"),
    list(x, mod(tr, dimAfter = c(65536L, 65536L)), "more than 2147483647"),
    list(x, structure(list(), indices = list(), dims = 1L), "dimAfter"),
    list(1:24, tr, "no 'dim' attribute"),
    list(structure(1:24, dim = c(3L, 2L, 4L), class = "foo"), mod(tr, dims = NULL),
         "(\"dims\")")
  )
  for (cs in cases)
    expect_error(qcall("collapse_R", cs[[1]], cs[[2]]), cs[[3]], fixed = TRUE)
  expect_error(qcall("collapse_R", array(integer(0), c(3, 0)),
                     make_collapse(c(3, 1), c(1, 2), list(1:3, 1))),
               "zero extent")
  et <- make_extend(c(3, 2), c(0, 1), list(integer(0), c(2, 1)))
  y <- array(c(10L, 20L), 2)
  cases <- list(
    list(mod(et, dims = c(0L, 2L)), "'dims' entry 2 is 2 but must lie in 0..1"),
    list(mod(et, dims = c(1L, 1L)), "names dimension 1 twice"),
    list(mod(et, indices = list(integer(0), c(2L, 3L))), "outside 1..2"),
    list(mod(et, indices = list(integer(0), c(2L, 0L))), "outside 1..2"),
    list(mod(et, indices = list(integer(0), 2L)), "element 2 of 'indices' has 1 entries"),
    list(mod(et, indices = list(NULL, 2:1)), "element 1 of 'indices' must be an integer vector"),
    list(mod(et, dimAfter = c(3L, NA)), "'dimAfter' entry 2 is NA")
  )
  for (cs in cases)
    expect_error(qcall("extend_R", y, cs[[1]]), cs[[2]], fixed = TRUE)
  expect_error(qcall("extend_R", array(integer(0), 0), make_extend(3, 0, list(integer(0)))),
               "zero extent")
})
