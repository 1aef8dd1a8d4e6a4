# Weighted crosswalks: a before label that sends shares of its value to
# several after labels.  The mapping form (a from / to / weight data frame)
# and its normalisation, the weighted transform (its class, built from the
# canonical description of a labelled collapse), its collapse by weights
# and by multinomial draws, the redistributions through it, and its
# printing.  Everything is composed from the native routines: a weighted
# dimension is an extend of the before array to its from-to pairs, one
# multiplication by the weights, and a collapse of the pairs to the after
# labels; the integer version splits each count over its pairs with the
# multinomial redistribution.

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
    numeric <- vapply(map[1:3], function(v) is.numeric(v) && !is.factor(v), NA)
    if (!numeric[3L] && any(numeric[1:2]))
        qxStop("the weighted crosswalk '%s' has its weights in column %d ('%s'): its columns are in the wrong order, which is from, to, weight (here %s)",
               d, k <- which(numeric)[1L], names(map)[k],
               paste(names(map)[c(setdiff(1:3, k), k)], collapse = ", "),
               call = call, kind = "mapping", arg = d)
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
    tol <- attr(map, "tol", exact = TRUE)
    if (is.null(tol)) tol <- sharesTol
    # a sum as far from 1 as 'tol' is within it, whatever the rounding of 1 - sum
    off <- which(abs(sums - 1) > max(tol, sharesTol) + 1e-12)
    if (length(off))
        qxStop("the weights of the label '%s' in the weighted crosswalk '%s' sum to %s, not 1%s",
               labels[off[1L]], d, format(sums[off[1L]], digits = 15),
               if (tol > sharesTol) sprintf(" (nor within 'tol' = %s of it)", format(tol))
               else ": for weights that were rounded, give roundedWeights(<crosswalk>, tol)",
               call = call, kind = "mapping")
    weight <- as.double(weight)
    near <- which(abs(sums - 1) > sharesTol)
    if (length(near)) {
        k <- near[which.max(abs(sums[near] - 1))]
        qxWarn("the weights of %s in the weighted crosswalk '%s' sum to within %s of 1, not to 1 (the label '%s' to %s): renormalised to 1",
               plural(length(near), "label"), d, format(tol), labels[k],
               format(sums[k], digits = 15), call = call, kind = "rounding")
        fix <- rows[at[rows] %in% near]
        weight[fix] <- weight[fix] / sums[at[fix]]
    }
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
         pairs = list(from = at[o], to = toInd, weight = weight[o]))
}

# How far from 1 the weights of a label may sum without a note.
sharesTol <- 1e-9

#' Weighted crosswalks with rounded weights
#'
#' Marks a weighted crosswalk (a data frame of from, to and weight) whose
#' weights were rounded, as published crosswalks round them: in
#' [collapseTransform()], the weights of a label that sum to within `tol`
#' of 1 are divided by their sum, with a warning of class
#' `quadrix_warning_rounding` that says how many labels were renormalised
#' and how far the farthest was.  Weights that sum to within 1e-9 of 1 are
#' taken as they are, as without `roundedWeights()`; sums farther than
#' `tol` from 1 are still an error naming the label.
#'
#' @param map a weighted crosswalk: a data frame with three columns, from,
#'   to and weight.
#' @param tol the largest distance from 1 of the sum of a label's weights,
#'   a number from 0 to 1.
#' @return `map`, with the tolerance as its attribute `"tol"`.
#' @examples
#' pop <- array(c(100, 200, 300), 3, list(district = c("A", "B", "C")))
#' cw <- data.frame(from = c("A", "B", "B", "C"), to = c("X", "X", "Y", "Y"),
#'                  weight = c(1, 0.333, 0.667, 1))
#' cw$weight[2:3] <- c(0.33, 0.66)    # rounded to two digits: they sum to 0.99
#' tr <- withCallingHandlers(
#'     collapseTransform(pop, district = roundedWeights(cw, tol = 0.01)),
#'     quadrix_warning_rounding = function(w) {
#'         message(conditionMessage(w))
#'         invokeRestart("muffleWarning")
#'     })
#' collapseArray(pop, tr)
#' @seealso [collapseTransform()], [WeightedTransform][WeightedTransform-class]
#' @export
roundedWeights <- function(map, tol = 1e-3) {
    call <- sys.call()
    if (missing(map))
        refuseMissing(c("map"), environment(), call)
    if (!isWeightedCrosswalk(map))
        qxStop("'map' must be a weighted crosswalk, a data frame with three columns (from, to, weight), not %s",
               describe(map), call = call)
    if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0 || tol >= 1)
        qxStop("'tol' must be a single number from 0 to below 1", call = call)
    attr(map, "tol") <- as.double(tol)
    map
}

