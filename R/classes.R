# The two S4 classes of transforms and their validity rules.

## ---- validity ------------------------------------------------------------

# The inverse of one 'indices' element: for a kept dimension (d >= 1) of
# after extent n, the increasing subscripts that go to each of 1..n; for a
# dropped one, a single vector of the included subscripts.
inverseOf <- function(ind, d, n) {
    if (d < 1L)
        return(list(which(ind == 1L)))
    n <- max(0L, n)
    if (length(ind) == n && isSeq(ind))
        return(seqInverse(n))
    f <- ind
    f[is.na(f) | f < 1L | f > n] <- NA
    inv <- split(seq_along(ind), structure(f, levels = character(n),
                                           class = "factor"))
    names(inv) <- NULL
    inv
}

# The inverse of 1..n, as.list(1:n).  Lists are values, so one copy serves
# every transform that keeps a dimension of n labels as it is: building
# them again for each transform would cost as much as the rest of it.
seqInverse <- function(n) {
    if (n < 64L || n > 100000L)
        return(as.list(seq_len(n)))
    key <- as.character(n)
    inv <- sharedValues$inverses[[key]]
    if (is.null(inv)) {
        inv <- as.list(seq_len(n))
        kept <- sharedValues$inverses
        sharedValues$inverses <- c(structure(list(inv), names = key),
                                   kept[seq_len(min(length(kept), 7L))])
    }
    inv
}

# Values shared between calls: the inverses above, and label vectors known
# to be distinct (labels.R).
sharedValues <- new.env(parent = emptyenv())
sharedValues$inverses <- list()
sharedValues$distinct <- list()

# Whether an integer vector is 1, 2, ..., its length.
isSeq <- function(ind)
    (n <- length(ind)) == 0L ||
        (ind[1L] == 1L && ind[n] == n && identical(ind, seq_len(n)))

# Whether 'inv' is exactly the inverse of 'ind' (in any order within a
# vector) with no vector empty, in linear time.
isInverse <- function(inv, ind, d, n) {
    v <- unlist(inv, use.names = FALSE)
    if (!is.integer(v) || anyNA(v))
        return(FALSE)
    if (d < 1L)
        return(length(inv) == 1L && length(v) > 0L &&
               (identical(v, w <- which(ind == 1L)) || identical(sort.int(v), w)))
    lens <- lengths(inv, use.names = FALSE)
    if (length(inv) != n || any(v < 1L | v > length(ind)) ||
        length(v) != sum(ind >= 1L & ind <= n, na.rm = TRUE))
        return(FALSE)
    # every listed subscript goes where it is listed, none listed twice
    if (all(lens == 1L))
        return(identical(ind[v], seq_len(n)))
    all(lens > 0L) && !anyDuplicated(v) &&
        identical(ind[v], rep.int(seq_len(n), lens))
}

checkMultipliers <- function(mult, ext, name, extName) {
    want <- multiplierOf(ext)
    if (!identical(as.double(mult), want))
        return(sprintf("'%s' is %s but '%s' gives %s", name, showVec(mult),
                       extName, showVec(want)))
    NULL
}

# The first element of a list that is not an integer vector, as a message.
checkIntElements <- function(x, name) {
    for (i in seq_along(x))
        if (!is.integer(x[[i]]))
            return(sprintf("'%s' element %d must be an integer vector, not %s",
                           name, i, typeof(x[[i]])))
    NULL
}

# The first problem with a labels slot, or NULL: empty, or one named
# element per dimension, each NULL or a character vector with one label per
# subscript.  'ext' is NULL where the extents are not on the object.
checkDimnames <- function(labels, name, ext, extName) {
    if (!length(labels))
        return(NULL)
    if (!is.null(ext) && length(labels) != length(ext))
        return(sprintf("'%s' has %d elements but '%s' has %d", name,
                       length(labels), extName, length(ext)))
    nm <- names(labels)
    if (is.null(nm) || anyNA(nm) || any(nm == "") || anyDuplicated(nm))
        return(sprintf("'%s' must have distinct, non-empty names", name))
    for (i in seq_along(labels)) {
        l <- labels[[i]]
        if (is.null(l))
            next
        if (!is.character(l))
            return(sprintf("'%s' element %d must be a character vector or NULL, not %s",
                           name, i, typeof(l)))
        if (!is.null(ext) && length(l) != ext[i])
            return(sprintf("'%s' element %d has %d labels but '%s' entry %d is %d",
                           name, i, length(l), extName, i, ext[i]))
    }
    NULL
}

## ---- the rules of a collapse transform, in the order of its help ----------

