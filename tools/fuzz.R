# Seeded fuzz of the native routines.
#
# usage: Rscript tools/fuzz.R [calls [seed]]     (default 20000 calls)
#
# Every call starts from a well-formed input (transforms from the fixture
# builders in tests/testthat/helper-transforms.R) and applies a few random
# mutations: wrong types, wrong and zero lengths, NA, out-of-range
# subscripts, `dims` entries, positions and margins, zero and huge extents,
# missing slots, lists for vectors and vectors for lists, empty candidate
# lists, extreme means and counts.  A model of each routine, written from
# what the routine reads, classifies the mutated input:
#   "err": the routine would read or write outside a vector it was given (or
#          divide by zero); it must raise an R error;
#   "ok":  the input is well-formed, or changed only where the routine does
#          not look; it must return, and its result is checked;
#   "any": malformed but harmless; returning and raising are both fine.
# Every call must return or raise an R error: a crash, or a report of
# AddressSanitizer or UndefinedBehaviorSanitizer, ends the run.  All inputs
# are small, so running out of R's vector memory (capped at 4 GB) is a
# failure too.  Extents of
# 40 and more keep many vectors beyond R's small-vector pages, where
# AddressSanitizer can see overruns.  The five cross-package routines are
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

# ---- model verdicts ---------------------------------------------------------

ERR <- list(st = "err")
ANY <- list(st = "any")
noerr <- function(expect = NULL) list(st = "noerr", expect = expect)
is_stop <- function(v) v$st != "noerr"

# Position-to-margin rule with C arithmetic; NULL on a division by zero.
decode <- function(pos, ext) {
  q <- cint(pos) - 1
  ext <- cint(ext)
  m <- numeric(length(ext))
  for (i in seq_along(ext)) {
    if (ext[i] == 0) return(NULL)
    m[i] <- cmod(q, ext[i]) + 1
    q <- cdiv(q, ext[i])
  }
  m
}

# marBeforeToMarAfter over the first w before-dimensions.  Returns the
# verdict, with excl and the after margin (NA where nothing was written).
map_before <- function(marB, w, p, dims, indices) {
  marA <- rep(NA_real_, p)
  for (i in seq_len(w)) {
    if (i > length(marB)) return(ERR)
    if (i > length(indices)) return(ERR)
    ind <- indices[[i]]
    if (!is_int(ind)) return(ERR)
    s <- cint(marB[i])
    if (s < 1 || s > length(ind)) return(ERR)
    v <- cint(ind[s])
    if (v < 1) return(list(st = "noerr", excl = TRUE, marA = rep(0, p)))
    if (i > length(dims)) return(ERR)
    d <- cint(dims[i])
    if (d >= 1) {
      if (d > p) return(ERR)
      marA[d] <- v
    }
  }
  list(st = "noerr", excl = FALSE, marA = marA)
}

# marAfterToPosBefore: the candidate lists chosen by the after margin marA
# (NA entries were never written: reading one is "any").
group_model <- function(marA, dims, multB, inv, need_positions = TRUE) {
  m <- length(inv)
  if (m == 0) return(noerr(1L))
  if (!is_list(inv)) return(ERR)
  cand <- vector("list", m)
  for (i in seq_len(m)) {
    if (i > length(dims)) return(ERR)
    d <- cint(dims[i])
    lists <- inv[[i]]
    if (!is_list(lists)) return(ERR)
    k <- 1
    if (d >= 1) {
      if (d > length(marA)) return(ERR)
      k <- marA[d]
      if (is.na(k)) return(ANY)
    }
    if (k < 1 || k > length(lists)) return(ERR)
    cand[[i]] <- lists[[k]]
    if (!is_int(cand[[i]])) return(ERR)
  }
  len <- lengths(cand)
  if (any(len == 0)) return(list(st = "any", empty = TRUE))
  if (!is_int(multB) || length(multB) < m) return(ERR)
  if (prod(len) > 20000) return(ANY)
  if (!need_positions) return(noerr())
  pos <- rep(1, prod(len))
  each <- 1
  for (i in seq_len(m)) {
    term <- (cint(cand[[i]]) - 1) * cint(multB[i])
    pos <- pos + rep(rep(term, each = each), length.out = length(pos))
    each <- each * len[i]
  }
  if (any(pos < 1 | pos > imax)) return(ANY)
  noerr(as.integer(pos))
}

