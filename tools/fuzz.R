# Seeded fuzz of the native routines.
#
# usage: Rscript tools/fuzz.R [calls [seed]]     (default 20000 calls)
#
# Every call starts from a well-formed input (transforms from the fixture
# builders in tests/testthat/helper-transforms.R; some collapses with a
# first dimension in runs of the shapes of helper-runs.R, and some
# redistributions over the regular layouts that the means take in blocks)
# and applies a few random mutations: wrong types, wrong and zero lengths,
# NA, out-of-range subscripts, `dims` entries, positions and margins, zero
# and huge extents, missing slots, lists for vectors and vectors for lists,
# empty candidate lists, extreme means, weights and counts.  The run fails
# only on
#   - a crash, or a report of AddressSanitizer or UndefinedBehaviorSanitizer;
#   - a malformed input that returns although every way of computing its
#     result reads or writes outside a vector, or divides by zero ("err");
#   - a valid input, or one changed only where the routine never looks,
#     that is refused or gives another result than the reference ("ok").
# Everything else ("any") may return or raise an error.  A model of each
# routine follows what the routine must read, never the order in which it
# checks: a subscript read without fault that settles the result by itself
# (an excluded cell, an empty candidate list) makes faults elsewhere "any",
# and a slot or argument that the routine may or may not look at is never
# required.  No message of the library is examined.  All inputs are small,
# so running out of R's vector memory (capped at 4 GB, recognised by R's
# own message) is a failure too.  Extents of 40 and more keep many vectors
# beyond R's small-vector pages, where AddressSanitizer can see overruns.
# A fault of this script fails the run.  The five cross-package routines are
# driven through the client package in tests/clientpkg when it is installed.
# QX_LIB names the library that holds the package under test.

args <- commandArgs(trailingOnly = TRUE)
n_calls <- if (length(args) >= 1) as.numeric(args[1]) else 20000
seed <- if (length(args) >= 2) as.integer(args[2]) else 20240611L
lib <- Sys.getenv("QX_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- if (length(file_arg)) {
  normalizePath(file.path(dirname(sub("^--file=", "", file_arg[1])), ".."))
} else "."
invisible(suppressPackageStartupMessages(loadNamespace("quadrix")))
source(file.path(root, "tests", "testthat", "helper-transforms.R"))
source(file.path(root, "tests", "testthat", "helper-runs.R"))
client <- if (requireNamespace("quadrixclient", quietly = TRUE))
  asNamespace("quadrixclient") else NULL

imax <- .Machine$integer.max
rsel <- function(x) x[[sample.int(length(x), 1)]]
# random integers in lo..hi (both within the int range)
rints <- function(n, lo, hi)
  as.integer(lo + sample.int(hi - lo + 1, n, replace = TRUE) - 1)
is_int <- function(x) typeof(x) == "integer"
is_real <- function(x) typeof(x) == "double"
is_list <- function(x) typeof(x) == "list"
slot <- function(tr, nm) attr(tr, nm, exact = TRUE)
has <- function(tr, nm) !is.null(attr(tr, nm, exact = TRUE))
# an R integer as the C int it is (NA is the most negative int)
cint <- function(x) { x <- as.double(x); x[is.na(x)] <- -2^31; x }
# C's truncating division and remainder
cdiv <- function(a, b) trunc(a / b)
cmod <- function(a, b) a - trunc(a / b) * b

# ---- reads, as a routine must make them -----------------------------------
# Each returns NA (or NULL) where the read itself would fault: a missing
# slot, a vector of another type, a subscript outside the vector.

# Entry s of integer vector v, as a C int.
at <- function(v, s)
  if (is_int(v) && !is.na(s) && s >= 1 && s <= length(v)) cint(v[[s]]) else
    NA_real_
# Element i of a list.
elt <- function(x, i)
  if (is_list(x) && !is.na(i) && i >= 1 && i <= length(x)) x[[i]] else NULL
# The first element of an integer vector (a position, a scalar).
first_int <- function(x) at(x, 1)

# The position-to-margin rule with C's arithmetic.  Entries are NA where
# the rule cannot be applied: an unreadable position or extents, and every
# entry from a zero extent on (a division by zero).
decode <- function(pos, ext) {
  mar <- rep(NA_real_, length(ext))
  if (is.na(pos) || !is_int(ext)) return(mar)
  q <- pos - 1
  for (i in seq_along(ext)) {
    e <- cint(ext[i])
    if (e == 0) break
    mar[i] <- cmod(q, e) + 1
    q <- cdiv(q, e)
  }
  mar
}

# ---- verdicts -------------------------------------------------------------

ERR <- list(st = "err")
ANY <- list(st = "any")
ok <- function(expect = NULL) list(st = "ok", expect = expect)

# Per dimension of a result: hit, its subscript was read without fault and
# settles the result alone (an excluded cell, an empty candidate list);
# bad, a read it needs faults; maybe, it reads a value that no dimension
# (or more than one) wrote, which may or may not settle the result.  Any hit settles it whatever the
# faults elsewhere; else a fault is forced unless a maybe might settle it.
settle <- function(hit, bad, maybe = FALSE)
  if (any(hit)) "hit" else if (any(maybe)) "any" else if (any(bad)) "err" else
    "open"
as_verdict <- function(st) if (st == "err") ERR else ANY

# Entry d of an after margin receives v; where two before-dimensions write
# different values, the entry depends on the order of the writes (NA).
write_after <- function(marA, wrote, d, v) {
  marA[d] <- if (!wrote[d] || isTRUE(marA[d] == v)) v else NA
  marA
}

# marBeforeToMarAfter over before-dimensions 1..w of the margin marB:
# "hit" for an excluded cell, "err", or "open" with the after margin of p
# entries (NA where no `dims` entry wrote, or where two wrote).
map_margin <- function(marB, w, p, dims, indices) {
  hit <- bad <- logical(w)
  marA <- rep(NA_real_, p)
  wrote <- logical(p)
  for (i in seq_len(w)) {
    v <- at(elt(indices, i), marB[i])
    if (is.na(v)) { bad[i] <- TRUE; next }
    if (v < 1) { hit[i] <- TRUE; next }
    d <- at(dims, i)
    if (is.na(d) || d > p) { bad[i] <- TRUE; next }
    if (d < 1) next
    marA <- write_after(marA, wrote, d, v)
    wrote[d] <- TRUE
  }
  list(st = settle(hit, bad), marA = marA)
}

# The before margin of a position mapped to its after margin of p entries,
# as getIAfter and getIShared do.  The number of before-dimensions comes
# from `dimBefore`; with an `indices` list of another length the routine
# may count either, so the open result is "any".  Without after-dimensions
# there is no entry to flag an excluded cell: "any" too.
map_position <- function(pos, tr, p) {
  if (!has(tr, "dimBefore")) return(list(st = "err"))
  dimBefore <- slot(tr, "dimBefore")
  indices <- slot(tr, "indices")
  m <- length(dimBefore)
  counts_agree <- !is_list(indices) || length(indices) == m
  w <- if (is_list(indices)) min(m, length(indices)) else m
  map <- map_margin(decode(first_int(pos), dimBefore), w, p,
                    slot(tr, "dims"), indices)
  if (map$st == "open" && !counts_agree || map$st != "err" && p == 0)
    map$st <- "any"
  map
}

