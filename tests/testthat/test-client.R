# The client package in tests/clientpkg reaches the five cross-package
# routines through quadrixAPI.h (from C and from C++) and the other exported
# routines by dlsym in the loaded shared object.  `make test` installs it
# beside quadrix; elsewhere (R CMD check) these tests skip.

client_pkg <- "quadrixclient"
client <- function() {
  skip_if_not_installed(client_pkg)
  asNamespace(client_pkg)
}

worked <- function(s4 = FALSE)
  make_collapse(c(3, 2, 4), c(1, 0, 2),
                list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)), s4 = s4)

# Every cross-package route of the client against the .Call routines.
expect_routes_agree <- function(q, tr, x) {
  nB <- prod(slot_of(tr, "dimBefore"))
  nA <- prod(slot_of(tr, "dimAfter"))
  expect_identical(q$qc_collapse(x, tr), qcall("collapse_R", x, tr))
  expect_identical(q$qc_collapse_cxx(x, tr), qcall("collapse_R", x, tr))
  iafter <- vapply(seq_len(nB), function(p) qcall("getIAfter_R", p, tr), 1L)
  expect_identical(q$qc_getIAfter(seq_len(nB), tr), iafter)
  expect_identical(q$qc_getIAfter_cxx(seq_len(nB), tr), iafter)
  for (p in seq_len(nA))
    expect_identical(q$qc_getIBefore(p, tr), qcall("getIBefore_R", p, tr))
  for (p in seq_len(nB))
    expect_identical(q$qc_getIShared(p, tr), qcall("getIShared_R", p, tr))
}

test_that("the client finds every routine and symbol global by name", {
  q <- client()
  found <- q$qc_symbols()
  expect_identical(names(found), c(plain_routines, cross_routines))
  expect_true(all(found))
  # R_GetCCallable hands out the very functions the shared object exports,
  # getIShared being the one that getIShared_R calls
  expect_identical(q$qc_callable_identity(),
                   setNames(rep(TRUE, 5), cross_routines))
  for (s in slot_symbols)
    expect_identical(q$qc_sym_global(paste0(s, "_sym")), as.name(s))
  expect_error(q$qc_sym_global("getIAfter"), "not a symbol global")
})

test_that("the header routes give the .Call results on the worked example", {
  q <- client()
  for (s4 in c(FALSE, TRUE)) {
    tr <- worked(s4)
    x <- array(1:24, c(3, 2, 4))
    expect_identical(q$qc_collapse(x, tr),
                     array(c(12L, 9L, 36L, 21L, 60L, 33L), c(2, 3)))
    expect_identical(q$qc_getIAfter(c(14, 19, 24), tr), c(5L, 0L, 0L))
    expect_identical(q$qc_getIBefore(5, tr), c(13L, 14L, 16L, 17L))
    expect_identical(q$qc_getIShared(14, tr), c(13L, 14L, 16L, 17L))
    expect_identical(q$qc_getIShared(20, tr), integer(0))
    expect_routes_agree(q, tr, x)
    expect_routes_agree(q, tr, x + 0.5)
  }
  et <- make_extend(c(3, 2), c(0, 1), list(integer(0), c(2, 1)))
  expect_identical(q$qc_extend(array(c(10L, 20L), 2), et),
                   array(c(20L, 20L, 20L, 10L, 10L, 10L), c(3, 2)))
})

test_that("the header routes give the .Call results on random transforms", {
  q <- client()
  set.seed(20241)
  for (k in 1:25) {
    tr <- random_collapse(shuffle = k %% 2 == 0, s4 = k %% 3 == 0)
    dB <- slot_of(tr, "dimBefore")
    if (k %% 2) x <- array(sample(-5:20, prod(dB), TRUE), dB)
    else x <- array(rnorm(prod(dB)), dB)
    expect_routes_agree(q, tr, x)
    et <- random_extend(dB, s4 = k %% 3 == 0)
    expect_identical(q$qc_extend(x, et), qcall("extend_R", x, et))
  }
})