# The slots a routine reads must be there.
need_slots <- function(tr, nms) all(vapply(nms, has, TRUE, tr = tr))

# ---- models of the routines ---------------------------------------------

dim_after_verdict <- function(dimAfter) {
  if (!is_int(dimAfter) || length(dimAfter) == 0) return(ERR)
  d <- cint(dimAfter)
  if (any(d < 0) || prod(d) > imax) return(ERR)
  if (any(d == 0)) return(list(st = "empty"))
  NULL
}

# The references want `dims` and `indices` of exactly n entries.
trim_tr <- function(tr, n) {
  attr(tr, "dims") <- slot(tr, "dims")[seq_len(n)]
  attr(tr, "indices") <- slot(tr, "indices")[seq_len(n)]
  tr
}

m_collapse <- function(x, tr) {
  if (!need_slots(tr, c("indices", "dimAfter", "dims"))) return(ERR)
  ext <- dim(x)
  if (is.null(ext)) return(ERR)
  dimAfter <- slot(tr, "dimAfter")
  v <- dim_after_verdict(dimAfter)
  if (!is.null(v)) return(if (v$st == "empty") ANY else v)
  if (!is_int(x) && !is_real(x)) return(ERR)
  if (any(ext == 0)) return(ERR)
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  nB <- length(ext); nA <- length(dimAfter)
  if (!is_list(indices) || length(indices) < nB) return(ERR)
  if (!is_int(dims) || length(dims) < nB) return(ERR)
  d <- cint(dims[seq_len(nB)])
  if (any(d < 0 | d > nA)) return(ERR)
  maxOff <- 0; anyKept <- TRUE
  amult <- cumprod(c(1, dimAfter))[seq_len(nA)]
  for (k in seq_len(nB)) {
    ind <- indices[[k]]
    if (!is_int(ind) || length(ind) < ext[k]) return(ERR)
    e <- cint(ind[seq_len(ext[k])])
    if (d[k] > 0) {
      if (any(e < 0 | e > dimAfter[d[k]])) return(ERR)
      if (all(e == 0)) anyKept <- FALSE else
        maxOff <- maxOff + (max(e) - 1) * amult[d[k]]
    } else if (all(e == 0)) anyKept <- FALSE
  }
  if (anyDuplicated(d[d > 0]))
    return(if (anyKept && maxOff >= prod(dimAfter)) ERR else ANY)
  noerr(if (length(x) <= 200 && all(abs(x) < 1e6, na.rm = TRUE))
    function() ref_collapse(x, trim_tr(tr, nB)))
}

m_extend <- function(x, tr) {
  if (!need_slots(tr, c("indices", "dimAfter", "dims"))) return(ERR)
  ext <- dim(x)
  if (is.null(ext)) return(ERR)
  dimAfter <- slot(tr, "dimAfter")
  v <- dim_after_verdict(dimAfter)
  if (!is.null(v)) return(if (v$st == "empty") ANY else v)
  if (!is_int(x) && !is_real(x)) return(ERR)
  if (any(ext == 0)) return(ERR)
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  nB <- length(ext); nA <- length(dimAfter)
  if (!is_list(indices) || length(indices) < nA) return(ERR)
  if (!is_int(dims) || length(dims) < nA) return(ERR)
  b <- cint(dims[seq_len(nA)])
  if (any(b < 0 | b > nB)) return(ERR)
  mult <- cumprod(c(1, ext))[seq_len(nB)]
  maxOff <- 0
  for (j in seq_len(nA)) {
    ind <- indices[[j]]
    if (!is_int(ind)) return(ERR)
    if (b[j] == 0) next
    if (length(ind) < dimAfter[j]) return(ERR)
    e <- cint(ind[seq_len(dimAfter[j])])
    if (any(e < 1 | e > ext[b[j]])) return(ERR)
    maxOff <- maxOff + (max(e) - 1) * mult[b[j]]
  }
  if (anyDuplicated(b[b > 0]))
    return(if (maxOff >= length(x)) ERR else ANY)
  noerr(if (prod(dimAfter) <= 300) function() ref_extend(x, trim_tr(tr, nA)))
}