# Each rule gives NULL or the message of the first thing it finds broken,
# and may assume the rules before it hold.  From the constructor:
# 'derived', invIndices were computed from indices by inverseOf(), so only
# their emptiness needs checking; 'same', TRUE for the dimensions kept as
# they are (indices 1..n and their shared inverse, right by construction).
validCollapse <- function(object, derived = FALSE,
                          same = logical(length(object@dimBefore))) {
    for (rule in collapseRules) {
        msg <- rule(object, derived, same)
        if (!is.null(msg))
            return(msg)
    }
    TRUE
}

# The vectors of 'indices' and 'invIndices' are integer (or, in
# 'invIndices', logical, which unlist() makes integer and the routines
# refuse by type).
collapseTypes <- function(object, derived, same) {
    msg <- checkIntElements(object@indices, "indices")
    if (!is.null(msg) || derived)
        return(msg)
    invIndices <- object@invIndices
    for (i in seq_along(invIndices)) {
        inv <- invIndices[[i]]
        if (!is.list(inv))
            return(sprintf("'invIndices' element %d must be a list, not %s",
                           i, typeof(inv)))
        if (is.integer(unlist(inv, use.names = FALSE)))
            next
        for (k in seq_along(inv))
            if (!is.integer(inv[[k]]))
                return(sprintf("'invIndices' element %d vector %d must be an integer vector, not %s",
                               i, k, typeof(inv[[k]])))
    }
    NULL
}

# One element per before-dimension, and per after-dimension.
collapseLengths <- function(object, derived, same) {
    nB <- length(object@dimBefore)
    lens <- c(indices = length(object@indices), dims = length(object@dims),
              invIndices = length(object@invIndices),
              multiplierBefore = length(object@multiplierBefore))
    if (any(lens != nB)) {
        s <- names(lens)[lens != nB][1L]
        return(sprintf("'%s' has %d %s but 'dimBefore' has %d", s, lens[[s]],
                       if (s %in% c("indices", "invIndices")) "elements"
                       else "entries", nB))
    }
    if (length(object@multiplierAfter) != length(object@dimAfter))
        return(sprintf("'multiplierAfter' has %d entries but 'dimAfter' has %d",
                       length(object@multiplierAfter), length(object@dimAfter)))
    NULL
}

# Extents, and the sizes of both arrays.
collapseExtents <- function(object, derived, same) {
    msg <- checkExtents(object@dimBefore, "dimBefore", 1L, "the before array")
    if (!is.null(msg))
        return(msg)
    checkExtents(object@dimAfter, "dimAfter", 0L, "the after array")
}

# dims: 0 or an after-dimension, each after-dimension named once.
collapseDims <- function(object, derived, same) {
    dims <- object@dims
    nA <- length(object@dimAfter)
    bad <- which(is.na(dims) | dims < 0L | dims > nA)
    if (length(bad))
        return(sprintf("'dims' entry %d is %s but must lie in 0..%d", bad[1L],
                       showInt(dims[bad[1L]]), nA))
    twice <- which(duplicated(dims) & dims > 0L)
    if (length(twice))
        return(sprintf("'dims' entries %d and %d both name after-dimension %d",
                       match(dims[twice[1L]], dims), twice[1L], dims[twice[1L]]))
    missing <- setdiff(seq_len(nA), dims)
    if (length(missing))
        return(sprintf("after-dimension %d is named by no entry of 'dims'",
                       missing[1L]))
    NULL
}

# indices: one entry per before subscript, in range.
collapseIndices <- function(object, derived, same) {
    indices <- object@indices
    dims <- object@dims
    dimBefore <- object@dimBefore
    dimAfter <- object@dimAfter
    for (i in seq_along(dimBefore)) {
        ind <- indices[[i]]
        n <- length(ind)
        if (n != dimBefore[i])
            return(sprintf("'indices' element %d has %d entries but 'dimBefore' entry %d is %d",
                           i, n, i, dimBefore[i]))
        top <- if (dims[i] > 0L) dimAfter[dims[i]] else 1L
        if (!n || same[i] || (!anyNA(ind) && min(ind) >= 0L && max(ind) <= top))
            next
        s <- which(is.na(ind) | ind < 0L | ind > top)[1L]
        return(if (dims[i] > 0L)
            sprintf("'indices' element %d entry %d is %s but must lie in 0..%d (the extent of after-dimension %d)",
                    i, s, showInt(ind[s]), top, dims[i])
        else
            sprintf("'indices' element %d entry %d is %s but before-dimension %d is dropped, so entries must be 0 or 1",
                    i, s, showInt(ind[s]), i))
    }
    NULL
}

