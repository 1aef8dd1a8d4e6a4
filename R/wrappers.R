# Wrappers over the native routines: each checks what its routine cannot
# explain in the user's terms (the kind of transform, the array and its
# labels, lengths, factors where numbers belong), calls it, and gives the
# result the labels and shape of what the caller passed.  The routine
# checks what it reads.  Transforms are not validated here.

# 'x' is an integer or double array, not a factor or a data frame, with
# the before extents of the transform (when it has them) and its before
# labels.  An error explains what differs.
checkBefore <- function(x, transform, before, call) {
    arrayArg(x, call)
    want <- attr(transform, "dimBefore", exact = TRUE)
    have <- dim(x)
    if (!is.null(want) && !identical(as.integer(have), as.integer(want))) {
        names <- names(before)
        if (length(have) != length(want))
            qxStop("'x' has %s but the transform's before array has %d (%s)",
                   plural(length(have), "dimension"), length(want),
                   shapeOf(want, names), call = call, kind = "argument")
        i <- which(is.na(want) | have != want)[1L]
        qxStop("dimension %s of 'x' has extent %d but the transform's before array has %d",
               if (length(names) == length(want)) sprintf("'%s'", names[i]) else i,
               have[i], want[i], call = call, kind = "argument")
    }
    checkArrayLabels(x, before, "x", call)
}

# The result of a collapse or extend with the transform's after labels,
# which must fit its extents.
withAfterLabels <- function(ans, transform, call) {
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    if (!length(after))
        return(ans)
    d <- dim(ans)
    if (!is.list(after) || length(after) != length(d) ||
        (!identical(lengths(after, FALSE), d) &&
         any(lengths(after, FALSE) != d & !vapply(after, is.null, NA))))
        qxStop("the after labels of the transform do not fit its after array (%s): check the transform with validObject()",
               shapeOf(d, NULL), call = call, kind = "transform")
    dimnames(ans) <- after
    ans
}

# The fast tests of the two wrappers: a transform of the class, and a plain
# integer or double array with its before extents and labels.  Whatever
# they let through, the explainers below accept.
collapseFits <- function(x, transform)
    inherits(transform, "CollapseTransform") &&
        beforeFits(x, attr(transform, "dimBefore", exact = TRUE),
                   attr(transform, "dimnamesBefore", exact = TRUE))

# A plain integer or double array of extents 'ext' with the labels 'before'
# (or none).
beforeFits <- function(x, ext, before)
    !is.object(x) && (is.double(x) || is.integer(x)) &&
        identical(dim(x), ext) &&
        (is.null(dn <- dimnames(x)) || !length(before) || identical(dn, before))

extendFits <- function(x, transform)
    inherits(transform, "ExtendTransform") && !is.object(x) &&
        (is.double(x) || is.integer(x)) &&
        length(before <- attr(transform, "dimnamesBefore", exact = TRUE)) &&
        (identical(dn <- dimnames(x), before) ||
         (is.null(dn) && identical(dim(x), lengths(before, FALSE))))

# What the fast tests refuse, explained; silent for anything the routine
# may be given (objects carrying the slots as attributes included).
explainCollapse <- function(x, transform, call) {
    checkTransform(transform, "collapse", call)
    checkBefore(x, transform, attr(transform, "dimnamesBefore", exact = TRUE),
                call)
}

explainExtend <- function(x, transform, call) {
    checkTransform(transform, "extend", call)
    checkBefore(x, NULL, attr(transform, "dimnamesBefore", exact = TRUE), call)
    checkReads(x, transform, call)
    if (!length(attr(transform, "dimnamesBefore", exact = TRUE)))
        checkCopiedLabels(x, transform, call)
}

# The subscripts that an extend transform copies lie in 'x'.
checkReads <- function(x, transform, call) {
    dims <- attr(transform, "dims", exact = TRUE)
    indices <- attr(transform, "indices", exact = TRUE)
    ext <- dim(x)
    if (!is.integer(dims) || !is.list(indices) || length(indices) < length(dims))
        return(invisible())
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    names <- names(dimnames(x))
    for (j in seq_along(dims)) {
        d <- dims[j]
        if (is.na(d) || d < 1L)
            next
        if (d > length(ext))
            qxStop("the transform copies dimension %d of 'x', which has %s",
                   d, plural(length(ext), "dimension"), call = call,
                   kind = "argument")
        ind <- indices[[j]]
        if (!is.integer(ind) || !length(ind))
            next
        top <- max(ind, na.rm = TRUE)
        if (top > ext[d])
            qxStop("the transform copies subscript %d of dimension %s of 'x', whose extent is %d",
                   top, if (length(names) >= d && nzchar(names[d]))
                       sprintf("'%s'", names[d]) else d, ext[d],
                   call = call, kind = "argument")
    }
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
    if (!collapseFits(x, transform)) {
        if (isWeighted(transform))
            return(collapseWeighted(x, transform, sys.call()))
        explainCollapse(x, transform, sys.call())
    }
    withAfterLabels(.Call(C_collapse_R, x, transform), transform, sys.call())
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
    if (!extendFits(x, transform))
        explainExtend(x, transform, sys.call())
    withAfterLabels(.Call(C_extend_R, x, transform), transform, sys.call())
}

