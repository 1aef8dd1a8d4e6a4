# The routes of collapse and extend: the one-pass route of a long
# one-dimensional array and the integer register transposes against the
# references; and, on a build with QX_ROUTE_TRACE (make route-test), that
# each generator of the large-array tests reaches the route it is written
# for.

# The routes a call reports on a traced build, in order; character(0) on
# any other build.
routes_of <- function(expr) {
  msgs <- utils::capture.output(type = "message", value <- force(expr))
  sub("^quadrix route: ", "", grep("^quadrix route: ", msgs, value = TRUE))
}
# The collapse of x by tr is the reference's, bit for bit, with its one
# overflow warning or none.
expect_reference <- function(x, tr) {
  ref <- ref_collapse_big(x, tr)
  over <- attr(ref, "overflow")
  attr(ref, "overflow") <- NULL
  if (isTRUE(over > 0))
    expect_warning(res <- qcall("collapse_R", x, tr),
                   sprintf("integer overflow: %d cell", over), fixed = TRUE)
  else
    expect_silent(res <- qcall("collapse_R", x, tr))
  expect_identical(attributes(res), attributes(ref))
  # NA + NaN may give either, by the order of the operands, which the
  # compiler's optimisation may change (as R documents for its own sums)
  ok <- !is.na(ref)
  expect_identical(is.na(res), is.na(ref))
  expect_true(identical(res[ok], ref[ok], num.eq = FALSE))
}

traced <- function()
  length(routes_of(qcall("collapse_R", array(1, 1),
                         make_collapse(1, 1, list(1L))))) > 0

# A collapse of a one-dimensional array of n cells: 'groups' after
# subscripts along after-dimension d of dimAfter, excluded entries with
# probability p0, entries in order of group (sorted) or not.
long_case <- function(n, groups, sorted = FALSE, p0 = 0.05, d = 1L,
                      dimAfter = groups) {
  v <- sample.int(groups, n, replace = TRUE)
  if (sorted) v <- sort(v)
  v[runif(n) < p0] <- 0L
  if (d == 0L) v <- as.integer(v > 0L)
  make_collapse(n, d, list(v), dimAfter = dimAfter)
}

test_that("a long one-dimensional collapse agrees with the reference", {
  set.seed(20261226)
  M <- .Machine$integer.max
  cases <- list(
    long_case(2^16, 7), long_case(2^16 + 3, 7, sorted = TRUE),
    long_case(3e5, 1000), long_case(2e5, 2e4, sorted = TRUE, p0 = 0),
    long_case(2^17, 1, p0 = 0.5),
    # runs that change within a block, then repeat for whole blocks
    make_collapse(2^17, 1, list(rep(c(1:3, 3L), c(3000, 1, 70000, 58071)))),
    # the after-dimension fed is the second of three, or none
    long_case(1e5, 30, d = 2L, dimAfter = c(3L, 30L, 2L)),
    long_case(1e5, 1, d = 0L, dimAfter = c(2L, 2L)),
    # every entry 0: nothing reached
    make_collapse(2^16, 1, list(integer(2^16)), dimAfter = 4L))
  for (tr in cases) {
    n <- slot_of(tr, "dimBefore")
    x <- array(round(rnorm(n), 2), n)
    x[sample(n, 5)] <- c(NA, NaN, -0, Inf, -Inf)
    expect_reference(x, tr)
    expect_reference(array(sample(c(-1000:1000, NA), n, TRUE), n), tr)
    expect_reference(array(sample(c(M, -M, M - 1L, 1L, -1L), n, TRUE), n),
                        tr)
  }
  # a label that recurs inside a block taken in runs keeps its earlier
  # total (the values without NA, which would hide it)
  n <- 70000
  tr <- make_collapse(n, 1, list(rep(c(1L, 2L, 1L), c(4096, 100, 65804))))
  expect_reference(array(round(rnorm(n), 2), n), tr)
  expect_reference(array(sample(-1000:1000, n, TRUE), n), tr)
  d <- data.frame(g = rep(c("a", "b", "a"), c(4096, 100, 65804)), value = 1)
  expect_identical(as.vector(longToArray(d)), c(69900, 100))
  # a total just inside the range and one just outside, without NA
  x <- array(c(M, -1L, 1L, rep(0L, 2^16 - 3)), 2^16)
  tr <- make_collapse(2^16, 1, list(c(1L, 1L, 2L, rep(2L, 2^16 - 3))))
  expect_identical(c(qcall("collapse_R", x, tr)), c(M - 1L, 1L))
  x[3] <- M
  tr <- make_collapse(2^16, 1, list(c(2L, 2L, 2L, rep(1L, 2^16 - 3))))
  expect_warning(res <- qcall("collapse_R", x, tr), "integer overflow: 1 cell")
  expect_identical(c(res), c(0L, NA))
})