## ---- the class -------------------------------------------------------------

# 'built': the collapse of the pairs was just built by its constructor.
validWeighted <- function(object, built = FALSE) {
    nB <- length(object@dimBefore)
    if (length(object@mapDims) != nB || length(object@mapIndices) != nB ||
        length(object@pairs) != nB)
        return("'mapDims', 'mapIndices' and 'pairs' must have one element per before-dimension")
    if (!any(!vapply(object@pairs, is.null, NA)))
        return("a weighted transform needs at least one weighted dimension")
    if (built)
        return(TRUE)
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
#' @slot drawRoute the route of [collapseDraws()] with one weighted
#'   dimension: a plain collapse of the cells whose label goes whole to one
#'   after label, and the draws over the pairs of the labels that are
#'   split (an empty list with two or more weighted dimensions).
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
                   groups = "CollapseTransform", pairWeights = "list",
                   drawRoute = "list"),
         validity = function(object) validWeighted(object))

# An empty object, which weightedTransform() fills.
emptyWeighted <- methods::new("WeightedTransform")

isWeighted <- function(transform) inherits(transform, "WeightedTransform")

# The route of each entry point through a weighted transform, in one
# place: the entry points that take a collapse transform hand a weighted
# one to weightedRoute(), with their arguments and the user's call.
weightedRoutes <- list(
    collapseArray = function(x, transform, call)
        collapseWeighted(x, transform, call),
    collapseDraws = function(x, transform, call) {
        checkBefore(x, transform, transform@dimnamesBefore, call)
        drawsWeighted(drawnCounts(x, call), transform)
    },
    redistributeMeans = function(counts, weights, transform, call)
        redistributeWeighted(counts, weights, transform, FALSE, call),
    redistributeDraws = function(counts, weights, transform, call)
        redistributeWeighted(counts, weights, transform, TRUE, call))

weightedRoute <- function(entry, ..., call) weightedRoutes[[entry]](..., call = call)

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
        qxStop("the weighted crosswalks give %s",
               beyondInt(prod(as.double(pairsExt)), "from-to cells"),
               call = call, kind = "transform")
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
    # the slots filled in an empty object, of the classes declared, and the
    # class's rules without the collapse of the pairs, just built and checked
    obj <- emptyWeighted
    slots <- list(dimBefore = dimBefore, dimAfter = dimAfter,
                  dimnamesBefore = before, dimnamesAfter = after,
                  mapDims = dims, mapIndices = indices, pairs = pairs,
                  toPairs = toPairs, fromPairs = fromPairs, groups = groups,
                  pairWeights = pairWeights,
                  drawRoute = if (sum(weighted) == 1L)
                      drawRoute(dimBefore, dims, indices, dimAfter,
                                which(weighted), pairs[[which(weighted)]],
                                before, call)
                  else list())
    for (n in names(slots))
        attr(obj, n) <- slots[[n]]
    msg <- validWeighted(obj, built = TRUE)
    if (!isTRUE(msg))
        qxStop("%s", msg[1L], call = call, kind = "transform")
    obj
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

# The extend of 'x' to the pairs of 'tr', times the weights: a pair of
# weight 0 adds 0, also from a cell that is NA, NaN or infinite (whose
# product with 0 would carry it into an after cell that gets no share).
# The product of a fresh vector takes its place in memory, so the pairs
# array is the only intermediate.
pairsProduct <- function(x, tr) {
    w <- tr@pairWeights
    y <- if (length(w) == 1L) .Call(C_extend_R, x, tr@toPairs) * w[[1L]]
        else weighPairs(.Call(C_extend_R, x, tr@toPairs), tr)
    if (zeroPairs(tr) && anyNA(y))
        for (v in w)
            if (any(zero <- v == 0))
                y[is.na(y) & rep_len(zero, length(y))] <- 0
    y
}

# Whether some pair of 'tr' has the weight 0.
zeroPairs <- function(tr) {
    for (p in tr@pairs)
        if (!is.null(p) && any(p$weight == 0))
            return(TRUE)
    FALSE
}

## ---- collapse, by weights and by draws --------------------------------------

# collapseArray() through a weighted transform: the real-valued result.
collapseWeighted <- function(x, transform, call = NULL) {
    before <- transform@dimnamesBefore
    if (!beforeFits(x, transform@dimBefore, before))
        checkBefore(x, transform, before, call)
    ans <- .Call(C_collapse_R, pairsProduct(x, transform), transform@fromPairs)
    if (length(after <- transform@dimnamesAfter))
        dimnames(ans) <- after
    ans
}

