# Fixtures: builders of well-formed transforms, random transforms, and small
# pure-R reference implementations of the native routines.

qcall <- function(name, ...) .Call(name, ..., PACKAGE = "quadrix")

s4_env <- new.env()
methods::setClass("FixtureTransform",
                  representation(indices = "list", dims = "integer",
                                 dimBefore = "integer", dimAfter = "integer",
                                 invIndices = "list",
                                 multiplierBefore = "integer",
                                 multiplierAfter = "integer"),
                  where = s4_env)
methods::setClass("FixtureExtend",
                  representation(indices = "list", dims = "integer",
                                 dimAfter = "integer"),
                  where = s4_env)

multipliers <- function(ext) as.integer(cumprod(c(1, ext))[seq_along(ext)])

# A collapse transform, as a plain object carrying attributes or as an S4
# object.  dimAfter is derived from indices when not given; invIndices lists
# subscripts in increasing order, or shuffled.
make_collapse <- function(dimBefore, dims, indices, dimAfter = NULL,
                          shuffle = FALSE, s4 = FALSE) {
  dimBefore <- as.integer(dimBefore)
  dims <- as.integer(dims)
  indices <- lapply(indices, as.integer)
  if (is.null(dimAfter)) {
    nA <- max(c(0L, dims))
    dimAfter <- vapply(seq_len(nA), function(d)
      max(indices[[which(dims == d)]]), integer(1))
  }
  dimAfter <- as.integer(dimAfter)
  shuf <- function(v) if (shuffle && length(v) > 1) sample(v) else v
  invIndices <- lapply(seq_along(dims), function(i) {
    if (dims[i] > 0)
      lapply(seq_len(dimAfter[dims[i]]),
             function(a) shuf(which(indices[[i]] == a)))
    else
      list(shuf(which(indices[[i]] == 1L)))
  })
  slots <- list(indices = indices, dims = dims, dimBefore = dimBefore,
                dimAfter = dimAfter, invIndices = invIndices,
                multiplierBefore = multipliers(dimBefore),
                multiplierAfter = multipliers(dimAfter))
  if (s4)
    do.call(methods::new, c(list("FixtureTransform"), slots))
  else
    do.call(structure, c(list(list()), slots))
}

make_extend <- function(dimAfter, dims, indices, s4 = FALSE) {
  slots <- list(indices = lapply(indices, as.integer),
                dims = as.integer(dims), dimAfter = as.integer(dimAfter))
  if (s4)
    do.call(methods::new, c(list("FixtureExtend"), slots))
  else
    do.call(structure, c(list(list()), slots))
}

# A random well-formed collapse transform: some before-dimensions dropped,
# some subscripts excluded, after-dimensions permuted, every after subscript
# reached and every dropped dimension with an included subscript.
random_collapse <- function(maxDims = 4, maxExt = 5, pExclude = 0.2,
                            pDrop = 0.3, shuffle = FALSE, s4 = FALSE) {
  nB <- sample(maxDims, 1)
  dimBefore <- sample(maxExt, nB, replace = TRUE)
  kept <- runif(nB) >= pDrop
  if (!any(kept)) kept[sample(nB, 1)] <- TRUE
  nA <- sum(kept)
  dims <- integer(nB)
  dims[kept] <- sample(nA)
  indices <- lapply(seq_len(nB), function(i) {
    e <- dimBefore[i]
    if (kept[i]) {
      fA <- sample(e, 1)
      v <- sample(c(seq_len(fA), sample(0:fA, e - fA, replace = TRUE,
                   prob = c(pExclude, rep((1 - pExclude) / fA, fA)))))
    } else {
      v <- as.integer(runif(e) >= pExclude)
      if (!any(v == 1L)) v[sample(e, 1)] <- 1L
    }
    v
  })
  make_collapse(dimBefore, dims, indices, shuffle = shuffle, s4 = s4)
}