# marAfterToPosBefore: the candidate lists that the after margin marA
# chooses (reading an entry flagged in marA_bad faults; an NA entry not
# flagged was never written).  Returns ERR, ANY, st "empty" when a list read
# without fault is empty, or st "cells" with the before positions in exact
# arithmetic.
group <- function(marA, marA_bad, dims, multB, inv) {
  m <- length(inv)
  empty <- bad <- maybe <- logical(m)
  cand <- vector("list", m)
  for (i in seq_len(m)) {
    d <- at(dims, i)
    if (is.na(d) || d > length(marA) || d >= 1 && marA_bad[d]) {
      bad[i] <- TRUE
      next
    }
    k <- if (d >= 1) marA[d] else 1
    if (is.na(k)) { maybe[i] <- TRUE; next }
    ci <- elt(elt(inv, i), k)
    if (!is_int(ci)) { bad[i] <- TRUE; next }
    cand[i] <- list(ci)
    empty[i] <- length(ci) == 0
  }
  st <- settle(empty, bad, maybe)
  if (st == "hit") return(list(st = "empty"))
  if (st != "open") return(as_verdict(st))
  if (m > 0 && (!is_int(multB) || length(multB) < m)) return(ERR)
  len <- lengths(cand)
  if (prod(len) > 20000) return(ANY)
  pos <- rep(1, prod(len))
  each <- 1
  for (i in seq_len(m)) {
    term <- (cint(cand[[i]]) - 1) * cint(multB[i])
    pos <- pos + rep(rep(term, each = each), length.out = length(pos))
    each <- each * len[i]
  }
  list(st = "cells", pos = pos)
}

# A lookup's vector of before positions: an empty candidate list may give
# an empty vector or an error, a position beyond the int range an error.
cells_verdict <- function(g) {
  if (g$st == "empty") return(ANY)
  if (g$st != "cells") return(g)
  if (any(g$pos < 1 | g$pos > imax)) return(ANY)
  ok(as.integer(g$pos))
}

# ---- models of the routines ---------------------------------------------
# Each returns ERR, ANY or ok(expected); the case adds whether its
# mutations kept the input valid, and "ok" is demanded only then.

# The first steps of collapse and extend: `dimAfter` must give an array R
# can allocate (at most 2^31 - 1 cells); with a zero extent the result is
# an empty array of the array's type, whatever that type is.  NULL when
# the walk follows.
reshape_start <- function(x, tr) {
  dA <- slot(tr, "dimAfter")
  if (!is_int(dA) || length(dA) == 0 || anyNA(dA) || any(dA < 0)) return(ERR)
  if (any(dA == 0)) return(ok(function() array(vector(typeof(x), 0), dA)))
  if (prod(as.double(dA)) > imax) return(ERR)
  if (!is_int(x) && !is_real(x) || is.null(dim(x))) return(ERR)
  NULL
}

# The references want `dims` and `indices` of exactly n entries.
trim_tr <- function(tr, n) {
  attr(tr, "dims") <- slot(tr, "dims")[seq_len(n)]
  attr(tr, "indices") <- slot(tr, "indices")[seq_len(n)]
  tr
}

# A before-dimension whose subscripts are all excluded leaves every cell
# excluded: the result is all zero, and nothing else need be read.
m_collapse <- function(x, tr) {
  v <- reshape_start(x, tr)
  if (!is.null(v)) return(v)
  ext <- dim(x)
  dA <- slot(tr, "dimAfter")
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  nB <- length(ext); nA <- length(dA)
  amult <- cumprod(c(1, dA))[seq_len(nA)]
  hit <- bad <- logical(nB)
  d <- top <- numeric(nB)
  for (k in seq_len(nB)) {
    ind <- elt(indices, k)
    if (!is_int(ind) || length(ind) < ext[k]) { bad[k] <- TRUE; next }
    e <- cint(ind[seq_len(ext[k])])
    if (all(e == 0)) { hit[k] <- TRUE; next }
    d[k] <- at(dims, k)
    if (is.na(d[k]) || d[k] > nA) { bad[k] <- TRUE; next }
    if (d[k] < 1) next  # dropped: kept subscripts add nothing to the offset
    if (any(e < 0 | e > dA[d[k]])) { bad[k] <- TRUE; next }
    top[k] <- (max(e) - 1) * amult[d[k]]
  }
  st <- settle(hit, bad)
  if (st == "err") return(ERR)
  if (st == "open" && anyDuplicated(d[d >= 1]))
    return(if (sum(top) >= prod(dA)) ERR else ANY)
  ok(if (length(x) <= 200 && all(abs(x) < 1e6, na.rm = TRUE))
    function() ref_collapse(x, trim_tr(tr, nB)))
}

# Every after cell copies one before cell; a new after-dimension reads
# nothing of its `indices` element.
m_extend <- function(x, tr) {
  v <- reshape_start(x, tr)
  if (!is.null(v)) return(v)
  ext <- dim(x)
  dA <- slot(tr, "dimAfter")
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  nB <- length(ext); nA <- length(dA)
  mult <- cumprod(c(1, ext))[seq_len(nB)]
  b <- numeric(nA)
  top <- 0
  for (j in seq_len(nA)) {
    b[j] <- at(dims, j)
    if (is.na(b[j]) || b[j] > nB) return(ERR)
    if (b[j] < 1) next
    ind <- elt(indices, j)
    if (!is_int(ind) || length(ind) < dA[j]) return(ERR)
    e <- cint(ind[seq_len(dA[j])])
    if (any(e < 1 | e > ext[b[j]])) return(ERR)
    top <- top + (max(e) - 1) * mult[b[j]]
  }
  if (anyDuplicated(b[b >= 1])) return(if (top >= length(x)) ERR else ANY)
  ok(if (prod(dA) <= 300) function() ref_extend(x, trim_tr(tr, nA)))
}

m_getIAfter <- function(pos, tr) {
  multA <- slot(tr, "multiplierAfter")
  map <- map_position(pos, tr, length(multA))
  if (map$st == "hit") return(ok(0L))
  if (map$st != "open") return(as_verdict(map$st))
  if (!is_int(multA)) return(ERR)
  if (anyNA(map$marA)) return(ANY)
  iA <- 1 + sum((map$marA - 1) * cint(multA))
  if (iA < 1 || iA > imax) return(ANY)
  ok(as.integer(iA))
}

lookup_cells <- function(marA, marA_bad, tr) {
  if (!has(tr, "invIndices")) return(ERR)
  cells_verdict(group(marA, marA_bad, slot(tr, "dims"),
                      slot(tr, "multiplierBefore"), slot(tr, "invIndices")))
}

m_getIBefore <- function(pos, tr) {
  marA <- decode(first_int(pos), slot(tr, "dimAfter"))
  lookup_cells(marA, is.na(marA), tr)
}