## ---- a linear map along one dimension ---------------------------------------

# A linear map along one dimension of 'x', with weights of any sign: the
# value of after label 'to' is the sum of weight * (the value of label
# 'from') over the triples (from, to, weight), every other dimension kept.
# It is the route of a weighted crosswalk (extend to the pairs, multiply,
# collapse) without a crosswalk's rules on its weights (at least 0, adding
# up to 1 per label), for graduation by multipliers; not exported, and the
# public weighted crosswalk still refuses negative weights.
#
# 'x' an integer or double array; 'along' the name or number of its
# dimension; 'from' and 'to' labels (subscripts for a dimension without
# labels), 'weight' finite numbers, one per triple; 'toLabels' the after
# labels in order (a 'to' of NA, or not among them, is an error).  Before
# labels without a triple are not read; after labels without one are 0.
# The result is a double array, the after labels in the place of 'along'
# (with the names of 'x''s dimnames).
mapAlong <- function(x, along, from, to, weight, toLabels = unique(to),
                     call = NULL) {
    if (!is.array(x) || !is.numeric(x) || is.object(x))
        qxStop("'x' must be an integer or double array, not %s", describe(x),
               call = call)
    ext <- dim(x)
    dn <- dimnames(x)
    i <- if (is.character(along)) match(along, names(dn)) else as.integer(along)
    if (length(i) != 1L || is.na(i) || i < 1L || i > length(ext))
        qxStop("'along' must name a dimension of 'x'", call = call)
    weight <- as.double(weight)
    if (length(from) != length(to) || length(weight) != length(from) ||
        any(!is.finite(weight)))
        qxStop("'from', 'to' and 'weight' must have one entry per triple, the weights finite",
               call = call)
    labels <- dn[[i]]
    f <- if (is.null(labels)) match(as.integer(from), seq_len(ext[i]))
        else match(as.character(from), labels)
    t <- match(to, toLabels)
    if (anyNA(f) || anyNA(t) || !length(toLabels) || anyDuplicated(toLabels))
        qxStop("'from' must hold labels of dimension %s and 'to' the distinct 'toLabels'",
               along, call = call)
    # every before label feeds a pair (left out without one) and every
    # after label receives one (of weight 0 without one)
    lone <- setdiff(seq_len(ext[i]), f)
    none <- setdiff(seq_along(toLabels), t)
    f <- c(f, lone, rep(1L, length(none)))
    t <- c(t, integer(length(lone)), none)
    weight <- c(weight, double(length(lone) + length(none)))
    o <- order(f)
    pairs <- vector("list", length(ext))
    pairs[[i]] <- list(from = f[o], to = t[o], weight = weight[o])
    after <- ext
    after[i] <- length(toLabels)
    afterLabels <- if (!is.null(dn)) {
        dn[i] <- list(as.character(toLabels))
        dn
    }
    indices <- lapply(ext, seq_len)
    indices[i] <- list(NULL)
    tr <- weightedTransform(list(dimBefore = ext, dims = seq_along(ext),
                                 indices = indices, dimAfter = after,
                                 dimnamesBefore = list(),
                                 dimnamesAfter = list(), pairs = pairs), call)
    ans <- .Call(C_collapse_R, pairsProduct(x, tr), tr@fromPairs)
    if (!is.null(afterLabels))
        dimnames(ans) <- afterLabels
    ans
}