# A random extend transform: after-dimensions fed by distinct before
# dimensions in any order, or new.
random_extend <- function(dimBefore, maxNew = 2, maxExt = 5, s4 = FALSE) {
  nB <- length(dimBefore)
  fed <- sample(nB, sample(0:nB, 1))
  dims <- sample(c(fed, integer(sample(0:maxNew, 1))))
  if (length(dims) == 0) dims <- 0L
  dimAfter <- integer(length(dims))
  indices <- vector("list", length(dims))
  for (j in seq_along(dims)) {
    if (dims[j] > 0) {
      dimAfter[j] <- sample(maxExt, 1)
      indices[[j]] <- sample(dimBefore[dims[j]], dimAfter[j], replace = TRUE)
    } else {
      dimAfter[j] <- sample(maxExt, 1)
      indices[[j]] <- if (runif(1) < 0.5) integer(0) else sample(9, 2)
    }
  }
  make_extend(dimAfter, dims, indices, s4 = s4)
}

slot_of <- function(tr, name) attr(tr, name, exact = TRUE)

# ---- reference implementations -------------------------------------------

ref_collapse <- function(x, tr) {
  ind <- slot_of(tr, "indices"); dims <- slot_of(tr, "dims")
  dimAfter <- slot_of(tr, "dimAfter")
  ans <- array(if (is.integer(x)) 0L else 0, dimAfter)
  marB <- arrayInd(seq_along(x), dim(x))
  multA <- multipliers(dimAfter)
  for (p in seq_along(x)) {
    v <- vapply(seq_along(dims), function(i) ind[[i]][marB[p, i]], 1L)
    if (any(v == 0L)) next
    a <- 1L + sum((v[dims > 0] - 1L) * multA[dims[dims > 0]])
    ans[a] <- ans[a] + x[p]
  }
  ans
}

ref_extend <- function(x, tr) {
  ind <- slot_of(tr, "indices"); dims <- slot_of(tr, "dims")
  dimAfter <- slot_of(tr, "dimAfter")
  ans <- array(x[1], dimAfter)
  marA <- arrayInd(seq_along(ans), dimAfter)
  multB <- multipliers(dim(x))
  for (p in seq_along(ans)) {
    s <- rep(1L, length(dim(x)))
    for (j in seq_along(dims))
      if (dims[j] > 0) s[dims[j]] <- ind[[j]][marA[p, j]]
    ans[p] <- x[1L + sum((s - 1L) * multB)]
  }
  ans
}

# After margin of a before margin, or NULL for an excluded cell.
ref_mar_after <- function(marB, tr) {
  ind <- slot_of(tr, "indices"); dims <- slot_of(tr, "dims")
  v <- vapply(seq_along(dims), function(i) ind[[i]][marB[i]], 1L)
  if (any(v < 1L)) return(NULL)
  a <- integer(length(slot_of(tr, "dimAfter")))
  a[dims[dims > 0]] <- v[dims > 0]
  a
}

ref_iafter <- function(pos, tr) {
  marB <- arrayInd(pos, slot_of(tr, "dimBefore"))[1, ]
  a <- ref_mar_after(marB, tr)
  if (is.null(a)) 0L else
    as.integer(1L + sum((a - 1L) * slot_of(tr, "multiplierAfter")))
}

# Before positions of an after margin, in enumeration order: the first
# before-dimension fastest, each in the order of its candidate list.
ref_group <- function(marA, tr) {
  inv <- slot_of(tr, "invIndices"); dims <- slot_of(tr, "dims")
  cand <- lapply(seq_along(dims), function(i)
    inv[[i]][[if (dims[i] > 0) marA[dims[i]] else 1L]])
  if (length(cand) == 0) return(1L)
  g <- as.matrix(expand.grid(cand, KEEP.OUT.ATTRS = FALSE))
  as.integer(1L + (g - 1L) %*% slot_of(tr, "multiplierBefore"))
}

ref_ibefore <- function(pos, tr)
  ref_group(arrayInd(pos, slot_of(tr, "dimAfter"))[1, ], tr)

ref_ishared <- function(pos, tr) {
  a <- ref_mar_after(arrayInd(pos, slot_of(tr, "dimBefore"))[1, ], tr)
  if (is.null(a)) integer(0) else ref_group(a, tr)
}
