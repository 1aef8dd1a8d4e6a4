# Every level of a hierarchy at once: an array with, along each rolled-up
# dimension, its own labels followed by those of each level, each level
# collapsed from the one before it.

#' @include weighted.R
NULL

#' Every level of a hierarchy in one array
#'
#' `rollupArray(x, ...)` gives the cells of `x` together with their sums
#' at every level of one or more hierarchies, as census and UN tables are
#' laid out: districts, then regions, then the country; each age, then
#' all ages.
#'
#' Each argument in `...` is named after a dimension of `x` and is a list
#' of levels.  Each level is a mapping of the previous level's labels (the
#' labels of `x` for the first level), in any form that the labelled
#' [collapseTransform()] takes for a dimension (a crosswalk data frame, a
#' factor, a character vector, group codes, [keepLabels()]), or a single
#' label for the grand total: `rollupArray(pop, district = list(cw,
#' "Country"), sex = list("Both"))`.  A single level may be given without
#' the list.
#'
#' The result keeps the other dimensions of `x`.  Along each rolled-up
#' dimension it holds the labels of `x`, then those of each level in turn;
#' several rolled-up dimensions give every combination (a cube).  A level
#' label that repeats an earlier label of its dimension is an error naming
#' it, and so is a level that drops the dimension (give the label of the
#' total instead) or a weighted crosswalk (a level sends each label to one
#' group).  Each level is computed from the previous one, so each cell is
#' the sum of the cells it covers: exactly so for integers, up to rounding
#' for doubles.  A label that a level leaves out (mapped to `NA`) is left
#' out of that level and of the levels after it.
#'
#' @param x an integer or double array with named dimensions and labels.
#' @param ... the hierarchies: one list of levels per rolled-up dimension,
#'   named after it.
#' @return An array of the type of `x` with the labels of every level.
#' @examples
#' pop <- array(1:12, c(4, 3), dimnames = list(
#'   district = c("d1", "d2", "d3", "d4"), sex_age = c("F", "M", "X")))
#' regions <- data.frame(district = c("d1", "d2", "d3", "d4"),
#'                       region = c("North", "North", "South", "South"))
#' rollupArray(pop, district = list(regions, "Country"))
#' rollupArray(pop, district = list(regions, "Country"), sex_age = "All")
#' @seealso [collapseTransform()], [composeTransforms()]
#' @export
rollupArray <- function(x, ...) {
    call <- sys.call()
    if (missing(x))
        refuseMissing(c("x"), environment(), call)
    x <- untable(x)
    if (is.data.frame(x))
        qxStop("'x' is a data frame, not an array: %s", longHint, call = call)
    if (!is.array(x) || is.object(x) || !(is.integer(x) || is.double(x)))
        qxStop("'x' must be an integer or double array, not %s", describe(x),
               call = call)
    labels <- labelsOf(x, "x", least = 1L, call = call)$labels
    nm <- names(labels)
    hierarchies <- list(...)
    keys <- names(hierarchies)
    if (!length(hierarchies))
        return(x)
    if (is.null(keys) || any(keys == ""))
        qxStop("the arguments in '...' must be named after dimensions of 'x' (%s)",
               paste(nm, collapse = ", "), call = call)
    bad <- setdiff(keys, nm)
    if (length(bad))
        qxStop("'%s' is not a dimension of 'x' (%s)%s", bad[1L],
               paste(nm, collapse = ", "), didYouMean(bad[1L], nm, "Name the levels after it (%s = ...)"),
               call = call, arg = bad[1L])
    if (anyDuplicated(keys))
        qxStop("'%s' is given twice", keys[anyDuplicated(keys)], call = call)
    levels <- lapply(keys, function(d)
        levelsOf(hierarchies[[d]], d, labels[[d]], call))
    rollupCube(x, match(keys, nm), levels, labels, call)
}

# The levels of one dimension, each as the after subscript of every label
# of the level before it and its own labels.
levelsOf <- function(levels, d, labels, call) {
    if (is.null(labels))
        qxStop("dimension '%s' of 'x' has no labels to roll up", d, call = call)
    if (!is.list(levels) || is.data.frame(levels) || isKeep(levels))
        levels <- list(levels)
    if (!length(levels))
        qxStop("'%s' must be a list of levels, not an empty list", d, call = call)
    prev <- labels
    seen <- labels
    out <- vector("list", length(levels))
    for (l in seq_along(levels)) {
        map <- levels[[l]]
        if (is.character(map) && length(map) == 1L && is.null(names(map)) &&
            !is.na(map))
            map <- rep(map, length(prev))
        m <- tryCatch(normaliseMapping(map, dimOf(d, prev, length(prev)), call),
                      quadrix_error = function(e)
                          qxStop("level %d of '%s': %s", l, d,
                                 conditionMessage(e), call = call,
                                 kind = "mapping"))
        if (!is.null(m$pairs))
            qxStop("level %d of '%s' is a weighted crosswalk: a level sends each label to one group",
                   l, d, call = call, kind = "mapping")
        if (!m$kept)
            qxStop("level %d of '%s' drops the dimension: give the label of the total instead, as \"Total\"",
                   l, d, call = call, kind = "mapping")
        after <- m$labels
        again <- intersect(after, seen)
        if (length(again))
            qxStop("level %d of '%s' has the label '%s', which %s already has",
                   l, d, again[1L],
                   if (again[1L] %in% labels) "'x'" else "an earlier level",
                   call = call, kind = "labels")
        seen <- c(seen, after)
        out[[l]] <- list(ind = m$ind, labels = after)
        prev <- after
    }
    out
}

