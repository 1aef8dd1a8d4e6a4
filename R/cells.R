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
#' A weighted transform, which splits a before cell among several after
#' cells, is refused: no cell has a single after cell.
#'
#' @param position the cells: of the before array for `cellAfter()` and
#'   `cellsShared()`, of the after array for `cellsBefore()`.  Either a
#'   vector of positions (1-based, first subscript fastest), or, for a
#'   transform with labels, cells by their labels: a character vector with
#'   one label per dimension, named by the dimensions (one cell), or a data
#'   frame with a column per dimension and a row per cell (numbers in it
#'   are labels as [longToArray()] writes them: 100000 is `"100000"`).
#'   Every element or row is used; a position outside its array, or a label
#'   that its dimension lacks, is an error naming the element.
#' @param transform a collapse transform.
#' @param labels `FALSE` for positions; `TRUE` for the resulting cells as
#'   labels: a data frame with a column per dimension (of the after array
#'   for `cellAfter()`, of the before array for the others) and a row per
#'   cell, `NA` for an excluded cell.  Anything but `TRUE` or `FALSE` is an
#'   error.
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
    call <- sys.call()
    if (missing(position) || missing(transform))
        refuseMissing(c("position", "transform"), environment(), call)
    if (missing(labels) && is.integer(position) && length(position) == 1L &&
        !is.object(position) && inherits(transform, "CollapseTransform")) {
        ans <- lookupOne(.Call(C_getIAfter_R, position, transform), call)
        if (!is.null(nm <- names(position)))
            names(ans) <- nm
        return(ans)
    }
    p <- if (is.integer(position) && !is.object(position) &&
             (missing(labels) || (is.logical(labels) && length(labels) == 1L &&
                                  !is.na(labels))) &&
             inherits(transform, "CollapseTransform")) position
        else lookupArgs(position, transform, labels, "before", call)
    ans <- if (length(p) == 1L) lookupOne(.Call(C_getIAfter_R, p, transform), call)
        else afterCells(p, transform, call)
    if (labels)
        return(labelsFrame(ans, transform, "after", call))
    if (!is.null(nm <- names(position)) && is.numeric(position))
        names(ans) <- nm
    ans
}

#' @rdname cellAfter
#' @export
cellsBefore <- function(position, transform, labels = FALSE) {
    call <- sys.call()
    if (missing(position) || missing(transform))
        refuseMissing(c("position", "transform"), environment(), call)
    p <- if (is.integer(position) && !is.object(position) &&
             (missing(labels) || (is.logical(labels) && length(labels) == 1L &&
                                  !is.na(labels))) &&
             inherits(transform, "CollapseTransform")) position
        else lookupArgs(position, transform, labels, "after", call)
    ans <- if (length(p) == 1L) lookupOne(.Call(C_getIBefore_R, p, transform), call)
        else beforeCells(p, transform, call)
    if (labels || is.list(ans))
        shapeCells(ans, position, transform, labels, call)
    else ans
}

#' @rdname cellAfter
#' @export
cellsShared <- function(position, transform, labels = FALSE) {
    call <- sys.call()
    if (missing(position) || missing(transform))
        refuseMissing(c("position", "transform"), environment(), call)
    p <- if (is.integer(position) && !is.object(position) &&
             (missing(labels) || (is.logical(labels) && length(labels) == 1L &&
                                  !is.na(labels))) &&
             inherits(transform, "CollapseTransform")) position
        else lookupArgs(position, transform, labels, "before", call)
    ans <- if (length(p) == 1L) lookupOne(.Call(C_getIShared_R, p, transform), call)
        else sharedCells(p, transform, call)
    if (labels || is.list(ans))
        shapeCells(ans, position, transform, labels, call)
    else ans
}

## ---- arguments ----------------------------------------------------------------

# The explainer of the lookups' fast test (integer positions, TRUE or FALSE
# labels, a collapse transform): the positions, on the 'side' array, of
# whatever it accepts, an error for anything else.
lookupArgs <- function(position, transform, labels, side, call) {
    checkTransform(transform, "collapse", call)
    if (!is.logical(labels) || length(labels) != 1L || is.na(labels))
        qxStop("'labels' must be TRUE or FALSE, not %s",
               if (is.atomic(labels) && length(labels) == 1L)
                   deparse(as.vector(labels)) else describe(labels),
               call = call, kind = "argument")
    positionsOf(position, transform, side, call)
}

## ---- many positions at once ---------------------------------------------------

# Up to this many positions, a lookup calls its routine once per position;
# beyond, cellAfter() checks the slots once and computes in vectors, unless
# checking them costs more than the calls it saves (the guard reads every
# subscript of every dimension, a call a few), and the group lookups call
# their routine once per distinct cell.
loopMost <- 24L
perPosition <- 2
# cellsShared() takes the after cells first where its positions outnumber
# the after cells by this many: the calls it saves pay for the vectors.
sharedLeast <- 100

