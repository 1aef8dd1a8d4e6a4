# Wrappers over the native routines: each checks what its routine cannot
# explain in the user's terms (the kind of transform, the array and its
# labels, lengths, factors where numbers belong), calls it, and gives the
# result the labels and shape of what the caller passed.  The routine
# checks what it reads.  Transforms are not validated here.

# Refuses a transform of the other kind, and an object without any of the
# slots; any other object reaches the native routine, which reads the slots
# it needs.
checkTransform <- function(transform, kind) {
    if (kind == "collapse") {
        if (inherits(transform, "CollapseTransform")) return()
        other <- "ExtendTransform"
    } else {
        if (inherits(transform, "ExtendTransform")) return()
        other <- "CollapseTransform"
    }
    if (inherits(transform, other) ||
        (is.null(slotOf(transform, "dims")) &&
         is.null(slotOf(transform, "indices")) &&
         is.null(slotOf(transform, "invIndices"))))
        qxStop("'transform' must be %s transform, not %s",
               if (kind == "collapse") "a collapse" else "an extend",
               describe(transform))
    invisible()
}

# 'x' is an integer or double array, not a factor or a data frame.
checkArray <- function(x) {
    if (is.array(x) && (is.double(x) || is.integer(x)) && !is.factor(x))
        return(invisible())
    if (is.data.frame(x))
        qxStop("'x' is a data frame, not an array: %s", longHint)
    if (is.factor(x))
        qxStop("'x' is a factor, whose codes are not its values: give an integer or double array")
    if (!is.array(x))
        qxStop("'x' must be an array (a vector with a 'dim' attribute), not %s",
               describe(x))
    qxStop("'x' must be an integer or double array, not %s", describe(x))
}

# The dimensions of 'x' are those of the transform's before array, when
# the transform has its extents.
checkBeforeExtents <- function(x, transform) {
    want <- slotOf(transform, "dimBefore")
    have <- dim(x)
    if (is.null(want) || identical(have, want) ||
        (length(have) == length(want) && all(have == want)))
        return(invisible())
    names <- names(slotOf(transform, "dimnamesBefore"))
    if (length(have) != length(want))
        qxStop("'x' has %s but the transform's before array has %d (%s)",
               plural(length(have), "dimension"), length(want),
               shapeOf(want, names))
    i <- which(have != want)[1L]
    qxStop("dimension %s of 'x' has extent %d but the transform's before array has %d",
           if (length(names) == length(want)) sprintf("'%s'", names[i]) else i,
           have[i], want[i])
}

# An array whose dimnames disagree with the labels the transform expects is
# an error naming the dimension and the label; an array without dimnames,
# or a transform without labels, is not checked.
checkArrayLabels <- function(x, labels, arg) {
    dn <- dimnames(x)
    if (is.null(dn) || !length(labels) || identical(dn, labels))
        return(invisible())
    want <- names(labels)
    if (is.null(want))
        qxStop("the labels of the transform have no dimension names: check it with validObject()")
    if (length(dn) != length(labels))
        qxStop("'%s' has %s but the transform expects %d (%s)", arg,
               plural(length(dn), "dimension"), length(labels),
               paste(want, collapse = ", "))
    nm <- names(dn)
    if (!is.null(nm) && !identical(nm, want))
        qxStop("'%s' has the dimensions (%s) but the transform expects (%s)",
               arg, paste(nm, collapse = ", "), paste(want, collapse = ", "))
    for (i in seq_along(dn)) {
        if (is.null(dn[[i]]) || is.null(labels[[i]]))
            next
        got <- as.character(dn[[i]])
        if (identical(got, labels[[i]]))
            next
        if (length(got) != length(labels[[i]]))
            qxStop("dimension '%s' of '%s' has %d labels but the transform has %d",
                   want[i], arg, length(got), length(labels[[i]]))
        k <- which(is.na(got) | got != labels[[i]])[1L]
        qxStop("the labels of dimension '%s' of '%s' differ from the transform's: label %d is %s but the transform has '%s'",
               want[i], arg, k, if (is.na(got[k])) "NA" else sprintf("'%s'", got[k]),
               labels[[i]][k])
    }
    invisible()
}

