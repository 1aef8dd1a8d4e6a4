# Wrappers over the native routines.  They coerce whole-number doubles to
# integer and integer means or weights to double, refuse what is not a
# transform of the kind the routine takes, run the lookups over vectors,
# and give results the labels and shape of what the caller passed.  The
# native routine checks what it reads, and its errors reach the caller as
# they are.  Transforms are not validated here.

# Refuses a transform of the other kind, and an object without any of the
# slots; any other object reaches the native routine, which reads the slots
# it needs.
checkTransform <- function(transform, kind, call = sys.call(-1L)) {
    if (kind == "collapse") {
        if (inherits(transform, "CollapseTransform")) return()
        other <- "ExtendTransform"
    } else {
        if (inherits(transform, "ExtendTransform")) return()
        other <- "CollapseTransform"
    }
    if (inherits(transform, other) ||
        (is.null(attr(transform, "dims", exact = TRUE)) &&
         is.null(attr(transform, "indices", exact = TRUE)) &&
         is.null(attr(transform, "invIndices", exact = TRUE))))
        stop(simpleError(sprintf("'transform' must be %s transform, not %s",
                                 if (kind == "collapse") "a collapse" else "an extend",
                                 describe(transform)), call))
    invisible()
}

labelsSlot <- function(transform, name) attr(transform, name, exact = TRUE)

# The positions of a lookup, as integers.
positionArg <- function(position, transform, call) {
    checkTransform(transform, "collapse", call)
    asIntegerArg(position, "position", call)
}

# 'look' over the elements of 'p' other than one: vapply with 'value', or
# a list when 'value' is NULL, with the names of 'position'.  An error names
# the element and is reported as the wrapper's ('call').  A single position
# is looked up by the wrapper itself, whose call the native errors carry.
lookupEach <- function(look, p, position, value, call) {
    k <- 0L
    one <- function(q) {
        k <<- k + 1L
        look(q)
    }
    ans <- tryCatch(if (is.null(value)) lapply(p, one) else vapply(p, one, value),
                    error = function(e) stop(simpleError(sprintf(
                        "'position' entry %d: %s", k, conditionMessage(e)), call)))
    names(ans) <- names(position)
    ans
}

# The after labels of a transform on a collapse or extend result.
withAfterLabels <- function(ans, transform) {
    after <- labelsSlot(transform, "dimnamesAfter")
    if (length(after) && length(after) == length(dim(ans)))
        dimnames(ans) <- after
    ans
}

## ---- collapse and extend --------------------------------------------------

#' Collapse an array
#'
#' Adds every kept cell of a before array into the after cell that a
#' collapse transform assigns to it.  After cells that receive nothing hold
#' 0.  An integer `NA` in a kept cell makes its after cell `NA`; a real
#' `NA` or `NaN` spreads through the addition; values in excluded cells are
#' never read.
#'
#' @param x an integer or real array whose `dim` is the transform's
#'   `dimBefore`.  When both `x` and the transform have labels, they must
#'   agree: an array whose dimensions or labels differ from the transform's
#'   is an error naming the dimension.
#' @param transform a collapse transform, usually from
#'   [collapseTransform()].
#' @return An array of the type of `x` with `dim` equal to the transform's
#'   `dimAfter`, and the after labels as `dimnames` when the transform has
#'   them; no other attributes.  An integer total beyond the
#'   32-bit range becomes `NA` with a warning.  If any after extent is 0 the
#'   result is an empty array of the type of `x`, whatever that type.  A
#'   transform that drops every before-dimension has no after array, and
#'   collapsing through it is an error (use `sum()` for the total).
#' @examples
#' pop <- array(1:24, c(3, 2, 4),
#'              dimnames = list(age = c("0-4", "5-9", "10+"),
#'                              sex = c("F", "M"),
#'                              region = c("a", "b", "c", "d")))
#' tr <- collapseTransform(pop, age = c("0-9", "0-9", "10+"), sex = NULL,
#'                         region = c("a", "b", "c", NA))
#' collapseArray(pop, tr)
#' # positional
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' collapseArray(array(1:24, c(3, 2, 4)), tr)
#' # a transpose
#' collapseArray(matrix(1:6, 2), collapseTransform(c(2, 3), c(2, 1),
#'                                                 list(1:2, 1:3)))
#' @seealso [extendArray()], [redistributeMeans()]
#' @export
collapseArray <- function(x, transform) {
    checkTransform(transform, "collapse")
    checkArrayLabels(x, labelsSlot(transform, "dimnamesBefore"), "x")
    ans <- .Call(C_collapse_R, x, transform)
    withAfterLabels(ans, transform)
}