test_that("errors of the routines reach the client's caller intact", {
  q <- client()
  tr <- worked()
  msg <- function(expr) tryCatch({ expr; "" }, error = conditionMessage)
  for (p in c(0L, 7L, NA)) {
    m <- msg(qcall("getIBefore_R", p, tr))
    expect_true(nzchar(m))
    expect_identical(msg(q$qc_getIBefore(p, tr)), m)
  }
  expect_identical(msg(q$qc_collapse(array(TRUE, c(3, 2, 4)), tr)),
                   "can only handle real and integer array types")
  bad <- tr
  attr(bad, "invIndices") <- NULL
  expect_error(q$qc_getIShared(1, bad))
  # the client keeps working after an error unwound through it
  expect_identical(q$qc_getIBefore(5, tr), c(13L, 14L, 16L, 17L))
})

test_that("a lookup's unprotected vector survives once the caller protects it", {
  q <- client()
  tr <- worked()
  before <- lapply(1:6, function(p) rev(qcall("getIBefore_R", p, tr)))
  shared <- lapply(1:24, function(p) rev(qcall("getIShared_R", p, tr)))
  # under gctorture every allocation collects: an unprotected group would
  # be freed and its memory handed to the reversed copy
  gctorture(TRUE)
  gb <- q$qc_groups(1:6, tr)
  gs <- q$qc_groups(1:24, tr, shared = TRUE)
  gctorture(FALSE)
  expect_identical(gb, before)
  expect_identical(gs, shared)
})

test_that("the plain addressing and margin routines work through dlsym", {
  q <- client()
  expect_identical(q$qc_getCoordFromPos(13, c(1, 3, 6)),
                   list(coord = c(1L, 0L, 2L), value = 0L))
  expect_identical(q$qc_getCoordFromPos(5, integer(0)),
                   list(coord = integer(0), value = 5L))
  # the 0-based position: 0 is the first cell, -1 is refused
  expect_identical(q$qc_getCoordFromPos(0, c(1, 3, 6)),
                   list(coord = c(0L, 0L, 0L), value = 0L))
  expect_error(q$qc_getCoordFromPos(-1, c(1, 3, 6)),
               "the position is -1 but must be at least 0", fixed = TRUE)
  ext <- c(3L, 2L, 4L)
  for (p in 1:24) {
    mar <- q$qc_getPosToMar(p, ext)
    expect_identical(mar, qcall("posToMar_R", p, ext))
    expect_identical(q$qc_getMarToPos(mar, multipliers(ext)), p)
    expect_identical(q$qc_getCoordFromPos(p - 1L, multipliers(ext)),
                     list(coord = mar - 1L, value = 0L))
  }
  expect_identical(q$qc_getPosToMar(3, integer(0)), integer(0))
  expect_identical(q$qc_getMarToPos(integer(0), integer(0)), 1L)
  # a margin entry 0 or NA is refused, as marToPos_R refuses it
  for (mar in list(c(1L, 0L, 1L), c(0L, 1L, 1L), c(1L, 1L, NA)))
    expect_error(q$qc_getMarToPos(mar, multipliers(ext)),
                 sprintf("'margin' entry %d is %s but must be at least 1",
                         which(is.na(mar) | mar == 0L), if (anyNA(mar)) "NA" else "0"),
                 fixed = TRUE)

  set.seed(20242)
  for (k in 1:15) {
    tr <- random_collapse(shuffle = TRUE)
    ind <- slot_of(tr, "indices"); dims <- slot_of(tr, "dims")
    inv <- slot_of(tr, "invIndices"); mB <- slot_of(tr, "multiplierBefore")
    dA <- slot_of(tr, "dimAfter")
    for (p in seq_len(prod(slot_of(tr, "dimBefore")))) {
      marB <- qcall("posToMar_R", p, slot_of(tr, "dimBefore"))
      expect_identical(q$qc_marBeforeToMarAfter(marB, ind, dims, length(dA)),
                       qcall("marBeforeToMarAfter_R", marB, ind, dims, dA))
    }
    for (p in seq_len(prod(dA))) {
      marA <- qcall("posToMar_R", p, dA)
      expect_identical(q$qc_marAfterToPosBefore(dims, marA, mB, inv),
                       qcall("marAfterToPosBefore_R", marA, dims, mB, inv))
    }
  }
})