# The labels of the cell at a position, for messages: " (age 5-9, sex F)".
cellLabel <- function(pos, ext, labels) {
    if (!length(labels) || length(ext) != length(labels))
        return("")
    m <- arrayInd(pos, ext)[1L, ]
    parts <- vapply(seq_along(m), function(i)
        paste(names(labels)[i],
              if (is.null(labels[[i]])) m[i] else labels[[i]][m[i]]), "")
    sprintf(" (%s)", paste(parts, collapse = ", "))
}

# A collapse or extend result with the transform's after labels, which
# must fit it.
withAfterLabels <- function(ans, transform) {
    after <- slotOf(transform, "dimnamesAfter")
    if (!length(after))
        return(ans)
    d <- dim(ans)
    n <- if (is.list(after)) lengths(after) else -1L
    if (length(n) != length(d) || any(n != d & n != 0L) ||
        any(n == 0L & d != 0L & !vapply(after, is.null, NA)))
        qxStop("the after labels of the transform do not fit its after array (%s): check the transform with validObject()",
               shapeOf(d, NULL))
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
    checkArray(x)
    checkBeforeExtents(x, transform)
    checkArrayLabels(x, slotOf(transform, "dimnamesBefore"), "x")
    withAfterLabels(.Call(C_collapse_R, x, transform), transform)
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
    checkArray(x)
    before <- slotOf(transform, "dimnamesBefore")
    if (length(before))
        checkArrayLabels(x, before, "x")
    else
        checkCopiedLabels(x, transform)
    withAfterLabels(.Call(C_extend_R, x, transform), transform)
}

# For an extend transform with after labels but no before labels: the
# labels of 'x' that each after-dimension copies are its after labels.
checkCopiedLabels <- function(x, transform) {
    after <- slotOf(transform, "dimnamesAfter")
    dn <- dimnames(x)
    if (!length(after) || is.null(dn) || !is.list(after))
        return(invisible())
    dims <- slotOf(transform, "dims")
    indices <- slotOf(transform, "indices")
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
                      else sprintf("'%s'", got[k]), after[[j]][k])
    }
    invisible()
}

## ---- cell lookups ---------------------------------------------------------

#' Map cells across a collapse transform
#'
#' `cellAfter()` gives the position of the after cell that a before cell
#' feeds, or 0 for an excluded cell.  `cellsBefore()` gives the positions of
#' all before cells that feed an after cell.  `cellsShared()` gives the
#' positions of all before cells that feed the same after cell as a given
#' before cell, that cell included, or an empty vector for an excluded
#' cell.  Each takes any number of positions, or cells by their labels.
#'
#' Before cells are listed with the first before-dimension turning
#' fastest, each dimension in the order of its `invIndices` vector
#' (increasing for a transform from [collapseTransform()]).
#'
#' @param position the cells: of the before array for `cellAfter()` and
#'   `cellsShared()`, of the after array for `cellsBefore()`.  Either a
#'   vector of positions (1-based, first subscript fastest), or, for a
#'   transform with labels, cells by their labels: a character vector with
#'   one label per dimension, named by the dimensions (one cell), or a data
#'   frame with a column per dimension and a row per cell.  Every element
#'   or row is used; a position outside its array, or a label that its
#'   dimension lacks, is an error naming the element.
#' @param transform a collapse transform.
#' @param labels `FALSE` for positions; `TRUE` for the resulting cells as
#'   labels: a data frame with a column per dimension (of the after array
#'   for `cellAfter()`, of the before array for the others) and a row per
#'   cell, `NA` for an excluded cell.
#' @return `cellAfter()`: an integer vector as long as `position` (one per
#'   row of a data frame), with its names.  `cellsBefore()`,
#'   `cellsShared()`: for a single position, an integer vector of before
#'   positions; otherwise a list with one such vector per position, with
#'   the names of `position`.  With `labels = TRUE`, data frames in place
#'   of the vectors.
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
#'
#' # cells by their labels
#' pop <- array(1:12, c(3, 2, 2), dimnames = list(age = c("0-4", "5-9", "10+"),
#'                                                sex = c("F", "M"),
#'                                                region = c("N", "S")))
#' tr <- collapseTransform(pop, age = c("0-9", "0-9", "10+"), sex = NULL)
#' cellAfter(c(age = "5-9", sex = "M", region = "S"), tr)
#' cellsBefore(c(age = "0-9", region = "N"), tr, labels = TRUE)
#' cellAfter(data.frame(age = c("0-4", "10+"), sex = "F", region = "S"), tr,
#'           labels = TRUE)
#' @seealso [posToMar()], [transformedIndex()]
#' @export
cellAfter <- function(position, transform, labels = FALSE) {
    checkTransform(transform, "collapse")
    p <- positionsOf(position, transform, "before")
    ans <- if (length(p) == 1L) .Call(C_getIAfter_R, p, transform)
        else lookupEach(function(q) .Call(C_getIAfter_R, q, transform), p, 0L)
    if (isTRUE(labels))
        return(labelsFrame(ans, transform, "after"))
    if (is.numeric(position))
        names(ans) <- names(position)
    ans
}

