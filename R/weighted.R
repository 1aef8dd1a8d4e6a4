# Weighted crosswalks: a before label that sends shares of its value to
# several after labels.  The mapping form (a from / to / weight data frame)
# and its normalisation, the weighted transform (its class, built from the
# canonical description of a labelled collapse), its collapse by weights
# and by multinomial draws, the redistributions through it, and its
# printing.  Everything is composed from the native routines (design.md,
# "The R layer"): a weighted dimension is an extend of the before array to
# its from-to pairs, one multiplication by the weights, and a collapse of
# the pairs to the after labels; the integer version splits each count
# over its pairs with the multinomial redistribution.

#' @include classes.R
NULL

## ---- the mapping form ----------------------------------------------------

# A weighted crosswalk: a data frame with three columns, from, to and
# weight.
isWeightedCrosswalk <- function(map) is.data.frame(map) && length(map) == 3L

# The pairs of a weighted crosswalk on the dimension 'dim' (list(name,
# labels, n)): the before subscript, the after subscript (0 for a share
# left out, to = NA) and the weight of each pair, the pairs of each before
# label together in the order of the rows, the before labels in order; the
# after labels in order of first appearance.
weightedPairs <- function(map, dim, call = NULL) {
    d <- dim$name
    labels <- dim$labels
    if (is.null(labels))
        qxStop("the weighted crosswalk '%s' maps labels, but dimension '%s' has no labels",
               d, d, call = call, kind = "mapping")
    from <- map[[1L]]
    to <- map[[2L]]
    weight <- map[[3L]]
    if (!is.atomic(from) || !is.atomic(to))
        qxStop("the columns of the weighted crosswalk '%s' must be vectors",
               d, call = call, kind = "mapping")
    if (is.factor(weight) || !is.numeric(weight))
        qxStop("the third column of the weighted crosswalk '%s' (the weights) must be numeric, not %s",
               d, describe(weight), call = call, kind = "mapping")
    from <- asLabels(from)
    at <- match(from, labels)
    rows <- which(!is.na(at))
    if (!length(rows) && any(asLabels(to) %in% labels))
        qxStop("the weighted crosswalk '%s' has the labels of dimension '%s' in its second column: the columns are from, to, weight",
               d, d, call = call, kind = "mapping")
    absent <- setdiff(seq_len(dim$n), at)
    if (length(absent))
        qxStop("the weighted crosswalk '%s' has no row for %s of dimension '%s': %s",
               d, plural(length(absent), "label"), d, showSome(labels[absent]),
               call = call, kind = "mapping")
    w <- as.double(weight[rows])
    bad <- which(!is.finite(w) | w < 0)
    if (length(bad))
        qxStop("row %d of the weighted crosswalk '%s' has the weight %s but weights must be finite and at least 0",
               rows[bad[1L]], d, format(w[bad[1L]], digits = 15),
               call = call, kind = "mapping")
    sums <- vapply(split(w, factor(at[rows], seq_len(dim$n))), sum, 0)
    off <- which(abs(sums - 1) > 1e-9)
    if (length(off))
        qxStop("the weights of the label '%s' in the weighted crosswalk '%s' sum to %s, not 1",
               labels[off[1L]], d, format(sums[off[1L]], digits = 15),
               call = call, kind = "mapping")
    o <- rows[order(at[rows])]
    toLabels <- asLabels(to[o])
    after <- asLabels(to[rows])
    after <- unique(after[!is.na(after)])
    if (!length(after))
        qxStop("the weighted crosswalk '%s' leaves out every label of dimension '%s'",
               d, d, call = call, kind = "mapping")
    if (any(after == ""))
        qxStop("the weighted crosswalk '%s' gives the label '%s' the empty after label \"\": give it NA to leave its share out",
               d, labels[at[o][which(toLabels == "")[1L]]], call = call,
               kind = "mapping")
    toInd <- match(toLabels, after, nomatch = 0L)
    list(kept = TRUE, ind = NULL, labels = after,
         pairs = list(from = at[o], to = toInd, weight = as.double(weight[o])))
}

## ---- the class -------------------------------------------------------------

