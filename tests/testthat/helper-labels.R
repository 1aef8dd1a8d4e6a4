# Fixtures for the labelled forms: random labelled arrays and mappings, and
# references built from base R's tapply and matrix indexing.

# A population array by age, sex, region and year, with whole-number
# doubles.
labelled_pop <- function(seed = 1) {
  set.seed(seed)
  array(as.double(rpois(101 * 2 * 5 * 3, 50)), c(101, 2, 5, 3),
        dimnames = list(age = 0:100, sex = c("F", "M"),
                        region = c("a", "b", "c", "d", "e"),
                        year = 2021:2023))
}

age_groups <- function(ages = 0:100)
  cut(ages, c(seq(0, 100, 5), Inf), right = FALSE)

# A random array with named dimnames and, for each dimension, a mapping of
# one of the kinds the labelled collapse takes (or none), and an order of
# the kept dimensions.
random_labelled <- function() {
  nB <- sample(4, 1)
  ext <- sample(5, nB, replace = TRUE)
  labels <- lapply(seq_len(nB), function(i) paste0(letters[i], sample(ext[i])))
  names(labels) <- sample(c("age", "sex", "region", "time", "cause"), nB)
  x <- array(as.double(sample(0:9, prod(ext), replace = TRUE)), ext,
             dimnames = labels)
  maps <- list()
  for (i in seq_len(nB)) {
    l <- labels[[i]]
    kind <- sample(c("none", "drop", "logical", "factor", "character"), 1)
    map <- switch(kind,
      none = next,
      drop = NULL,
      logical = { v <- runif(ext[i]) > 0.3; v[sample(ext[i], 1)] <- TRUE; v },
      factor = , character = {
        g <- sample(c(NA, paste0("g", 1:3)), ext[i], replace = TRUE,
                    prob = c(0.2, 0.3, 0.3, 0.2))
        if (all(is.na(g))) g[sample(ext[i], 1)] <- "g1"
        if (kind == "factor") factor(g, levels = sample(unique(g[!is.na(g)])))
        else g
      })
    if (!is.null(map) && runif(1) < 0.3) {
      names(map) <- l
      map <- map[sample(ext[i])]
    }
    maps[names(labels)[i]] <- list(map)
  }
  dropped <- names(Filter(function(m) is.null(m) || is.logical(m), maps))
  if (length(dropped) == nB) {
    maps[[dropped[1]]] <- NULL
    dropped <- dropped[-1]
  }
  kept <- setdiff(names(labels), dropped)
  list(x = x, maps = maps,
       order = if (length(kept) > 1 && runif(1) < 0.5) sample(kept))
}

# The collapse of a labelled array by tapply over the mapped labels.
ref_collapse_labelled <- function(x, maps, order = NULL) {
  labels <- dimnames(x)
  cells <- expand.grid(labels, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  keep <- rep(TRUE, nrow(cells))
  by <- list()
  for (d in names(labels)) {
    map <- maps[[d]]
    if (!d %in% names(maps)) {
      by[[d]] <- factor(cells[[d]], levels = labels[[d]])
      next
    }
    if (is.null(map)) next
    if (!is.null(names(map))) map <- map[labels[[d]]]
    to <- map[match(cells[[d]], labels[[d]])]
    if (is.logical(map)) {
      keep <- keep & to
      next
    }
    levels <- if (is.factor(map)) levels(map) else unique(map[!is.na(map)])
    keep <- keep & !is.na(to)
    by[[d]] <- factor(as.character(to), levels = levels)
  }
  if (!is.null(order)) by <- by[order]
  ans <- tapply(c(x)[keep], lapply(by, function(f) f[keep]), sum)
  ans[is.na(ans)] <- 0
  ans
}

# The extension of a labelled array by matrix indexing: each after cell
# reads the before cell whose labels it copies ('maps' gives them for the
# dimensions it covers, in after-label order or named by the after labels;
# for the others the after labels are the before labels).
ref_extend_labelled <- function(x, dimnamesAfter, maps = list()) {
  before <- dimnames(x)
  cells <- expand.grid(dimnamesAfter, KEEP.OUT.ATTRS = FALSE,
                       stringsAsFactors = FALSE)
  at <- vapply(names(before), function(d) {
    if (!d %in% names(dimnamesAfter)) return(rep(1L, nrow(cells)))
    want <- as.character(cells[[d]])
    map <- maps[[d]]
    if (!is.null(map)) {
      if (!is.null(names(map))) map <- map[as.character(dimnamesAfter[[d]])]
      want <- as.character(map)[match(want, as.character(dimnamesAfter[[d]]))]
    }
    match(want, before[[d]])
  }, integer(nrow(cells)))
  array(x[matrix(at, nrow(cells))], unname(lengths(dimnamesAfter)),
        dimnames = lapply(dimnamesAfter, as.character))
}
