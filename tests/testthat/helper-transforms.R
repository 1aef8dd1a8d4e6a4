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
    v <- indices[[i]]
    nk <- if (dims[i] > 0) dimAfter[dims[i]] else 1L
    lapply(unname(split(seq_along(v), factor(v, levels = seq_len(nk)))), shuf)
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

# ---- large arrays ----------------------------------------------------------

# A random collapse transform of 2^16 to 2^18.5 before cells, for the routes
# that large arrays take.  route: "permutation" (every dimension kept, its
# subscripts shuffled), "transpose" (every dimension kept whole in order, the
# first not to after-dimension 1), "one-to-one" (each dimension kept with
# distinct after subscripts, some excluded, its after extent at least the
# number kept, or dropped with one subscript kept), "chunks" (one-to-one
# with the leading dimensions kept whole in order as the leading
# after-dimensions), "runs" (the first dimension in groups of 2 to 9
# consecutive subscripts), "ordered" (the first dimension kept in order),
# "merging" (anything); and for the exact integer totals, the last
# dimension dropped with the first "vertical" (kept in order), "shadow" (in
# groups of 2 to 7) or "wide" (in groups of 8 to 20).
random_big_collapse <- function(route) {
  nB <- sample(2:4, 1)
  ext <- sample(list(256:400, 41:64, 16:22)[[nB - 1]], nB, replace = TRUE)
  exact <- route %in% c("vertical", "shadow", "wide")
  whole <- if (route %in% c("transpose", "permutation")) nB
           else if (route == "chunks") sample(nB, 1) else 0L
  kept <- if (whole > 0) rep(TRUE, nB)
          else if (route == "one-to-one") runif(nB) > 0.2 else runif(nB) > 0.4
  if (route %in% c("runs", "ordered") || exact) kept[1] <- TRUE
  if (exact) kept[nB] <- FALSE
  if (!any(kept)) kept[sample(nB, 1)] <- TRUE
  nA <- sum(kept)
  dims <- integer(nB)
  dims[kept] <- sample(nA)
  if (route == "chunks")
    dims[kept] <- c(seq_len(whole), whole + sample.int(nA - whole))
  if (route == "transpose")
    while (dims[1] == 1) dims <- sample(nA)
  dimAfter <- integer(nA)
  groups <- function(e, sizes) as.integer(ceiling(seq_len(e) / sample(sizes, 1)))
  indices <- lapply(seq_len(nB), function(i) {
    e <- ext[i]
    if (i <= whole) {
      dimAfter[dims[i]] <<- e
      return(if (route == "permutation") sample(e) else seq_len(e))
    }
    if (route %in% c("one-to-one", "chunks")) {
      if (!kept[i]) return(replace(integer(e), sample(e, 1), 1L))
      on <- runif(e) > runif(1, 0, 0.3)
      if (sum(on) < 2) on[1:2] <- TRUE
      f <- sum(on) + if (runif(1) < 0.5) 0L else sample(3, 1)
      dimAfter[dims[i]] <<- f
      a <- sample(f, sum(on))
      return(replace(integer(e), which(on), if (runif(1) < 0.5) sort(a) else a))
    }
    if (!kept[i]) {
      v <- as.integer(runif(e) > 0.3)
      return(if (any(v == 1L)) v else replace(v, 1, 1L))
    }
    v <- if (i == 1 && route %in% c("runs", "shadow", "wide")) {
      g <- groups(e, switch(route, runs = 2:9, shadow = 2:7, wide = 8:20))
      if (runif(1) < 0.3) g <- max(g) + 1L - g  # groups in decreasing order
      if (runif(1) < 0.3) g[sample(e, 1)] <- 0L
      g
    } else if (i == 1 && route %in% c("ordered", "vertical")) {
      seq_len(e)
    } else {
      sample(0:sample(e, 1), e, replace = TRUE)
    }
    v[v == 0L & runif(e) < 0.5] <- 1L
    dimAfter[dims[i]] <<- max(1L, v)
    v
  })
  make_collapse(ext, dims, indices, dimAfter = dimAfter)
}