m_getIShared <- function(pos, tr) {
  p <- length(slot(tr, "dimAfter"))
  map <- map_position(pos, tr, p)
  if (map$st == "hit") return(ok(integer(0)))
  if (map$st != "open") return(as_verdict(map$st))
  lookup_cells(map$marA, logical(p), tr)
}

# Only kept before-dimensions are read; an entry 0 there gives NULL.
m_transformed <- function(margin, tr) {
  if (!has(tr, "dimBefore")) return(ERR)
  nB <- length(slot(tr, "dimBefore")); nA <- length(slot(tr, "dimAfter"))
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  hit <- bad <- logical(nB)
  ans <- rep(NA_real_, nA)
  wrote <- logical(nA)
  for (i in seq_len(nB)) {
    d <- at(dims, i)
    if (is.na(d)) { bad[i] <- TRUE; next }
    if (d == 0) next
    v <- at(elt(indices, i), at(margin, i))
    if (is.na(v)) { bad[i] <- TRUE; next }
    if (v == 0) { hit[i] <- TRUE; next }
    if (d < 1 || d > nA) { bad[i] <- TRUE; next }
    ans <- write_after(ans, wrote, d, v)
    wrote[d] <- TRUE
  }
  switch(settle(hit, bad), hit = ok(list(NULL)), err = ERR,
         open = if (has(tr, "dimAfter")) ok(list(ans)) else ERR)
}

# Entries that no `dims` entry writes are not compared.
check_transformed <- function(res, e) {
  a <- e[[1]]
  if (is.null(a)) return(is.null(res))
  w <- !is.na(a)
  is_int(res) && length(res) == length(a) && identical(cint(res[w]), a[w])
}

m_affecting <- function(margin, tr) {
  if (!has(tr, "dimBefore")) return(ERR)
  dimBefore <- slot(tr, "dimBefore")
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  ans <- vector("list", length(dimBefore))
  for (i in seq_along(dimBefore)) {
    d <- at(dims, i)
    target <- if (is.na(d) || d == 0) 1 else at(margin, d)
    e <- at(dimBefore, i)
    ind <- elt(indices, i)
    if (is.na(d) || is.na(target) || is.na(e) || !is_int(ind) ||
        e > length(ind)) return(ERR)
    ans[[i]] <- if (e > 0) which(cint(ind[seq_len(e)]) == target) else
      integer(0)
  }
  ok(ans)
}

# An excluded cell gives its own subscripts, whatever the extents hold.
m_related <- function(margin, tr) {
  if (!has(tr, "dimBefore")) return(ERR)
  dimBefore <- slot(tr, "dimBefore"); indices <- slot(tr, "indices")
  nB <- length(dimBefore)
  v <- vapply(seq_len(nB), function(i) at(elt(indices, i), at(margin, i)), 1)
  st <- settle(!is.na(v) & v == 0, is.na(v))
  if (st == "hit") {
    if (!is_int(margin) || length(margin) < nB) return(ERR)
    return(ok(lapply(margin[seq_len(nB)], identity)))
  }
  if (st == "err") return(ERR)
  ans <- vector("list", nB)
  for (i in seq_len(nB)) {
    e <- at(dimBefore, i)
    ind <- indices[[i]]
    if (is.na(e) || e > length(ind)) return(ERR)
    ans[[i]] <- if (e > 0) which(cint(ind[seq_len(e)]) == v[i]) else
      integer(0)
  }
  ok(ans)
}

# Element i settles as missing when any of its first mean, second mean and
# bound is read without fault and missing; else it needs all three and the
# maximum.  The model judges validity itself.
m_rpois <- function(mean1, mean2, lower, maxAttempt) {
  n <- length(mean1)
  M <- first_int(maxAttempt)
  if (is_real(mean1) && is_real(mean2) && length(mean2) >= n &&
      is_int(lower) && length(lower) >= n && !is.na(M))
    return(ok(function(res)
      check_rpois(res, mean1, mean2, lower, maxAttempt[1])))
  missing_real <- function(x, i)
    if (is_real(x) && i <= length(x)) is.na(x[i]) && !is.nan(x[i]) else NA
  for (i in seq_len(n)) {
    miss <- any(c(missing_real(mean1, i), missing_real(mean2, i),
                  if (is_int(lower) && i <= length(lower)) is.na(lower[i])
                  else NA))
    if (is.na(miss) || !miss && is.na(M)) return(ERR)
  }
  ANY
}

check_rpois <- function(res, a, b, L, M) {
  n <- length(a)
  if (!identical(names(res), c("y1", "y2", "y3")) ||
      !all(vapply(res, function(y) is_int(y) && length(y) == n, TRUE)))
    return("not a list of three integer vectors named y1, y2, y3")
  for (i in seq_len(n)) {
    y <- c(res$y1[i], res$y2[i], res$y3[i])
    if (is.na(a[i]) && !is.nan(a[i]) || is.na(b[i]) && !is.nan(b[i]) ||
        is.na(L[i])) {
      if (!all(is.na(y))) return(sprintf("element %d: missing input", i))
    } else if (is.na(M) || M < 1) {
      if (!is.na(y[1]) || !is.na(y[2]) || !identical(y[3], L[i]))
        return(sprintf("element %d: no attempts allowed", i))
    } else if (!is.na(y[1])) {
      if (is.na(y[2]) || y[1] < 0 || y[2] < 0 ||
          !identical(y[3], y[1] - y[2]) || y[3] < L[i])
        return(sprintf("element %d: accepted pair", i))
    } else if (!is.na(y[2]) || !(is.na(y[3]) || identical(y[3], L[i]))) {
      return(sprintf("element %d: rejected pair", i))
    }
  }
  TRUE
}

# The model judges validity itself: positions and extents of at least 1.
m_posToMar <- function(pos, ext) {
  p <- first_int(pos)
  if (length(ext) > 0 &&
      (is.na(p) || !is_int(ext) || any(ext == 0, na.rm = TRUE))) return(ERR)
  if (is.na(p) || p < 1 || !is_int(ext) || any(cint(ext) < 1)) return(ANY)
  ok(as.integer(decode(p, ext)))
}

m_marToPos <- function(mar, mult) {
  n <- length(mult)
  if (n == 0) return(if (is_int(mar) && is_int(mult)) ok(1L) else ANY)
  if (!is_int(mult) || !is_int(mar) || length(mar) < n) return(ERR)
  mr <- cint(mar[seq_len(n)]); mu <- cint(mult)
  pos <- 1 + sum((mr - 1) * mu)
  if (any(mr < 1 | mu < 1) || pos > imax) return(ANY)
  ok(as.integer(pos))
}

m_marBefore <- function(marBefore, indices, dims, afterLike) {
  m <- length(indices); p <- length(afterLike)
  marB <- if (is_int(marBefore)) cint(marBefore) else NA_real_
  map <- map_margin(marB, m, p, dims, indices)
  switch(map$st, hit = ok(list(p = p, marA = rep(0, p))), err = ERR,
         open = ok(list(p = p, marA = map$marA)))
}

m_marAfter <- function(marAfter, dims, multB, inv) {
  marA <- if (is_int(marAfter)) cint(marAfter) else
    rep(NA_real_, length(marAfter))
  cells_verdict(group(marA, rep(!is_int(marAfter), length(marA)), dims,
                      multB, inv))
}