validWeighted <- function(object) {
    nB <- length(object@dimBefore)
    if (length(object@mapDims) != nB || length(object@mapIndices) != nB ||
        length(object@pairs) != nB)
        return("'mapDims', 'mapIndices' and 'pairs' must have one element per before-dimension")
    if (!any(!vapply(object@pairs, is.null, NA)))
        return("a weighted transform needs at least one weighted dimension")
    msg <- validCollapse(object@fromPairs)
    if (!isTRUE(msg)) return(paste("the collapse of the pairs:", msg))
    TRUE
}

#' Weighted collapse transforms
#'
#' A weighted collapse transform maps at least one before-dimension many
#' to many: each before label sends a share (its weight) of its value to
#' each of its after labels, as a published crosswalk between two sets of
#' boundaries does.  Build one with the labelled [collapseTransform()],
#' giving a dimension a data frame with three columns (from, to, weight),
#' or by [composeTransforms()].  It is not a
#' [CollapseTransform][CollapseTransform-class]: a before cell has no
#' single after cell, so the cell lookups ([cellAfter()],
#' [cellsBefore()], [cellsShared()]) and the index queries
#' ([transformedIndex()] and the others) refuse it.  [collapseArray()]
#' collapses through it by the weights, [collapseDraws()] by multinomial
#' draws, and [redistributeMeans()] and [redistributeDraws()] spread after
#' counts back over the before cells.
#'
#' @slot dimBefore,dimAfter the extents of the two arrays.
#' @slot dimnamesBefore,dimnamesAfter their labels, as `dimnames` are.
#' @slot mapDims for each before-dimension, the after-dimension it
#'   becomes, or 0 if it is dropped.
#' @slot mapIndices for each before-dimension that is not weighted, the
#'   after subscript of each before subscript (0 excluded), as the
#'   `indices` of a collapse transform; `NULL` for a weighted one.
#' @slot pairs for each weighted before-dimension, a list of three
#'   vectors: the before subscript (`from`), the after subscript (`to`, 0
#'   for a share left out; 1 for a dropped dimension) and the weight of
#'   each from-to pair; `NULL` for the others.
#' @slot toPairs,fromPairs,groups the native route: an extend transform
#'   from the before array to the array of pairs (a weighted dimension
#'   replaced by its pairs), the collapse transform of the pairs to the
#'   after array, and the collapse transform of the pairs to the before
#'   cells they come from.
#' @slot pairWeights for each weighted before-dimension, the weights of
#'   its pairs repeated along the dimensions before it, so that they
#'   multiply the array of pairs by recycling.
#' @param object a weighted transform.
#' @param ... not used.
#' @return `summary()`: a data frame with one row per before-dimension (its
#'   name, extent, fate, number of from-to pairs and after-dimension).
#' @examples
#' pop <- array(c(100, 200, 300, 40, 50, 60), c(3, 2),
#'              dimnames = list(district = c("A", "B", "C"),
#'                              sex = c("F", "M")))
#' cw <- data.frame(from = c("A", "B", "B", "C"),
#'                  to = c("X", "X", "Y", "Y"),
#'                  weight = c(1, 0.25, 0.75, 1))
#' tr <- collapseTransform(pop, district = cw)
#' tr
#' summary(tr)
#' @seealso [collapseTransform()], [collapseArray()], [collapseDraws()]
#' @export
setClass("WeightedTransform",
         slots = c(dimBefore = "integer", dimAfter = "integer",
                   dimnamesBefore = "list", dimnamesAfter = "list",
                   mapDims = "integer", mapIndices = "list", pairs = "list",
                   toPairs = "ExtendTransform", fromPairs = "CollapseTransform",
                   groups = "CollapseTransform", pairWeights = "list"),
         validity = validWeighted)

isWeighted <- function(transform) inherits(transform, "WeightedTransform")

