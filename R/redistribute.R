# Redistribution of after counts over before cells.

## ---- redistribution -------------------------------------------------------

#' Redistribute after-array counts over before cells
#'
#' Spreads the count of each after cell over the before cells that a
#' collapse transform adds into it (its group), in proportion to their
#' weights.  `redistributeMeans()` gives each before cell its expected
#' share, count / (sum of the group's weights) * weight.
#' `redistributeDraws()` gives whole-number shares drawn from a multinomial
#' distribution with the same proportions, so that each group's shares add
#' up to its count; it uses R's random number generator.
#'
#' A count of 0 spreads nothing, and the weights of its group are not read.
#' An `NA` count gives `NA` shares to its group, as `sum()` would; a
#' negative count is an error naming it, and so is a weight that a group
#' with a count above 0 reads and that is negative, `NA`, `NaN` or
#' infinite (with its cell, for a labelled transform).  A count above 0
#' whose group's weights do not sum to a positive number is an error.
#' Everything is checked before the first draw, so that an error leaves
#' the random number stream as it was.  Before
#' cells outside every group stay 0.  The collapse of the shares through
#' the same transform gives the counts back (exactly for
#' `redistributeDraws()`, up to rounding for `redistributeMeans()`).
#'
#' @param counts counts of the after cells, by after position, one per
#'   after cell: a vector or an array (for instance from [collapseArray()]
#'   or [xtabs()]).  Whole numbers for `redistributeDraws()`;
#'   `redistributeMeans()` also spreads fractional counts (estimates) by
#'   their expected values.  `NA` or at least 0.
#' @param weights weights of the before cells, by before position, one per
#'   before cell: a vector or an array.  The weights that a group with a
#'   count above 0 reads must be finite and at least 0.
#' @param transform a collapse transform.
#' @return Real shares for `redistributeMeans()`, integer shares for
#'   `redistributeDraws()`, one per element of `weights`: an array with the
#'   `dim` and `dimnames` of `weights` when it has a `dim`, else with the
#'   before extents and labels of the transform, else a plain vector.
#'   Arrays with labels are checked against the transform's, as in
#'   [collapseArray()].
#' @examples
#' tr <- collapseTransform(c(2, 3), dims = c(0, 1),
#'                         indices = list(c(1, 1), c(1, 1, 2)))
#' redistributeMeans(c(4, 10), c(2, 6, 1, 1, 3, 2), tr)
#' # estimates in thousands spread by their expected values
#' redistributeMeans(c(0.4, 1.25), c(2, 6, 1, 1, 3, 2), tr)
#' redistributeMeans(c(NA, 10), c(2, 6, 1, 1, 3, 2), tr)
#' set.seed(1)
#' redistributeDraws(c(4, 10), c(2, 6, 1, 1, 3, 2), tr)
#'
#' # the round trip on a labelled array
#' pop <- array(c(10, 20, 30, 40, 50, 60), c(3, 2),
#'              dimnames = list(age = c("0", "1", "2"), sex = c("F", "M")))
#' tr <- collapseTransform(pop, sex = NULL)
#' redistributeMeans(collapseArray(pop, tr), pop, tr)
#' @seealso [collapseArray()]
#' @export
redistributeMeans <- function(counts, weights, transform) {
    r <- redistributeArgs(counts, weights, transform, whole = FALSE, sys.call())
    ans <- if (is.integer(r$counts))
        .Call(C_redistributeInnerMeans_R, r$counts, r$weights, transform)
    else spreadFractions(r, transform, sys.call())
    if (anyNA(ans))
        checkWeights(r, transform, sys.call())
    if (anyNA(r$counts))
        ans[naCells(r$counts, transform)] <- NA
    if (length(r$shape))
        attributes(ans) <- r$shape
    ans
}

#' @rdname redistributeMeans
#' @export
redistributeDraws <- function(counts, weights, transform) {
    r <- redistributeArgs(counts, weights, transform, whole = TRUE, sys.call())
    ans <- .Call(C_redistributeInnerDistn_R, r$counts, r$weights, transform)
    if (anyNA(r$counts))
        ans[naCells(r$counts, transform)] <- NA
    if (length(r$shape))
        attributes(ans) <- r$shape
    ans
}