#' @rdname cellAfter
#' @export
cellsBefore <- function(position, transform, labels = FALSE) {
    checkTransform(transform, "collapse")
    p <- positionsOf(position, transform, "after")
    ans <- if (length(p) == 1L) .Call(C_getIBefore_R, p, transform)
        else lookupEach(function(q) .Call(C_getIBefore_R, q, transform), p, NULL)
    shapeCells(ans, position, transform, labels)
}

#' @rdname cellAfter
#' @export
cellsShared <- function(position, transform, labels = FALSE) {
    checkTransform(transform, "collapse")
    p <- positionsOf(position, transform, "before")
    ans <- if (length(p) == 1L) .Call(C_getIShared_R, p, transform)
        else lookupEach(function(q) .Call(C_getIShared_R, q, transform), p, NULL)
    shapeCells(ans, position, transform, labels)
}

# 'look' over the elements of 'p': vapply with 'value', or a list when
# 'value' is NULL.  An error names the element.
lookupEach <- function(look, p, value) {
    k <- 0L
    one <- function(q) {
        k <<- k + 1L
        look(q)
    }
    tryCatch(if (is.null(value)) lapply(p, one) else vapply(p, one, value),
             error = function(e)
                 qxStop("'position' entry %d: %s", k, conditionMessage(e)))
}

# The result of cellsBefore() or cellsShared(): the vectors named after
# the positions, or as labels.
shapeCells <- function(ans, position, transform, labels) {
    if (isTRUE(labels))
        return(if (is.list(ans)) lapply(ans, labelsFrame, transform, "before")
               else labelsFrame(ans, transform, "before"))
    if (is.list(ans) && is.numeric(position))
        names(ans) <- names(position)
    ans
}

# The positions that a lookup is given: numbers, or cells by their labels
# on the 'side' ("before" or "after") array.
positionsOf <- function(position, transform, side) {
    if (is.data.frame(position) ||
        (is.character(position) && !is.null(names(position))))
        return(labelPositions(position, transform, side))
    intArg(position, "position",
           "give positions, labels named by their dimensions (c(age = \"5\", sex = \"F\")), or a data frame with a column of labels per dimension")
}

sideSlots <- function(side) {
    if (side == "before") c("dimnamesBefore", "dimBefore")
    else c("dimnamesAfter", "dimAfter")
}