test_that("the printers show R's own display on the console", {
  q <- client()
  ints <- list(integer(0), NA_integer_, c(3L, NA, -7L), 1:40,
               c(.Machine$integer.max, -.Machine$integer.max))
  for (x in ints)
    expect_identical(capture.output(q$qc_printIntArray(x)),
                     capture.output(print(x)))
  dbls <- list(numeric(0), NA_real_, c(1.5, NA, NaN, -Inf, Inf, 1e-300),
               seq(0, 1, length.out = 25), pi)
  for (x in dbls)
    expect_identical(capture.output(q$qc_printDblArray(x)),
                     capture.output(print(x)))
  expect_identical(capture.output(q$qc_printIntArray(integer(0))),
                   "integer(0)")
  expect_identical(capture.output(q$qc_printIntArray(c(1L, NA))),
                   "[1]  1 NA")
  expect_silent(res <- q$qc_doStuff())
  expect_null(res)
})

test_that("the redistribution layers and the Poisson pairs match their .Call routines", {
  q <- client()
  set.seed(20243)
  for (k in 1:10) {
    tr <- random_collapse()
    nA <- prod(slot_of(tr, "dimAfter"))
    nB <- prod(slot_of(tr, "dimBefore"))
    counts <- sample(c(-1L, 0:6, NA), nA, TRUE)
    weights <- runif(nB) + 0.1
    ref <- qcall("redistributeInnerMeans_R", counts, weights, tr)
    for (layer in c("middle", "internal"))
      expect_identical(q$qc_redistribute(counts, weights, tr, "means", layer),
                       ref)
    for (layer in c("middle", "internal")) {
      set.seed(k)
      ref <- qcall("redistributeInnerDistn_R", counts, weights, tr)
      seed <- .Random.seed
      set.seed(k)
      expect_identical(q$qc_redistribute(counts, weights, tr, "distn", layer),
                       ref)
      expect_identical(.Random.seed, seed)
    }
  }
  tr <- worked()
  expect_error(q$qc_redistribute(c(0L, 0L, 3L), numeric(24), tr, "means",
                                 "internal"),
               "weights for element 3 of 'counts' sum to 0", fixed = TRUE)

  m1 <- c(3, NA, 0, 5, 2); m2 <- c(1, 1, 0, 0, 4)
  lower <- c(0L, 0L, 1L, NA, 1L)
  for (M in c(0L, 1L, 20L, NA)) {
    set.seed(7)
    ref <- qcall("rpoisDiffConstr_R", m1, m2, lower, M)
    seed <- .Random.seed
    set.seed(7)
    expect_identical(q$qc_rpoisDiffConstr(m1, m2, lower, M), ref)
    expect_identical(.Random.seed, seed)
  }
})

test_that("routes release their scratch before returning", {
  q <- client()
  tr <- worked()
  x <- array(as.numeric(1:24), c(3, 2, 4))
  et <- make_extend(c(3, 2), c(0, 1), list(integer(0), c(2, 1)))
  # 40 dimensions force the lookups past their fixed buffers
  wide <- make_collapse(rep(1, 40), seq_len(40), rep(list(1L), 40))
  xw <- array(1, rep(1L, 40))
  for (t in list(wide, tr)) {
    xt <- if (identical(t, tr)) x else xw
    expect_false(q$qc_scratch_kept(1, xt, t))
    expect_false(q$qc_scratch_kept(3, 1L, t))
    expect_false(q$qc_scratch_kept(4, 1L, t))
    expect_false(q$qc_scratch_kept(5, 1L, t))
  }
  expect_false(q$qc_scratch_kept(2, array(c(10, 20), 2), et))
  expect_false(q$qc_scratch_kept(6, c(0L, 0L, 0L, 0L, 4L), as.numeric(1:24), tr))
  attr(tr, "indices") <- NULL   # the group-by-group route
  expect_false(q$qc_scratch_kept(6, c(0L, 0L, 0L, 0L, 4L), as.numeric(1:24), tr))
  # means in slices of more groups than their fixed buffer holds
  sliced <- make_collapse(c(600, 2), c(1, 0), list(seq_len(600), c(1, 1)))
  expect_false(q$qc_scratch_kept(6, rep(1L, 600), runif(1200) + 0.1, sliced))
})

test_that("the client compiled against the installed header's interface version", {
  q <- client()
  h <- readLines(system.file("include", "quadrixAPI.h", package = "quadrix"))
  def <- grep("^#define QUADRIX_API_VERSION ", h, value = TRUE)
  expect_length(def, 1)
  v <- as.integer(sub("^#define QUADRIX_API_VERSION +", "", def))
  expect_true(isTRUE(v >= 1L))
  expect_identical(q$qc_api_version(), c(C = v, Cxx = v))
})