# Everything both redistributions check before spreading (and before any
# random draw): the transform, the lengths, shapes and labels of 'counts'
# and 'weights', counts at least 0, and the weights that a group reads
# finite and at least 0 (the means find an infinite weight by the NaN
# share it gives).  The counts are integer unless 'whole' is FALSE and some are
# fractions.
redistributeArgs <- function(counts, weights, transform, whole, call) {
    if (!inherits(transform, "CollapseTransform"))
        checkTransform(transform, "collapse", call)
    n <- if (is.integer(counts) && !is.object(counts)) counts
        else if (whole) drawCounts(counts, call)
        else meanCounts(counts, call)
    w <- if (is.double(weights) && length(weights) <= intMax) weights
        else doubleArg(weights, "weights", call)
    dimAfter <- attr(transform, "dimAfter", exact = TRUE)
    dimBefore <- attr(transform, "dimBefore", exact = TRUE)
    if (length(counts) != prod(dimAfter) ||
        (length(d <- dim(counts)) > 1L && !identical(d, dimAfter)))
        checkCells(counts, "counts", dimAfter, "after", call)
    if (length(weights) != prod(dimBefore) ||
        (length(d <- dim(weights)) > 1L && !identical(d, dimBefore)))
        checkCells(weights, "weights", dimBefore, "before", call)
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    if (length(after) && !is.null(dn <- dimnames(counts)) && !identical(dn, after))
        checkArrayLabels(counts, after, "counts", call)
    before <- attr(transform, "dimnamesBefore", exact = TRUE)
    if (length(before) && !is.null(dn <- dimnames(weights)) && !identical(dn, before))
        checkArrayLabels(weights, before, "weights", call)
    if (any(n < 0, na.rm = TRUE)) {
        k <- which(n < 0)[1L]
        qxStop("'counts' element %d%s is %s but counts must be at least 0 (or NA)",
               k, cellLabel(k, dimAfter, after), format(n[k], digits = 15), call = call, kind = "argument")
    }
    if (!is.integer(n) && any(is.infinite(n)))
        qxStop("'counts' element %d is %s but counts must be finite",
               which(is.infinite(n))[1L], format(n[is.infinite(n)][1L]), call = call, kind = "argument")
    r <- list(counts = n, weights = w,
              shape = if (is.null(d <- dim(weights))) sharesShape(weights, transform, call)
                      else list(dim = d, dimnames = dimnames(weights)))
    if (length(w) && !isTRUE(min(w) >= 0 && (!whole || max(w) < Inf)))
        checkWeights(r, transform, call)
    r
}

# Counts for the draws: whole numbers.
drawCounts <- function(counts, call) {
    if (is.double(counts) && any(frac <- counts != trunc(counts), na.rm = TRUE)) {
        k <- which(frac)[1L]
        qxStop("'counts' element %d is %s but redistributeDraws() draws whole numbers (redistributeMeans() spreads fractional counts by their expected values)",
               k, format(counts[k], digits = 15), call = call, kind = "argument")
    }
    intArg(counts, "counts", call = call)
}

# Counts for the means: whole numbers as integers, else doubles.
meanCounts <- function(counts, call) {
    if (!is.double(counts))
        return(intArg(counts, "counts", call = call))
    if (length(counts) > intMax)
        tooLong(counts, "counts", call)
    v <- if (is.null(attributes(counts))) counts else as.vector(counts)
    if (all(v == trunc(v) & abs(v) <= intMax, na.rm = TRUE))
        as.integer(v)
    else v
}

# 'x' has the cells of its array, and an array 'x' of two or more
# dimensions has the array's extents.
checkCells <- function(x, arg, ext, side, call) {
    if (is.null(ext))
        return(invisible())
    n <- prod(as.double(ext))
    if (length(x) != n)
        qxStop("'%s' has %.0f elements but the %s array has %.0f cells", arg,
               as.double(length(x)), side, n, call = call, kind = "argument")
    d <- dim(x)
    if (length(d) > 1L && (length(d) != length(ext) || any(d != ext)))
        qxStop("'%s' has the extents %s but the %s array has %s", arg,
               shapeOf(d, NULL), side, shapeOf(ext, NULL), call = call, kind = "argument")
}