# The weighted transform of a canonical description: list(dimBefore, dims,
# indices, dimAfter, dimnamesBefore, dimnamesAfter, pairs), where 'pairs'
# has one element per before-dimension, NULL or list(from, to, weight),
# and 'indices' the subscripts of the others.  A description without
# pairs is a plain collapse.
weightedTransform <- function(desc, call = NULL) {
    dimBefore <- as.integer(desc$dimBefore)
    dims <- as.integer(desc$dims)
    dimAfter <- as.integer(desc$dimAfter)
    nB <- length(dimBefore)
    pairs <- desc$pairs
    if (is.null(pairs)) pairs <- vector("list", nB)
    indices <- desc$indices
    if (is.null(indices)) indices <- vector("list", nB)
    weighted <- !vapply(pairs, is.null, NA)
    before <- if (is.null(desc$dimnamesBefore)) list() else desc$dimnamesBefore
    after <- if (is.null(desc$dimnamesAfter)) list() else desc$dimnamesAfter
    if (!any(weighted))
        return(collapseFromDescription(list(dimBefore = dimBefore, dims = dims,
                                            indices = indices, dimAfter = dimAfter,
                                            dimnamesBefore = before,
                                            dimnamesAfter = after), call))
    pairsExt <- dimBefore
    pairsExt[weighted] <- vapply(pairs[weighted], function(p) length(p$from), 0L)
    if (prod(as.double(pairsExt)) > intMax)
        qxStop("the weighted crosswalks give %.0f from-to cells, more than 2147483647",
               prod(as.double(pairsExt)), call = call, kind = "transform")
    seqs <- lapply(dimBefore, seq_len)
    extIndices <- seqs
    colIndices <- indices
    grpIndices <- seqs
    pairWeights <- list()
    for (i in which(weighted)) {
        p <- pairs[[i]]
        extIndices[[i]] <- as.integer(p$from)
        colIndices[[i]] <- as.integer(p$to)
        grpIndices[[i]] <- as.integer(p$from)
        indices[i] <- list(NULL)
        pairWeights[[length(pairWeights) + 1L]] <-
            rep(as.double(p$weight), each = prod(pairsExt[seq_len(i - 1L)]))
    }
    toPairs <- extendFromDescription(list(dims = seq_len(nB), indices = extIndices,
                                          dimAfter = pairsExt,
                                          dimnamesBefore = list(),
                                          dimnamesAfter = list()), call)
    fromPairs <- collapseFromDescription(list(dimBefore = pairsExt, dims = dims,
                                              indices = colIndices,
                                              dimAfter = dimAfter,
                                              dimnamesBefore = list(),
                                              dimnamesAfter = after), call)
    groups <- collapseFromDescription(list(dimBefore = pairsExt,
                                           dims = seq_len(nB),
                                           indices = grpIndices,
                                           dimAfter = dimBefore,
                                           dimnamesBefore = list(),
                                           dimnamesAfter = before), call)
    obj <- methods::new("WeightedTransform", dimBefore = dimBefore,
                        dimAfter = dimAfter, dimnamesBefore = before,
                        dimnamesAfter = after, mapDims = dims,
                        mapIndices = indices, pairs = pairs, toPairs = toPairs,
                        fromPairs = fromPairs, groups = groups,
                        pairWeights = pairWeights)
    checked(obj, call)
}

checked <- function(obj, call) {
    msg <- methods::validObject(obj, test = TRUE)
    if (!isTRUE(msg))
        qxStop("%s", msg[1L], call = call, kind = "transform")
    obj
}

# The array of pairs multiplied by the weights of each weighted dimension.
weighPairs <- function(y, tr) {
    for (v in tr@pairWeights)
        y <- y * v
    y
}

## ---- collapse, by weights and by draws --------------------------------------

# collapseArray() through a weighted transform: the real-valued result.
collapseWeighted <- function(x, transform, call = NULL) {
    before <- transform@dimnamesBefore
    if (!beforeFits(x, transform@dimBefore, before))
        checkBefore(x, transform, before, call)
    w <- transform@pairWeights
    # the product of a fresh vector takes its place in memory: written in
    # one expression, the pairs array is the only intermediate
    ans <- if (length(w) == 1L)
        .Call(C_collapse_R, .Call(C_extend_R, x, transform@toPairs) * w[[1L]],
              transform@fromPairs)
    else .Call(C_collapse_R,
               weighPairs(.Call(C_extend_R, x, transform@toPairs), transform),
               transform@fromPairs)
    if (length(after <- transform@dimnamesAfter))
        dimnames(ans) <- after
    ans
}

