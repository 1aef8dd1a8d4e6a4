# Transform objects: the two S4 classes, their validity methods and their
# constructors.

## ---- validity ------------------------------------------------------------

showInt <- function(v)
    if (is.na(v)) "NA" else if (is.double(v)) sprintf("%.0f", v) else
        as.character(v)

showVec <- function(v)
    paste0("(", paste(vapply(v, showInt, ""), collapse = ", "), ")")

# Multiplier vector in double precision, so that a product beyond the
# integer range shows as such instead of as NA.
multiplierOf <- function(ext) cumprod(c(1, as.double(ext)))[seq_along(ext)]

# The inverse of one 'indices' element: for a kept dimension (d >= 1) of
# after extent n, the increasing subscripts that go to each of 1..n; for a
# dropped one, a single vector of the included subscripts.
inverseOf <- function(ind, d, n) {
    if (d >= 1L)
        unname(split(seq_along(ind), factor(ind, levels = seq_len(max(0L, n)))))
    else
        list(which(ind == 1L))
}

# The first problem with a vector of extents, or NULL.  'least' is 1 for
# before extents and 0 for after extents; 'array' names the array.
checkExtents <- function(ext, name, least, array) {
    for (i in seq_along(ext)) {
        if (is.na(ext[i]))
            return(sprintf("'%s' entry %d is NA", name, i))
        if (ext[i] < least)
            return(sprintf("'%s' entry %d is %d but must be at least %d",
                           name, i, ext[i], least))
    }
    if (prod(as.double(ext)) > .Machine$integer.max)
        return(sprintf("the extents in '%s' give %s more than 2147483647 cells",
                       name, array))
    NULL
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

validCollapse <- function(object) {
    indices <- object@indices
    dims <- object@dims
    dimBefore <- object@dimBefore
    dimAfter <- object@dimAfter
    invIndices <- object@invIndices
    nB <- length(dimBefore)
    nA <- length(dimAfter)

    ## slot types and lengths
    msg <- checkIntElements(indices, "indices")
    if (!is.null(msg)) return(msg)
    for (i in seq_along(invIndices)) {
        inv <- invIndices[[i]]
        if (!is.list(inv))
            return(sprintf("'invIndices' element %d must be a list, not %s",
                           i, typeof(inv)))
        for (k in seq_along(inv))
            if (!is.integer(inv[[k]]))
                return(sprintf("'invIndices' element %d vector %d must be an integer vector, not %s",
                               i, k, typeof(inv[[k]])))
    }
    for (s in c("indices", "dims", "invIndices", "multiplierBefore")) {
        n <- length(methods::slot(object, s))
        if (n != nB)
            return(sprintf("'%s' has %d %s but 'dimBefore' has %d", s, n,
                           if (is.list(methods::slot(object, s))) "elements"
                           else "entries", nB))
    }
    if (length(object@multiplierAfter) != nA)
        return(sprintf("'multiplierAfter' has %d entries but 'dimAfter' has %d",
                       length(object@multiplierAfter), nA))

    ## extents and array sizes
    msg <- checkExtents(dimBefore, "dimBefore", 1L, "the before array")
    if (!is.null(msg)) return(msg)
    msg <- checkExtents(dimAfter, "dimAfter", 0L, "the after array")
    if (!is.null(msg)) return(msg)

    ## dims: 0 or an after-dimension, each after-dimension named once
    for (i in seq_len(nB)) {
        d <- dims[i]
        if (is.na(d) || d < 0L || d > nA)
            return(sprintf("'dims' entry %d is %s but must lie in 0..%d", i,
                           showInt(d), nA))
        if (d > 0L && i > 1L && any(dims[seq_len(i - 1L)] == d))
            return(sprintf("'dims' entries %d and %d both name after-dimension %d",
                           match(d, dims), i, d))
    }
    missing <- setdiff(seq_len(nA), dims)
    if (length(missing))
        return(sprintf("after-dimension %d is named by no entry of 'dims'",
                       missing[1L]))

    ## indices: one entry per before subscript, in range
    for (i in seq_len(nB)) {
        ind <- indices[[i]]
        if (length(ind) != dimBefore[i])
            return(sprintf("'indices' element %d has %d entries but 'dimBefore' entry %d is %d",
                           i, length(ind), i, dimBefore[i]))
        top <- if (dims[i] > 0L) dimAfter[dims[i]] else 1L
        bad <- which(is.na(ind) | ind < 0L | ind > top)
        if (length(bad)) {
            s <- bad[1L]
            return(if (dims[i] > 0L)
                sprintf("'indices' element %d entry %d is %s but must lie in 0..%d (the extent of after-dimension %d)",
                        i, s, showInt(ind[s]), top, dims[i])
            else
                sprintf("'indices' element %d entry %d is %s but before-dimension %d is dropped, so entries must be 0 or 1",
                        i, s, showInt(ind[s]), i))
        }
    }

    ## invIndices: the exact inverse of indices, no vector empty
    for (i in seq_len(nB)) {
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

    ## multipliers
    msg <- checkMultipliers(object@multiplierBefore, dimBefore,
                            "multiplierBefore", "dimBefore")
    if (!is.null(msg)) return(msg)
    msg <- checkMultipliers(object@multiplierAfter, dimAfter,
                            "multiplierAfter", "dimAfter")
    if (!is.null(msg)) return(msg)

    ## labels
    msg <- checkDimnames(object@dimnamesBefore, "dimnamesBefore", dimBefore,
                         "dimBefore")
    if (!is.null(msg)) return(msg)
    msg <- checkDimnames(object@dimnamesAfter, "dimnamesAfter", dimAfter,
                         "dimAfter")
    if (!is.null(msg)) return(msg)
    TRUE
}

validExtend <- function(object) {
    indices <- object@indices
    dims <- object@dims
    dimAfter <- object@dimAfter
    nA <- length(dimAfter)

    msg <- checkIntElements(indices, "indices")
    if (!is.null(msg)) return(msg)
    if (length(dims) != nA)
        return(sprintf("'dims' has %d entries but 'dimAfter' has %d",
                       length(dims), nA))
    if (length(indices) != nA)
        return(sprintf("'indices' has %d elements but 'dimAfter' has %d",
                       length(indices), nA))
    msg <- checkExtents(dimAfter, "dimAfter", 0L, "the after array")
    if (!is.null(msg)) return(msg)

    for (j in seq_len(nA)) {
        d <- dims[j]
        if (is.na(d) || d < 0L)
            return(sprintf("'dims' entry %d is %s but must be 0 or a before-dimension number",
                           j, showInt(d)))
        if (d > 0L && j > 1L && any(dims[seq_len(j - 1L)] == d))
            return(sprintf("'dims' entries %d and %d both name before-dimension %d",
                           match(d, dims), j, d))
    }
    for (j in seq_len(nA)) {
        if (dims[j] == 0L)
            next
        ind <- indices[[j]]
        if (length(ind) != dimAfter[j])
            return(sprintf("'indices' element %d has %d entries but 'dimAfter' entry %d is %d",
                           j, length(ind), j, dimAfter[j]))
        bad <- which(is.na(ind) | ind < 1L)
        if (length(bad))
            return(sprintf("'indices' element %d entry %d is %s but must be a subscript of before-dimension %d (at least 1)",
                           j, bad[1L], showInt(ind[bad[1L]]), dims[j]))
    }

    ## labels; the before labels, when present, give the before extents
    msg <- checkDimnames(object@dimnamesAfter, "dimnamesAfter", dimAfter,
                         "dimAfter")
    if (!is.null(msg)) return(msg)
    before <- object@dimnamesBefore
    msg <- checkDimnames(before, "dimnamesBefore", NULL, NULL)
    if (!is.null(msg)) return(msg)
    if (length(before)) {
        for (j in seq_len(nA)) {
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
    }
    TRUE
}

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
         validity = validCollapse)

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
# caller's error, not one of new() or validObject().
newTransform <- function(Class, ...) {
    obj <- methods::new(Class)
    slots <- list(...)
    for (n in names(slots))
        methods::slot(obj, n, check = FALSE) <- slots[[n]]
    msg <- methods::validObject(obj, test = TRUE)
    if (!isTRUE(msg))
        qxStop("%s", msg[1L])
    obj
}

# A first argument that holds labels (an array with dimnames or a named
# list) selects the labelled form of a constructor.
isLabelled <- function(x) is.array(x) || is.list(x)

## ---- constructors -----------------------------------------------------------

#' Build a collapse transform
#'
#' Builds a [CollapseTransform][CollapseTransform-class], either from the
#' labels of an array (the labelled form) or from extents, dimension
#' numbers and subscripts (the positional form), computes the lookup slots
#' (`invIndices`, in increasing order, and both multiplier vectors) and
#' checks the result.
#'
#' @section Labelled form:
#' `collapseTransform(x, ..., .order = NULL)` with `x` an array whose
#' dimensions are named (`names(dimnames(x))`), or a named list with the
#' labels of each dimension.  Each argument in `...` is named after a
#' before-dimension and says what happens to it:
#' * `NULL`: the dimension is dropped (summed over);
#' * a logical vector with one entry per label: dropped, summing over the
#'   labels marked `TRUE` only;
#' * a factor with one entry per label: each label goes to the after label
#'   given by its level, `NA` excluding it; the after labels are the
#'   levels, in order, so `cut()` of the ages gives age groups;
#' * a character vector with one entry per label: the after label of each,
#'   `NA` excluding it; the after labels come in order of first appearance.
#'
#' A factor or character vector may be named by the before labels, in any
#' order; it must then name each of them once.  Every after label must
#' receive at least one before label (see [droplevels()] for unused
#' levels).  Dimensions not named in `...` are kept with their labels.
#' The transform keeps both sets of labels, and [collapseArray()] gives its
#' result the after labels.  A dimension named `x`, `dimBefore`, `dims`,
#' `indices` or `dimAfter` cannot be mapped in `...`: those names belong
#' to the arguments (rename it with `names(dimnames(x))`).
#'
#' @section Positional form:
#' `collapseTransform(dimBefore, dims, indices, dimAfter = NULL)`, with
#' the arguments in this order or named:
#' * `dimBefore`: the before extents, whole numbers, each at least 1;
#' * `dims`: for each before-dimension, the after-dimension it becomes, or
#'   0 to drop (sum over) it;
#' * `indices`: a list with one vector per before-dimension: the after
#'   subscript of each before subscript, 0 to exclude it.  For a dropped
#'   dimension use 1 to include a subscript and 0 to exclude it;
#' * `dimAfter`: the after extents.  When `NULL`, the extent of each
#'   after-dimension is the largest entry of the `indices` element that
#'   feeds it.
#'
#' Whole-number doubles are stored as integers; anything else that is not
#' a whole number (a fraction, `NA`, a string, a factor) is an error.
#'
#' @param x the labelled form: an array with named dimensions, or a named
#'   list of labels (one vector per dimension).  The positional form: the
#'   before extents `dimBefore`.
#' @param ... the labelled form: one argument per before-dimension to
#'   drop, group or subset, named after it.  The positional form: `dims`,
#'   `indices` and optionally `dimAfter`.
#' @param .order the labelled form only: the names of the after-dimensions
#'   in after order.  The default is the before order, without the dropped
#'   dimensions.
#'
#' @return A valid `CollapseTransform` object.  An object that would break
#'   one of the rules listed under [CollapseTransform-class] is an error
#'   naming the rule.
#'
#' @examples
#' pop <- array(1:(101 * 2 * 5 * 3), c(101, 2, 5, 3),
#'              dimnames = list(age = 0:100, sex = c("F", "M"),
#'                              region = c("N1", "N2", "S1", "S2", "Abroad"),
#'                              year = 2021:2023))
#' # five-year age groups (100+ the last), sexes summed, regions merged
#' # into two with "Abroad" left out, region first
#' tr <- collapseTransform(pop,
#'                         age = cut(0:100, c(seq(0, 100, 5), Inf),
#'                                   right = FALSE),
#'                         sex = NULL,
#'                         region = c("N", "N", "S", "S", NA),
#'                         .order = c("region", "age", "year"))
#' tr
#' dimnames(collapseArray(pop, tr))$region
#'
#' # the same labels given as a list, with a named mapping
#' collapseTransform(list(sex = c("F", "M"), region = c("a", "b", "c")),
#'                   region = c(c = "south", a = "north", b = "north"))
#'
#' # positional: ages 0-4 into two groups (0-1, 2-4), sex dropped,
#' # region 3 excluded
#' tr <- collapseTransform(c(5, 2, 3), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2, 2, 2), c(1, 1),
#'                                        c(1, 2, 0)))
#' tr@dimAfter
#' collapseArray(array(1:30, c(5, 2, 3)), tr)
#' @seealso [collapseArray()], [cellAfter()], [extendTransform()]
#' @export
collapseTransform <- function(x, ..., .order = NULL) {
    call <- sys.call()
    dots <- list(...)
    positional <- missing(x) || !isLabelled(x) ||
        any(names(dots) %in% c("dimBefore", "dims", "indices", "dimAfter"))
    withUserCall(
        if (positional) {
            if (!is.null(.order))
                qxStop("'.order' belongs to the labelled form, whose first argument is an array with dimnames or a named list of labels")
            do.call(collapseByPosition, c(if (!missing(x)) list(x), dots))
        } else {
            collapseByLabels(x, dots, .order)
        }, call)
}

collapseByPosition <- function(dimBefore, dims, indices, dimAfter = NULL,
                               dimnamesBefore = list(),
                               dimnamesAfter = list()) {
    dimBefore <- wholeInts(dimBefore, "dimBefore")
    dims <- wholeInts(dims, "dims")
    indices <- wholeIntList(indices, "indices")
    if (is.null(dimAfter)) {
        nA <- max(0L, dims)
        dimAfter <- vapply(seq_len(nA), function(d) {
            i <- which(dims == d)
            if (length(i) != 1L)
                qxStop("'dimAfter' cannot be derived: after-dimension %d is named by %s of 'dims'",
                       d, if (length(i)) paste("entries", paste(i, collapse = " and "))
                          else "no entry")
            if (i > length(indices))
                qxStop("'indices' has %d elements but 'dims' has %d entries",
                       length(indices), length(dims))
            max(0L, indices[[i]])
        }, 0L)
    } else {
        dimAfter <- wholeInts(dimAfter, "dimAfter")
    }
    invIndices <- lapply(seq_along(indices), function(i) {
        d <- if (i <= length(dims)) dims[i] else 0L
        if (d >= 1L && d <= length(dimAfter))
            inverseOf(indices[[i]], d, dimAfter[d])
        else
            inverseOf(indices[[i]], 0L, 1L)
    })
    toInt <- function(ext) {
        m <- multiplierOf(ext)
        m[m > .Machine$integer.max] <- NA
        as.integer(m)
    }
    newTransform("CollapseTransform", indices = indices, dims = dims,
                 dimBefore = dimBefore, dimAfter = dimAfter,
                 invIndices = invIndices,
                 multiplierBefore = toInt(dimBefore),
                 multiplierAfter = toInt(dimAfter),
                 dimnamesBefore = dimnamesBefore,
                 dimnamesAfter = dimnamesAfter)
}

#' Build an extend transform
#'
#' Builds an [ExtendTransform][ExtendTransform-class], either from the
#' labels of an array and the labels wanted after (the labelled form) or
#' from dimension numbers and subscripts (the positional form), and checks
#' the result.
#'
#' @section Labelled form:
#' `extendTransform(x, dimnamesAfter, ...)` with `x` an array whose
#' dimensions are named, or a named list with the labels of each
#' dimension, and `dimnamesAfter` the named list of the after labels, in
#' after order.  After-dimensions are matched to the dimensions of `x` by
#' name, and their subscripts by label, so an after-dimension may reorder,
#' repeat or leave out labels of `x`.  An after-dimension that `x` lacks is
#' new: the values are repeated along it.  An argument in `...`, named
#' after an after-dimension, gives for each of its after labels the label
#' of `x` that it copies: a factor or character vector with one entry per
#' after label, optionally named by the after labels (for example, the
#' single years of age mapped to the five-year groups of `x`, as `cut()`
#' makes them).  An after label that is not a label of `x` and has no
#' mapping is an error naming it, and so is a dimension of `x` with more
#' than one label that is not an after-dimension (collapse it first).
#' The transform keeps both sets of labels, and [extendArray()] gives its
#' result the after labels.  A dimension named `x`, `dims`, `indices` or
#' `dimAfter` cannot be mapped in `...`: those names belong to the
#' arguments.
#'
#' @section Positional form:
#' `extendTransform(dims, indices, dimAfter = NULL)`, with the arguments
#' in this order or named:
#' * `dims`: for each after-dimension, the before-dimension that feeds it,
#'   or 0 for a new after-dimension;
#' * `indices`: a list with one vector per after-dimension: the before
#'   subscript that each after subscript copies.  For a new after-dimension
#'   the element is not read; `NULL` is stored as `integer(0)`;
#' * `dimAfter`: the after extents.  When `NULL`, they are the lengths of
#'   the `indices` elements, which then must not be empty for a new
#'   after-dimension.
#'
#' Whole-number doubles are stored as integers; anything else that is not
#' a whole number is an error.
#'
#' @param x the labelled form: an array with named dimensions, or a named
#'   list of labels.  The positional form: `dims`.
#' @param dimnamesAfter the labelled form: a named list with the labels of
#'   each after-dimension, in after order.  The positional form: `indices`.
#' @param ... the labelled form: mappings of after labels to labels of
#'   `x`, each named after an after-dimension.  The positional form:
#'   `dimAfter`.
#'
#' @return A valid `ExtendTransform` object.  An object that would break
#'   one of the rules listed under [ExtendTransform-class] is an error
#'   naming the rule.
#'
#' @examples
#' rates <- array(c(0.01, 0.02, 0.03, 0.015, 0.025, 0.035), c(3, 2),
#'                dimnames = list(age = c("0-4", "5-9", "10+"),
#'                                sex = c("F", "M")))
#' # back to single years of age, for two years, the sexes reversed
#' ages <- 0:12
#' tr <- extendTransform(rates,
#'                       list(age = ages, sex = c("M", "F"),
#'                            year = c("2024", "2025")),
#'                       age = cut(ages, c(0, 5, 10, Inf), right = FALSE,
#'                                 labels = c("0-4", "5-9", "10+")))
#' tr
#' extendArray(rates, tr)[, , "2025"]
#'
#' # positional: a sex x region table repeated along a new dimension of 3
#' # years, with the regions in reverse order
#' tr <- extendTransform(dims = c(1, 2, 0),
#'                       indices = list(1:2, 4:1, NULL),
#'                       dimAfter = c(2, 4, 3))
#' extendArray(array(1:8, c(2, 4)), tr)[, , 3]
#' @seealso [extendArray()], [collapseTransform()]
#' @export
extendTransform <- function(x, dimnamesAfter, ...) {
    call <- sys.call()
    dots <- list(...)
    positional <- missing(x) || !isLabelled(x) ||
        any(names(dots) %in% c("dims", "indices", "dimAfter"))
    withUserCall(
        if (positional) {
            # the unnamed arguments in the order given: x, dimnamesAfter, ...
            do.call(extendByPosition,
                    c(if (!missing(x)) list(x),
                      if (!missing(dimnamesAfter)) list(dimnamesAfter), dots))
        } else {
            if (missing(dimnamesAfter))
                qxStop("'dimnamesAfter' is missing: give the after labels as a named list")
            extendByLabels(x, dimnamesAfter, dots)
        }, call)
}

extendByPosition <- function(dims, indices, dimAfter = NULL,
                             dimnamesBefore = list(),
                             dimnamesAfter = list()) {
    dims <- wholeInts(dims, "dims")
    if (is.list(indices))
        indices[vapply(indices, is.null, NA)] <- list(integer(0))
    indices <- wholeIntList(indices, "indices")
    if (is.null(dimAfter)) {
        if (length(indices) != length(dims))
            qxStop("'indices' has %d elements but 'dims' has %d entries",
                   length(indices), length(dims))
        dimAfter <- lengths(indices)
        for (j in seq_along(dims))
            if (dims[j] == 0L && dimAfter[j] == 0L)
                qxStop("'dimAfter' must be given: 'indices' element %d, for new after-dimension %d, is empty",
                       j, j)
    } else {
        dimAfter <- wholeInts(dimAfter, "dimAfter")
    }
    newTransform("ExtendTransform", indices = indices, dims = dims,
                 dimAfter = dimAfter, dimnamesBefore = dimnamesBefore,
                 dimnamesAfter = dimnamesAfter)
}
