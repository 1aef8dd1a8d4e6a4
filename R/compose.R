# Composed transforms: a chain of collapses (plain or weighted) as one
# collapse, a chain of extends as one extend.  Collapses compose their
# 'indices' per dimension, and weights multiply along a chain of weighted
# crosswalks; extends compose their 'indices' likewise.

#' @include weighted.R
NULL

#' Compose transforms
#'
#' `composeTransforms(first, second, ...)` returns one transform that does
#' `first`, then `second`, and so on: collapses (plain or weighted) compose
#' into a collapse, extends into an extend.  The labels must chain: the
#' after array of each (its dimension names, extents and labels) is the
#' before array of the next; otherwise an error names the first mismatch.
#'
#' Collapsing through the composed transform gives what collapsing through
#' each in turn gives: identical for integer arrays, equal up to rounding
#' for doubles (the sums are added in another order).  Along a chain of
#' weighted crosswalks (1990 to 2000 to 2010 boundaries), the weights of
#' the paths from a before label to an after label multiply and add up.  A
#' composed plain collapse is a plain
#' [CollapseTransform][CollapseTransform-class], so the cell lookups work
#' on it; a chain that holds a weighted crosswalk gives a
#' [WeightedTransform][WeightedTransform-class].  [collapseDraws()]
#' through the composed transform makes one multinomial draw per before
#' cell, with the probabilities of the whole chain.
#'
#' @param first,second,... transforms, all collapse transforms (plain or
#'   weighted) or all extend transforms, each one's after array the next
#'   one's before array.
#' @return A transform of the kind of its arguments.
#' @examples
#' # single years to 5-year groups to 10-year groups, in one transform
#' pop <- array(1:40, c(20, 2), dimnames = list(age = 0:19, sex = c("F", "M")))
#' to5 <- collapseTransform(pop, age = 0:19 %/% 5 * 5)
#' to10 <- collapseTransform(list(age = c("0", "5", "10", "15"),
#'                                sex = c("F", "M")),
#'                           age = c("0-9", "0-9", "10-19", "10-19"))
#' both <- composeTransforms(to5, to10)
#' both
#' identical(collapseArray(pop, both),
#'           collapseArray(collapseArray(pop, to5), to10))
#'
#' # two boundary changes, 1990 to 2000 to 2010
#' x <- array(c(100, 60, 40), 3, dimnames = list(area = c("a", "b", "c")))
#' cw1 <- data.frame(from = c("a", "b", "b", "c"), to = c("P", "P", "Q", "Q"),
#'                   weight = c(1, 0.5, 0.5, 1))
#' cw2 <- data.frame(from = c("P", "Q", "Q"), to = c("U", "U", "V"),
#'                   weight = c(1, 0.2, 0.8))
#' t1 <- collapseTransform(x, area = cw1)
#' t2 <- collapseTransform(collapseArray(x, t1), area = cw2)
#' collapseArray(x, composeTransforms(t1, t2))
#' @seealso [collapseTransform()], [extendTransform()], [rollupArray()]
#' @export
composeTransforms <- function(first, second, ...) {
    call <- sys.call()
    if (missing(first) || missing(second))
        qxStop("composeTransforms() needs at least two transforms", call = call)
    all <- c(list(first, second), list(...))
    collapse <- vapply(all, function(t)
        inherits(t, "CollapseTransform") || isWeighted(t) || isJoint(t), NA)
    extend <- vapply(all, inherits, NA, "ExtendTransform")
    bad <- which(!collapse & !extend)
    if (length(bad))
        qxStop("transform %d must be a collapse or an extend transform, not %s",
               bad[1L], describe(all[[bad[1L]]]), call = call, kind = "transform")
    if (!all(collapse) && !all(extend))
        qxStop("transform %d is %s transform but transform 1 is %s: compose collapses with collapses and extends with extends",
               which(collapse != collapse[1L])[1L],
               if (collapse[1L]) "an extend" else "a collapse",
               if (collapse[1L]) "a collapse" else "an extend",
               call = call, kind = "transform")
    for (t in seq_along(all)) {
        msg <- methods::validObject(all[[t]], test = TRUE)
        if (!isTRUE(msg))
            qxStop("transform %d is not valid: %s", t, msg[1L], call = call,
                   kind = "transform")
    }
    ans <- all[[1L]]
    for (k in seq_along(all)[-1L]) {
        ans <- if (isJoint(ans) || isJoint(all[[k]])) composeJoint(ans, all[[k]], k, call)
            else if (collapse[1L]) composeCollapses(ans, all[[k]], k, call)
            else composeExtends(ans, all[[k]], k, call)
    }
    ans
}