#' Extend an array
#'
#' Builds an after array in which every cell copies one cell of the before
#' array through an extend transform: values are repeated along new
#' after-dimensions, and before subscripts may be repeated, reordered or
#' left out along the others.  A before-dimension that the transform does
#' not name is read at subscript 1.
#'
#' @param x an integer or real array.  When both `x` and the transform have
#'   labels, they must agree.
#' @param transform an extend transform, usually from [extendTransform()].
#' @return An array of the type of `x` with `dim` equal to the transform's
#'   `dimAfter`, and the after labels as `dimnames` when the transform has
#'   them; no other attributes.
#' @examples
#' rates <- array(c(0.1, 0.3), 2, dimnames = list(sex = c("F", "M")))
#' tr <- extendTransform(rates, list(sex = c("F", "M"), year = 2024:2026))
#' extendArray(rates, tr)
#' # positional
#' tr <- extendTransform(dims = c(0, 1), indices = list(NULL, c(2, 1)),
#'                       dimAfter = c(3, 2))
#' extendArray(array(c(10L, 20L), 2), tr)
#' @seealso [collapseArray()]
#' @export
extendArray <- function(x, transform) {
    checkTransform(transform, "extend")
    checkArrayLabels(x, labelsSlot(transform, "dimnamesBefore"), "x")
    ans <- .Call(C_extend_R, x, transform)
    withAfterLabels(ans, transform)
}

## ---- cell lookups ---------------------------------------------------------

#' Map cells across a collapse transform
#'
#' `cellAfter()` gives the position of the after cell that a before cell
#' feeds, or 0 for an excluded cell.  `cellsBefore()` gives the positions of
#' all before cells that feed an after cell.  `cellsShared()` gives the
#' positions of all before cells that feed the same after cell as a given
#' before cell, that cell included, or an empty vector for an excluded
#' cell.  Each takes any number of positions.
#'
#' Before cells are listed with the first before-dimension turning
#' fastest, each dimension in the order of its `invIndices` vector
#' (increasing for a transform from [collapseTransform()]).
#'
#' @param position a vector of positions (1-based, first subscript
#'   fastest): of before cells for `cellAfter()` and `cellsShared()`, of
#'   after cells for `cellsBefore()`.  Every element is used; a position
#'   outside its array is an error naming the element.
#' @param transform a collapse transform.
#' @return `cellAfter()`: an integer vector as long as `position`, with its
#'   names.  `cellsBefore()`, `cellsShared()`: for a single position, an
#'   integer vector of before positions; otherwise a list with one such
#'   vector per position, with the names of `position`.
#' @examples
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' cellAfter(14, tr)        # before margin (2, 1, 3) goes to after position 5
#' cellAfter(c(14, 20), tr) # 5, and 0: cell 20 is excluded
#' cellsBefore(5, tr)       # 13 14 16 17
#' cellsBefore(1:2, tr)     # a list
#' cellsShared(13, tr)      # the same four cells
#' cellsShared(20, tr)      # integer(0)
#' # the after cell of every before cell
#' cellAfter(seq_len(24), tr)
#' @seealso [posToMar()], [transformedIndex()]
#' @export
cellAfter <- function(position, transform) {
    p <- positionArg(position, transform, sys.call())
    if (length(p) != 1L)
        return(lookupEach(function(q) .Call(C_getIAfter_R, q, transform), p,
                          position, 0L, sys.call()))
    ans <- .Call(C_getIAfter_R, p, transform)
    names(ans) <- names(position)
    ans
}

#' @rdname cellAfter
#' @export
cellsBefore <- function(position, transform) {
    p <- positionArg(position, transform, sys.call())
    if (length(p) != 1L)
        return(lookupEach(function(q) .Call(C_getIBefore_R, q, transform), p,
                          position, NULL, sys.call()))
    .Call(C_getIBefore_R, p, transform)
}