# Cells given by labels as positions.
labelPositions <- function(position, transform, side) {
    slots <- sideSlots(side)
    labels <- slotOf(transform, slots[1L])
    ext <- slotOf(transform, slots[2L])
    if (!length(labels) || length(labels) != length(ext))
        qxStop("'position' gives labels but the transform has no labels of its %s array: give positions",
               side)
    nm <- names(labels)
    given <- names(position)
    frame <- is.data.frame(position)
    if (anyDuplicated(given))
        qxStop("'position' names the dimension '%s' twice",
               given[anyDuplicated(given)])
    extra <- setdiff(given, nm)
    if (length(extra))
        qxStop("'position' names '%s', which is not a dimension of the %s array (%s)",
               extra[1L], side, paste(nm, collapse = ", "))
    absent <- setdiff(nm, given)
    if (length(absent))
        qxStop("'position' gives no label for dimension '%s' of the %s array",
               absent[1L], side)
    n <- if (frame) nrow(position) else 1L
    pos <- rep(1, n)
    mult <- multiplierOf(ext)
    for (i in seq_along(nm)) {
        if (is.null(labels[[i]]))
            qxStop("dimension '%s' of the %s array has no labels: give positions",
                   nm[i], side)
        v <- position[[nm[i]]]
        if (!is.atomic(v))
            qxStop("column '%s' of 'position' must hold labels, not %s", nm[i],
                   describe(v))
        v <- as.character(v)
        m <- match(v, labels[[i]])
        if (anyNA(m)) {
            k <- which(is.na(m))[1L]
            qxStop("'position'%s gives %s for dimension '%s', which is not one of its labels",
                   if (frame) sprintf(" row %d", k) else "",
                   if (is.na(v[k])) "NA" else sprintf("'%s'", v[k]), nm[i])
        }
        pos <- pos + (m - 1) * mult[i]
    }
    as.integer(pos)
}

# Positions on the 'side' array as a data frame of their labels, a row per
# position; NA for position 0.
labelsFrame <- function(pos, transform, side) {
    slots <- sideSlots(side)
    labels <- slotOf(transform, slots[1L])
    ext <- slotOf(transform, slots[2L])
    if (!length(labels) || length(labels) != length(ext))
        qxStop("the transform has no labels of its %s array: 'labels' must be FALSE",
               side)
    q <- pos - 1L
    q[pos == 0L] <- NA
    cols <- lapply(seq_along(ext), function(i) {
        m <- q %% ext[i]
        q <<- q %/% ext[i]
        l <- labels[[i]]
        if (is.null(l)) m + 1L else l[m + 1L]
    })
    names(cols) <- names(labels)
    as.data.frame(cols, stringsAsFactors = FALSE, optional = TRUE)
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
    .Call(C_get_transformed_index_R, intArg(margin, "margin"), transform)
}

#' @rdname transformedIndex
#' @export
affectingIndices <- function(margin, transform) {
    checkTransform(transform, "collapse")
    m <- intArg(margin, "margin")
    checkAfterMargin(m, slotOf(transform, "dimAfter"))
    .Call(C_get_affecting_indices_R, m, transform)
}

# An after margin lies in the after array, when the transform has its
# extents.
checkAfterMargin <- function(m, ext) {
    if (is.null(ext))
        return(invisible())
    if (length(m) != length(ext))
        qxStop("'margin' has %d entries but the after array has %s",
               length(m), plural(length(ext), "dimension"))
    bad <- which(is.na(m) | m < 1L | m > ext)
    if (length(bad))
        qxStop("'margin' entry %d is %s but must lie in 1..%d (the extent of after-dimension %d)",
               bad[1L], showInt(m[bad[1L]]), ext[bad[1L]], bad[1L])
}

#' @rdname transformedIndex
#' @export
relatedIndices <- function(margin, transform) {
    checkTransform(transform, "collapse")
    .Call(C_get_related_indices_R, intArg(margin, "margin"), transform)
}

## ---- positions and margins ------------------------------------------------