# Both redistributions; distn is TRUE for the draws.  Every count of 1 or
# more is visited, so a fault in any of its groups is forced.  Counts
# beyond the after array, a group position beyond the weights, an empty
# group and a group sum not above 0 are errors.  Only the slots that
# getIBefore reads are read: weights shorter than the before array are
# fine while no visited group reaches beyond them.
m_redistribute <- function(counts, weights, tr, distn) {
  if (length(counts) > 0 && !is_int(counts)) return(ERR)
  go <- if (length(counts)) which(counts >= 1) else integer(0)
  if (length(go) == 0) return(ok(list(groups = list(), go = go)))
  if (!is_real(weights) || !has(tr, "invIndices")) return(ERR)
  n <- length(weights)
  dA <- slot(tr, "dimAfter")
  if (is_int(dA) && !anyNA(dA) && all(dA >= 0) &&
      max(go) > prod(as.double(dA))) return(ERR)
  st <- "ok"
  groups <- vector("list", length(go))
  for (g in seq_along(go)) {
    marA <- decode(go[g], dA)
    G <- group(marA, is.na(marA), slot(tr, "dims"),
               slot(tr, "multiplierBefore"), slot(tr, "invIndices"))
    if (G$st %in% c("err", "empty")) return(ERR)
    if (G$st == "any") { st <- "any"; next }
    if (any(G$pos < 1 | G$pos > n)) return(ERR)
    w <- weights[G$pos]
    s <- 0
    for (x in w) s <- s + x
    if (!isTRUE(s > 0)) return(ERR)
    if (distn && (!all(is.finite(w)) || any(w < 0) || !is.finite(s)))
      st <- "any"
    groups[[g]] <- list(pos = G$pos, r = counts[go[g]] / s, w = w)
  }
  if (st == "any") ANY else ok(list(groups = groups, go = go))
}

check_redistribute <- function(res, e, counts, n, distn) {
  if (!identical(typeof(res), if (distn) "integer" else "double") ||
      length(res) != n || !is.null(attributes(res)))
    return("result of the wrong type, length or attributes")
  hit <- logical(n)
  for (g in seq_along(e$groups)) {
    G <- e$groups[[g]]
    hit[G$pos] <- TRUE
    v <- res[G$pos]
    if (distn) {
      if (anyNA(v) || any(v < 0) || sum(v) != counts[e$go[g]] ||
          any(v[G$w == 0] != 0))
        return(sprintf("draws of group %d", e$go[g]))
    } else if (!identical(v, G$w * G$r)) {
      return(sprintf("means of group %d", e$go[g]))
    }
  }
  if (any(res[!hit] != 0)) return("cells outside the groups are not 0")
  TRUE
}

# ---- well-formed inputs ---------------------------------------------------

gen_ext <- function() {
  u <- runif(1)
  if (u < 0.35) {
    sample.int(6, sample.int(4, 1), replace = TRUE)
  } else if (u < 0.85) {
    nB <- sample.int(3, 1)
    e <- sample.int(4, nB, replace = TRUE)
    e[sample.int(nB, 1)] <- sample(40:70, 1)
    e
  } else {
    nB <- sample(33:40, 1)
    e <- rep(1L, nB)
    e[sample.int(nB, 3)] <- sample(2:3, 3, replace = TRUE)
    e
  }
}

# first: the 'indices' vector of the first dimension, which is then kept
# (its length is ext[1]).
gen_collapse <- function(ext, maxCellsAfter = Inf, first = NULL) {
  nB <- length(ext)
  kept <- runif(nB) >= runif(1, 0, 0.5)
  if (!is.null(first)) kept[1] <- TRUE
  if (!any(kept)) kept[sample.int(nB, 1)] <- TRUE
  nA <- sum(kept)
  dims <- integer(nB)
  dims[kept] <- sample.int(nA)
  pEx <- if (runif(1) < 0.3) 0 else runif(1, 0, 0.3)
  cellsA <- 1
  indices <- lapply(seq_len(nB), function(i) {
    e <- ext[i]
    if (i == 1 && !is.null(first)) {
      cellsA <<- cellsA * max(first)
      return(as.integer(first))
    }
    if (kept[i]) {
      fA <- if (runif(1) < 0.4) e else sample.int(e, 1)
      if (cellsA * fA > maxCellsAfter) fA <- 1L
      cellsA <<- cellsA * fA
      extra <- sample.int(fA, e - fA, replace = TRUE)
      extra[runif(e - fA) < pEx] <- 0L
      v <- c(seq_len(fA), extra)
      v[sample.int(e)]
    } else {
      v <- as.integer(runif(e) >= pEx)
      if (!any(v == 1L)) v[sample.int(e, 1)] <- 1L
      v
    }
  })
  make_collapse(ext, dims, indices, shuffle = runif(1) < 0.3,
                s4 = runif(1) < 0.3)
}

# Extents and a collapse whose first dimension is in runs of one of the
# shapes of helper-runs.R (runs of one length whose after offsets are not
# evenly spaced, a gap, a run of another length), long enough at times to
# lie beyond R's small-vector pages.
gen_runs_collapse <- function(maxCellsAfter = Inf) {
  nr <- if (runif(1) < 0.3) sample(10:25, 1) else sample(3:8, 1)
  first <- run_indices(rsel(run_shapes), sample(2:9, 1), nr)
  ext <- c(length(first), sample.int(4, sample(0:2, 1), replace = TRUE))
  list(ext = ext, tr = gen_collapse(ext, maxCellsAfter, first))
}

# Extents and a collapse of the regular layouts that the means take in
# blocks: kept dimensions (after-dimensions 1, 2, ... in turn, each in
# order), dropped ones listing every subscript, kept ones again; groups of
# L cells one after the other (no leading kept dimension) or A apart.
gen_regular_collapse <- function() {
  n <- sample(0:2, 3, replace = TRUE)
  if (sum(n) == 0) n[2] <- 1L
  ext <- lapply(n, function(k) sample.int(5, k, replace = TRUE))
  big <- sample.int(3, 1)  # one extent beyond the small-vector pages
  if (n[big] > 0 && runif(1) < 0.6)
    ext[[big]][sample.int(n[big], 1)] <- sample(40:70, 1)
  d <- unlist(ext)
  np <- n[1]
  dims <- c(seq_len(np), integer(n[2]), np + seq_len(n[3]))
  indices <- lapply(seq_along(d), function(i)
    if (dims[i] > 0) seq_len(d[i]) else rep(1L, d[i]))
  list(ext = d, tr = make_collapse(d, dims, indices, s4 = runif(1) < 0.3))
}