#' @rdname cellAfter
#' @export
cellsShared <- function(position, transform) {
    p <- positionArg(position, transform, sys.call())
    if (length(p) != 1L)
        return(lookupEach(function(q) .Call(C_getIShared_R, q, transform), p,
                          position, NULL, sys.call()))
    .Call(C_getIShared_R, p, transform)
}

## ---- index queries --------------------------------------------------------

#' Subscript-level queries on a collapse transform
#'
#' `transformedIndex()` gives the after margin of a before cell.
#' `affectingIndices()` gives, per before-dimension, the subscripts whose
#' cells feed an after cell.  `relatedIndices()` gives, per
#' before-dimension, the subscripts whose cells go to the same after cell
#' as a given before cell.  The before cells concerned are all combinations
#' of the subscripts listed.
#'
#' `transformedIndex()` looks only at the before-dimensions that are kept:
#' a cell excluded only on a dropped dimension still gets its after margin.
#' `relatedIndices()` looks at all of them, and gives an excluded cell its
#' own subscripts.
#'
#' @param margin a margin (one 1-based subscript per dimension): of a before
#'   cell for `transformedIndex()` and `relatedIndices()`, of an after cell
#'   for `affectingIndices()`.
#' @param transform a collapse transform.
#' @return `transformedIndex()`: an integer vector with one entry per
#'   after-dimension, or `NULL` for a cell excluded on a kept dimension.
#'   The others: a list with one increasing integer vector per
#'   before-dimension.
#' @examples
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' transformedIndex(c(2, 1, 3), tr)   # (1, 3)
#' transformedIndex(c(2, 1, 4), tr)   # NULL: excluded
#' affectingIndices(c(1, 3), tr)      # (1, 2), (1, 2), (3)
#' relatedIndices(c(2, 1, 3), tr)     # the same
#' relatedIndices(c(3, 2, 4), tr)     # excluded: (3), (2), (4)
#' @seealso [cellAfter()]
#' @export
transformedIndex <- function(margin, transform) {
    checkTransform(transform, "collapse")
    .Call(C_get_transformed_index_R, asIntegerArg(margin, "margin"), transform)
}

#' @rdname transformedIndex
#' @export
affectingIndices <- function(margin, transform) {
    checkTransform(transform, "collapse")
    .Call(C_get_affecting_indices_R, asIntegerArg(margin, "margin"), transform)
}

#' @rdname transformedIndex
#' @export
relatedIndices <- function(margin, transform) {
    checkTransform(transform, "collapse")
    .Call(C_get_related_indices_R, asIntegerArg(margin, "margin"), transform)
}

## ---- positions and margins ------------------------------------------------

# Whole numbers as integers, or an error naming the argument.
wholeArg <- function(x, name, call, kind = "a numeric vector") {
    y <- asIntegerArg(x, name, call)
    if (!is.integer(y))
        stop(simpleError(sprintf("'%s' must be %s, not %s", name, kind,
                                 describe(x)), call))
    y
}

# Extents as integers, each at least 1, the array within the integer range.
extentsArg <- function(extents, call) {
    ext <- wholeArg(extents, "extents", call)
    msg <- checkExtents(ext, "extents", 1L, "the array")
    if (!is.null(msg))
        stop(simpleError(msg, call))
    ext
}

#' Convert between positions and margins
#'
#' Arrays are stored with the first subscript varying fastest.
#' `posToMar()` gives the margins (one subscript per dimension) of the
#' cells at some positions, as [arrayInd()] does; `marToPos()` gives the
#' positions of the cells with some margins.  Each inverts the other.
#'
#' @param positions a vector of positions, each in `1..prod(extents)`.
#' @param extents the extents of the array (its `dim`), each at least 1.
#' @param margins a margin (a vector with one subscript per dimension) or
#'   a matrix with one margin per row; each subscript must lie within its
#'   extent.
#' @return `posToMar()`: an integer matrix with one row per position and
#'   one column per dimension (named after `extents`, when it has names).
#'   `marToPos()`: an integer vector with one position per margin; 1 for
#'   empty `extents`.  Anything out of range is an error naming the entry.
#' @examples
#' posToMar(14, c(3, 2, 4))             # 2 1 3
#' posToMar(c(1, 14, 24), c(3, 2, 4))   # a row per position
#' marToPos(c(2, 1, 3), c(3, 2, 4))     # 14
#' marToPos(posToMar(1:24, c(3, 2, 4)), c(3, 2, 4))   # 1:24
#' @export
posToMar <- function(positions, extents) {
    call <- sys.call()
    ext <- extentsArg(extents, call)
    p <- wholeArg(positions, "positions", call)
    n <- prod(as.double(ext))
    bad <- which(is.na(p) | p < 1L | p > n)
    if (length(bad))
        stop(simpleError(sprintf("'positions' entry %d is %s but the array has %.0f cells",
                                 bad[1L], showInt(p[bad[1L]]), n), call))
    ans <- matrix(as.integer(unlist(lapply(p, function(q)
                      .Call(C_posToMar_R, q, ext)))),
                  nrow = length(p), ncol = length(ext), byrow = TRUE)
    if (!is.null(names(extents)))
        colnames(ans) <- names(extents)
    ans
}