# Extents as integers, each at least 1, the array within the integer range.
extentsArg <- function(extents) {
    ext <- intArg(extents, "extents")
    msg <- checkExtents(ext, "extents", 1L, "the array")
    if (!is.null(msg))
        qxStop("%s", msg)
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
    ext <- extentsArg(extents)
    p <- intArg(positions, "positions")
    n <- prod(as.double(ext))
    bad <- which(is.na(p) | p < 1L | p > n)
    if (length(bad))
        qxStop("'positions' entry %d is %s but the array has %.0f cells",
               bad[1L], showInt(p[bad[1L]]), n)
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
    ext <- extentsArg(extents)
    m <- intArg(margins, "margins", kind = "a numeric vector or matrix")
    if (is.matrix(margins)) {
        m <- matrix(m, nrow(margins), ncol(margins))
        what <- sprintf("'margins' has %d columns", ncol(m))
    } else {
        m <- matrix(m, 1L)
        what <- sprintf("'margins' has %d entries", ncol(m))
    }
    if (ncol(m) != length(ext))
        qxStop("%s but 'extents' has %d", what, length(ext))
    top <- ext[col(m)]
    bad <- which(is.na(m) | m < 1L | m > top)
    if (length(bad)) {
        b <- bad[1L]
        where <- if (is.matrix(margins))
            sprintf("row %d column %d", row(m)[b], col(m)[b])
        else sprintf("entry %d", col(m)[b])
        qxStop("'margins' %s is %s but must lie in 1..%d (extent %d)",
               where, showInt(m[b]), top[b], col(m)[b])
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
    .Call(C_marBeforeToMarAfter_R, intArg(marBefore, "marBefore"),
          slotOf(transform, "indices"), slotOf(transform, "dims"),
          slotOf(transform, "dimAfter"))
}

#' @rdname marBeforeToMarAfter
#' @export
marAfterToPosBefore <- function(marAfter, transform) {
    checkTransform(transform, "collapse")
    .Call(C_marAfterToPosBefore_R, intArg(marAfter, "marAfter"),
          slotOf(transform, "dims"), slotOf(transform, "multiplierBefore"),
          slotOf(transform, "invIndices"))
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
    r <- redistributeArgs(counts, weights, transform, whole = FALSE)
    ans <- if (is.integer(r$counts))
        .Call(C_redistributeInnerMeans_R, r$counts, r$weights, transform)
    else spreadFractions(r, transform)
    shapeShares(ans, NA_real_, r, transform)
}

#' @rdname redistributeMeans
#' @export
redistributeDraws <- function(counts, weights, transform) {
    r <- redistributeArgs(counts, weights, transform, whole = TRUE)
    ans <- .Call(C_redistributeInnerDistn_R, r$counts, r$weights, transform)
    shapeShares(ans, NA_integer_, r, transform)
}

# Everything both redistributions check before spreading (and before any
# random draw): the transform, the lengths, shapes and labels of 'counts'
# and 'weights', counts at least 0, and the weights that a group reads
# finite and at least 0.  The counts are integer unless 'whole' is FALSE
# and some are fractions.
redistributeArgs <- function(counts, weights, transform, whole) {
    checkTransform(transform, "collapse")
    if (whole && is.double(counts) && any(counts != trunc(counts), na.rm = TRUE))
        qxStop("'counts' element %d is %s but redistributeDraws() draws whole numbers (redistributeMeans() spreads fractional counts by their expected values)",
               which(counts != trunc(counts))[1L],
               format(counts[which(counts != trunc(counts))[1L]], digits = 15))
    n <- if (whole) intArg(counts, "counts") else countsArg(counts)
    w <- doubleArg(weights, "weights")
    dimAfter <- slotOf(transform, "dimAfter")
    dimBefore <- slotOf(transform, "dimBefore")
    checkCells(counts, "counts", dimAfter, "after")
    checkCells(weights, "weights", dimBefore, "before")
    after <- slotOf(transform, "dimnamesAfter")
    checkArrayLabels(counts, after, "counts")
    before <- slotOf(transform, "dimnamesBefore")
    checkArrayLabels(weights, before, "weights")
    if (length(neg <- which(n < 0))) {
        k <- neg[1L]
        qxStop("'counts' element %d%s is %s but counts must be at least 0 (or NA)",
               k, cellLabel(k, dimAfter, after), format(n[k], digits = 15))
    }
    if (!is.integer(n) && any(is.infinite(n)))
        qxStop("'counts' element %d is %s but counts must be finite",
               which(is.infinite(n))[1L], format(n[is.infinite(n)][1L]))
    r <- list(counts = n, weights = w, shape = sharesShape(weights, transform))
    if (length(w) && !isTRUE(min(w) >= 0 && max(w) < Inf))
        checkWeights(r, transform)
    r
}

# Counts for the means: whole numbers as integers, else doubles.
countsArg <- function(counts) {
    if (is.double(counts) && !all(counts == trunc(counts) &
                                  abs(counts) <= .Machine$integer.max,
                                  na.rm = TRUE))
        return(doubleArg(counts, "counts"))
    intArg(counts, "counts")
}

# 'x' has the cells of its array, and an array 'x' of two or more
# dimensions has the array's extents.
checkCells <- function(x, arg, ext, side) {
    if (is.null(ext))
        return(invisible())
    n <- prod(as.double(ext))
    if (length(x) != n)
        qxStop("'%s' has %.0f elements but the %s array has %.0f cells", arg,
               as.double(length(x)), side, n)
    d <- dim(x)
    if (length(d) > 1L && (length(d) != length(ext) || any(d != ext)))
        qxStop("'%s' has the extents %s but the %s array has %s", arg,
               shapeOf(d, NULL), side, shapeOf(ext, NULL))
}

# The dim and dimnames of the shares: those of the weights when they have
# a dim, else the transform's before extents and labels.
sharesShape <- function(weights, transform) {
    if (!is.null(dim(weights)))
        return(list(dim = dim(weights), dimnames = dimnames(weights)))
    ext <- slotOf(transform, "dimBefore")
    if (!is.integer(ext) || anyNA(ext) || length(weights) != prod(as.double(ext)))
        return(NULL)
    before <- slotOf(transform, "dimnamesBefore")
    if (!length(before))
        before <- NULL
    else if (!is.list(before) || length(before) != length(ext) ||
             any(lengths(before) != ext & !vapply(before, is.null, NA)))
        qxStop("the before labels of the transform do not fit its before array (%s): check the transform with validObject()",
               shapeOf(ext, NULL))
    list(dim = ext, dimnames = before)
}

# The after position of every before cell (0 for an excluded one), from
# the 'indices' slot, or NULL for a transform without it.
afterOf <- function(transform) {
    ind <- slotOf(transform, "indices")
    dims <- slotOf(transform, "dims")
    mult <- multiplierOf(slotOf(transform, "dimAfter"))
    if (!is.list(ind) || is.null(slotOf(transform, "dimBefore")))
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
checkWeights <- function(r, transform) {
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
               k, cellLabel(k, slotOf(transform, "dimBefore"),
                            slotOf(transform, "dimnamesBefore")),
               format(w[k], digits = 15))
    }
}