#' Collapse an array of counts by multinomial draws
#'
#' The integer version of [collapseArray()] for counts: through a weighted
#' transform (a [collapseTransform()] with a weighted crosswalk), each
#' before cell's whole-number count is split among its after cells by one
#' multinomial draw with the weights as probabilities, so every before
#' cell's count is kept exactly and the result holds whole numbers.
#' Through a transform without weights it is [collapseArray()] of the
#' counts, and draws nothing.
#'
#' The draws use R's random number generator, one call of [rmultinom()]'s
#' routine per before cell with a count of 1 or more, in increasing
#' position, over the cell's from-to pairs in the order of the crosswalk's
#' rows (`set.seed()` makes them reproducible).  A cell whose label has
#' one pair goes whole to its after label and draws no random number, as
#' `rmultinom()` with one category does not, so it is added by a plain
#' collapse and only the cells of split labels are drawn: the stream is
#' that of a draw for every cell.  Everything is checked before the first
#' draw, so an error leaves the random state untouched.  A share that the
#' crosswalk leaves out (`to = NA`) is drawn and dropped.  An `NA` count
#' makes every after cell that it reaches with a weight above 0 `NA`.
#'
#' Counts may be whole numbers stored as doubles up to 2^53, beyond the
#' integer range.  When their total is beyond it, a count above 2^31 - 1
#' is drawn in pieces: first every count up to 2^31 - 1, then what is
#' left of each, and so on, each piece one pass of the draws over the
#' cells (the sum of independent multinomial draws with the same
#' probabilities is a multinomial draw of the sum); counts within the
#' integer range give the stream described above.
#'
#' @param x an integer or double array of whole-number counts, from 0 to
#'   2^53, whose `dim` (and labels) are the transform's before array.
#' @param transform a collapse transform, weighted or not.
#' @return An array with the transform's after extents and labels: integer
#'   when every cell is in the integer range, else double (whole numbers).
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
    if (missing(x) || missing(transform))
        refuseMissing(c("x", "transform"), environment(), call)
    if (isJoint(transform))
        return(collapseDrawsJoint(x, transform, call))
    if (isWeighted(transform))
        return(weightedRoute("collapseDraws", x, transform, call = call))
    if (!inherits(transform, "CollapseTransform"))
        checkTransform(transform, "collapse", call)
    checkBefore(x, transform, attr(transform, "dimnamesBefore", exact = TRUE), call)
    wholeResult(collapseIn(drawnCounts(x, call), transform, call))
}

# Counts for the draws: whole numbers, at least 0, up to 2^53; an integer
# array when their total is in the integer range (so that no after cell
# can leave it), else a double one.
drawnCounts <- function(x, call) {
    bad <- if (is.integer(x)) {
        if (!isTRUE(min(x, 0L, na.rm = TRUE) < 0L)) integer() else which(x < 0L)
    } else which(x < 0 | x != trunc(x) | x > wholeMax)
    if (length(bad)) {
        k <- bad[1L]
        qxStop("'x' element %d%s is %s but collapseDraws() splits whole-number counts from 0 to 2^53: use collapseArray() for other values",
               k, cellLabel(k, dim(x), dimnames(x)), format(x[k], digits = 15),
               call = call)
    }
    if (isTRUE(sum(x, 0, na.rm = TRUE) <= intMax)) {
        if (is.integer(x))
            return(x)
        y <- as.integer(x)
    } else y <- as.double(x)
    attributes(y) <- attributes(x)
    y
}

# Whole counts as integers where every cell fits the integer range, else
# as doubles.
wholeResult <- function(ans) {
    if (is.double(ans) && !isTRUE(max(ans, 0, na.rm = TRUE) > intMax))
        storage.mode(ans) <- "integer"
    ans
}

# collapseDraws() through a weighted transform, of whole counts 'n' (an
# integer array, or a double one whose total leaves the integer range).
# An NA count makes the after cells that it reaches NA.
drawsWeighted <- function(n, tr) {
    na <- anyNA(n)
    if (na) {
        reached <- collapseWeighted(array(as.double(is.na(n)), dim(n)), tr)
        n[is.na(n)] <- 0L
    }
    route <- tr@drawRoute
    if (!length(route))
        route <- list(groups = tr@groups, collapse = tr@fromPairs,
                      pairs = tr@toPairs@dimAfter)
    ans <- if (!is.null(route$plain)) .Call(C_collapse_R, n, route$plain)
    ns <- if (is.null(route$subset)) n else .Call(C_extend_R, n, route$subset)
    if (!is.null(b <- route$binom) && is.integer(n)) {
        first <- stats::rbinom(length(ns), ns, rep_len(b$prob, length(ns)))
        dim(first) <- route$split
        split <- .Call(C_collapse_R, first, b$first) +
            .Call(C_collapse_R, ns - first, b$second)
        ans <- if (is.null(ans)) split else ans + split
    } else if (!is.null(route$groups)) {
        w <- if (is.null(route$weight))
            weighPairs(rep_len(1, prod(as.double(route$pairs))), tr)
        else rep_len(route$weight, prod(as.double(route$pairs)))
        split <- drawPieces(ns, w, route$groups, function(shares) {
            dim(shares) <- route$pairs
            .Call(C_collapse_R, shares, route$collapse)
        })
        ans <- if (is.null(ans)) split else ans + split
    }
    ans <- wholeResult(ans)
    if (na)
        ans[reached > 0] <- NA
    if (length(after <- tr@dimnamesAfter))
        dimnames(ans) <- after
    ans
}

