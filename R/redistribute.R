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
#' whose group's weights do not sum to a positive number is an error, and
#' so is one whose shares would leave the range of double precision (weights
#' whose sum overflows, or so small that count / sum does): the message
#' names the group and asks to rescale the weights.  Shares are never
#' infinite or `NaN` for a finite count, and no count is lost.
#' Everything is checked before the first draw, so that an error leaves
#' the random number stream as it was.  `redistributeDraws()` takes whole
#' counts beyond the integer range (whole numbers stored as doubles, up to
#' 2^53): such a count is drawn in pieces, first every count up to
#' 2^31 - 1, then what is left of each, and so on, each piece one pass of
#' the draws over the groups (a sum of independent multinomial draws with
#' the same proportions is a multinomial draw of the sum), and its shares
#' are whole doubles.  Before
#' cells outside every group stay 0.  The collapse of the shares through
#' the same transform gives the counts back (exactly for
#' `redistributeDraws()`, up to rounding for `redistributeMeans()`).
#'
#' @param counts counts of the after cells, by after position, one per
#'   after cell: a vector or an array (for instance from [collapseArray()]
#'   or [xtabs()]).  Whole numbers for `redistributeDraws()` (up to 2^53);
#'   `redistributeMeans()` also spreads fractional counts (estimates) by
#'   their expected values, and whole numbers beyond the integer range.
#'   `NA` or at least 0, and finite.
#' @param weights weights of the before cells, by before position, one per
#'   before cell: a vector or an array.  The weights that a group with a
#'   count above 0 reads must be finite and at least 0.
#' @param transform a collapse transform.
#' @return Real shares for `redistributeMeans()`, integer shares for
#'   `redistributeDraws()` (whole doubles when some share is beyond the
#'   integer range), one per element of `weights`: an array with the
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
    # the fast test first: it reads nothing that a missing argument lacks
    if (!missing(counts) && !missing(weights) && !missing(transform) &&
        isS4(transform) && sharesFast(counts, weights, transform) &&
        !is.na(top <- max(ans <- native(.Call(C_redistributeInnerMeans_R, counts, weights,
                                               transform), sys.call()), -Inf)) &&
        top < Inf) {
        attributes(ans) <- list(dim = dim(weights), dimnames = dimnames(weights))
        return(ans)
    }
    call <- sys.call()
    if (missing(counts) || missing(weights) || missing(transform))
        refuseMissing(c("counts", "weights", "transform"), environment(), call)
    if (!inherits(transform, "CollapseTransform")) {
        if (isWeighted(transform))
            return(weightedRoute("redistributeMeans", counts, weights, transform,
                                 call = call))
        if (isJoint(transform))
            return(redistributeJoint(counts, weights, transform, FALSE, call))
        checkTransform(transform, "collapse", call)
    }
    r <- sharesArgs(counts, weights, transform, FALSE, call)
    if (!is.integer(r$counts))
        return(meansFractional(r, transform, call))
    ans <- native(.Call(C_redistributeInnerMeans_R, r$counts, r$weights, transform), call)
    attributes(ans) <- r$shape
    meansChecked(ans, r, transform, call)
    if (r$na)
        ans[naCells(r$counts, transform)] <- NA
    ans
}

#' @rdname redistributeMeans
#' @export
redistributeDraws <- function(counts, weights, transform) {
    call <- sys.call()
    if (missing(counts) || missing(weights) || missing(transform))
        refuseMissing(c("counts", "weights", "transform"), environment(), call)
    if (!inherits(transform, "CollapseTransform")) {
        if (isWeighted(transform))
            return(weightedRoute("redistributeDraws", counts, weights, transform,
                                 call = call))
        if (isJoint(transform))
            return(redistributeJoint(counts, weights, transform, TRUE, call))
        checkTransform(transform, "collapse", call)
    }
    if (sharesFast(counts, weights, transform)) {
        ans <- native(.Call(C_redistributeInnerDistn_R, counts, weights, transform), call)
        attributes(ans) <- list(dim = dim(weights), dimnames = dimnames(weights))
        return(ans)
    }
    r <- sharesArgs(counts, weights, transform, TRUE, call)
    ans <- native(drawPieces(r$counts, r$weights, transform, identity), call)
    if (r$na)
        ans[naCells(r$counts, transform)] <- NA
    attributes(ans) <- r$shape
    wholeResult(ans)
}