# invIndices: the exact inverse of indices, no vector empty.
collapseInverse <- function(object, derived, same) {
    invIndices <- object@invIndices
    indices <- object@indices
    dims <- object@dims
    dimAfter <- object@dimAfter
    for (i in seq_along(indices)) {
        if (same[i])
            next
        inv <- invIndices[[i]]
        ind <- indices[[i]]
        want <- if (dims[i] > 0L) dimAfter[dims[i]] else 1L
        if (length(inv) != want)
            return(if (dims[i] > 0L)
                sprintf("'invIndices' element %d has %d vectors but after-dimension %d has extent %d",
                        i, length(inv), dims[i], want)
            else
                sprintf("'invIndices' element %d has %d vectors but before-dimension %d is dropped and needs exactly 1",
                        i, length(inv), i))
        if (if (derived) all(lengths(inv, FALSE) > 0L)
            else isInverse(inv, ind, dims[i], want))
            next
        inverse <- inverseOf(ind, dims[i], want)
        for (k in seq_along(inv)) {
            target <- if (dims[i] > 0L) k else 1L
            expected <- inverse[[k]]
            if (length(expected) == 0L)
                return(if (dims[i] > 0L)
                    sprintf("after subscript %d of after-dimension %d is reached by no subscript of before-dimension %d",
                            k, dims[i], i)
                else
                    sprintf("dropped before-dimension %d has no included subscript",
                            i))
            if (!identical(sort(unname(inv[[k]]), na.last = TRUE), expected))
                return(sprintf("'invIndices' element %d vector %d is %s but must list the subscripts %s whose 'indices' entry is %d",
                               i, k, showVec(inv[[k]]), showVec(expected),
                               target))
        }
    }
    NULL
}

# The multiplier vectors agree with the extents.
collapseMultipliers <- function(object, derived, same) {
    msg <- checkMultipliers(object@multiplierBefore, object@dimBefore,
                            "multiplierBefore", "dimBefore")
    if (!is.null(msg))
        return(msg)
    checkMultipliers(object@multiplierAfter, object@dimAfter,
                     "multiplierAfter", "dimAfter")
}

# The labels of both arrays.
collapseLabels <- function(object, derived, same) {
    msg <- checkDimnames(object@dimnamesBefore, "dimnamesBefore",
                         object@dimBefore, "dimBefore")
    if (!is.null(msg))
        return(msg)
    checkDimnames(object@dimnamesAfter, "dimnamesAfter", object@dimAfter,
                  "dimAfter")
}

collapseRules <- list(collapseTypes, collapseLengths, collapseExtents,
                      collapseDims, collapseIndices, collapseInverse,
                      collapseMultipliers, collapseLabels)

## ---- the rules of an extend transform, in the order of its help ------------

validExtend <- function(object) {
    for (rule in extendRules) {
        msg <- rule(object)
        if (!is.null(msg))
            return(msg)
    }
    TRUE
}

# indices and dims: integer, one element per after-dimension.
extendLengths <- function(object) {
    msg <- checkIntElements(object@indices, "indices")
    if (!is.null(msg))
        return(msg)
    nA <- length(object@dimAfter)
    if (length(object@dims) != nA)
        return(sprintf("'dims' has %d entries but 'dimAfter' has %d",
                       length(object@dims), nA))
    if (length(object@indices) != nA)
        return(sprintf("'indices' has %d elements but 'dimAfter' has %d",
                       length(object@indices), nA))
    NULL
}

extendExtents <- function(object)
    checkExtents(object@dimAfter, "dimAfter", 0L, "the after array")

# dims: 0 or a before-dimension, none named twice.
extendDims <- function(object) {
    dims <- object@dims
    for (j in seq_along(dims)) {
        d <- dims[j]
        if (is.na(d) || d < 0L)
            return(sprintf("'dims' entry %d is %s but must be 0 or a before-dimension number",
                           j, showInt(d)))
        if (d > 0L && j > 1L && any(dims[seq_len(j - 1L)] == d))
            return(sprintf("'dims' entries %d and %d both name before-dimension %d",
                           match(d, dims), j, d))
    }
    NULL
}

# indices of a fed after-dimension: one subscript, at least 1, per after
# subscript.
extendIndices <- function(object) {
    dims <- object@dims
    dimAfter <- object@dimAfter
    indices <- object@indices
    for (j in seq_along(dims)) {
        if (dims[j] == 0L)
            next
        ind <- indices[[j]]
        if (length(ind) != dimAfter[j])
            return(sprintf("'indices' element %d has %d entries but 'dimAfter' entry %d is %d",
                           j, length(ind), j, dimAfter[j]))
        if (!length(ind) || (!anyNA(ind) && min(ind) >= 1L))
            next
        bad <- which(is.na(ind) | ind < 1L)
        return(sprintf("'indices' element %d entry %d is %s but must be a subscript of before-dimension %d (at least 1)",
                       j, bad[1L], showInt(ind[bad[1L]]), dims[j]))
    }
    NULL
}