# The multinomial draws of whole counts 'n' over the groups of 'groups'
# with the weights 'w', each result passed through 'collapse'.  Counts
# beyond the integer range are drawn in pieces of at most 2^31 - 1 (first
# every count up to that, then what is left, ...), each piece one pass of
# the draws over the groups, and the sums of the pieces, which are
# independent multinomial draws with the same probabilities, added up as
# doubles.
drawPieces <- function(n, w, groups, collapse) {
    if (!is.double(n))
        return(collapse(.Call(C_redistributeInnerDistn_R, n, w, groups)))
    ans <- 0
    repeat {
        piece <- pmin(n, intMax)
        n <- n - piece
        shares <- .Call(C_redistributeInnerDistn_R, as.integer(piece), w, groups)
        ans <- ans + collapse(as.double(shares))
        if (!(max(n, 0, na.rm = TRUE) > 0))
            return(ans)
    }
}

# The route of collapseDraws() through the weighted dimension 'd' with the
# pairs 'p' (the other slots as in weightedTransform()).  The cells whose
# label has one pair go whole to its after label, in 'plain', a collapse
# that excludes the split labels; the cells of split labels are taken out
# by the extend 'subset' and drawn over their pairs, the multinomial
# groups 'groups' (the pairs of a cell) in the order of the whole array, so
# that the random stream is the one of a draw for every cell (a label with
# one pair draws no random number).  'collapse' sends the pairs to their
# after cells; 'weight', recycled over the array of pairs ('pairs', its
# extents), holds their weights.
drawRoute <- function(dimBefore, dims, indices, dimAfter, d, p, before, call) {
    nB <- length(dimBefore)
    npairs <- tabulate(p$from, dimBefore[d])
    split <- which(npairs > 1L)
    one <- npairs == 1L
    seqs <- lapply(dimBefore, seq_len)
    plainInd <- indices
    plainInd[[d]] <- integer(dimBefore[d])
    plainInd[[d]][p$from[one[p$from]]] <- p$to[one[p$from]]
    plain <- if (any(one))
        structure(list(), dims = dims, indices = plainInd, dimAfter = dimAfter)
    if (!length(split))
        return(list(plain = plain))
    take <- which(p$from %in% split)
    subExt <- dimBefore
    subExt[d] <- length(split)
    pairsExt <- dimBefore
    pairsExt[d] <- length(take)
    subInd <- seqs
    subInd[[d]] <- split
    grpInd <- seqs
    grpInd[[d]] <- match(p$from[take], split)
    colInd <- indices
    colInd[[d]] <- as.integer(p$to[take])
    each <- prod(dimBefore[seq_len(d - 1L)])
    binom <- NULL
    if (all(npairs[split] == 2L)) {
        # one binomial draw per cell, as the multinomial routine makes it:
        # the probability of the first pair is w1 / (w1 + w2), normalised
        # once more as the routine does
        w1 <- p$weight[take[c(TRUE, FALSE)]]
        w2 <- p$weight[take[c(FALSE, TRUE)]]
        sum12 <- w1 + w2
        p1 <- w1 / sum12
        p2 <- w2 / sum12
        oneInd <- colInd
        oneInd[[d]] <- as.integer(p$to[take[c(TRUE, FALSE)]])
        twoInd <- colInd
        twoInd[[d]] <- as.integer(p$to[take[c(FALSE, TRUE)]])
        binom <- list(prob = rep(p1 / (p1 + p2), each = each),
                      first = structure(list(), dims = dims, indices = oneInd,
                                        dimAfter = dimAfter),
                      second = structure(list(), dims = dims, indices = twoInd,
                                         dimAfter = dimAfter))
    }
    list(plain = plain, binom = binom, split = subExt,
         subset = if (length(split) < dimBefore[d])
             structure(list(), dims = seq_len(nB), indices = subInd, dimAfter = subExt),
         groups = collapseFromDescription(list(dimBefore = pairsExt,
                                               dims = seq_len(nB), indices = grpInd,
                                               dimAfter = subExt,
                                               dimnamesBefore = list(),
                                               dimnamesAfter = list()), call),
         collapse = structure(list(), dims = dims, indices = colInd, dimAfter = dimAfter),
         pairs = pairsExt,
         weight = rep(as.double(p$weight[take]), each = each))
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
    # a before cell may collect more than the integer range from its pairs
    if (draws && !isTRUE(sum(counts, 0, na.rm = TRUE) <= intMax))
        ans <- wholeResult(.Call(C_collapse_R, `storage.mode<-`(shares, "double"),
                                 transform@groups))
    else ans <- .Call(C_collapse_R, shares, transform@groups)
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