# The attributes of the shares for weights without a dim: the transform's
# before extents and labels.
sharesShape <- function(weights, transform, call) {
    ext <- attr(transform, "dimBefore", exact = TRUE)
    if (!is.integer(ext) || anyNA(ext) || length(weights) != prod(as.double(ext)))
        return(NULL)
    before <- attr(transform, "dimnamesBefore", exact = TRUE)
    if (!length(before))
        return(list(dim = ext))
    if (!is.list(before) || length(before) != length(ext) ||
        any(lengths(before) != ext & !vapply(before, is.null, NA)))
        qxStop("the before labels of the transform do not fit its before array (%s): check the transform with validObject()",
               shapeOf(ext, NULL), call = call, kind = "argument")
    list(dim = ext, dimnames = before)
}

# The after position of every before cell (0 for an excluded one), from
# the 'indices' slot, or NULL for a transform without it.
afterOf <- function(transform) {
    ind <- attr(transform, "indices", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    mult <- multiplierOf(attr(transform, "dimAfter", exact = TRUE))
    if (!is.list(ind) || is.null(attr(transform, "dimBefore", exact = TRUE)))
        return(NULL)
    pos <- 0
    for (i in seq_along(ind)) {
        v <- ind[[i]]
        part <- if (dims[i] > 0L) (v - 1) * mult[dims[i]] else 0 * v
        part[v < 1L] <- NA
        pos <- as.vector(outer(pos, part, "+"))
    }
    pos[is.na(pos)] <- -1
    as.integer(pos + 1)
}

# The first weight read by a group with a count above 0 that is not
# finite and at least 0 is an error naming it.
checkWeights <- function(r, transform, call) {
    w <- r$weights
    n <- r$counts
    map <- afterOf(transform)
    read <- if (is.null(map)) {
        read <- logical(length(w))
        for (k in which(n > 0))
            read[.Call(C_getIBefore_R, k, transform)] <- TRUE
        read
    } else {
        map > 0L & !is.na(n[pmax(map, 1L)]) & n[pmax(map, 1L)] > 0
    }
    bad <- which(read & !(is.finite(w) & w >= 0))
    if (length(bad)) {
        k <- bad[1L]
        qxStop("'weights' element %d%s is %s but weights must be finite and at least 0",
               k, cellLabel(k, attr(transform, "dimBefore", exact = TRUE),
                            attr(transform, "dimnamesBefore", exact = TRUE)),
               format(w[k], digits = 15), call = call, kind = "argument")
    }
}

# The expected shares of fractional counts: weight * (count / sum of the
# group's weights), as the native routine spreads whole counts.
spreadFractions <- function(r, transform, call) {
    w <- r$weights
    n <- r$counts
    map <- afterOf(transform)
    if (is.null(map))
        qxStop("fractional 'counts' need a transform with 'indices' and 'dimBefore'", call = call, kind = "argument")
    sums <- c(.Call(C_collapse_R, array(w, attr(transform, "dimBefore", exact = TRUE)),
                    transform))
    spread <- which(n > 0)
    zero <- spread[!(sums[spread] > 0)]
    if (length(zero))
        qxStop("weights for element %d of 'counts' sum to 0", zero[1L], call = call, kind = "argument")
    ratio <- numeric(length(n))
    ratio[spread] <- n[spread] / sums[spread]
    ans <- numeric(length(w))
    sel <- which(map > 0L)
    sel <- sel[ratio[map[sel]] > 0]
    ans[sel] <- w[sel] * ratio[map[sel]]
    ans
}

# The before cells of the groups of NA counts, whose shares are NA.
naCells <- function(n, transform)
    unlist(lapply(which(is.na(n)), function(k)
        .Call(C_getIBefore_R, k, transform)))

