# Cell lookups across a collapse transform: positions or labels in,
# positions or labels out.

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
    if (!inherits(transform, "CollapseTransform"))
        checkTransform(transform, "collapse", sys.call())
    p <- if (is.integer(position) && !is.object(position)) position
        else positionsOf(position, transform, "before", sys.call())
    ans <- if (length(p) == 1L) .Call(C_getIAfter_R, p, transform)
        else afterCells(p, transform)
    if (isTRUE(labels))
        return(labelsFrame(ans, transform, "after", sys.call()))
    if (!is.null(nm <- names(position)) && is.numeric(position))
        names(ans) <- nm
    ans
}

#' @rdname cellAfter
#' @export
cellsBefore <- function(position, transform, labels = FALSE) {
    if (!inherits(transform, "CollapseTransform"))
        checkTransform(transform, "collapse", sys.call())
    p <- if (is.integer(position) && !is.object(position)) position
        else positionsOf(position, transform, "after", sys.call())
    ans <- if (length(p) == 1L) .Call(C_getIBefore_R, p, transform)
        else beforeCells(p, transform)
    shapeCells(ans, position, transform, labels, sys.call())
}

#' @rdname cellAfter
#' @export
cellsShared <- function(position, transform, labels = FALSE) {
    if (!inherits(transform, "CollapseTransform"))
        checkTransform(transform, "collapse", sys.call())
    p <- if (is.integer(position) && !is.object(position)) position
        else positionsOf(position, transform, "before", sys.call())
    ans <- if (length(p) == 1L) .Call(C_getIShared_R, p, transform)
        else sharedCells(p, transform)
    shapeCells(ans, position, transform, labels, sys.call())
}

## ---- many positions at once -------------------------------------------------

# Each lookup over many positions computes, in vectors, what its routine
# computes for one position, from the same slots.  Where a slot or a
# position is not as the arithmetic needs it (a transform edited into
# something else, a position outside its array), the routine is called
# for each position instead, so that results and errors stay its own.

afterCells <- function(p, transform) {
    mult <- attr(transform, "multiplierAfter", exact = TRUE)
    if (length(p) > prod(attr(transform, "dimBefore", exact = TRUE)) && !anyNA(p) &&
        identical(mult, as.integer(multiplierOf(attr(transform, "dimAfter", exact = TRUE)))) &&
        !is.null(map <- afterMap(transform)) && all(p >= 1L & p <= length(map)))
        return(map[p])
    a <- if (is.integer(mult) && !anyNA(mult) && all(mult >= 1L))
        afterMargins(p, transform, length(mult))
    if (is.null(a))
        return(lookupEach(function(q) .Call(C_getIAfter_R, q, transform), p, 0L))
    pos <- 1
    for (k in seq_along(mult))
        pos <- pos + (a$mar[[k]] - 1) * mult[k]
    if (any(pos > intMax))
        return(lookupEach(function(q) .Call(C_getIAfter_R, q, transform), p, 0L))
    pos[a$out] <- 0
    as.integer(pos)
}

beforeCells <- function(p, transform) {
    ext <- attr(transform, "dimAfter", exact = TRUE)
    ok <- is.integer(ext) && !anyNA(ext) && all(ext >= 0L) &&
        prod(ext) <= intMax && !anyNA(p) && all(p >= 1L & p <= prod(ext))
    g <- if (ok && length(p) > prod(ext) && !is.null(all <- allGroups(transform)))
        all$groups[p]
    else if (ok) groupsAt(marginsOf(p, ext), length(p), transform, length(ext))
    if (is.null(g))
        lookupEach(function(q) .Call(C_getIBefore_R, q, transform), p, NULL)
    else g
}

sharedCells <- function(p, transform) {
    dimAfter <- attr(transform, "dimAfter", exact = TRUE)
    g <- if (length(p) > prod(dimAfter) && !anyNA(p) &&
             !is.null(all <- allGroups(transform)) &&
             all(p >= 1L & p <= length(all$after))) {
        at <- all$after[p]
        ans <- all$groups[pmax(at, 1L)]
        ans[at == 0L] <- list(integer(0))
        ans
    } else if (!is.null(a <- afterMargins(p, transform, length(dimAfter)))) {
        into <- which(!a$out)
        groups <- groupsAt(lapply(a$mar, `[`, into), length(into), transform,
                           length(dimAfter))
        if (!is.null(groups)) {
            ans <- rep(list(integer(0)), length(p))
            ans[into] <- groups
            ans
        }
    }
    if (is.null(g))
        lookupEach(function(q) .Call(C_getIShared_R, q, transform), p, NULL)
    else g
}