# The fast test of both redistributions, in primitives: small integer
# counts and double weights laid out as a collapse of the transform's
# before array makes them, no count or weight below 0 or NA, and a total
# of weights that no group sum can overflow (so no weight is infinite).
# The means still check that no share is infinite (a ratio count / sum
# that overflows).  Whatever it lets through, sharesArgs() accepts.
# It reads the slots of a collapse transform directly, and the attributes
# of an object that carries them; other S4 objects fail it.
sharesFast <- function(counts, weights, transform)
    is.integer(counts) && is.double(weights) && length(weights) <= groupCheckCells &&
        !is.object(counts) && !is.object(weights) &&
        (if (isS4(transform))
            inherits(transform, "CollapseTransform") &&
            identical(dim(weights), transform@dimBefore) &&
            identical(dim(counts), transform@dimAfter) &&
            identical(dimnames(weights), transform@dimnamesBefore) &&
            identical(dimnames(counts), transform@dimnamesAfter)
        else identical(dim(weights), (slots <- attributes(transform))[["dimBefore"]]) &&
            identical(dim(counts), slots[["dimAfter"]]) &&
            identical(dimnames(weights), slots[["dimnamesBefore"]]) &&
            identical(dimnames(counts), slots[["dimnamesAfter"]])) &&
        length(weights) && !is.na(low <- min(counts, weights)) && low >= 0 &&
        sum(weights) < sumMax

# The largest total of weights that no group sum can overflow (a margin
# below the largest double).
sumMax <- 8e307

# Arrays of more cells than this check their shares by one collapse;
# smaller ones by max() and sum().
groupCheckCells <- 4096L

# Everything both redistributions check before spreading (and before any
# random draw): the lengths, shapes and labels of 'counts' and 'weights',
# counts at least 0, and for whole counts the weights that the native
# routines read (at least 0, not NA, and for the draws and small arrays of
# a total that no group sum can overflow).  The counts are integer unless
# 'whole' is FALSE and some are fractions or beyond the integer range.
# 'na' is TRUE when some count is NA; 'shape' holds the attributes of the
# shares; 'byMax' says how meansChecked() checks the means.
sharesArgs <- function(counts, weights, transform, whole, call) {
    n <- if (is.integer(counts) && !is.object(counts)) counts
        else if (whole) drawCounts(counts, call)
        else meanCounts(counts, call)
    w <- if (is.double(weights) && length(weights) <= intMax) weights
        else doubleArg(weights, "weights", call)
    if (!sharesFit(counts, weights, transform))
        explainShares(counts, weights, transform, call)
    low <- if (length(n)) min(n) else 0L
    if (is.na(low) || low < 0)
        checkCounts(n, transform, call)
    d <- dim(weights)
    ext <- attr(transform, "dimBefore", exact = TRUE)
    r <- list(counts = n, weights = w, na = is.na(low), whole = whole,
              byMax = whole || length(w) <= groupCheckCells || !is.integer(ext) ||
                  is.na(cells <- prod(ext)) || cells != length(w),
              shape = if (is.null(d)) sharesShape(weights, transform, call)
                      else if (is.object(weights)) weightsShape(weights, d, call)
                      else list(dim = d, dimnames = dimnames(weights)))
    if ((is.integer(n) || whole) && !weightsHold(w, r$byMax))
        explainWeights(r, transform, call = call)
    r
}

# The means of whole counts from the native routine, checked to be finite:
# by max() for 'byMax', else by one collapse of the shares against the
# counts, which also finds a count lost to a group sum beyond the range of
# doubles.
meansChecked <- function(ans, r, transform, call) {
    if (r$byMax) {
        if (is.na(top <- max(ans, -Inf)) || top == Inf)
            explainWeights(r, transform, call = call)
        return(invisible())
    }
    ext <- attr(transform, "dimBefore", exact = TRUE)
    n <- r$counts
    if (r$na)
        n[is.na(n)] <- 0L
    gap <- .Call(C_collapse_R, if (identical(dim(ans), ext)) ans else array(ans, ext),
                 transform) - n
    if (is.na(gap <- sum(gap * gap)) || gap >= 0.25)
        explainWeights(r, transform, call = call)
}