# The after array of one transform ('ext', 'labels') is the before array
# of transform k ('ext2', 'labels2'); else an error naming the first
# mismatch.
checkChain <- function(ext, labels, ext2, labels2, k, call) {
    where <- if (k == 2L) "transform 1" else sprintf("transforms 1 to %d", k - 1L)
    stopChain <- function(fmt, ...)
        qxStop(paste0("the transforms do not chain: ", fmt), ..., call = call,
               kind = "labels")
    if (length(ext) != length(ext2))
        stopChain("the after array of %s has %s but the before array of transform %d has %d",
                  where, plural(length(ext), "dimension"), k, length(ext2))
    nm <- names(labels)
    nm2 <- names(labels2)
    for (i in seq_along(ext)) {
        a <- if (length(nm) == length(ext)) sprintf("'%s'", nm[i]) else i
        if (length(nm) == length(ext) && length(nm2) == length(ext2) &&
            nm[i] != nm2[i])
            stopChain("after-dimension %d of %s is '%s' but before-dimension %d of transform %d is '%s'",
                      i, where, nm[i], i, k, nm2[i])
        if (ext[i] != ext2[i])
            stopChain("dimension %s has %d labels after %s but %d before transform %d",
                      a, ext[i], where, ext2[i], k)
        l <- if (length(labels) == length(ext)) labels[[i]]
        l2 <- if (length(labels2) == length(ext2)) labels2[[i]]
        if (!is.null(l) && !is.null(l2) && !identical(l, l2)) {
            j <- which(l != l2)[1L]
            stopChain("dimension %s has the label '%s' at %d after %s but '%s' before transform %d",
                      a, l[j], j, where, l2[j], k)
        }
    }
}

# The pairs form of each before-dimension of a collapse, plain or
# weighted: list(from, to, weight).
pairsOf <- function(tr) {
    if (isWeighted(tr))
        return(lapply(seq_along(tr@dimBefore), function(i)
            if (is.null(p <- tr@pairs[[i]])) onePairEach(tr@mapIndices[[i]])
            else p))
    lapply(tr@indices, onePairEach)
}

onePairEach <- function(ind)
    list(from = seq_along(ind), to = ind, weight = rep(1, length(ind)))

dimsOf <- function(tr) if (isWeighted(tr)) tr@mapDims else tr@dims

# The pairs of two maps in turn: each path from a label through a middle
# label to an after label, its weights multiplied, the paths between the
# same two labels added (in the order of the paths); shares left out (to
# 0) stay a pair of their own.  Pairs are keyed by integer subscripts.
chainPairs <- function(p1, p2) {
    k <- which(p1$to > 0L)
    out <- which(p1$to == 0L)
    # the pairs of p2 from each middle label, in their order
    nM <- max(p1$to, p2$from, 1L)
    o2 <- order(p2$from)
    len <- tabulate(p2$from, nM)
    start <- cumsum(c(1L, len))[p1$to[k]]
    len <- len[p1$to[k]]
    sel <- o2[rep.int(start, len) + sequence(len) - 1L]
    from <- c(rep.int(p1$from[k], len), p1$from[out])
    to <- c(p2$to[sel], integer(length(out)))
    w <- c(rep.int(p1$weight[k], len) * p2$weight[sel], p1$weight[out])
    key <- (as.double(from) - 1) * (max(to, 0L) + 1) + to
    first <- !duplicated(key)
    if (!all(first)) {
        # labels reached by several paths: their weights summed in order
        g <- match(key, key[first])
        paths <- tabulate(g)
        multi <- which(paths > 1L)
        many <- paths[g] > 1L
        byGroup <- split(w[many], structure(match(g[many], multi),
                                            levels = character(length(multi)),
                                            class = "factor"))
        w <- w[first]
        w[multi] <- vapply(byGroup, sum, 0, USE.NAMES = FALSE)
    }
    from <- from[first]
    to <- to[first]
    keep <- w > 0
    o <- order(from[keep])
    list(from = from[keep][o], to = to[keep][o], weight = unname(w[keep][o]))
}