gen_extend <- function(ext) {
  nB <- length(ext)
  if (nB > 30 && runif(1) < 0.5) {
    dims <- sample.int(nB)
  } else {
    fed <- if (nB > 1) sample.int(nB, sample(0:min(nB, 3), 1)) else
      if (runif(1) < 0.5) 1L else integer(0)
    dims <- c(fed, integer(sample(0:2, 1)))
    if (length(dims) == 0) dims <- 0L
    dims <- dims[sample.int(length(dims))]
  }
  f <- vapply(dims, function(b) {
    if (b > 0 && ext[b] >= 40) return(if (runif(1) < 0.5) ext[b] else
      sample(40:60, 1))
    if (b > 0 && runif(1) < 0.5) return(ext[b])
    if (runif(1) < 0.05) sample(40:50, 1) else sample.int(4, 1)
  }, 1)
  while (prod(f) > 4000) f[which.max(f)] <- 1L
  indices <- lapply(seq_along(dims), function(j) {
    b <- dims[j]
    if (b == 0) return(rsel(list(integer(0), sample.int(9, 2), seq_len(f[j]))))
    if (f[j] == ext[b] && runif(1) < 0.3) seq_len(f[j]) else
      sample.int(ext[b], f[j], replace = TRUE)
  })
  make_extend(f, dims, indices, s4 = runif(1) < 0.3)
}

gen_array <- function(ext, type = rsel(c("integer", "double"))) {
  n <- prod(ext)
  v <- if (type == "integer") sample(-50:50, n, replace = TRUE) else
    round(rnorm(n) * 10, 2)
  if (runif(1) < 0.2) v[sample.int(n, 1)] <- NA
  array(v, ext)
}

# ---- mutations ------------------------------------------------------------
# A mutation returns the new value and a kind; the caller decides from the
# kind and the routine whether the input stays valid ("benign").

bad_int <- function(hi) rsel(list(0L, -1L, NA_integer_, as.integer(hi + 1),
                                  imax, -imax, rints(1, -2, hi + 2)))

mut_int <- function(v, lo, hi) {
  n <- length(v)
  k <- sample.int(10, 1)
  if (n == 0 && k %in% c(1, 2, 8)) k <- 3
  switch(k,
    { v[sample.int(n, 1)] <- as.integer(bad_int(hi)); list(v = v, kind = "value") },
    list(v = v[seq_len(sample.int(n, 1) - 1)], kind = "shorter"),
    list(v = c(v, rints(sample.int(45, 1), -1, hi + 1)),
         kind = "longer"),
    list(v = integer(0), kind = "shorter"),
    list(v = as.double(v), kind = "type"),
    list(v = as.list(v), kind = "type"),
    list(v = rsel(list(as.character(v), as.logical(v), as.complex(v))),
         kind = "type"),
    { v[sample.int(n, 1)] <- rints(1, lo, hi); list(v = v, kind = "inrange") },
    list(v = list(v), kind = "type"),
    { v[] <- as.integer(bad_int(hi)); list(v = v, kind = "value") })
}

# x converted by one of the functions in opts (wrapped in a list when the
# conversion fails)
retype <- function(x, opts)
  tryCatch(rsel(opts)(x), error = function(e) list(x))

safe_lim <- function(expr, default = 3L) {
  r <- suppressWarnings(tryCatch(as.double(expr), error = function(e) default))
  if (length(r) != 1 || is.na(r) || r < 0 || r > 1e6) default else r
}

mut_transform <- function(tr, kind) {
  nms <- c("indices", "dims", "dimBefore", "dimAfter", "invIndices",
           "multiplierBefore", "multiplierAfter")
  nms <- nms[vapply(nms, has, TRUE, tr = tr)]
  s <- rsel(nms)
  val <- slot(tr, s)
  u <- runif(1)
  if (u < 0.06) {
    attr(tr, s) <- NULL
    return(list(tr = tr, slot = s, kind = "remove"))
  }
  if (u < 0.12) {
    new <- if (is_list(val)) retype(val, list(unlist, as.character)) else
      retype(val, list(as.double, as.list, as.character, list))
    attr(tr, s) <- if (is.null(new)) integer(0) else new
    return(list(tr = tr, slot = s, kind = "type",
                samelen = length(slot(tr, s)) == length(val)))
  }
  if (is_int(val)) {
    hi <- safe_lim(max(c(1, val), na.rm = TRUE) + 1)
    r <- mut_int(val, 0L, hi)
    attr(tr, s) <- r$v
    return(list(tr = tr, slot = s, kind = r$kind,
                samelen = length(r$v) == length(val)))
  }
  if (!is_list(val)) return(list(tr = tr, slot = s, kind = "none"))
  n <- length(val)
  if (s == "indices") {
    w <- runif(1)
    if (n == 0 || w < 0.1) {
      val <- if (n > 0 && runif(1) < 0.5) val[-n] else
        c(val, list(rsel(list(integer(0), 1L, sample.int(3, 50, TRUE)))))
      attr(tr, s) <- val
      return(list(tr = tr, slot = s, kind = if (length(val) > n) "longer" else "shorter"))
    }
    j <- sample.int(n, 1)
    el <- val[[j]]
    if (w < 0.2 || !is_int(el)) {
      val[j] <- list(retype(el, list(as.double, as.list, function(x) NULL,
                                     list)))
      attr(tr, s) <- val
      return(list(tr = tr, slot = s, kind = "type"))
    }
    d <- safe_lim(slot(tr, "dims")[j], 0L)
    if (kind == "collapse") {
      lo <- 0L
      hi <- if (d > 0) safe_lim(slot(tr, "dimAfter")[d], 1L) else 1L
    } else {
      lo <- 1L
      hi <- if (d > 0) safe_lim(attr(tr, "fuzzExt")[d], 1L) else 9L
    }
    if (w < 0.35) {
      el <- c(el, rints(sample.int(45, 1), lo, hi))
      r <- list(v = el, kind = "longer-elt")
    } else if (w < 0.55 && length(el) > 0) {
      el[sample.int(length(el), 1)] <- rints(1, lo, hi)
      r <- list(v = el, kind = "inrange-elt")
    } else {
      r <- mut_int(el, lo, hi)
      if (r$kind == "longer") r$kind <- "value"
    }
    val[[j]] <- r$v
    attr(tr, s) <- val
    return(list(tr = tr, slot = s, kind = r$kind))
  }
  # invIndices: a list of lists of integer vectors
  w <- runif(1)
  if (n == 0 || w < 0.1) {
    val <- if (n > 0 && runif(1) < 0.5) val[-n] else c(val, list(list(1L)))
    attr(tr, s) <- val
    return(list(tr = tr, slot = s, kind = "length"))
  }
  j <- sample.int(n, 1)
  el <- val[[j]]
  if (w < 0.2 || !is_list(el) || length(el) == 0) {
    val[j] <- list(retype(el, list(unlist, function(x) list(),
                                   function(x) as.double(unlist(x)))))
    attr(tr, s) <- val
    return(list(tr = tr, slot = s, kind = "type"))
  }
  if (w < 0.3) {
    val[[j]] <- if (runif(1) < 0.5) el[-length(el)] else c(el, list(1L))
    attr(tr, s) <- val
    return(list(tr = tr, slot = s, kind = "length"))
  }
  k <- sample.int(length(el), 1)
  el[[k]] <- if (w < 0.45) integer(0) else if (!is_int(el[[k]])) 1L else
    mut_int(el[[k]], 1L, safe_lim(max(c(1, el[[k]]), na.rm = TRUE) + 1))$v
  val[[j]] <- el
  attr(tr, s) <- val
  list(tr = tr, slot = s, kind = "value")
}