test_that("a total of exactly -2^31 is an overflow on every integer route", {
  # -2^31 is NA_integer_ itself: stored as it is, the cell would be NA
  # without the warning.  Each case: the array, the transform and two
  # cells that go to one after cell.
  M <- .Machine$integer.max
  edge <- function(g) make_collapse(c(256, 300), c(1, 0), list(g, rep(1, 300)))
  cases <- list(
    rows = list(c(3, 1), make_collapse(c(3, 1), c(0, 1), list(c(1, 1, 1), 1)),
                c(1, 3)),
    vertical = list(c(4, 2^14), make_collapse(c(4, 2^14), c(1, 0),
                                              list(1:4, rep(1, 2^14))), c(1, 5)),
    shadow = list(c(256, 300), edge(rep(1:64, each = 4)), c(1, 258)),
    wide = list(c(256, 300), edge(rep(1:32, each = 8)), c(2, 263)),
    # large, few cells per after cell: rows of 32-bit totals, redone exactly
    redo = list(c(2^16, 2), make_collapse(c(2^16, 2), c(1, 0),
                                          list(seq_len(2^16), c(1, 1))),
                c(1, 2^16 + 1)),
    long = list(2^16, make_collapse(2^16, 1, list(rep(1:2, 2^15))), c(1, 3)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    x <- array(0L, cs[[1]])
    x[cs[[3]]] <- c(-M, -1L)
    tr <- cs[[2]]
    expect_warning(res <- qcall("collapse_R", x, tr), "integer overflow: 1 cell",
                   fixed = TRUE)
    expect_identical(sum(is.na(res)), 1L, info = nm)
    expect_reference(x, tr)
    # one less in magnitude is a total
    x[cs[[3]][2]] <- 0L
    expect_silent(res <- qcall("collapse_R", x, tr))
    expect_identical(min(res), -M, info = nm)
  }
})

test_that("tables far sparser than their after extent are read alike", {
  # the tests of the large-array routes sort the entries of such a table
  # instead of counting them in a table of their range
  set.seed(20261228)
  sparse <- c(1L, 5000L, 9999L, 2L, 3L, 7000L, 8L, 9L)
  for (tr in list(
    make_collapse(c(64, 8, 150), c(1, 2, 0), list(1:64, sparse, rep(1, 150)),
                  dimAfter = c(64, 10000)),
    make_collapse(c(8, 64, 150), c(2, 1, 0), list(sparse, 1:64, rep(1, 150)),
                  dimAfter = c(64, 10000)))) {
    db <- slot_of(tr, "dimBefore")
    expect_reference(array(round(rnorm(prod(db)), 2), db), tr)
    expect_reference(array(sample(c(-9:9, NA), prod(db), TRUE), db), tr)
  }
})

test_that("a long collapse refuses an entry outside the after extent", {
  n <- 2^17
  for (at in c(1, 4096, 4097, n)) for (bad in c(-1L, 8L, NA)) {
    v <- rep(1:7, length.out = n)
    v[at] <- bad
    tr <- make_collapse(n, 1, list(v), dimAfter = 7L)
    msg <- sprintf("element 1 of 'indices' has %s at subscript %d, outside 0..7",
                   if (is.na(bad)) "NA" else bad, at)
    for (x in list(array(1, n), array(1L, n)))
      expect_error(qcall("collapse_R", x, tr), msg, fixed = TRUE)
  }
  # 'indices' shorter than the array, and 'dims' naming no after-dimension
  tr <- make_collapse(n, 1, list(rep(1L, n)))
  attr(tr, "indices") <- list(rep(1L, n - 1))
  expect_error(qcall("collapse_R", array(1, n), tr),
               "element 1 of 'indices' has 131071 entries but before-dimension 1 has extent 131072",
               fixed = TRUE)
  attr(tr, "dims") <- 2L
  expect_error(qcall("collapse_R", array(1, n), tr), "'dims' entry 1 is 2")
})

test_that("integer transposes agree with the reference at the edges of a block", {
  set.seed(20261227)
  perm <- function(d, dims)
    make_collapse(d, dims, lapply(d, seq_len), dimAfter = d[order(dims)])
  for (tr in list(perm(c(8, 8, 1024), c(2, 1, 3)), perm(c(23, 13, 300), c(2, 1, 3)),
                  perm(c(33, 47, 45), c(3, 1, 2)), perm(c(7, 9, 1100), c(2, 1, 3)),
                  perm(c(64, 40, 30), 3:1))) {
    db <- slot_of(tr, "dimBefore")
    x <- array(sample(c(-5:5, NA), prod(db), TRUE), db)
    expect_reference(x, tr)
    # the same map as an extend from the collapsed array back
    et <- make_extend(db, slot_of(tr, "dims"), lapply(db, seq_len))
    y <- qcall("collapse_R", x, tr)
    expect_identical(qcall("extend_R", y, et), ref_extend_big(y, et))
  }
})

test_that("each generator reaches the route it is written for", {
  skip_if_not(traced(), "the build does not report routes")
  avx2 <- any(grepl("\\bavx2\\b", readLines("/proc/cpuinfo", warn = FALSE)))
  transpose <- if (avx2) "TRANSPOSE" else "TILES"
  set.seed(20261221)
  expect_collapse_route <- function(tr, x, want) {
    got <- sub("^collapse ", "", routes_of(qcall("collapse_R", x, tr)))
    expect(length(got) == 1 && got %in% want,
           sprintf("collapse took %s, not %s", paste(got, collapse = ", "),
                   paste(want, collapse = " or ")))
  }
  big <- list(permutation = c("STORE", "TILES"), transpose = transpose,
              "one-to-one" = c("STORE", "TILES", "CHUNKS"), chunks = "CHUNKS",
              runs = "ROWS", ordered = "ROWS", merging = "ROWS")
  for (route in names(big)) for (k in 1:4) {
    tr <- random_big_collapse(route)
    db <- slot_of(tr, "dimBefore")
    expect_collapse_route(tr, array(0, db), big[[route]])
    # one-to-one maps take the same routes for integers
    if (!route %in% c("runs", "ordered", "merging"))
      expect_collapse_route(tr, array(0L, db), big[[route]])
  }
  # groups of 8 are at the edge of the shadow's test (more than one run
  # per 8 subscripts): one excluded subscript that splits a group moves
  # "wide" to the shadow
  exact <- list(vertical = "EXACT_VERTICAL", shadow = "EXACT_SHADOW",
                wide = c("EXACT_WIDE", "EXACT_SHADOW"))
  for (route in names(exact)) for (k in 1:4) {
    tr <- random_big_collapse(route)
    db <- slot_of(tr, "dimBefore")
    expect_collapse_route(tr, array(0L, db), exact[[route]])
    expect_collapse_route(tr, array(0, db), "ROWS")
  }
  edge <- function(g) make_collapse(c(256, 300), c(1, 0), list(g, rep(1, 300)))
  x <- array(0L, c(256, 300))
  expect_collapse_route(edge(rep(1:32, each = 8)), x, "EXACT_WIDE")
  expect_collapse_route(edge(rep(1:64, each = 4)), x, "EXACT_SHADOW")
  expect_collapse_route(edge(replace(rep(1:32, each = 8), 4, 0L)), x,
                        "EXACT_SHADOW")
  # small arrays add rows; long one-dimensional arrays take one pass
  tr <- random_collapse()
  expect_collapse_route(tr, array(0, slot_of(tr, "dimBefore")), "ROWS")
  expect_collapse_route(long_case(2^16, 7), array(0, 2^16), "LONG")
  expect_collapse_route(long_case(2^16 - 1, 7), array(0, 2^16 - 1), "ROWS")
  # 32-bit totals that overflow are redone exactly
  x <- array(c(.Machine$integer.max, rep(1L, 2^17 - 1)), c(2^16, 2))
  for (ind in list(seq_len(2^16), rev(seq_len(2^16)))) {
    tr <- make_collapse(c(2^16, 2), c(1, 0), list(ind, c(1, 1)))
    got <- routes_of(suppressWarnings(qcall("collapse_R", x, tr)))
    expect_identical(got, c("collapse ROWS", if (ind[1] == 1)
      "collapse EXACT_VERTICAL" else "collapse EXACT_WIDE"))
  }

  ext <- c(gather = "GATHER", broadcast = "BROADCAST", blocks = "BLOCKS",
           tiles = "EXTEND_TILES",
           transpose = if (avx2) "EXTEND_TRANSPOSE" else "EXTEND_TILES")
  for (route in names(ext)) for (k in 1:4) {
    d <- sample(20:40, 3, replace = TRUE)
    et <- random_big_extend(route, d)
    for (x in list(array(0, d), array(0L, d)))
      expect_identical(routes_of(qcall("extend_R", x, et)),
                       paste("extend", ext[[route]]))
  }
})
