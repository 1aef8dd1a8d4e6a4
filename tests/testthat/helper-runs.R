# Run shapes of the first dimension of a collapse: consecutive subscripts
# that go to one after cell.  The collapse adds runs of one length whose
# after offsets are evenly spaced in one pass; these shapes break that
# spacing in each way it can be broken.

# The 'indices' vector of a first dimension of extent about e in runs of
# length len.  shape: "permuted" (after subscripts of the runs in any order
# but one of constant step), "strided" (increasing by 2, then a step of 1),
# "gap" (an excluded subscript between two runs), "uneven" (one run of
# another length), "tail" (evenly spaced, then the last two runs swapped),
# "even" (evenly spaced, increasing or decreasing).
run_indices <- function(shape, len, nr) {
  nr <- max(nr, 3L)
  even_step <- function(a) length(a) > 2 && length(unique(diff(a))) == 1
  after <- switch(shape,
    permuted = { a <- sample(nr); while (even_step(a)) a <- sample(nr); a },
    strided = c(seq(1L, by = 2L, length.out = nr - 1L), 2L * nr - 2L),
    tail = c(seq_len(nr - 2L), nr, nr - 1L),
    if (runif(1) < 0.5) seq_len(nr) else rev(seq_len(nr)))
  lens <- rep(len, nr)
  if (shape == "uneven") lens[sample(2:nr, 1)] <- len + sample(c(-1L, 1L), 1)
  lens[lens < 1L] <- 2L
  v <- rep(as.integer(after), lens)
  if (shape == "gap") {
    at <- sum(lens[seq_len(sample(nr - 1L, 1))])
    v <- append(v, 0L, at)
  }
  v
}

run_shapes <- c("permuted", "strided", "gap", "uneven", "tail", "even")

# A collapse whose first dimension has the given run shape, with up to two
# more dimensions (kept, dropped or excluding) after it, and the first
# after-dimension not always the one it feeds.  cells: about how many
# before cells, with more dimensions (0 to 2) after the first.
random_runs_collapse <- function(shape, len = sample(2:9, 1),
                                 nr = sample(3:12, 1), cells = 200,
                                 more = sample(0:2, 1)) {
  v1 <- run_indices(shape, len, nr)
  e1 <- length(v1)
  rest <- max(1, round(cells / e1))
  ext <- c(e1, if (more > 0) sample(max(1, round(rest^(1 / more))) + 0:2, more, TRUE))
  kept <- c(TRUE, runif(more) < 0.6)
  dims <- integer(length(ext))
  dims[kept] <- sample(sum(kept))
  indices <- c(list(v1), lapply(seq_len(more) + 1L, function(i) {
    e <- ext[i]
    if (kept[i]) {
      v <- sample(e)
      v[runif(e) < 0.2] <- 0L
      if (all(v == 0L)) v[1] <- 1L
      v
    } else {
      v <- as.integer(runif(e) > 0.3)
      if (!any(v == 1L)) v[1] <- 1L
      v
    }
  }))
  dimAfter <- integer(sum(kept))
  for (i in which(kept)) dimAfter[dims[i]] <- max(1L, indices[[i]])
  make_collapse(ext, dims, indices, dimAfter = dimAfter)
}