# How each routine reads the slots of a transform: "all" (its length and
# entries), "prefix" (entries up to a count taken elsewhere: entries beyond
# are never read), "length" (its length only).  It never reads the others.
reads <- list(
  collapse = c(indices = "prefix", dims = "prefix", dimAfter = "all"),
  extend = c(indices = "prefix", dims = "prefix", dimAfter = "all"),
  getIAfter = c(indices = "all", dims = "prefix", dimBefore = "all",
                multiplierAfter = "all"),
  getIBefore = c(invIndices = "all", dims = "prefix", dimAfter = "all",
                 multiplierBefore = "prefix"),
  getIShared = c(indices = "all", invIndices = "all", dims = "prefix",
                 dimBefore = "all", dimAfter = "length",
                 multiplierBefore = "prefix"),
  transformed = c(indices = "prefix", dims = "prefix", dimBefore = "length",
                  dimAfter = "length"),
  affecting = c(indices = "prefix", dims = "prefix", dimBefore = "all"),
  related = c(indices = "prefix", dimBefore = "all"),
  marBefore = c(indices = "all", dims = "prefix"),
  marAfter = c(invIndices = "all", dims = "prefix",
               multiplierBefore = "prefix"),
  redistribute = c(invIndices = "all", dims = "prefix", dimAfter = "all",
                   multiplierBefore = "prefix"))

# Whether a mutation leaves the input valid for the routine.  Entries of an
# `indices` element beyond its extent are never read, and a new entry in
# range keeps the transform valid for a routine that does not also read
# the inverse, `invIndices`.
benign_tr <- function(mu, what) {
  how <- reads[[what]][mu$slot]
  if (is.na(how) || mu$kind == "none") return(TRUE)
  in_elt <- mu$slot == "indices" && (mu$kind == "longer-elt" ||
    mu$kind == "inrange-elt" && is.na(reads[[what]]["invIndices"]))
  switch(how,
    all = in_elt,
    prefix = in_elt || mu$kind == "longer",
    length = mu$kind %in% c("type", "value", "inrange") && isTRUE(mu$samelen))
}

# Applies 0 to 3 mutations to a transform; returns it with benign.
mutate_tr <- function(tr, kind, what, p0 = 0.3) {
  benign <- TRUE
  nm <- if (runif(1) < p0) 0 else sample.int(3, 1, prob = c(0.6, 0.3, 0.1))
  for (i in seq_len(nm)) {
    mu <- mut_transform(tr, kind)
    tr <- mu$tr
    benign <- benign && benign_tr(mu, what)
  }
  list(tr = tr, benign = benign)
}

# A position argument: valid (benign) or broken.
mut_pos <- function(pos, cells) {
  u <- runif(1)
  if (u < 0.55) return(list(v = as.integer(pos), benign = TRUE))
  if (u < 0.65) return(list(v = c(as.integer(pos), sample(-5:5, 3)),
                            benign = TRUE))
  v <- rsel(list(0L, -1L, NA_integer_, as.integer(min(cells + 1, imax)), imax,
                 -imax, integer(0), as.double(pos), list(as.integer(pos)),
                 NULL, "1", as.integer(min(cells + sample.int(50, 1), imax))))
  list(v = v, benign = FALSE)
}

mut_margin <- function(mar, ext) {
  if (!is_int(mar)) return(list(v = mar, benign = FALSE))
  u <- runif(1)
  n <- length(mar)
  if (u < 0.5 || n == 0) return(list(v = mar, benign = TRUE))
  if (u < 0.6) return(list(v = c(mar, sample(-2:3, sample.int(45, 1), TRUE)),
                           benign = TRUE))
  r <- mut_int(mar, 1L, min(max(c(1, ext), na.rm = TRUE), 1e6))
  list(v = r$v, benign = FALSE)
}

mut_array <- function(x) {
  u <- runif(1)
  if (u < 0.6) return(list(v = x, benign = TRUE))
  if (u < 0.75) {
    big <- if (is_int(x)) rsel(list(imax, -imax, NA_integer_)) else
      rsel(list(1e308, -Inf, NaN, NA_real_))
    x[sample.int(length(x), sample.int(min(3, length(x)), 1))] <- big
    return(list(v = x, benign = TRUE))
  }
  e <- dim(x)
  v <- switch(sample.int(6, 1),
    { storage.mode(x) <- rsel(c("logical", "character", "complex")); x },
    c(x),
    array(x, rev(e)),
    array(x, c(e, 1L)),
    { y <- as.list(c(x)); dim(y) <- e; y },
    array(c(x), length(x)))
  list(v = v, benign = identical(dim(v), dim(x)) && typeof(v) == typeof(x))
}

# ---- cases ----------------------------------------------------------------
# Each case is list(fun, args, model verdict, benign, check).

# A .Call of a registered routine, made as a call object and evaluated as
# such, so that R reports a PROTECT without its UNPROTECT ("stack imbalance"
# on stderr, which make sanitize looks for).
call_native <- function(name)
  function(...) {
    args <- lapply(list(...), function(a)
      if (is.language(a)) call("quote", a) else a)
    eval(as.call(c(list(quote(.Call), name), args, PACKAGE = "quadrix")))
  }

cell_pos <- function(tr, which) {
  cells <- prod(slot(tr, which))
  list(pos = sample.int(cells, 1), cells = cells)
}

case_reshape <- function(what, via_client = FALSE) {
  if (what == "collapse" && runif(1) < 0.3) {
    g <- gen_runs_collapse()
    ext <- g$ext
    tr <- g$tr
  } else {
    ext <- gen_ext()
    tr <- if (what == "collapse") gen_collapse(ext) else gen_extend(ext)
  }
  if (what == "extend") attr(tr, "fuzzExt") <- ext
  x <- gen_array(ext)
  # a valid after array without cells, which takes an array of any type
  zero <- runif(1) < 0.05
  if (zero) {
    dA <- slot(tr, "dimAfter")
    dA[sample.int(length(dA), 1)] <- 0L
    attr(tr, "dimAfter") <- dA
  }
  # no after array of millions of cells: a valid one would be allocated
  repeat {
    m <- mutate_tr(tr, what, what)
    dA <- slot(m$tr, "dimAfter")
    if (!is_int(dA) || anyNA(dA) || any(dA < 0)) break
    cells <- prod(as.double(dA))
    if (cells < 1e6 || cells > imax) break
  }
  a <- mut_array(x)
  if (zero) a$benign <- !is.null(dim(a$v))
  fun <- if (via_client) client[[paste0("qc_", what)]] else
    call_native(paste0(what, "_R"))
  v <- if (what == "collapse") m_collapse(a$v, m$tr) else m_extend(a$v, m$tr)
  list(fun = fun, args = list(a$v, m$tr), v = v, benign = m$benign && a$benign,
       check = function(res, e) if (is.function(e)) identical(res, e()) else TRUE)
}