#' Collapse an array of counts by multinomial draws
#'
#' The integer version of [collapseArray()] for counts: through a weighted
#' transform (a [collapseTransform()] with a weighted crosswalk), each
#' before cell's whole-number count is split among its after cells by one
#' multinomial draw with the weights as probabilities, so every before
#' cell's count is kept exactly and the result is integer.  Through a
#' transform without weights it is [collapseArray()] of the counts as
#' integers, and draws nothing.
#'
#' The draws use R's random number generator, one call of [rmultinom()]'s
#' routine per before cell with a count of 1 or more, in increasing
#' position, over the cell's from-to pairs in the order of the crosswalk's
#' rows (`set.seed()` makes them reproducible).  Everything is checked
#' before the first draw, so an error leaves the random state untouched.
#' A share that the crosswalk leaves out (`to = NA`) is drawn and dropped.
#' An `NA` count makes every after cell that it reaches `NA`.
#'
#' @param x an integer or double array of whole-number counts, at least 0,
#'   whose `dim` (and labels) are the transform's before array.
#' @param transform a collapse transform, weighted or not.
#' @return An integer array with the transform's after extents and labels.
#' @examples
#' pop <- array(c(100L, 201L, 300L, 40L, 51L, 60L), c(3, 2),
#'              dimnames = list(district = c("A", "B", "C"),
#'                              sex = c("F", "M")))
#' cw <- data.frame(from = c("A", "B", "B", "C"),
#'                  to = c("X", "X", "Y", "Y"),
#'                  weight = c(1, 0.25, 0.75, 1))
#' tr <- collapseTransform(pop, district = cw)
#' collapseArray(pop, tr)       # expected values
#' set.seed(1)
#' collapseDraws(pop, tr)       # whole numbers, the same totals
#' colSums(collapseDraws(pop, tr)) == colSums(pop)
#' @seealso [collapseArray()], [redistributeDraws()]
#' @export
collapseDraws <- function(x, transform) {
    call <- sys.call()
    if (isJoint(transform))
        return(collapseDrawsJoint(x, transform, call))
    weighted <- isWeighted(transform)
    if (!weighted && !inherits(transform, "CollapseTransform"))
        checkTransform(transform, "collapse", call)
    before <- attr(transform, "dimnamesBefore", exact = TRUE)
    checkBefore(x, transform, before, call)
    n <- drawnCounts(x, call)
    if (!weighted)
        return(collapseArray(n, transform))
    na <- anyNA(n)
    if (na) {
        reached <- collapseWeighted(array(as.double(is.na(n)), dim(n)), transform)
        n[is.na(n)] <- 0L
    }
    w <- weighPairs(rep_len(1, prod(as.double(transform@toPairs@dimAfter))),
                    transform)
    shares <- .Call(C_redistributeInnerDistn_R, n, w, transform@groups)
    dim(shares) <- transform@toPairs@dimAfter
    ans <- .Call(C_collapse_R, shares, transform@fromPairs)
    if (na)
        ans[reached > 0] <- NA
    if (length(after <- transform@dimnamesAfter))
        dimnames(ans) <- after
    ans
}

# Counts for the draws as an integer array: whole numbers, at least 0.
drawnCounts <- function(x, call) {
    if (is.integer(x)) {
        bad <- which(x < 0L)
    } else {
        bad <- which(x < 0 | x != trunc(x) | x > intMax)
    }
    if (length(bad)) {
        k <- bad[1L]
        qxStop("'x' element %d%s is %s but collapseDraws() splits whole-number counts of at least 0: use collapseArray() for other values",
               k, cellLabel(k, dim(x), dimnames(x)), format(x[k], digits = 15),
               call = call)
    }
    if (is.integer(x)) x else {
        y <- as.integer(x)
        attributes(y) <- attributes(x)
        y
    }
}

## ---- redistribution ---------------------------------------------------------

# redistributeMeans() and redistributeDraws() through a weighted
# transform: the counts spread over the pairs in proportion to the
# weights times the crosswalk weights, then the pairs summed back into
# their before cells.
redistributeWeighted <- function(counts, weights, transform, draws, call = NULL) {
    ext <- transform@dimBefore
    before <- transform@dimnamesBefore
    w <- doubleArg(weights, "weights", call)
    if (length(w) != prod(as.double(ext)))
        qxStop("'weights' has %.0f elements but the before array has %.0f cells",
               as.double(length(w)), prod(as.double(ext)), call = call)
    d <- dim(weights)
    if (length(d) > 1L && !identical(as.integer(d), ext))
        qxStop("'weights' has the extents %s but the before array has %s",
               shapeOf(d, names(dimnames(weights))), shapeOf(ext, names(before)),
               call = call)
    if (length(before) && !is.null(dimnames(weights)))
        checkArrayLabels(weights, before, "weights", call)
    if (!all(is.finite(w) & w >= 0))
        checkWeightsRead(counts, w, transform, call)
    wp <- weighPairs(.Call(C_extend_R, array(w, ext), transform@toPairs),
                     transform)
    # the counts are checked by the plain redistribution over the pairs,
    # whose conditions are the user's call
    shares <- tryCatch(
        if (draws) redistributeDraws(counts, wp, transform@fromPairs)
        else redistributeMeans(counts, wp, transform@fromPairs),
        quadrix_error = function(e) {
            e$call <- call
            stop(e)
        })
    ans <- .Call(C_collapse_R, shares, transform@groups)
    if (length(d))
        attributes(ans) <- list(dim = d, dimnames = dimnames(weights))
    else
        attributes(ans) <- c(list(dim = ext),
                             if (length(before)) list(dimnames = before))
    ans
}

