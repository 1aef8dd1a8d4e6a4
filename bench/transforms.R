# Builders of well-formed transforms as plain objects carrying the slots as
# attributes, for the benchmarks.

multipliers <- function(ext) as.integer(cumprod(c(1, ext))[seq_along(ext)])

# A collapse transform; dimAfter is derived from indices when not given, and
# invIndices lists subscripts in increasing order.
make_collapse <- function(dimBefore, dims, indices, dimAfter = NULL) {
  dimBefore <- as.integer(dimBefore)
  dims <- as.integer(dims)
  indices <- lapply(indices, as.integer)
  if (is.null(dimAfter)) {
    nA <- max(c(0L, dims))
    dimAfter <- vapply(seq_len(nA), function(d)
      max(indices[[which(dims == d)]]), integer(1))
  }
  dimAfter <- as.integer(dimAfter)
  invIndices <- lapply(seq_along(dims), function(i) {
    if (dims[i] > 0)
      lapply(seq_len(dimAfter[dims[i]]), function(a) which(indices[[i]] == a))
    else
      list(which(indices[[i]] == 1L))
  })
  structure(list(), indices = indices, dims = dims, dimBefore = dimBefore,
            dimAfter = dimAfter, invIndices = invIndices,
            multiplierBefore = multipliers(dimBefore),
            multiplierAfter = multipliers(dimAfter))
}

make_extend <- function(dimAfter, dims, indices)
  structure(list(), indices = lapply(indices, as.integer),
            dims = as.integer(dims), dimAfter = as.integer(dimAfter))