case_lookup <- function(what, via_client = FALSE) {
  tr <- gen_collapse(gen_ext())
  m <- mutate_tr(tr, "collapse", what)
  cp <- cell_pos(tr, if (what == "getIBefore") "dimAfter" else "dimBefore")
  p <- if (via_client) {
    if (runif(1) < 0.6) list(v = as.integer(cp$pos), benign = TRUE) else
      list(v = as.integer(rsel(list(0L, -1L, NA_integer_, cp$cells + 1, imax,
                                    -imax))), benign = FALSE)
  } else mut_pos(cp$pos, cp$cells)
  model <- switch(what, getIAfter = m_getIAfter, getIBefore = m_getIBefore,
                  getIShared = m_getIShared)
  fun <- if (via_client) client[[paste0("qc_", what)]] else
    call_native(paste0(what, "_R"))
  list(fun = fun, args = list(p$v, m$tr), v = model(p$v, m$tr),
       benign = m$benign && p$benign,
       check = function(res, e) identical(res, e))
}

case_query <- function(what) {
  tr <- gen_collapse(gen_ext())
  m <- mutate_tr(tr, "collapse", what)
  ext <- if (what == "affecting") slot(tr, "dimAfter") else slot(tr, "dimBefore")
  mar <- vapply(ext, function(e) sample.int(e, 1), 1L)
  mm <- mut_margin(mar, ext)
  model <- switch(what, transformed = m_transformed, affecting = m_affecting,
                  related = m_related)
  name <- switch(what, transformed = "get_transformed_index_R",
                 affecting = "get_affecting_indices_R",
                 related = "get_related_indices_R")
  v <- model(mm$v, m$tr)
  chk <- if (what == "transformed") check_transformed else
    function(res, e) identical(res, e)
  list(fun = call_native(name), args = list(mm$v, m$tr), v = v,
       benign = m$benign && mm$benign, check = chk)
}

case_margins <- function(what) {
  tr <- gen_collapse(gen_ext())
  ind <- slot(tr, "indices"); dims <- slot(tr, "dims")
  if (what == "marBefore") {
    ext <- slot(tr, "dimBefore")
    mar <- vapply(ext, function(e) sample.int(e, 1), 1L)
    args <- list(mar, ind, dims, slot(tr, "dimAfter"))
  } else {
    ext <- slot(tr, "dimAfter")
    mar <- vapply(ext, function(e) sample.int(e, 1), 1L)
    args <- list(mar, dims, slot(tr, "multiplierBefore"),
                 slot(tr, "invIndices"))
  }
  benign <- TRUE
  for (k in seq_len(if (runif(1) < 0.3) 0 else sample.int(2, 1))) {
    j <- sample.int(4, 1)
    a <- args[[j]]
    if (j == 1) {
      r <- mut_margin(a, ext); args[[1]] <- r$v; benign <- benign && r$benign
    } else if (what == "marBefore" && j == 4) {
      args[4] <- list(rsel(list(NULL, as.list(a), as.character(a), c(a, a),
                             a[-1], sample.int(3, 50, TRUE))))
      benign <- benign && length(args[[4]]) == length(a)
    } else {
      # the slot arguments, mutated as transform slots
      nm <- if (what == "marBefore") c("", "indices", "dims")[j] else
        c("", "dims", "multiplierBefore", "invIndices")[j]
      carrier <- tr
      mu <- mut_transform(carrier, "collapse")
      while (mu$slot != nm) mu <- mut_transform(carrier, "collapse")
      if (mu$kind == "remove") next
      args[j] <- list(slot(mu$tr, nm))
      benign <- benign && benign_tr(mu, what)
    }
  }
  if (what == "marBefore") {
    v <- do.call(m_marBefore, args)
    chk <- function(res, e) {
      if (!is_int(res) || length(res) != e$p) return(FALSE)
      if (is.null(e$marA)) return(TRUE)
      w <- !is.na(e$marA)
      identical(as.double(res[w]), e$marA[w])
    }
    fun <- call_native("marBeforeToMarAfter_R")
  } else {
    v <- do.call(m_marAfter, args)
    chk <- function(res, e) identical(res, e)
    fun <- call_native("marAfterToPosBefore_R")
  }
  list(fun = fun, args = args, v = v, benign = benign, check = chk)
}

case_address <- function(what) {
  ext <- rsel(list(gen_ext(), sample.int(5, sample(0:4, 1), TRUE),
                   c(imax, 1L), c(46341L, 46341L)))
  ext <- as.integer(ext)
  if (what == "posToMar") {
    cells <- min(prod(as.double(ext)), imax)
    pos <- if (runif(1) < 0.1) sample.int(imax, 1) else sample.int(cells, 1)
    p <- mut_pos(pos, cells)
    e <- ext
    if (runif(1) < 0.3) e <- mut_int(e, 1L, min(max(c(1, e)), 1e6))$v
    list(fun = call_native("posToMar_R"), args = list(p$v, e),
         v = m_posToMar(p$v, e), benign = TRUE,
         check = function(res, e) identical(res, e))
  } else {
    mult <- as.integer(pmin(cumprod(c(1, ext))[seq_along(ext)], imax))
    mar <- vapply(ext, function(e) sample.int(e, 1), 1L)
    if (runif(1) < 0.4) mar <- mut_int(mar, 1L, min(max(c(1, ext)), 1e6))$v
    if (runif(1) < 0.3) mult <- mut_int(mult, 1L, min(max(c(1, mult)), 1e6))$v
    list(fun = call_native("marToPos_R"), args = list(mar, mult),
         v = m_marToPos(mar, mult), benign = TRUE,
         check = function(res, e) identical(res, e))
  }
}

case_redistribute <- function(distn) {
  u <- runif(1)
  g <- if (u < 0.3) gen_regular_collapse()
       else if (u < 0.45) gen_runs_collapse(maxCellsAfter = 64)
       else { ext <- gen_ext(); list(ext = ext, tr = gen_collapse(ext, 64)) }
  ext <- g$ext
  tr <- g$tr
  m <- mutate_tr(tr, "collapse", "redistribute")
  nA <- prod(slot(tr, "dimAfter")); nB <- prod(ext)
  counts <- sample(c(0L, 0L, 1L, 2L, 5L, 20L, -3L, NA_integer_), nA, TRUE)
  if (runif(1) < 0.1) counts[sample.int(nA, 1)] <- rsel(list(imax, 1000000L))
  weights <- runif(nB)
  weights[runif(nB) < 0.1] <- 0
  benign <- m$benign
  u <- runif(1)
  if (u < 0.08) {
    weights[sample.int(nB, 1)] <- rsel(list(NA_real_, NaN, -1, Inf, 1e308))
  } else if (u < 0.16) {
    counts <- c(counts, sample(c(0L, 1L, 3L), sample.int(45, 1), TRUE))
    benign <- FALSE
  } else if (u < 0.22) {
    counts <- counts[seq_len(sample.int(nA, 1) - 1)]
  } else if (u < 0.3) {
    weights <- weights[seq_len(sample.int(nB, 1) - 1)]
    benign <- FALSE
  } else if (u < 0.34) {
    counts <- rsel(list(as.double(counts), as.list(counts), NULL))
    benign <- FALSE
  } else if (u < 0.38) {
    weights <- rsel(list(as.integer(weights > 0.5), as.list(weights), NULL))
    benign <- FALSE
  } else if (u < 0.42) {
    weights <- c(weights, runif(sample.int(45, 1)))
  }
  name <- if (distn) "redistributeInnerDistn_R" else "redistributeInnerMeans_R"
  list(fun = call_native(name), args = list(counts, weights, m$tr),
       v = m_redistribute(counts, weights, m$tr, distn), benign = benign,
       check = function(res, e)
         check_redistribute(res, e, counts, length(weights), distn))
}