first_pos <- function(pos) {
  if (!is_int(pos) || length(pos) == 0) return(NULL)
  pos[1]
}

m_getIAfter <- function(pos, tr) {
  p1 <- first_pos(pos)
  if (is.null(p1)) return(ERR)
  if (!need_slots(tr, c("indices", "dims", "dimBefore", "multiplierAfter")))
    return(ERR)
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  dimBefore <- slot(tr, "dimBefore"); multA <- slot(tr, "multiplierAfter")
  m <- length(dimBefore); p <- length(multA)
  if (m > 0 && !is_int(dimBefore)) return(ERR)
  if (is.na(p1)) return(ANY)
  marB <- decode(p1, dimBefore)
  if (is.null(marB)) return(ERR)
  if (!is_int(dims)) return(ERR)
  if (!is_list(indices)) return(if (length(indices) > 0 && m > 0) ERR else ANY)
  w <- min(m, length(indices))
  v <- map_before(marB, w, p, dims, indices)
  if (is_stop(v)) return(v)
  if (w < m || length(indices) > m) return(ANY)
  if (v$excl) return(noerr(0L))
  if (p > 0 && !is_int(multA)) return(ERR)
  if (anyNA(v$marA)) return(ANY)
  pos <- 1 + sum((v$marA - 1) * cint(multA))
  if (pos < 1 || pos > imax) return(ANY)
  noerr(as.integer(pos))
}

m_getIBefore <- function(pos, tr) {
  p1 <- first_pos(pos)
  if (is.null(p1)) return(ERR)
  if (!need_slots(tr, c("invIndices", "dims", "dimAfter", "multiplierBefore")))
    return(ERR)
  dimAfter <- slot(tr, "dimAfter")
  if (length(dimAfter) > 0 && !is_int(dimAfter)) return(ERR)
  if (is.na(p1)) return(ANY)
  marA <- decode(p1, dimAfter)
  if (is.null(marA)) return(ERR)
  dims <- slot(tr, "dims"); multB <- slot(tr, "multiplierBefore")
  if (!is_int(dims) || !is_int(multB)) return(ERR)
  group_model(marA, dims, multB, slot(tr, "invIndices"))
}

m_getIShared <- function(pos, tr) {
  p1 <- first_pos(pos)
  if (is.null(p1)) return(ERR)
  if (!need_slots(tr, c("indices", "invIndices", "dims", "dimBefore",
                        "dimAfter", "multiplierBefore"))) return(ERR)
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  dimBefore <- slot(tr, "dimBefore")
  m <- length(dimBefore); p <- length(slot(tr, "dimAfter"))
  if (m > 0 && !is_int(dimBefore)) return(ERR)
  if (is.na(p1)) return(ANY)
  marB <- decode(p1, dimBefore)
  if (is.null(marB)) return(ERR)
  if (!is_int(dims)) return(ERR)
  if (!is_list(indices)) return(if (length(indices) > 0 && m > 0) ERR else ANY)
  w <- min(m, length(indices))
  v <- map_before(marB, w, p, dims, indices)
  if (is_stop(v)) return(v)
  if (w < m || length(indices) > m) return(ANY)
  if (v$excl) return(noerr(integer(0)))
  multB <- slot(tr, "multiplierBefore")
  if (!is_int(multB)) return(ERR)
  group_model(v$marA, dims, multB, slot(tr, "invIndices"))
}