# Each lookup over many positions gives what its routine gives position by
# position, errors included: cellAfter() from vectors when lookupSlots()
# finds the slots as the constructors make them and every position lies in
# its array; cellsBefore() from one call per distinct after cell (the
# routine gives the same cell the same group); cellsShared() from the after
# cells of its positions and one group per distinct after cell, which is
# what its routine computes when the slots are so.

afterCells <- function(p, transform, call) {
    s <- if (length(p) > loopMost) lookupSlots(transform, length(p))
    if (is.null(s) || !inArray(p, s$cellsBefore))
        return(lookupEach(function(q) .Call(C_getIAfter_R, q, transform), p, FALSE, call))
    if (2 * length(p) >= s$cellsBefore) afterMap(s)[p]
    else afterAt(p, s)
}

beforeCells <- function(p, transform, call) {
    if (length(p) <= loopMost || length(u <- unique(p)) == length(p))
        return(lookupEach(function(q) .Call(C_getIBefore_R, q, transform), p, TRUE, call))
    lookupEach(function(q) .Call(C_getIBefore_R, q, transform), u, TRUE, call, match(u, p))[match(p, u)]
}

sharedCells <- function(p, transform, call) {
    extA <- attr(transform, "dimAfter", exact = TRUE)
    s <- if (length(p) > loopMost && is.integer(extA) && !anyNA(extA) &&
             length(p) > prod(as.double(extA)) + sharedLeast)
        lookupSlots(transform, length(p))
    if (is.null(s) || !inArray(p, s$cellsBefore) ||
        !sharedSlots(transform, length(s$ext)))
        return(lookupEach(function(q) .Call(C_getIShared_R, q, transform), p, TRUE, call))
    after <- if (2 * length(p) >= s$cellsBefore) afterMap(s)[p] else afterAt(p, s)
    if (min(after) > 0L) {
        u <- unique(after)
        return(lookupEach(function(q) .Call(C_getIBefore_R, q, transform), u, TRUE, call,
                          match(u, after))[match(after, u)])
    }
    into <- which(after > 0L)
    u <- unique(after[into])
    at <- match(after[into], u)
    ans <- rep.int(list(integer(0)), length(p))
    ans[into] <- lookupEach(function(q) .Call(C_getIBefore_R, q, transform), u, TRUE, call,
                            into[match(seq_along(u), at)])[at]
    ans
}

# The lookup of one position: a refusal of the routine names the position
# as the lookups of several do ('position' entry 1 is what the user gave).
lookupOne <- function(expr, call)
    withCallingHandlers(expr, error = function(e) {
        if (namesSlot(conditionMessage(e)))
            nativeRefusal(e, call)
        if (!inherits(e, "quadrix_error"))
            qxStop("'position': %s", conditionMessage(e), call = call,
                   kind = "argument", arg = "position")
    })

# Positions without NA, each in 1..n.
inArray <- function(p, n)
    !anyNA(p) && (!length(p) || (min(p) >= 1L && max(p) <= n))

# The lookup 'look' of one position over the elements of 'p', as an integer vector or,
# when 'list', a list.  An error names the element, or its entry in
# 'entry' (the position of the user's that it stands for).
lookupEach <- function(look, p, list, call, entry = NULL) {
    ans <- if (list) vector("list", length(p)) else integer(length(p))
    k <- 0L
    withCallingHandlers(
        for (k in seq_along(p))
            ans[[k]] <- look(p[k]),
        error = function(e)
            qxStop("'position' entry %d: %s",
                   at <- if (is.null(entry)) k else entry[k],
                   conditionMessage(e), call = call, kind = "argument",
                   arg = "position", entry = at))
    ans
}

## ---- the slot guard -----------------------------------------------------------