case_rpois <- function() {
  n <- rsel(list(0L, sample.int(5, 1), sample(40:60, 1)))
  mean1 <- runif(n, 0, 10); mean2 <- runif(n, 0, 10)
  lower <- sample(-3:3, n, TRUE)
  M <- rsel(list(1L, 2L, 10L, 100L, 0L, -1L, NA_integer_))
  for (k in seq_len(sample(0:2, 1))) {
    if (n == 0) break
    i <- sample.int(n, 1)
    switch(sample.int(4, 1),
      mean1[i] <- rsel(list(NA_real_, NaN, -1, Inf, -Inf, 1e15, 3e9, 0)),
      mean2[i] <- rsel(list(NA_real_, NaN, -1, Inf, 1e15, 0)),
      lower[i] <- rsel(list(NA_integer_, -imax, imax, 0L)),
      { mean1[i] <- 0; mean2[i] <- 0; lower[i] <- 1L })
  }
  if (runif(1) < 0.05) { M <- imax; lower[] <- -imax }
  args <- list(mean1, mean2, lower, M)
  if (runif(1) < 0.35) {
    j <- sample.int(4, 1)
    a <- args[[j]]
    args[j] <- list(rsel(list(
      a[seq_len(max(0, length(a) - sample.int(3, 1)))], a[0], c(a, a),
      if (is_int(a)) as.double(a) else as.integer(a), as.list(a), NULL,
      as.character(a))))
  }
  list(fun = call_native("rpoisDiffConstr_R"), args = args,
       v = do.call(m_rpois, args), benign = TRUE,
       check = function(res, e) e(res))
}

case_doStuff <- function() {
  junk <- list(NULL, 1:50, "a", list(1, 2), quote(x), function() 1, NA)
  list(fun = call_native("doStuff_R"), args = list(rsel(junk), rsel(junk)),
       v = ok(0L), benign = TRUE, check = function(res, e) identical(res, e))
}

routines <- list(
  collapse_R = function() case_reshape("collapse"),
  extend_R = function() case_reshape("extend"),
  get_transformed_index_R = function() case_query("transformed"),
  get_affecting_indices_R = function() case_query("affecting"),
  get_related_indices_R = function() case_query("related"),
  rpoisDiffConstr_R = case_rpois,
  posToMar_R = function() case_address("posToMar"),
  marToPos_R = function() case_address("marToPos"),
  marBeforeToMarAfter_R = function() case_margins("marBefore"),
  marAfterToPosBefore_R = function() case_margins("marAfter"),
  getIAfter_R = function() case_lookup("getIAfter"),
  getIBefore_R = function() case_lookup("getIBefore"),
  getIShared_R = function() case_lookup("getIShared"),
  redistributeInnerMeans_R = function() case_redistribute(FALSE),
  redistributeInnerDistn_R = function() case_redistribute(TRUE),
  doStuff_R = case_doStuff)
if (!is.null(client)) {
  routines <- c(routines, list(
    "client collapse_R" = function() case_reshape("collapse", TRUE),
    "client extend_R" = function() case_reshape("extend", TRUE),
    "client getIAfter" = function() case_lookup("getIAfter", TRUE),
    "client getIBefore" = function() case_lookup("getIBefore", TRUE),
    "client getIShared" = function() case_lookup("getIShared", TRUE)))
}

# ---- the run --------------------------------------------------------------

set.seed(seed)
# every input is small: an allocation of gigabytes is a fault
invisible(mem.maxVSize(4096))
stats <- matrix(0L, length(routines), 5,
                dimnames = list(names(routines),
                                c("calls", "returns", "errors", "must.err",
                                  "must.ok")))
failures <- list()
harness <- 0L
fail <- function(name, case, what) {
  if (length(failures) < 50)
    failures[[length(failures) + 1]] <<- list(routine = name, problem = what,
                                              args = case$args)
  if (length(failures) <= 5)
    message(sprintf("FAIL %s: %s", name, what))
}
t0 <- proc.time()[["elapsed"]]
for (it in seq_len(n_calls)) {
  k <- sample.int(length(routines), 1)
  name <- names(routines)[k]
  case <- tryCatch(suppressWarnings(routines[[k]]()), error = function(e) e)
  if (inherits(case, "error")) {
    # a fault of this script, not of the library: count it, go on, and
    # fail the run at the end
    harness <- harness + 1L
    if (harness <= 3) message("fuzz harness: ", name, ": ", conditionMessage(case))
    next
  }
  res <- tryCatch(withCallingHandlers(do.call(case$fun, case$args, quote = TRUE),
                                      warning = function(w)
                                        invokeRestart("muffleWarning")),
                  error = function(e) e)
  failed <- inherits(res, "error")
  if (failed && grepl("vector memory|cannot allocate", conditionMessage(res)))
    fail(name, case, paste("allocates gigabytes for a small input:",
                           conditionMessage(res)))
  expect <- if (case$v$st == "err") "err" else
    if (case$v$st == "ok" && case$benign) "ok" else "any"
  stats[k, ] <- stats[k, ] + c(1L, !failed, failed, expect == "err",
                               expect == "ok")
  if (expect == "err" && !failed) {
    fail(name, case, "returned where it must raise an error")
  } else if (expect == "ok" && failed) {
    fail(name, case, paste("refused a valid input:", conditionMessage(res)))
  } else if (expect == "ok" && !is.null(case$v$expect)) {
    right <- case$check(res, case$v$expect)
    if (!isTRUE(right))
      fail(name, case, paste("wrong result", if (is.character(right)) right))
  }
  if (it %% 100000 == 0)
    message(sprintf("%d calls, %.0f s", it, proc.time()[["elapsed"]] - t0))
}
elapsed <- proc.time()[["elapsed"]] - t0

print(stats)
if (harness) cat(sprintf("fuzz harness faults: %d\n", harness))
cat(sprintf("fuzz: %d calls, %d returns, %d errors, %d oracle failures (seed %d, %s, %.0f s)\n",
            sum(stats[, 1]), sum(stats[, 2]), sum(stats[, 3]), length(failures),
            seed, if (is.null(client)) "client package absent" else
              "client package included", elapsed))
if (length(failures)) {
  out <- file.path(Sys.getenv("TMPDIR", "/tmp"),
                   sprintf("quadrix-fuzz-failures-%d.rds", seed))
  saveRDS(failures, out)
  cat("failing inputs saved in", out, "\n")
}
if (length(failures) || harness) quit(status = 1)