# Pairs that are a plain map (one pair of weight 1 per label, every label
# present) as its 'indices' vector, else NULL.
plainOf <- function(p, n) {
    if (length(p$from) != n || !identical(p$from, seq_len(n)) ||
        any(abs(p$weight - 1) > 1e-9))
        return(NULL)
    as.integer(p$to)
}

composeCollapses <- function(t1, t2, k, call) {
    checkChain(t1@dimAfter, t1@dimnamesAfter, t2@dimBefore, t2@dimnamesBefore,
               k, call)
    if (!isWeighted(t1) && !isWeighted(t2))
        return(composePlain(t1, t2, call))
    p1 <- pairsOf(t1)
    p2 <- pairsOf(t2)
    d1 <- dimsOf(t1)
    d2 <- dimsOf(t2)
    nB <- length(t1@dimBefore)
    dims <- integer(nB)
    indices <- vector("list", nB)
    pairs <- vector("list", nB)
    for (i in seq_len(nB)) {
        m <- d1[i]
        p <- if (m == 0L) p1[[i]] else chainPairs(p1[[i]], p2[[m]])
        dims[i] <- if (m == 0L) 0L else d2[m]
        plain <- plainOf(p, t1@dimBefore[i])
        if (is.null(plain)) pairs[i] <- list(p) else indices[[i]] <- plain
    }
    weightedTransform(list(dimBefore = t1@dimBefore, dims = dims,
                           indices = indices, dimAfter = t2@dimAfter,
                           dimnamesBefore = t1@dimnamesBefore,
                           dimnamesAfter = t2@dimnamesAfter, pairs = pairs),
                      call)
}

# Two plain collapses: the subscript of each before subscript is that of
# its middle subscript (0 staying 0); a dimension dropped by either is
# dropped.
composePlain <- function(t1, t2, call) {
    nB <- length(t1@dimBefore)
    dims <- integer(nB)
    indices <- t1@indices
    for (i in seq_len(nB)) {
        m <- t1@dims[i]
        if (m == 0L)
            next
        dims[i] <- t2@dims[m]
        ind2 <- t2@indices[[m]]
        if (!isSeq(ind2))
            indices[[i]] <- c(0L, ind2)[indices[[i]] + 1L]
    }
    collapseFromDescription(list(dimBefore = t1@dimBefore, dims = dims,
                                 indices = indices, dimAfter = t2@dimAfter,
                                 dimnamesBefore = t1@dimnamesBefore,
                                 dimnamesAfter = t2@dimnamesAfter), call)
}

composeExtends <- function(t1, t2, k, call) {
    # the before array of t2 is the after array of t1: the labels when t2
    # has them, else the subscripts that t2 reads
    if (length(t2@dimnamesBefore))
        checkChain(t1@dimAfter, t1@dimnamesAfter,
                   lengths(t2@dimnamesBefore), t2@dimnamesBefore, k, call)
    nM <- length(t1@dimAfter)
    for (j in seq_along(t2@dims)) {
        m <- t2@dims[j]
        if (m > nM)
            qxStop("the transforms do not chain: after-dimension %d of transform %d is fed by dimension %d, but the after array before it has %d",
                   j, k, m, nM, call = call, kind = "labels")
        if (m > 0L && any(t2@indices[[j]] > t1@dimAfter[m]))
            qxStop("the transforms do not chain: after-dimension %d of transform %d reads subscript %d of a dimension of extent %d",
                   j, k, max(t2@indices[[j]]), t1@dimAfter[m], call = call,
                   kind = "labels")
    }
    unread <- setdiff(seq_len(nM), t2@dims)
    for (m in unread)
        if (t1@dims[m] > 0L && t1@dimAfter[m] > 0L && t1@indices[[m]][1L] != 1L)
            qxStop("the transforms cannot be composed: transform %d reads dimension %d at its first subscript, which copies subscript %d of the array before",
                   k, m, t1@indices[[m]][1L], call = call, kind = "transform")
    nA <- length(t2@dimAfter)
    dims <- integer(nA)
    indices <- rep(list(integer(0)), nA)
    for (j in seq_len(nA)) {
        m <- t2@dims[j]
        if (m == 0L || t1@dims[m] == 0L)
            next
        dims[j] <- t1@dims[m]
        indices[[j]] <- t1@indices[[m]][t2@indices[[j]]]
    }
    extendFromDescription(list(dims = dims, indices = indices,
                               dimAfter = t2@dimAfter,
                               dimnamesBefore = t1@dimnamesBefore,
                               dimnamesAfter = t2@dimnamesAfter), call)
}