#' @rdname posToMar
#' @export
marToPos <- function(margins, extents) {
    call <- sys.call()
    ext <- extentsArg(extents, call)
    m <- wholeArg(margins, "margins", call, "a numeric vector or matrix")
    if (is.matrix(margins)) {
        m <- matrix(m, nrow(margins), ncol(margins))
        what <- sprintf("'margins' has %d columns", ncol(m))
    } else {
        m <- matrix(m, 1L)
        what <- sprintf("'margins' has %d entries", ncol(m))
    }
    if (ncol(m) != length(ext))
        stop(simpleError(sprintf("%s but 'extents' has %d", what, length(ext)),
                         call))
    top <- ext[col(m)]
    bad <- which(is.na(m) | m < 1L | m > top)
    if (length(bad)) {
        b <- bad[1L]
        where <- if (is.matrix(margins))
            sprintf("row %d column %d", row(m)[b], col(m)[b])
        else sprintf("entry %d", col(m)[b])
        stop(simpleError(sprintf("'margins' %s is %s but must lie in 1..%d (extent %d)",
                                 where, showInt(m[b]), top[b], col(m)[b]),
                         call))
    }
    mult <- as.integer(multiplierOf(ext))
    vapply(seq_len(nrow(m)), function(i) .Call(C_marToPos_R, m[i, ], mult), 0L)
}

## ---- margin mapping -------------------------------------------------------

#' Map margins across a collapse transform
#'
#' `marBeforeToMarAfter()` gives the after margin of a before cell, all
#' zeros for an excluded cell.  `marAfterToPosBefore()` gives the positions
#' of the before cells that feed the after cell with a margin, in the order
#' of [cellsBefore()].  They read the transform's `indices`, `dims` and
#' `dimAfter` (the first) or `dims`, `multiplierBefore` and `invIndices`
#' (the second).
#'
#' @param marBefore a before margin.
#' @param marAfter an after margin.
#' @param transform a collapse transform.
#' @return An integer vector: an after margin with one entry per
#'   after-dimension, or before positions.
#' @examples
#' tr <- collapseTransform(c(3, 2), dims = c(1, 2),
#'                         indices = list(c(1, 1, 2), c(1, 2)))
#' marBeforeToMarAfter(c(2, 2), tr)   # 1 2
#' marAfterToPosBefore(c(1, 2), tr)   # 4 5
#' @seealso [cellAfter()], [transformedIndex()]
#' @export
marBeforeToMarAfter <- function(marBefore, transform) {
    checkTransform(transform, "collapse")
    .Call(C_marBeforeToMarAfter_R, asIntegerArg(marBefore, "marBefore"),
          methods::slot(transform, "indices"),
          methods::slot(transform, "dims"),
          methods::slot(transform, "dimAfter"))
}

#' @rdname marBeforeToMarAfter
#' @export
marAfterToPosBefore <- function(marAfter, transform) {
    checkTransform(transform, "collapse")
    .Call(C_marAfterToPosBefore_R, asIntegerArg(marAfter, "marAfter"),
          methods::slot(transform, "dims"),
          methods::slot(transform, "multiplierBefore"),
          methods::slot(transform, "invIndices"))
}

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
#' negative count is an error naming it.  A count of 1 or more whose
#' group's weights do not sum to a positive number is an error.  Before
#' cells outside every group stay 0.  The collapse of the shares through
#' the same transform gives the counts back (exactly for
#' `redistributeDraws()`, up to rounding for `redistributeMeans()`).
#'
#' @param counts counts of the after cells, by after position: whole
#'   numbers, as a vector or an array (for instance from [collapseArray()]
#'   or [xtabs()]); may be shorter than the after array.
#' @param weights weights of the before cells, by before position: a
#'   vector or an array.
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
    n <- countsArg(counts, weights, transform, sys.call())
    ans <- .Call(C_redistributeInnerMeans_R, n, asDoubleArg(weights), transform)
    shapeShares(ans, NA_real_, n, weights, transform)
}