# The labels; the before labels, when present, give the before extents.
extendLabels <- function(object) {
    msg <- checkDimnames(object@dimnamesAfter, "dimnamesAfter",
                         object@dimAfter, "dimAfter")
    if (!is.null(msg))
        return(msg)
    before <- object@dimnamesBefore
    msg <- checkDimnames(before, "dimnamesBefore", NULL, NULL)
    if (!is.null(msg) || !length(before))
        return(msg)
    dims <- object@dims
    indices <- object@indices
    for (j in seq_along(dims)) {
        d <- dims[j]
        if (d > length(before))
            return(sprintf("'dims' entry %d is %d but 'dimnamesBefore' has %d elements",
                           j, d, length(before)))
        if (d == 0L || is.null(before[[d]]))
            next
        bad <- which(indices[[j]] > length(before[[d]]))
        if (length(bad))
            return(sprintf("'indices' element %d entry %d is %d but before-dimension %d has %d labels",
                           j, bad[1L], indices[[j]][bad[1L]], d,
                           length(before[[d]])))
    }
    NULL
}

extendRules <- list(extendLengths, extendExtents, extendDims, extendIndices,
                    extendLabels)

## ---- classes ---------------------------------------------------------------

#' Collapse transforms
#'
#' A collapse transform describes how the cells of a before array go to the
#' cells of a smaller after array: many before cells add into one after
#' cell, before-dimensions may be dropped (summed over), single subscripts
#' may be excluded, and the after-dimensions may come in any order.  Build
#' one with [collapseTransform()]; printing it shows, one line per
#' before-dimension, what happens to that dimension, and `summary()` gives
#' the same as a data frame.
#'
#' @slot indices list with one integer vector per before-dimension: entry
#'   `s` of element `i` is the after subscript that before subscript `s`
#'   goes to, or 0 if it is excluded; for a dropped before-dimension the
#'   entries are 1 (included) or 0 (excluded).
#' @slot dims integer vector with one entry per before-dimension: the
#'   after-dimension it becomes, or 0 if it is dropped.
#' @slot dimBefore integer vector of before extents, each at least 1.
#' @slot dimAfter integer vector of after extents; a 0 means an after array
#'   without cells.
#' @slot invIndices list with one list per before-dimension: for a kept
#'   dimension, one integer vector per after subscript listing the before
#'   subscripts that go to it; for a dropped dimension, a single vector of
#'   the included subscripts.  The order within each vector is the order in
#'   which [cellsBefore()] and [cellsShared()] list before cells.
#' @slot multiplierBefore,multiplierAfter integer multiplier vectors of the
#'   two arrays: entry 1 is 1, entry `i + 1` is entry `i` times extent `i`.
#' @slot dimnamesBefore,dimnamesAfter the labels of the two arrays, as
#'   `dimnames` are: an empty list for a transform built from extents, or a
#'   named list with one element per dimension, each `NULL` or a character
#'   vector with one label per subscript.  [collapseArray()] gives its
#'   result the after labels.
#'
#' @section Validity:
#' A valid object satisfies all of the following, and `validObject()`
#' names the first that fails:
#' * `indices`, `dims`, `invIndices` and `multiplierBefore` have one element
#'   per before-dimension (the length of `dimBefore`), `multiplierAfter`
#'   one per after-dimension (the length of `dimAfter`);
#' * before extents are at least 1, after extents at least 0, and neither
#'   array has more than 2147483647 cells;
#' * every `dims` entry is 0 or an after-dimension number, and every
#'   after-dimension is named by exactly one entry;
#' * `indices` element `i` has `dimBefore[i]` entries, each in
#'   `0..dimAfter[dims[i]]` (0 or 1 for a dropped dimension);
#' * `invIndices` is the exact inverse of `indices`, in any order within a
#'   vector, and none of its vectors is empty: every after subscript is
#'   reached and every dropped dimension has an included subscript;
#' * the multiplier vectors agree with the extents;
#' * `dimnamesBefore` and `dimnamesAfter` are empty or have one element per
#'   dimension, distinct non-empty names, and one label per subscript.
#'
#' A transform whose slots are edited one by one (`tr@indices <- ...`) is
#' not checked again: as for any S4 object, `validObject()` reports the
#' first rule it breaks.  The functions that use a transform do not
#' re-validate it on every call; they refuse, with their own message,
#' labels that do not fit the arrays, and the native routines refuse
#' anything that would read outside a vector.
#'
#' @examples
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' tr
#' tr@dimAfter
#' tr@invIndices[[1]]
#' validObject(tr)
#' @seealso [collapseTransform()], [collapseArray()], [ExtendTransform-class]
#' @export
setClass("CollapseTransform",
         slots = c(indices = "list", dims = "integer", dimBefore = "integer",
                   dimAfter = "integer", invIndices = "list",
                   multiplierBefore = "integer",
                   multiplierAfter = "integer", dimnamesBefore = "list",
                   dimnamesAfter = "list"),
         validity = function(object) validCollapse(object))