# A random extend transform of 2^16 to 2^19 after cells from an array of
# extents d (three of them, 20 to 40 each), for the routes of extend.
# route: "gather" (after-dimension 1 picks subscripts of before-dimension 1
# in any order), "broadcast" (after-dimension 1 new, of extent 1 to 10, the
# next ones copying before-dimensions 1, 2, ... whole in order),
# "blocks" (the leading after-dimensions copy before-dimensions 1, 2, ...
# whole in order), "tiles" (after-dimension 1 picks subscripts of
# before-dimension 2 or 3 in any order, another those of before-dimension 1),
# "transpose" (as "tiles", both whole in order).
random_big_extend <- function(route, d) {
  pick <- function(b) if (runif(1) < 0.5) sample(d[b])
                      else sample(d[b], sample(4:(2 * d[b]), 1), TRUE)
  repeat {
    lead <- switch(route,
      gather = 1L, broadcast = c(0L, seq_len(sample(0:3, 1))),
      blocks = seq_len(sample(3, 1)), sample(2:3, 1))
    rest <- setdiff(1:3, lead)
    if (route %in% c("tiles", "transpose")) rest <- c(1L, setdiff(rest, 1L))
    rest <- rest[seq_along(rest) == 1 | runif(length(rest)) < 0.7]
    rest <- rest[sample(length(rest))]
    dims <- c(lead, rest, integer(sample(0:1, 1)))
    indices <- lapply(seq_along(dims), function(j) {
      b <- dims[j]
      if (b == 0) return(integer(0))
      inorder <- j <= length(lead) && route != "gather" && route != "tiles" ||
                 route == "transpose" && b == 1
      if (inorder) seq_len(d[b]) else pick(b)
    })
    dimAfter <- vapply(seq_along(dims), function(j)
      if (dims[j] == 0) sample(c(1:5, 8:10), 1) else length(indices[[j]]), 1L)
    if (route == "blocks" && runif(1) < 0.5) {  # blocks copied several times
      dims <- c(seq_len(3), 0L)
      indices <- c(lapply(d, seq_len), list(integer(0)))
      dimAfter <- c(d, sample(2:4, 1))
    }
    n <- prod(dimAfter)
    if (n >= 2^16 && n <= 2^19) return(make_extend(dimAfter, dims, indices))
  }
}

# Subscripts along dimension i of every cell of an array of extents ext.
cell_subscripts <- function(ext, i)
  rep(rep(seq_len(ext[i]), each = prod(ext[seq_len(i - 1)])),
      times = prod(ext[-seq_len(i)]))

# The after position of every before cell, NA for an excluded one.
after_positions <- function(tr) {
  ind <- slot_of(tr, "indices"); dims <- slot_of(tr, "dims")
  ext <- slot_of(tr, "dimBefore")
  multA <- multipliers(slot_of(tr, "dimAfter"))
  a <- rep(1, prod(ext))
  for (i in seq_along(ext)) {
    v <- ind[[i]][cell_subscripts(ext, i)]
    a[v == 0L] <- NA
    if (dims[i] > 0) a <- a + (v - 1) * multA[dims[i]]
  }
  a
}

# ref_collapse, vectorised for large arrays: each after cell adds its
# before cells one at a time in increasing position.  Integer totals are
# exact: NA with an NA, else NA outside the 32-bit range, counted in the
# attribute "overflow".
ref_collapse_big <- function(x, tr) {
  dimAfter <- slot_of(tr, "dimAfter")
  a <- after_positions(tr)
  pos <- which(!is.na(a))
  g <- a[pos]
  o <- order(g, pos)
  pos <- pos[o]; g <- g[o]
  n <- prod(dimAfter)
  if (is.integer(x)) {
    tot <- numeric(n)
    s <- rowsum(as.double(x[pos]), g)
    tot[as.numeric(rownames(s))] <- s[, 1]
    big <- !is.na(tot) & abs(tot) > .Machine$integer.max
    tot[big] <- NA
    return(structure(array(as.integer(tot), dimAfter), overflow = sum(big)))
  }
  ans <- numeric(n)
  for (i in split(seq_along(g), seq_along(g) - match(g, g)))
    ans[g[i]] <- ans[g[i]] + x[pos[i]]
  array(ans, dimAfter)
}

# ref_extend, vectorised for large arrays.
ref_extend_big <- function(x, tr) {
  ind <- slot_of(tr, "indices"); dims <- slot_of(tr, "dims")
  dimAfter <- slot_of(tr, "dimAfter")
  multB <- multipliers(dim(x))
  src <- rep(1, prod(dimAfter))
  for (j in seq_along(dims))
    if (dims[j] > 0)
      src <- src + (ind[[j]][cell_subscripts(dimAfter, j)] - 1) * multB[dims[j]]
  array(x[src], dimAfter)
}

# A lookup routine called once per position, as a vector or a list, or the
# message of its first error with the entry at fault, as the lookups over
# many positions give them.
lookup_one_by_one <- function(name, p, tr, list) {
  k <- 0L
  tryCatch({
    ans <- lapply(p, function(q) { k <<- k + 1L; qcall(name, q, tr) })
    if (list) ans else unlist(ans)
  }, error = function(e)
    quadrix:::singular(sprintf("'position' entry %d: %s", k, conditionMessage(e))))
}