# The slots that the vectorised lookups read, when they are as the
# constructors make them: extents of arrays within the integer range (before
# extents at least 1), 'dims' entries in 0..(number of after-dimensions)
# naming each after-dimension once, 'indices' with one integer vector per
# before-dimension of one entry per subscript in 0..(its after extent, 1
# for a dropped dimension), 'multiplierAfter' that of 'dimAfter'.  NULL for
# any other transform, and where reading every extent costs more than n
# calls of the routine.  What passes, getIAfter reads without an error at
# any before position, and the vectors below give what it gives.
lookupSlots <- function(transform, n) {
    ext <- attr(transform, "dimBefore", exact = TRUE)
    extA <- attr(transform, "dimAfter", exact = TRUE)
    dims <- attr(transform, "dims", exact = TRUE)
    ind <- attr(transform, "indices", exact = TRUE)
    m <- length(ext)
    nA <- length(extA)
    if (!m || !is.integer(ext) || !is.integer(extA) || !is.integer(dims) ||
        !is.list(ind) || length(dims) != m || length(ind) != m ||
        anyNA(ext) || anyNA(extA) || anyNA(dims) || min(ext) < 1L ||
        (nA && min(extA) < 0L) || (cellsB <- prod(as.double(ext))) > intMax ||
        (cellsA <- prod(as.double(extA))) > intMax ||
        n * perPosition < m + sum(as.double(ext)) + sum(as.double(extA)) ||
        min(dims) < 0L || max(dims) > nA || sum(dims > 0L) != nA ||
        anyNA(match(seq_len(nA), dims)) ||
        !identical(multA <- attr(transform, "multiplierAfter", exact = TRUE),
                   as.integer(multiplierOf(extA))))
        return(NULL)
    for (v in ind)
        if (!is.integer(v))
            return(NULL)
    all <- unlist(ind, FALSE, FALSE)
    if (!identical(lengths(ind, FALSE), ext) || anyNA(all) || min(all) < 0L ||
        any(all > rep.int(c(extA, 1L)[dims + (dims == 0L) * (nA + 1L)], ext)))
        return(NULL)
    list(ext = ext, extA = extA, dims = dims, indices = ind, multAfter = multA,
         cellsBefore = cellsB, cellsAfter = cellsA)
}

# With slots that pass lookupSlots(), getIShared gives the group that
# getIBefore gives at the after cell that getIAfter gives, errors included,
# when 'invIndices' and 'multiplierBefore' have an entry per before-dimension
# (m) and the latter is integer.
sharedSlots <- function(transform, m) {
    inv <- attr(transform, "invIndices", exact = TRUE)
    mult <- attr(transform, "multiplierBefore", exact = TRUE)
    is.list(inv) && length(inv) == m && is.integer(mult) && length(mult) == m
}

## ---- the vectors --------------------------------------------------------------

# The after positions (0 for an excluded cell) of before positions 'p',
# each in its array: for every before-dimension that matters, a table of
# its part of the position (NA for an excluded subscript) read at the
# subscripts of the positions.
afterAt <- function(p, s) {
    pos <- 1L
    div <- 1L
    excluded <- FALSE
    for (i in seq_along(s$ext)) {
        v <- s$indices[[i]]
        e <- s$ext[i]
        d <- s$dims[i]
        if (e == 1L) {
            if (v == 0L) {
                pos <- pos + NA_integer_
                excluded <- TRUE
            } else if (d) {
                pos <- pos + (v - 1L) * s$multAfter[d]
            }
        } else if (d || min(v) == 0L) {
            part <- if (d) (v - 1L) * s$multAfter[d] else integer(e)
            if (min(v) == 0L) {
                part[v == 0L] <- NA
                excluded <- TRUE
            }
            pos <- part[if (div == 1L) (p - 1L) %% e + 1L
                        else (p - 1L) %/% div %% e + 1L] + pos
        }
        div <- div * e
    }
    if (length(pos) == 1L)
        pos <- rep.int(pos, length(p))
    if (excluded)
        pos[is.na(pos)] <- 0L
    pos
}

# The after position of every before cell (0 for an excluded one): the
# extend of the after positions to the before array, with a subscript
# holding 0 along each after-dimension that a before subscript is excluded
# from, and a dimension of two (included, excluded) for each dropped
# before-dimension that excludes a subscript.
afterMap <- function(s) {
    extA <- s$extA
    src <- extA
    dims <- s$dims
    ind <- s$indices
    for (i in seq_along(ind)) {
        v <- ind[[i]]
        if (min(v) > 0L) {
            if (!dims[i])
                ind[i] <- list(integer(0))
            next
        }
        if (dims[i]) {
            src[dims[i]] <- extA[dims[i]] + 1L
            v[v == 0L] <- src[dims[i]]
        } else {
            src <- c(src, 2L)
            dims[i] <- length(src)
            v <- 2L - v
        }
        ind[[i]] <- v
    }
    x <- seq_len(s$cellsAfter)
    if (!identical(src, extA) || !length(src)) {
        if (!length(src))
            src <- 1L
        x <- do.call(`[<-`, c(list(array(0L, src)), lapply(extA, seq_len),
                              rep(list(1L), length(src) - length(extA)),
                              list(value = x)))
    }
    dim(x) <- src
    ans <- .Call(C_extend_R, x, routineTransform(ind, s$ext, dims))
    dim(ans) <- NULL
    ans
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
        v <- asLabels(v)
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