# The first weight that a positive count reads and that is not finite and
# at least 0 is an error naming its cell.
checkWeightsRead <- function(counts, w, transform, call) {
    n <- suppressWarnings(as.double(counts))
    from <- transform@fromPairs
    pos <- cellAfter(seq_len(prod(from@dimBefore)), from)
    read <- pos > 0L
    read[read] <- !is.na(n[pos[read]]) & n[pos[read]] > 0
    readBefore <- .Call(C_collapse_R, array(as.double(read), from@dimBefore),
                        transform@groups) > 0
    bad <- which(readBefore & !(is.finite(w) & w >= 0))
    if (length(bad)) {
        k <- bad[1L]
        qxStop("'weights' element %d%s is %s but weights must be finite and at least 0",
               k, cellLabel(k, transform@dimBefore, transform@dimnamesBefore),
               format(w[k], digits = 15), call = call)
    }
}

## ---- refusals ---------------------------------------------------------------

# The lookups and index queries ask for the after cell of a before cell,
# or the before cells of an after cell, which a weighted transform does
# not have.
refuseWeighted <- function(call = NULL)
    qxStop("'transform' is a weighted transform: its before cells send shares to several after cells, so there is no single after cell of a before cell to look up (use collapseArray(), collapseDraws(), redistributeMeans() or redistributeDraws())",
           call = call, kind = "transform")

# longToArray() gives each row one cell, which a weighted crosswalk does
# not.
refuseWeightedLong <- function(name, call = NULL)
    qxStop("'%s' is a weighted crosswalk, which splits cells, and longToArray() puts each row in one cell: make the array first, then collapse it, collapseArray(x, collapseTransform(x, %s = <crosswalk>))",
           name, name, call = call, kind = "mapping")

## ---- printing ---------------------------------------------------------------

#' @rdname WeightedTransform-class
#' @export
summary.WeightedTransform <- function(object, ...) {
    checkValid(object, sys.call())
    nB <- length(object@dimBefore)
    afterNames <- dimNames(object@dimnamesAfter, length(object@dimAfter),
                           "after-dimension")
    dims <- object@mapDims
    npairs <- vapply(object@pairs, function(p) length(p$from), 0L)
    fate <- vapply(seq_len(nB), function(i) {
        p <- object@pairs[[i]]
        if (!is.null(p))
            return(paste0("weighted, ", plural(length(p$from), "pair"),
                          if (any(p$to == 0L)) ", shares left out" else ""))
        ind <- object@mapIndices[[i]]
        out <- sum(ind == 0L)
        excluded <- if (out) paste0(", ", out, " excluded") else ""
        if (dims[i] == 0L)
            return(paste0("dropped", excluded))
        n <- object@dimAfter[dims[i]]
        kept <- ind[ind > 0L]
        paste0(if (length(kept) > n) plural(n, "group")
               else if (identical(kept, seq_len(n))) "kept"
               else "kept, reordered", excluded)
    }, "")
    after <- ifelse(dims > 0L, afterNames[pmax(dims, 1L)], NA_character_)
    data.frame(dimension = dimNames(object@dimnamesBefore, nB, "before-dimension"),
               extent = object@dimBefore, fate = fate,
               after = after, pairs = npairs, stringsAsFactors = FALSE)
}

#' @rdname WeightedTransform-class
#' @export
setMethod("show", "WeightedTransform", function(object) {
    w <- sum(!vapply(object@pairs, is.null, NA))
    showTransform(object, sprintf("A weighted collapse transform of %s (%d weighted)",
                                  plural(length(object@dimBefore),
                                         "before-dimension"), w),
                  function(o) summary.WeightedTransform(o)[1:4], "->")
})