# The fast test of the arguments: counts and weights with the cells, the
# extents (for arrays of two or more dimensions) and the labels of the
# after and before arrays.  Whatever it lets through, explainShares()
# accepts.
sharesFit <- function(counts, weights, transform) {
    if (inherits(transform, "CollapseTransform")) {
        after <- transform@dimAfter
        before <- transform@dimBefore
        la <- transform@dimnamesAfter
        lb <- transform@dimnamesBefore
    } else {
        after <- attr(transform, "dimAfter", exact = TRUE)
        before <- attr(transform, "dimBefore", exact = TRUE)
        la <- attr(transform, "dimnamesAfter", exact = TRUE)
        lb <- attr(transform, "dimnamesBefore", exact = TRUE)
    }
    # an array of two or more dimensions that is not an object has the
    # cells of its extents
    (if (length(d <- dim(counts)) > 1L && !is.object(counts)) identical(d, after)
     else !is.na(cells <- prod(after)) && length(counts) == cells &&
         (length(d) < 2L || identical(d, after))) &&
    (if (length(d <- dim(weights)) > 1L && !is.object(weights)) identical(d, before)
     else !is.na(cells <- prod(before)) && length(weights) == cells &&
         (length(d) < 2L || identical(d, before))) &&
    (is.null(dn <- dimnames(counts)) || !length(la) || identical(dn, la)) &&
    (is.null(dn <- dimnames(weights)) || !length(lb) || identical(dn, lb))
}

# The fast test of the weights that the native routines read: all at least
# 0 and, for 'total', of a total that no group sum can overflow.  FALSE
# sends the call to explainWeights().
weightsHold <- function(w, total) {
    if (!length(w))
        return(TRUE)
    low <- min(w)
    !is.na(low) && low >= 0 && (!total || sum(w) < sumMax)
}

# What sharesFit() refuses, explained; silent for a transform without the
# extents (whose routine checks what it reads).
explainShares <- function(counts, weights, transform, call) {
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    before <- attr(transform, "dimnamesBefore", exact = TRUE)
    checkCells(counts, "counts", attr(transform, "dimAfter", exact = TRUE), "after", after, call)
    checkCells(weights, "weights", attr(transform, "dimBefore", exact = TRUE), "before", before, call)
    if (length(after))
        checkArrayLabels(counts, after, "counts", call)
    if (length(before))
        checkArrayLabels(weights, before, "weights", call)
}

# A count below 0 is an error naming it; NA counts pass.
checkCounts <- function(n, transform, call) {
    k <- which(n < 0)
    if (length(k)) {
        k <- k[1L]
        qxStop("'counts' element %d%s is %s but counts must be at least 0 (or NA)",
               k, cellLabel(k, attr(transform, "dimAfter", exact = TRUE),
                            attr(transform, "dimnamesAfter", exact = TRUE)),
               format(n[k], digits = 15), call = call, kind = "argument")
    }
}

# Counts for the draws: whole numbers, as integers, or as doubles when some
# are beyond the integer range (up to 2^53).
drawCounts <- function(counts, call) {
    if (is.double(counts) && any(frac <- counts != trunc(counts), na.rm = TRUE)) {
        k <- which(frac)[1L]
        qxStop("'counts' element %d is %s but redistributeDraws() draws whole numbers (redistributeMeans() spreads fractional counts by their expected values)",
               k, format(counts[k], digits = 15), call = call, kind = "argument")
    }
    if (is.double(counts) && !is.object(counts) &&
        isTRUE(max(abs(counts), 0, na.rm = TRUE) > intMax)) {
        if (length(counts) > intMax)
            tooLong(counts, "counts", call)
        k <- which(abs(counts) > wholeMax)
        if (length(k))
            qxStop("'counts' element %d is %s but redistributeDraws() draws whole numbers up to 2^53",
                   k[1L], format(counts[k[1L]], digits = 15), call = call,
                   kind = "argument")
        return(as.vector(counts))
    }
    intArg(counts, "counts", call = call)
}

# Counts for the means: whole numbers in the integer range as integers,
# else doubles; infinite counts are refused.
meanCounts <- function(counts, call) {
    if (!is.double(counts))
        return(intArg(counts, "counts", call = call))
    if (length(counts) > intMax)
        tooLong(counts, "counts", call)
    v <- if (is.object(counts)) as.vector(counts) else counts
    first <- if (length(v)) v[1L] else 0
    if ((is.na(first) || first == trunc(first)) &&
        all(v == trunc(v) & abs(v) <= intMax, na.rm = TRUE))
        return(as.integer(v))
    # fractions keep their attributes, which nothing reads
    if (max(v, -Inf, na.rm = TRUE) == Inf)
        qxStop("'counts' element %d is Inf but counts must be finite",
               which(v == Inf)[1L], call = call, kind = "argument")
    v
}