# For an extend transform with after labels but no before labels: the
# labels of 'x' that each after-dimension copies are its after labels.
checkCopiedLabels <- function(x, transform, call) {
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    dn <- dimnames(x)
    if (!length(after) || is.null(dn) || !is.list(after))
        return(invisible())
    dims <- attr(transform, "dims", exact = TRUE)
    indices <- attr(transform, "indices", exact = TRUE)
    for (j in seq_along(after)) {
        d <- dims[j]
        if (is.na(d) || d < 1L || d > length(dn) || is.null(dn[[d]]) ||
            is.null(after[[j]]))
            next
        got <- as.character(dn[[d]])[indices[[j]]]
        if (!identical(got, as.character(after[[j]])))
            qxStop("after-dimension %s copies labels of dimension %d of 'x' that differ from its after labels (%s where the transform has '%s'): build the transform from the labels of 'x'",
                   if (is.null(names(after))) j else sprintf("'%s'", names(after)[j]),
                   d, if (is.na(got[k <- which(is.na(got) | got != after[[j]])[1L]])) "NA"
                      else sprintf("'%s'", got[k]), after[[j]][k], call = call, kind = "argument")
    }
    invisible()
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
    checkTransform(transform, "collapse", sys.call())
    .Call(C_get_transformed_index_R, intArg(margin, "margin", call = sys.call()), transform)
}

#' @rdname transformedIndex
#' @export
affectingIndices <- function(margin, transform) {
    checkTransform(transform, "collapse", sys.call())
    m <- intArg(margin, "margin", call = sys.call())
    checkAfterMargin(m, attr(transform, "dimAfter", exact = TRUE), sys.call())
    .Call(C_get_affecting_indices_R, m, transform)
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
    checkTransform(transform, "collapse", sys.call())
    .Call(C_get_related_indices_R, intArg(margin, "margin", call = sys.call()), transform)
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
    ext <- extentsArg(extents, sys.call())
    p <- intArg(positions, "positions", call = sys.call())
    n <- prod(as.double(ext))
    if (anyNA(p) || any(p < 1L | p > n)) {
        bad <- which(is.na(p) | p < 1L | p > n)[1L]
        qxStop("'positions' entry %d is %s but the array has %.0f cells",
               bad, showInt(p[bad]), n, call = sys.call(), kind = "argument")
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
    ext <- extentsArg(extents, sys.call())
    m <- intArg(margins, "margins", kind = "a numeric vector or matrix", call = sys.call())
    matrixForm <- is.matrix(margins)
    if (!matrixForm) {
        if (length(m) != length(ext))
            qxStop("'margins' has %d entries but 'extents' has %d", length(m),
                   length(ext), call = sys.call(), kind = "argument")
        if (anyNA(m) || any(m < 1L | m > ext))
            badMargin(matrix(m, 1L), ext, FALSE, sys.call())
        return(.Call(C_marToPos_R, m, as.integer(multiplierOf(ext))))
    }
    m <- matrix(m, nrow(margins), ncol(margins))
    if (ncol(m) != length(ext))
        qxStop("'margins' has %d columns but 'extents' has %d", ncol(m),
               length(ext), call = sys.call(), kind = "argument")
    if (anyNA(m) || any(m < 1L | m > rep(ext, each = nrow(m))))
        badMargin(m, ext, TRUE, sys.call())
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
    checkTransform(transform, "collapse", sys.call())
    .Call(C_marBeforeToMarAfter_R, intArg(marBefore, "marBefore", call = sys.call()),
          attr(transform, "indices", exact = TRUE), attr(transform, "dims", exact = TRUE),
          attr(transform, "dimAfter", exact = TRUE))
}

#' @rdname marBeforeToMarAfter
#' @export
marAfterToPosBefore <- function(marAfter, transform) {
    checkTransform(transform, "collapse", sys.call())
    .Call(C_marAfterToPosBefore_R, intArg(marAfter, "marAfter", call = sys.call()),
          attr(transform, "dims", exact = TRUE), attr(transform, "multiplierBefore", exact = TRUE),
          attr(transform, "invIndices", exact = TRUE))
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
rpoisDiffConstr <- function(mean1, mean2, lower, maxAttempt) {
    call <- sys.call()
    mean1 <- doubleArg(mean1, "mean1", call)
    mean2 <- doubleArg(mean2, "mean2", call)
    lower <- intArg(lower, "lower", call = call)
    for (a in list(list(mean2, "mean2"), list(lower, "lower")))
        if (length(a[[1L]]) != length(mean1))
            qxStop("'%s' has %s but 'mean1' has %d", a[[2L]],
                   plural(length(a[[1L]]), "element"), length(mean1),
                   call = call)
    .Call(C_rpoisDiffConstr_R, mean1, mean2, lower,
          intArg(maxAttempt, "maxAttempt", call = call))
}