#' Extend transforms
#'
#' An extend transform describes how every cell of an after array copies
#' one cell of a before array: after-dimensions may be new (the values are
#' repeated along them), and along the other after-dimensions before
#' subscripts may be repeated, reordered or left out.  Build one with
#' [extendTransform()]; printing it shows, one line per after-dimension,
#' where that dimension comes from, and `summary()` gives the same as a
#' data frame.
#'
#' @slot indices list with one integer vector per after-dimension: entry
#'   `t` of element `j` is the before subscript that after subscript `t`
#'   copies.  For a new after-dimension the element is an integer vector
#'   whose entries are not read (usually `integer(0)`).
#' @slot dims integer vector with one entry per after-dimension: the
#'   before-dimension that feeds it, or 0 if it is new.
#' @slot dimAfter integer vector of after extents; a 0 means an after array
#'   without cells.
#' @slot dimnamesBefore,dimnamesAfter the labels of the two arrays, as
#'   `dimnames` are: an empty list for a transform built from subscripts,
#'   or a named list with one element per dimension, each `NULL` or a
#'   character vector of labels.  [extendArray()] gives its result the
#'   after labels.
#'
#' @section Validity:
#' A valid object satisfies all of the following, and `validObject()`
#' names the first that fails:
#' * `indices` and `dims` have one element per after-dimension (the length
#'   of `dimAfter`), and every element of `indices` is an integer vector;
#' * after extents are at least 0 and the after array has at most
#'   2147483647 cells;
#' * every `dims` entry is 0 or a before-dimension number, and no
#'   before-dimension is named twice;
#' * for a fed after-dimension `j`, `indices` element `j` has `dimAfter[j]`
#'   entries, each at least 1;
#' * `dimnamesAfter` is empty or has one element per after-dimension with
#'   one label per subscript; `dimnamesBefore` is empty or names every
#'   before-dimension that `dims` refers to, and its labels cover every
#'   subscript that `indices` reads; both have distinct, non-empty names.
#'
#' The before extents are not part of the object: [extendArray()] checks
#' `dims` and `indices` against the array it is given.
#'
#' A transform whose slots are edited one by one (`tr@indices <- ...`) is
#' not checked again: as for any S4 object, `validObject()` reports the
#' first rule it breaks.  The functions that use a transform do not
#' re-validate it on every call; they refuse, with their own message,
#' labels that do not fit the arrays, and the native routines refuse
#' anything that would read outside a vector.
#'
#' @examples
#' tr <- extendTransform(dims = c(0, 1), indices = list(NULL, c(2, 1)),
#'                       dimAfter = c(3, 2))
#' tr
#' tr@indices
#' validObject(tr)
#' @seealso [extendTransform()], [extendArray()], [CollapseTransform-class]
#' @export
setClass("ExtendTransform",
         slots = c(indices = "list", dims = "integer", dimAfter = "integer",
                   dimnamesBefore = "list", dimnamesAfter = "list"),
         validity = validExtend)

# A validated object of a class from its slots; a broken rule is the
# caller's error, not one of new() or validObject().  The slots are built
# with the classes the class declares, so its validity function is all
# that validObject() would add.
# 'derived' and 'same' as for validCollapse().
newTransform <- function(Class, call, ..., derived = FALSE, same = NULL) {
    obj <- emptyTransforms[[Class]]
    slots <- list(...)
    for (n in names(slots))
        attr(obj, n) <- slots[[n]]
    msg <- if (Class == "CollapseTransform")
               validCollapse(obj, derived, if (is.null(same)) logical(length(obj@dimBefore)) else same)
           else validExtend(obj)
    if (!isTRUE(msg))
        qxStop("%s", msg[1L], call = call, kind = "transform")
    obj
}

# Empty objects of both classes, which newTransform() fills.
emptyTransforms <- list(CollapseTransform = methods::new("CollapseTransform"),
                        ExtendTransform = methods::new("ExtendTransform"))