# 'indices', 'dims' and 'dimBefore' as the vectorised lookups need them,
# with at most nA after-dimensions: 'indices' as a list of one integer
# vector per before-dimension, FALSE for anything else.
beforeSlotsOk <- function(transform, nA) {
    ind <- attr(transform, "indices", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    ext <- attr(transform, "dimBefore", exact = TRUE)
    m <- length(ext)
    m > 0L && is.list(ind) && length(ind) == m && is.integer(dims) &&
        length(dims) == m && is.integer(ext) && !anyNA(ext) && !anyNA(dims) &&
        all(ext >= 1L) && all(dims >= 0L & dims <= nA) &&
        !anyDuplicated(dims[dims > 0L]) && prod(ext) <= intMax &&
        all(vapply(ind, is.integer, NA)) && all(lengths(ind) == ext)
}

# For many positions over a small array: the after cell of every before
# cell from 'indices', for a transform whose slots are as the constructors
# make them; NULL for any other.
afterMap <- function(transform) {
    extA <- attr(transform, "dimAfter", exact = TRUE)
    if (!is.integer(extA) || anyNA(extA) || any(extA < 0L) ||
        !beforeSlotsOk(transform, length(extA)))
        return(NULL)
    ind <- attr(transform, "indices", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    for (i in seq_along(ind)) {
        v <- ind[[i]]
        if (anyNA(v) || any(v < 0L | v > (if (dims[i] > 0L) extA[dims[i]] else 1L)))
            return(NULL)
    }
    afterOf(transform)
}

# Likewise the before cells of every after cell in increasing order, which
# is the routines' order when 'invIndices' is the inverse of 'indices' in
# increasing order, as the constructors make it.
allGroups <- function(transform) {
    inv <- attr(transform, "invIndices", exact = TRUE)
    ext <- attr(transform, "dimBefore", exact = TRUE)
    if (!is.list(inv) || length(inv) != length(ext) ||
        !identical(attr(transform, "multiplierBefore", exact = TRUE),
                   as.integer(multiplierOf(ext))) ||
        is.null(after <- afterMap(transform)))
        return(NULL)
    ind <- attr(transform, "indices", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    extA <- attr(transform, "dimAfter", exact = TRUE)
    for (i in seq_along(ind))
        if (!identical(inv[[i]], inverseOf(ind[[i]], dims[i],
                                           if (dims[i] > 0L) extA[dims[i]] else 1L)))
            return(NULL)
    groups <- split(seq_along(after),
                    structure(replace(after, after == 0L, NA),
                              levels = character(prod(extA)), class = "factor"))
    list(after = after, groups = unname(groups))
}

# The margins (a vector per dimension) of positions in an array of
# extents 'ext'.
marginsOf <- function(p, ext) {
    q <- p - 1L
    lapply(ext, function(e) {
        s <- q %% e
        q <<- q %/% e
        s + 1L
    })
}

# The after margins (a vector for each of nA after-dimensions) of before
# positions, and which cells are excluded; NULL where the slots or the
# positions are not as the routines require.
afterMargins <- function(p, transform, nA) {
    if (!beforeSlotsOk(transform, nA) || anyNA(p) ||
        any(p < 1L | p > prod(attr(transform, "dimBefore", exact = TRUE))))
        return(NULL)
    ind <- attr(transform, "indices", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    ext <- attr(transform, "dimBefore", exact = TRUE)
    m <- length(ext)
    mar <- rep(list(rep(1L, length(p))), nA)
    out <- logical(length(p))
    s <- marginsOf(p, ext)
    for (i in seq_len(m)) {
        v <- ind[[i]][s[[i]]]
        out <- out | is.na(v) | v < 1L
        if (dims[i] > 0L)
            mar[[dims[i]]] <- v
    }
    list(mar = mar, out = out)
}

# The before cells of n after cells with margins 'mar' (a vector for each
# of nA after-dimensions), first before-dimension fastest, each in the
# order of its candidate list; NULL where the slots are not as the
# routines require.
groupsAt <- function(mar, n, transform, nA) {
    inv <- attr(transform, "invIndices", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    mult <- attr(transform, "multiplierBefore", exact = TRUE)
    m <- length(inv)
    if (!m || !is.list(inv) || !is.integer(dims) || length(dims) != m ||
        anyNA(dims) || any(dims > nA) || !is.integer(mult) ||
        length(mult) != m || anyNA(mult) || any(mult < 1L))
        return(NULL)
    flat <- numeric(n)
    owner <- seq_len(n)
    for (i in rev(seq_len(m))) {
        lists <- inv[[i]]
        if (!is.list(lists))
            return(NULL)
        if (dims[i] < 1L) {
            # a dropped dimension: the same list for every cell
            if (!length(lists) || !is.integer(cand <- lists[[1L]]))
                return(NULL)
            len <- rep.int(length(cand), length(owner))
            cand <- rep.int(cand, length(owner))
        } else {
            k <- mar[[dims[i]]][owner]
            if (length(k) && max(k) > length(lists))
                return(NULL)
            used <- if (length(lists) <= length(k)) lists else lists[unique(k)]
            if (!all(vapply(used, is.integer, NA)))
                return(NULL)
            cand <- unlist(lists[k], use.names = FALSE)
            len <- lengths(lists, FALSE)[k]
        }
        if (length(cand) && (anyNA(cand) || min(cand) < 1L))
            return(NULL)
        flat <- rep.int(flat, len) + (cand - 1) * mult[i]
        owner <- rep.int(owner, len)
    }
    if (length(flat) && max(flat) >= intMax)
        return(NULL)
    f <- structure(owner, levels = character(n), class = "factor")
    unname(split(as.integer(flat + 1), f))
}

# 'look' over the elements of 'p': vapply with 'value', or a list when
# 'value' is NULL.  An error names the element.
lookupEach <- function(look, p, value, call = NULL) {
    k <- 0L
    one <- function(q) {
        k <<- k + 1L
        look(q)
    }
    tryCatch(if (is.null(value)) lapply(p, one) else vapply(p, one, value),
             error = function(e)
                 qxStop("'position' entry %d: %s", k, conditionMessage(e), call = call, kind = "argument"))
}

# The result of cellsBefore() or cellsShared(): the vectors named after
# the positions, or as labels.
shapeCells <- function(ans, position, transform, labels, call) {
    if (isTRUE(labels))
        return(if (is.list(ans)) lapply(ans, labelsFrame, transform, "before", call)
               else labelsFrame(ans, transform, "before", call))
    if (is.list(ans) && is.numeric(position))
        names(ans) <- names(position)
    ans
}

# The positions that a lookup is given: numbers, or cells by their labels
# on the 'side' ("before" or "after") array.
positionsOf <- function(position, transform, side, call) {
    if (is.data.frame(position) ||
        (is.character(position) && !is.null(names(position))))
        return(labelPositions(position, transform, side, call))
    intArg(position, "position",
           "give positions, labels named by their dimensions (c(age = \"5\", sex = \"F\")), or a data frame with a column of labels per dimension",
           call = call)
}

sideSlots <- function(side) {
    if (side == "before") c("dimnamesBefore", "dimBefore")
    else c("dimnamesAfter", "dimAfter")
}

# Cells given by labels as positions.
labelPositions <- function(position, transform, side, call) {
    slots <- sideSlots(side)
    labels <- attr(transform, slots[1L], exact = TRUE)
    ext <- attr(transform, slots[2L], exact = TRUE)
    if (!length(labels) || length(labels) != length(ext))
        qxStop("'position' gives labels but the transform has no labels of its %s array: give positions",
               side, call = call, kind = "argument")
    nm <- names(labels)
    given <- names(position)
    frame <- is.data.frame(position)
    if (anyDuplicated(given))
        qxStop("'position' names the dimension '%s' twice",
               given[anyDuplicated(given)], call = call, kind = "argument")
    extra <- setdiff(given, nm)
    if (length(extra))
        qxStop("'position' names '%s', which is not a dimension of the %s array (%s)",
               extra[1L], side, paste(nm, collapse = ", "), call = call, kind = "argument")
    absent <- setdiff(nm, given)
    if (length(absent))
        qxStop("'position' gives no label for dimension '%s' of the %s array",
               absent[1L], side, call = call, kind = "argument")
    n <- if (frame) nrow(position) else 1L
    pos <- rep(1, n)
    mult <- multiplierOf(ext)
    for (i in seq_along(nm)) {
        if (is.null(labels[[i]]))
            qxStop("dimension '%s' of the %s array has no labels: give positions",
                   nm[i], side, call = call, kind = "argument")
        v <- position[[nm[i]]]
        if (!is.atomic(v))
            qxStop("column '%s' of 'position' must hold labels, not %s", nm[i],
                   describe(v), call = call, kind = "argument")
        v <- as.character(v)
        m <- match(v, labels[[i]])
        if (anyNA(m)) {
            k <- which(is.na(m))[1L]
            qxStop("'position'%s gives %s for dimension '%s', which is not one of its labels",
                   if (frame) sprintf(" row %d", k) else "",
                   if (is.na(v[k])) "NA" else sprintf("'%s'", v[k]), nm[i], call = call, kind = "argument")
        }
        pos <- pos + (m - 1) * mult[i]
    }
    as.integer(pos)
}

# Positions on the 'side' array as a data frame of their labels, a row per
# position; NA for position 0.
labelsFrame <- function(pos, transform, side, call) {
    slots <- sideSlots(side)
    labels <- attr(transform, slots[1L], exact = TRUE)
    ext <- attr(transform, slots[2L], exact = TRUE)
    if (!length(labels) || length(labels) != length(ext))
        qxStop("the transform has no labels of its %s array: 'labels' must be FALSE",
               side, call = call, kind = "argument")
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