#' @rdname redistributeMeans
#' @export
redistributeDraws <- function(counts, weights, transform) {
    n <- countsArg(counts, weights, transform, sys.call())
    ans <- .Call(C_redistributeInnerDistn_R, n, asDoubleArg(weights), transform)
    shapeShares(ans, NA_integer_, n, weights, transform)
}

# The checks of both redistributions that the native routine does not make
# (it spreads nothing for NA and negative counts): the counts as integers.
countsArg <- function(counts, weights, transform, call) {
    checkTransform(transform, "collapse", call)
    after <- labelsSlot(transform, "dimnamesAfter")
    checkArrayLabels(counts, after, "counts", call)
    checkArrayLabels(weights, labelsSlot(transform, "dimnamesBefore"),
                     "weights", call)
    n <- asIntegerArg(counts, "counts", call)
    if (is.integer(n) && length(neg <- which(n < 0L))) {
        k <- neg[1L]
        stop(simpleError(sprintf(
            "'counts' element %d%s is %d but counts must be at least 0 (or NA)",
            k, cellLabel(k, attr(transform, "dimAfter", exact = TRUE), after),
            n[k]), call))
    }
    n
}

# NA shares for the groups of NA counts, and the shape of the weights or of
# the transform's before array.
shapeShares <- function(ans, na, n, weights, transform) {
    for (k in which(is.na(n)))
        ans[.Call(C_getIBefore_R, k, transform)] <- na
    if (!is.null(dim(weights))) {
        dim(ans) <- dim(weights)
        dimnames(ans) <- dimnames(weights)
        return(ans)
    }
    dimBefore <- attr(transform, "dimBefore", exact = TRUE)
    if (is.integer(dimBefore) && !anyNA(dimBefore) &&
        length(ans) == prod(as.double(dimBefore))) {
        dim(ans) <- dimBefore
        before <- labelsSlot(transform, "dimnamesBefore")
        if (length(before) == length(dimBefore))
            dimnames(ans) <- before
    }
    ans
}

## ---- Poisson pairs --------------------------------------------------------

#' Pairs of Poisson draws with a bounded difference
#'
#' For each element draws `y1 ~ Poisson(mean1)` and `y2 ~ Poisson(mean2)`
#' until `y1 - y2` is at least `lower`, making at most `maxAttempt` attempts.
#'
#' An element with a missing mean or bound gives three `NA`s and makes no
#' draw.  An element that no attempt accepts, or any element when
#' `maxAttempt` is below 1 or `NA`, gives `NA` for `y1` and `y2` and its
#' bound for `y3`.  A draw that cannot be held as an integer (a negative,
#' infinite or huge mean) gives `NA`s with a warning.
#'
#' @param mean1,mean2 means of the first and the second draw; `mean2` at
#'   least as long as `mean1`.  Vectors or arrays: only the values are read.
#' @param lower smallest accepted difference `y1 - y2`, at least as long
#'   as `mean1`; whole numbers, as a vector or an array.
#' @param maxAttempt the most attempts per element (a single number).
#' @return A list of three integer vectors as long as `mean1`: `y1`, `y2`
#'   and `y3` (the difference, or the bound where nothing was accepted).
#' @examples
#' set.seed(2)
#' rpoisDiffConstr(c(5, 5, 2), c(1, 3, 0), lower = c(2, 0, 1),
#'                 maxAttempt = 10)
#' @export
rpoisDiffConstr <- function(mean1, mean2, lower, maxAttempt)
    .Call(C_rpoisDiffConstr_R, asDoubleArg(mean1), asDoubleArg(mean2),
          asIntegerArg(lower, "lower"),
          asIntegerArg(maxAttempt, "maxAttempt"))