# 'x' has the cells of its array, and an array 'x' of two or more
# dimensions has the array's extents; 'labels' name the array's
# dimensions.
checkCells <- function(x, arg, ext, side, labels, call) {
    if (is.null(ext))
        return(invisible())
    if (!is.numeric(ext) || anyNA(ext))
        qxStop("the %s extents of the transform (%s) are not all numbers: check the transform with validObject()",
               side, paste(ext, collapse = " x "), call = call, kind = "transform")
    n <- prod(as.double(ext))
    if (length(x) != n)
        qxStop("'%s' has %.0f elements but the %s array has %.0f cells", arg,
               as.double(length(x)), side, n, call = call, kind = "argument")
    d <- dim(x)
    if (length(d) > 1L && (length(d) != length(ext) || any(d != ext))) {
        mine <- names(dimnames(x))
        theirs <- names(labels)
        qxStop("'%s' has the extents %s but the %s array has %s", arg,
               shapeOf(d, if (length(mine) == length(d)) mine),
               side, shapeOf(ext, if (length(theirs) == length(ext)) theirs),
               call = call, kind = "argument")
    }
}

# The attributes of the shares for weights with a dim: theirs, which must
# describe their elements.
weightsShape <- function(weights, d, call) {
    if (!isTRUE(prod(as.double(d)) == length(weights)))
        qxStop("'weights' has %.0f elements but its extents %s give %.0f cells",
               as.double(length(weights)), shapeOf(d, NULL), prod(as.double(d)),
               call = call, kind = "argument")
    list(dim = d, dimnames = dimnames(weights))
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

# ---- the means ----------------------------------------------------------------

# Fractional counts: the group sums by a collapse of the weights, the ratio
# count / sum per after cell, carried back to the before cells by one
# extend, times the weights.
meansFractional <- function(r, transform, call) {
    n <- r$counts
    w <- r$weights
    back <- backTransform(transform)
    if (is.null(back))
        qxStop("fractional 'counts' need a transform with 'indices' and 'dimBefore'", call = call, kind = "argument")
    if (!weightsHold(w, FALSE)) {
        explainWeights(r, transform, call = call)
        w[is.na(w) | w < 0] <- 0
    }
    ext <- attr(transform, "dimBefore", exact = TRUE)
    if (!identical(dim(w), ext))
        w <- array(w, ext)
    ratio <- n / .Call(C_collapse_R, w, transform)
    spread <- n > 0
    if (length(which(spread & !(is.finite(ratio) & ratio > 0))))
        explainWeights(r, transform, call = call)
    if (anyNA(ratio))
        ratio[!is.na(n) & n == 0] <- 0
    ans <- w * .Call(C_extend_R, back$pad(ratio), back$transform)
    if (anyNA(ans)) {
        # unread infinite weights times 0, and the groups of NA counts
        na <- if (r$na) is.na(spreadBack(ifelse(is.na(n), NA_real_, 0), back))
            else FALSE
        ans[is.na(ans)] <- 0
        ans[na] <- NA
    }
    if (max(n, -Inf, na.rm = TRUE) > sumMax || min(n[which(spread)], Inf) < 1e-300)
        explainWeights(r, transform, ans, call = call)
    attributes(ans) <- r$shape
    ans
}

# The first weight read by a group with a count above 0 that is not finite
# and at least 0 is an error naming it; so is the first such group whose
# weights sum to 0, or whose shares leave the range of doubles ('ans', the
# shares computed, shows shares that overflow).
explainWeights <- function(r, transform, ans = NULL, call) {
    w <- r$weights
    n <- r$counts
    spread <- !is.na(n) & n > 0
    back <- backTransform(transform)
    read <- if (is.null(back)) {
        read <- logical(length(w))
        for (k in which(spread))
            read[.Call(C_getIBefore_R, k, transform)] <- TRUE
        read
    } else spreadBack(as.double(spread), back) > 0
    bad <- which(read & !(is.finite(w) & w >= 0))
    if (length(bad)) {
        k <- bad[1L]
        qxStop("'weights' element %d%s is %s but weights must be finite and at least 0",
               k, cellLabel(k, attr(transform, "dimBefore", exact = TRUE),
                            attr(transform, "dimnamesBefore", exact = TRUE)),
               format(w[k], digits = 15), call = call, kind = "argument")
    }
    w[!read] <- 0
    sums <- if (is.null(back))
        vapply(seq_along(n), function(k)
            if (spread[k]) sum(w[.Call(C_getIBefore_R, k, transform)]) else 0, 0)
    else c(.Call(C_collapse_R, array(w, attr(transform, "dimBefore", exact = TRUE)),
                 transform))
    shares <- if (is.null(ans) || is.null(back)) n
        else c(.Call(C_collapse_R, ans, transform))
    ratio <- n / sums
    # shares in the subnormal range lose the count's digits
    k <- which(spread & !(is.finite(sums) & sums > 0 & is.finite(ratio) & ratio > 0 &
                              is.finite(shares) & shares > 0 &
                              abs(shares - n) <= 1e-9 * n))
    if (length(k)) {
        k <- k[1L]
        if (!isTRUE(sums[k] > 0))
            qxStop("weights for element %d of 'counts' sum to 0", k, call = call, kind = "argument")
        outOfRange(k, n[k], sums[k], transform, call)
    }
}

outOfRange <- function(k, count, sum, transform, call)
    qxStop("'counts' element %d%s is %s but the weights of its group sum to %s, so its shares are beyond the range of double precision: rescale the weights",
           k, cellLabel(k, attr(transform, "dimAfter", exact = TRUE),
                        attr(transform, "dimnamesAfter", exact = TRUE)),
           format(count, digits = 15),
           if (sum < Inf) format(sum, digits = 15) else "more than the largest double",
           call = call, kind = "argument")

# ---- after cells carried back to before cells ----------------------------------

# The extend transform that copies each after cell of a collapse transform
# to the before cells of its group: kept after-dimensions feed their before
# dimensions, dropped ones are new, and excluded subscripts read an extra
# slice of zeros (one more subscript of a kept dimension, a dimension of
# two subscripts for a dropped one).  'pad' puts an after array into the
# array that the extend reads.  NULL when the slots do not fit.
backTransform <- function(transform) {
    ind <- attr(transform, "indices", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    after <- attr(transform, "dimAfter", exact = TRUE)
    before <- attr(transform, "dimBefore", exact = TRUE)
    nB <- length(before)
    if (!is.integer(before) || !is.integer(after) || !is.integer(dims) || !is.list(ind) ||
        length(dims) != nB || length(ind) != nB || anyNA(before) || anyNA(after) ||
        anyNA(dims) || any(before < 1L) || any(after < 1L) ||
        !identical(sort(dims[dims > 0L]), seq_along(after)))
        return(NULL)
    ext <- after
    bdims <- integer(nB)
    bind <- vector("list", nB)
    for (i in seq_len(nB)) {
        v <- ind[[i]]
        top <- if (dims[i] > 0L) after[dims[i]] else 1L
        if (!is.integer(v) || length(v) != before[i] || anyNA(v) || any(v < 0L | v > top))
            return(NULL)
        cut <- v == 0L
        if (dims[i] > 0L) {
            if (any(cut)) {
                ext[dims[i]] <- top + 1L
                v[cut] <- top + 1L
            }
            bdims[i] <- dims[i]
            bind[[i]] <- v
        } else if (any(cut)) {
            ext <- c(ext, 2L)
            bdims[i] <- length(ext)
            bind[[i]] <- 2L - v
        } else {
            bind[i] <- list(integer(0))
        }
    }
    pad <- if (identical(ext, after))
        function(v) array(v, after)
    else function(v) {
        z <- array(0, ext)
        do.call(`[<-`, c(list(z), lapply(c(after, rep(1L, length(ext) - length(after))),
                                          seq_len), list(value = v)))
    }
    list(transform = structure(list(), dims = bdims, indices = bind, dimAfter = before),
         pad = pad)
}

# An after-array vector carried back to the before cells (0 for excluded
# ones).
spreadBack <- function(v, back)
    c(.Call(C_extend_R, back$pad(v), back$transform))

# The before cells of the groups of NA counts, whose shares are NA.
naCells <- function(n, transform) {
    na <- which(is.na(n))
    back <- if (length(na) > 64L) backTransform(transform)
    if (!is.null(back))
        return(which(is.na(spreadBack(ifelse(is.na(n), NA_real_, 0), back))))
    unlist(lapply(na, function(k) .Call(C_getIBefore_R, k, transform)))
}
