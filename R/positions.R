# Positions and margins: index queries on a collapse transform,
# conversion between positions and margins, and margin mapping.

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
    call <- sys.call()
    if (missing(margin) || missing(transform))
        refuseMissing(c("margin", "transform"), environment(), call)
    checkTransform(transform, "collapse", call)
    m <- intArg(margin, "margin", call = call)
    native(.Call(C_get_transformed_index_R, m, transform), call)
}

#' @rdname transformedIndex
#' @export
affectingIndices <- function(margin, transform) {
    call <- sys.call()
    if (missing(margin) || missing(transform))
        refuseMissing(c("margin", "transform"), environment(), call)
    checkTransform(transform, "collapse", call)
    m <- intArg(margin, "margin", call = call)
    checkAfterMargin(m, attr(transform, "dimAfter", exact = TRUE), call)
    native(.Call(C_get_affecting_indices_R, m, transform), call)
}

# An after margin lies in the after array, when the transform has its
# extents.
checkAfterMargin <- function(m, ext, call) {
    if (is.null(ext))
        return(invisible())
    if (length(m) != length(ext))
        qxStop("'margin' has %d entries but the after array has %s",
               length(m), plural(length(ext), "dimension"), call = call, kind = "argument")
    bad <- which(is.na(m) | m < 1L | m > ext)
    if (length(bad))
        qxStop("'margin' entry %d is %s but must lie in 1..%d (the extent of after-dimension %d)",
               bad[1L], showInt(m[bad[1L]]), ext[bad[1L]], bad[1L], call = call, kind = "argument")
}

#' @rdname transformedIndex
#' @export
relatedIndices <- function(margin, transform) {
    call <- sys.call()
    if (missing(margin) || missing(transform))
        refuseMissing(c("margin", "transform"), environment(), call)
    checkTransform(transform, "collapse", call)
    m <- intArg(margin, "margin", call = call)
    native(.Call(C_get_related_indices_R, m, transform), call)
}

## ---- positions and margins ------------------------------------------------

# Extents as integers, each at least 1, the array within the integer range.
extentsArg <- function(extents, call) {
    ext <- intArg(extents, "extents", call = call)
    if (anyNA(ext) || any(ext < 1L) || prod(ext) > intMax)
        qxStop("%s", checkExtents(ext, "extents", 1L, "the array"), call = call, kind = "argument")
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
    if (missing(positions) || missing(extents))
        refuseMissing(c("positions", "extents"), environment(), call)
    ext <- extentsArg(extents, call)
    p <- intArg(positions, "positions", call = call)
    n <- prod(as.double(ext))
    if (anyNA(p) || any(p < 1L | p > n)) {
        bad <- which(is.na(p) | p < 1L | p > n)[1L]
        qxStop("'positions' entry %d is %s but the array has %.0f cells",
               bad, showInt(p[bad]), n, call = call, kind = "argument")
    }
    ans <- if (length(p) == 1L)
        matrix(.Call(C_posToMar_R, p, ext), 1L, length(ext))
    else matrix(as.integer(unlist(marginsOf(p, ext), use.names = FALSE)),
                length(p), length(ext))
    if (!is.null(names(extents)))
        colnames(ans) <- names(extents)
    ans
}

#' @rdname posToMar
#' @export
marToPos <- function(margins, extents) {
    call <- sys.call()
    if (missing(margins) || missing(extents))
        refuseMissing(c("margins", "extents"), environment(), call)
    ext <- extentsArg(extents, call)
    m <- intArg(margins, "margins", kind = "a numeric vector or matrix", call = call)
    matrixForm <- is.matrix(margins)
    if (!matrixForm) {
        if (length(m) != length(ext))
            qxStop("'margins' has %d entries but 'extents' has %d", length(m),
                   length(ext), call = call, kind = "argument")
        if (anyNA(m) || any(m < 1L | m > ext))
            badMargin(matrix(m, 1L), ext, FALSE, call)
        return(.Call(C_marToPos_R, m, as.integer(multiplierOf(ext))))
    }
    m <- matrix(m, nrow(margins), ncol(margins))
    if (ncol(m) != length(ext))
        qxStop("'margins' has %d columns but 'extents' has %d", ncol(m),
               length(ext), call = call, kind = "argument")
    if (anyNA(m) || any(m < 1L | m > rep(ext, each = nrow(m))))
        badMargin(m, ext, TRUE, call)
    as.integer(drop((m - 1L) %*% multiplierOf(ext)) + 1)
}

# The first margin entry outside its extent, as an error.
badMargin <- function(m, ext, matrixForm, call) {
    top <- ext[col(m)]
    b <- which(is.na(m) | m < 1L | m > top)[1L]
    where <- if (matrixForm) sprintf("row %d column %d", row(m)[b], col(m)[b])
        else sprintf("entry %d", col(m)[b])
    qxStop("'margins' %s is %s but must lie in 1..%d (the extent of dimension %d)",
           where, showInt(m[b]), top[b], col(m)[b], call = call, kind = "argument")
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
    call <- sys.call()
    if (missing(marBefore) || missing(transform))
        refuseMissing(c("marBefore", "transform"), environment(), call)
    checkTransform(transform, "collapse", call)
    m <- intArg(marBefore, "marBefore", call = call)
    native(.Call(C_marBeforeToMarAfter_R, m,
                 attr(transform, "indices", exact = TRUE),
                 attr(transform, "dims", exact = TRUE),
                 attr(transform, "dimAfter", exact = TRUE)), call)
}

#' @rdname marBeforeToMarAfter
#' @export
marAfterToPosBefore <- function(marAfter, transform) {
    call <- sys.call()
    if (missing(marAfter) || missing(transform))
        refuseMissing(c("marAfter", "transform"), environment(), call)
    checkTransform(transform, "collapse", call)
    m <- intArg(marAfter, "marAfter", call = call)
    native(.Call(C_marAfterToPosBefore_R, m,
                 attr(transform, "dims", exact = TRUE),
                 attr(transform, "multiplierBefore", exact = TRUE),
                 attr(transform, "invIndices", exact = TRUE)), call)
}