# The expected shares of fractional counts: weight * (count / sum of the
# group's weights), as the native routine spreads whole counts.
spreadFractions <- function(r, transform) {
    w <- r$weights
    n <- r$counts
    map <- afterOf(transform)
    if (is.null(map))
        qxStop("fractional 'counts' need a transform with 'indices' and 'dimBefore'")
    sums <- c(.Call(C_collapse_R, array(w, slotOf(transform, "dimBefore")),
                    transform))
    spread <- which(n > 0)
    zero <- spread[!(sums[spread] > 0)]
    if (length(zero))
        qxStop("weights for element %d of 'counts' sum to 0", zero[1L])
    ratio <- numeric(length(n))
    ratio[spread] <- n[spread] / sums[spread]
    ans <- numeric(length(w))
    sel <- which(map > 0L)
    sel <- sel[ratio[map[sel]] > 0]
    ans[sel] <- w[sel] * ratio[map[sel]]
    ans
}

# NA shares for the groups of NA counts, and the shape of the shares.
shapeShares <- function(ans, na, r, transform) {
    for (k in which(is.na(r$counts)))
        ans[.Call(C_getIBefore_R, k, transform)] <- na
    if (!is.null(r$shape)) {
        dim(ans) <- r$shape$dim
        dimnames(ans) <- r$shape$dimnames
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
    .Call(C_rpoisDiffConstr_R, doubleArg(mean1, "mean1"),
          doubleArg(mean2, "mean2"), intArg(lower, "lower"),
          intArg(maxAttempt, "maxAttempt"))