# The cube: along each rolled-up dimension the labels of 'x' (choice 0)
# and of each level (choice 1, 2, ...).  One extend of 'x' gives the
# result, with room for the levels, which the blocks of the other choices
# then fill.
rollupCube <- function(x, dims, levels, labels, call) {
    ext <- dim(x)
    sizes <- lapply(seq_along(dims), function(r)
        c(ext[dims[r]], vapply(levels[[r]], function(l) length(l$labels), 0L)))
    extR <- ext
    extR[dims] <- vapply(sizes, sum, 0L)
    if (prod(as.double(extR)) > intMax)
        qxStop("the result would have %s", beyondInt(prod(as.double(extR))),
               call = call)
    ind <- lapply(ext, seq_len)
    for (r in seq_along(dims))
        ind[[dims[r]]] <- c(seq_len(ext[dims[r]]), rep.int(1L, extR[dims[r]] - ext[dims[r]]))
    ans <- .Call(C_extend_R, x, routineTransform(ind, extR))
    ans <- if (length(dims) == 1L) rollupLine(ans, x, dims, levels[[1L]])
        else rollupBlocks(ans, x, dims, levels, sizes)
    dn <- labels
    for (r in seq_along(dims))
        dn[[dims[r]]] <- c(labels[[dims[r]]],
                           unlist(lapply(levels[[r]], `[[`, "labels")))
    dimnames(ans) <- dn
    ans
}

# One rolled-up dimension 'p': each level collapsed from the one before it
# and written into its run of subscripts of 'ans' (the extend of 'x' with
# room for the levels), seen as A x (extent along p) x B.
rollupLine <- function(ans, x, p, levels) {
    extR <- dim(ans)
    e <- dim(x)
    dim(ans) <- c(prod(e[seq_len(p - 1L)]), extR[p], prod(e[-seq_len(p)]))
    block <- x
    at <- e[p]
    for (level in levels) {
        ind <- lapply(e, seq_len)
        ind[[p]] <- level$ind
        e[p] <- length(level$labels)
        block <- .Call(C_collapse_R, block, routineTransform(ind, e))
        ans[, at + seq_len(e[p]), ] <- block
        at <- at + e[p]
    }
    dim(ans) <- extR
    ans
}

# Several rolled-up dimensions: every combination of choices but the
# first is a block, collapsed along one dimension from a block with the
# previous choice there (the smallest such), and written into its cells of
# 'ans' seen as a matrix split before the last rolled-up dimension.
rollupBlocks <- function(ans, x, dims, levels, sizes) {
    ext <- dim(x)
    extR <- dim(ans)
    offsets <- lapply(sizes, function(s) cumsum(c(0L, s))[seq_along(s)])
    split <- max(dims)
    nRows <- prod(extR[seq_len(split - 1L)])
    dim(ans) <- c(nRows, prod(extR) / nRows)
    multR <- multiplierOf(extR)
    # the combinations of choices, each after the ones it is made from
    combos <- as.matrix(expand.grid(lapply(sizes, function(s) seq_along(s) - 1L),
                                    KEEP.OUT.ATTRS = FALSE))
    combos <- combos[order(rowSums(combos)), , drop = FALSE]
    key <- function(ch) paste(ch, collapse = " ")
    blocks <- list()
    blocks[[key(combos[1L, ])]] <- x
    extOf <- function(ch) {
        e <- ext
        for (r in seq_along(dims)) e[dims[r]] <- sizes[[r]][ch[r] + 1L]
        e
    }
    for (k in seq_len(nrow(combos))[-1L]) {
        ch <- combos[k, ]
        # the parent: one choice back along one dimension, the smallest
        cand <- which(ch > 0L)
        size <- vapply(cand, function(r) {
            p <- ch
            p[r] <- p[r] - 1L
            prod(as.double(extOf(p)))
        }, 0)
        r <- cand[which.min(size)]
        p <- ch
        p[r] <- p[r] - 1L
        e <- extOf(p)
        pind <- lapply(e, seq_len)
        pind[[dims[r]]] <- levels[[r]][[ch[r]]]$ind
        eOut <- e
        eOut[dims[r]] <- sizes[[r]][ch[r] + 1L]
        block <- .Call(C_collapse_R, blocks[[key(p)]], routineTransform(pind, eOut))
        blocks[[key(ch)]] <- block
        # its cells in the result
        at <- lapply(seq_along(extR), function(d) {
            r <- match(d, dims)
            if (is.na(r)) seq_len(extR[d])
            else offsets[[r]][ch[r] + 1L] + seq_len(sizes[[r]][ch[r] + 1L])
        })
        rows <- 1
        for (d in seq_len(split - 1L))
            rows <- outer(rows, (at[[d]] - 1) * multR[d], "+")
        cols <- 1
        for (d in split:length(extR))
            cols <- outer(cols, (at[[d]] - 1) * (multR[d] / nRows), "+")
        ans[as.vector(rows), as.vector(cols)] <- block
    }
    dim(ans) <- extR
    ans
}