m_transformed <- function(margin, tr) {
  if (!need_slots(tr, c("indices", "dims", "dimBefore", "dimAfter")))
    return(ERR)
  if (!is_int(margin)) return(ERR)
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  nB <- length(slot(tr, "dimBefore")); nA <- length(slot(tr, "dimAfter"))
  if (!is_int(dims)) return(ERR)
  ans <- rep(NA_integer_, nA)
  for (i in seq_len(nB)) {
    if (i > length(dims)) return(ERR)
    d <- cint(dims[i])
    if (d == 0) next
    if (!is_list(indices) || i > length(indices)) return(ERR)
    ind <- indices[[i]]
    if (!is_int(ind) || i > length(margin)) return(ERR)
    s <- cint(margin[i])
    if (s < 1 || s > length(ind)) return(ERR)
    if (cint(ind[s]) == 0) return(noerr(list(NULL)))
    if (d < 1 || d > nA) return(ERR)
    ans[d] <- ind[s]
  }
  noerr(list(ans))
}

m_affecting <- function(margin, tr) {
  if (!need_slots(tr, c("indices", "dims", "dimBefore"))) return(ERR)
  indices <- slot(tr, "indices"); dims <- slot(tr, "dims")
  dimBefore <- slot(tr, "dimBefore")
  if (!is_int(margin) || !is_int(dimBefore) || !is_int(dims)) return(ERR)
  nB <- length(dimBefore)
  ans <- vector("list", nB)
  for (i in seq_len(nB)) {
    if (i > length(dims)) return(ERR)
    d <- cint(dims[i])
    target <- 1
    if (d != 0) {
      if (d < 1 || d > length(margin)) return(ERR)
      target <- cint(margin[d])
    }
    if (!is_list(indices) || i > length(indices)) return(ERR)
    ind <- indices[[i]]
    e <- cint(dimBefore[i])
    if (!is_int(ind) || e > length(ind)) return(ERR)
    ans[[i]] <- if (e > 0) which(cint(ind[seq_len(e)]) == target) else integer(0)
  }
  noerr(ans)
}

m_related <- function(margin, tr) {
  if (!need_slots(tr, c("indices", "dimBefore"))) return(ERR)
  indices <- slot(tr, "indices"); dimBefore <- slot(tr, "dimBefore")
  if (!is_int(margin) || !is_int(dimBefore)) return(ERR)
  nB <- length(dimBefore)
  if (nB == 0) return(noerr(list()))
  for (i in seq_len(nB)) {
    if (!is_list(indices) || i > length(indices)) return(ERR)
    ind <- indices[[i]]
    if (!is_int(ind) || i > length(margin)) return(ERR)
    s <- cint(margin[i])
    if (s < 1 || s > length(ind)) return(ERR)
    if (cint(ind[s]) == 0) {
      if (length(margin) < nB) return(ERR)
      return(noerr(lapply(margin[seq_len(nB)], identity)))
    }
  }
  ans <- vector("list", nB)
  for (i in seq_len(nB)) {
    ind <- indices[[i]]
    e <- cint(dimBefore[i])
    if (e > length(ind)) return(ERR)
    ans[[i]] <- if (e > 0) which(ind[seq_len(e)] == ind[margin[i]]) else
      integer(0)
  }
  noerr(ans)
}

m_rpois <- function(mean1, mean2, lower, maxAttempt) {
  if (!is_int(maxAttempt) || length(maxAttempt) == 0) return(ERR)
  n <- length(mean1)
  if (n == 0) return(noerr())
  if (!is_real(mean1)) return(ERR)
  readB <- which(!(is.na(mean1) & !is.nan(mean1)))
  if (length(readB)) {
    if (!is_real(mean2) || length(mean2) < max(readB)) return(ERR)
    b <- mean2[readB]
    readL <- readB[!(is.na(b) & !is.nan(b))]
    if (length(readL) && (!is_int(lower) || length(lower) < max(readL)))
      return(ERR)
  }
  noerr(function(res) check_rpois(res, mean1, mean2, lower, maxAttempt[1]))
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

m_posToMar <- function(pos, ext) {
  p1 <- first_pos(pos)
  if (is.null(p1) || !is_int(ext)) return(ERR)
  if (any(ext == 0, na.rm = TRUE)) return(ERR)
  if (is.na(p1)) return(ANY)
  if (p1 < 1 || any(is.na(ext) | ext < 1)) return(ANY)
  noerr(as.integer(decode(p1, ext)))
}

m_marToPos <- function(mar, mult) {
  if (!is_int(mult)) return(ERR)
  n <- length(mult)
  if (n == 0) return(if (is_int(mar)) noerr(1L) else ANY)
  if (!is_int(mar) || length(mar) < n) return(ERR)
  mr <- cint(mar[seq_len(n)]); mu <- cint(mult)
  pos <- 1 + sum((mr - 1) * mu)
  if (any(mr < 1 | mu < 1) || pos > imax) return(ANY)
  noerr(as.integer(pos))
}

m_marBefore <- function(marBefore, indices, dims, afterLike) {
  if (!is_int(marBefore) || !is_int(dims)) return(ERR)
  m <- length(indices); p <- length(afterLike)
  if (m == 0) return(if (is_list(indices)) noerr(list(p = p)) else ANY)
  if (!is_list(indices)) return(ERR)
  v <- map_before(marBefore, m, p, dims, indices)
  if (is_stop(v)) return(v)
  noerr(list(p = p, marA = v$marA))
}

m_marAfter <- function(marAfter, dims, multB, inv) {
  if (!is_int(marAfter) || !is_int(dims) || !is_int(multB)) return(ERR)
  group_model(cint(marAfter), dims, multB, inv)
}

# Both redistributions; distn is TRUE for the draws.
m_redistribute <- function(counts, weights, tr, distn) {
  if (!is_int(counts) || !is_real(weights)) return(ERR)
  n <- length(weights)
  go <- which(!is.na(counts) & counts >= 1)
  if (length(go) == 0) return(noerr(list(groups = list(), go = go)))
  if (!need_slots(tr, c("invIndices", "dims", "dimAfter", "multiplierBefore")))
    return(ERR)
  dimAfter <- slot(tr, "dimAfter"); dims <- slot(tr, "dims")
  multB <- slot(tr, "multiplierBefore"); inv <- slot(tr, "invIndices")
  if (length(dimAfter) > 0 && !is_int(dimAfter)) return(ERR)
  if (!is_int(dims) || !is_int(multB)) return(ERR)
  dA <- cint(dimAfter)
  if (any(dA < 0)) return(ANY)
  if (max(go) > prod(dA)) return(ERR)
  dimBefore <- slot(tr, "dimBefore")
  short <- NA
  if (is_int(dimBefore) && all(cint(dimBefore) >= 0))
    short <- n < prod(cint(dimBefore))
  if (isTRUE(short)) return(ERR)
  verdict <- "noerr"
  groups <- vector("list", length(go))
  for (g in seq_along(go)) {
    v <- group_model(decode(go[g], dA), dims, multB, inv)
    if (isTRUE(v$empty)) return(ERR)
    if (v$st == "err") return(ERR)
    if (v$st == "any") { verdict <- "any"; next }
    pos <- v$expect
    if (any(pos > n)) return(ERR)
    w <- weights[pos]
    s <- 0
    for (x in w) s <- s + x
    if (!isTRUE(s > 0)) return(ERR)
    if (distn && (!all(is.finite(w)) || any(w < 0) || !is.finite(s)))
      verdict <- "any"
    groups[[g]] <- list(pos = pos, r = counts[go[g]] / s, w = w)
  }
  if (verdict == "any" || is.na(short)) return(ANY)
  noerr(list(groups = groups, go = go))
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

gen_collapse <- function(ext, maxCellsAfter = Inf) {
  nB <- length(ext)
  kept <- runif(nB) >= runif(1, 0, 0.5)
  if (!any(kept)) kept[sample.int(nB, 1)] <- TRUE
  nA <- sum(kept)
  dims <- integer(nB)
  dims[kept] <- sample.int(nA)
  pEx <- if (runif(1) < 0.3) 0 else runif(1, 0, 0.3)
  cellsA <- 1
  indices <- lapply(seq_len(nB), function(i) {
    e <- ext[i]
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

# Which slots each routine reads, and those it reads for their length only.
reads <- list(
  collapse = c("indices", "dims", "dimAfter"),
  extend = c("indices", "dims", "dimAfter"),
  getIAfter = c("indices", "dims", "dimBefore", "multiplierAfter"),
  getIBefore = c("invIndices", "dims", "dimAfter", "multiplierBefore"),
  getIShared = c("indices", "invIndices", "dims", "dimBefore", "dimAfter",
                 "multiplierBefore"),
  transformed = c("indices", "dims", "dimBefore", "dimAfter"),
  affecting = c("indices", "dims", "dimBefore"),
  related = c("indices", "dimBefore"),
  redistribute = c("invIndices", "dims", "dimAfter", "multiplierBefore",
                   "dimBefore"))
length_only <- list(getIShared = "dimAfter",
                    transformed = c("dimBefore", "dimAfter"))

benign_tr <- function(mu, what) {
  if (!(mu$slot %in% reads[[what]])) return(TRUE)
  if (mu$slot %in% length_only[[what]] && mu$kind %in% c("type", "value") &&
      isTRUE(mu$samelen)) return(TRUE)
  if (mu$slot == "indices" && mu$kind == "longer-elt") return(TRUE)
  if (what %in% c("collapse", "extend")) {
    if (mu$slot == "indices" && mu$kind %in% c("inrange-elt", "longer"))
      return(TRUE)
    if (mu$slot == "dims" && mu$kind == "longer") return(TRUE)
  }
  FALSE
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
  ext <- gen_ext()
  tr <- if (what == "collapse") gen_collapse(ext) else gen_extend(ext)
  if (what == "extend") attr(tr, "fuzzExt") <- ext
  x <- gen_array(ext)
  # no after array of millions of cells: a valid one would be allocated
  repeat {
    m <- mutate_tr(tr, what, what)
    dA <- slot(m$tr, "dimAfter")
    if (!is_int(dA) || anyNA(dA) || any(dA < 0)) break
    cells <- prod(as.double(dA))
    if (cells < 1e6 || cells > imax) break
  }
  a <- mut_array(x)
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
  chk <- if (what == "transformed") function(res, e) identical(res, e[[1]]) else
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
      benign <- benign && (nm == "indices" && mu$kind == "longer-elt")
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
  ext <- gen_ext()
  tr <- gen_collapse(ext, maxCellsAfter = 64)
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
    benign <- FALSE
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
  benign <- TRUE
  if (runif(1) < 0.35) {
    j <- sample.int(4, 1)
    a <- args[[j]]
    args[j] <- list(rsel(list(
      a[seq_len(max(0, length(a) - sample.int(3, 1)))], a[0], c(a, a),
      if (is_int(a)) as.double(a) else as.integer(a), as.list(a), NULL,
      as.character(a))))
    benign <- j == 4 && length(args[[4]]) >= 1 && is_int(args[[4]])
  }
  list(fun = call_native("rpoisDiffConstr_R"), args = args,
       v = do.call(m_rpois, args), benign = benign,
       check = function(res, e) e(res))
}

case_doStuff <- function() {
  junk <- list(NULL, 1:50, "a", list(1, 2), quote(x), function() 1, NA)
  list(fun = call_native("doStuff_R"), args = list(rsel(junk), rsel(junk)),
       v = noerr(0L), benign = TRUE, check = function(res, e) identical(res, e))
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
    # a fault of this script, not of the library: count it and go on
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
    if (case$v$st == "noerr" && case$benign) "ok" else "any"
  stats[k, ] <- stats[k, ] + c(1L, !failed, failed, expect == "err",
                               expect == "ok")
  if (expect == "err" && !failed) {
    fail(name, case, "returned where it must raise an error")
  } else if (expect == "ok" && failed) {
    fail(name, case, paste("refused a valid input:", conditionMessage(res)))
  } else if (expect == "ok" && !is.null(case$v$expect)) {
    ok <- case$check(res, case$v$expect)
    if (!isTRUE(ok))
      fail(name, case, paste("wrong result", if (is.character(ok)) ok))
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
  quit(status = 1)
}
