# Unbiased random rounding of the cells of an array to multiples of a
# base, keeping chosen margins next to their values: systematic sampling
# of the fractional parts along an order in which each kept group is one
# run, and for two crossing sets of margins unbiased controlled rounding
# of the two-way table of their margins.

#' Round an array to multiples of a base, keeping its margins
#'
#' Rounds every cell of `x` to a multiple of `base` next to it (the
#' multiple below or the one above), at random and without bias: the
#' expected rounded value of each cell is its value.  A cell that is
#' already a multiple of `base` keeps its value.
#'
#' `keep` names margins that must stay additive: for each set of
#' dimensions in `keep`, the sums of the rounded array over the other
#' dimensions are multiples of `base` next to the sums of `x` (so a
#' published table adds up), and so is the grand total, always.  A margin
#' whose value is already a multiple of `base` keeps its value.
#' * One set (or sets each within the next, as `list("region",
#'   c("region", "sex"))`): the fractional parts are sampled
#'   systematically along an order in which each group of the sets is one
#'   run.
#' * Two sets that are not one within the other, as `list(c("age",
#'   "sex"), "region")`: the table of the margins over their union is a
#'   two-way table (rows the cells of the first set's margin, columns
#'   those of the second's), rounded by the unbiased controlled rounding of
#'   Cox (1987), which keeps every row, every column and the total next to
#'   their values; the cells within each cell of that table are then
#'   rounded by systematic sampling to its rounded value.  This needs
#'   `method = "controlled"`.
#' * More sets: the two largest sets are rounded as above, and the call
#'   stops with an error of class `quadrix_error_rounding` naming a margin
#'   that is not next to its value (and leaves the random number stream as
#'   it was).
#'
#' The rounding uses R's random number generator (so `set.seed()` makes it
#' reproducible); all arguments are checked before the first draw.  The
#' fractional parts are sampled to about 2^-40 of the sum of the fractional
#' parts of the array (of `base`).
#'
#' @param x an integer or double array, its cells finite, below 2^53 times
#'   `base` in absolute value.
#' @param keep `NULL`, or a list of sets of dimensions (each a character
#'   vector of dimension names of `x`, or of dimension numbers); a single
#'   character vector is one set.
#' @param base a single finite number above 0.
#' @param method `"random"` (at most one set of margins, or sets each
#'   within the next) or `"controlled"` (any sets).
#' @return An array with the `dim` and dimnames of `x`: integer when `x` is
#'   integer, `base` a whole number and the result in the integer range,
#'   else double (whole doubles beyond the integer range).
#' @references Cox, L. H. (1987). A constructive procedure for unbiased
#'   controlled rounding. *Journal of the American Statistical
#'   Association* 82(398), 520-524.
#' @examples
#' census <- array(c(17, 4, 22, 9, 13, 30, 5, 8, 11, 26, 14, 3), c(3, 2, 2),
#'                 dimnames = list(age = c("0-14", "15-64", "65+"),
#'                                 sex = c("F", "M"), region = c("N", "S")))
#' set.seed(1)
#' r <- roundArray(census, keep = list(c("age", "sex"), "region"), base = 3,
#'                 method = "controlled")
#' r
#' # every kept margin is a multiple of 3 next to the true one
#' rbind(rounded = apply(r, 3, sum), true = apply(census, 3, sum))
#' rbind(rounded = as.vector(apply(r, 1:2, sum)),
#'       true = as.vector(apply(census, 1:2, sum)))
#' c(sum(r), sum(census))
#' # one set of margins
#' roundArray(census, keep = "region", base = 5)
#' @export
roundArray <- function(x, keep = NULL, base = 1,
                       method = c("random", "controlled")) {
    call <- sys.call()
    if (missing(x))
        refuseMissing(c("x"), environment(), call)
    x <- untable(x)
    arrayArg(x, call)
    method <- oneOf(method, "method", c("random", "controlled"), call)
    if (!is.numeric(base) || is.factor(base) || length(base) != 1L ||
        is.na(base) || !(base > 0) || is.infinite(base))
        qxStop("'base' must be a single finite number above 0", call = call)
    ext <- dim(x)
    sets <- keepSets(keep, ext, names(dimnames(x)), call)
    if (length(x)) {
        r <- suppressWarnings(range(x))
        bad <- if (!all(is.finite(r))) which(!is.finite(x))
        if (length(bad))
            qxStop("'x' element %d%s is %s but the cells must be finite",
                   bad[1L], cellLabel(bad[1L], ext, dimnames(x)),
                   format(x[bad[1L]]), call = call)
        if (max(abs(r)) / base >= 2^53)
            qxStop("'x' has a cell of %s, beyond 2^53 times 'base'",
                   format(x[which.max(abs(x))], digits = 15), call = call)
    }
    chain <- isChain(sets)
    if (!chain && method == "random")
        qxStop("'keep' has sets of margins that cross (%s): keep them with method = \"controlled\"",
               paste(vapply(sets[1:2], setName, "", names(dimnames(x))),
                     collapse = " and "), call = call)
    integerResult <- is.integer(x) && base == trunc(base)
    dn <- dimnames(x)
    if (!length(x))
        return(x)
    y <- if (base != 1) x / base else if (is.integer(x)) as.double(x) else x
    if (is.null(dim(y)))
        dim(y) <- ext
    fl <- floor(y)
    f <- y - fl
    seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    up <- if (chain) roundChain(f, ext, sets) else roundCrossing(f, ext, sets, names(dimnames(x)), call)
    ans <- fl + up
    if (length(sets) > 2L || (!chain && length(sets) == 2L &&
                             length(intersect(sets[[1L]], sets[[2L]]))))
        checkKept(ans, y, ext, sets, seed, dn, call)
    if (base != 1)
        ans <- ans * base
    if (integerResult && max(abs(range(ans))) <= 2147483647)
        ans <- as.integer(ans)
    dim(ans) <- ext
    dimnames(ans) <- dn
    ans
}

# The sets of 'keep' as sorted dimension numbers, without repeats, the
# empty set (the grand total, always kept) and the set of all dimensions
# (the cells themselves) left out.
keepSets <- function(keep, ext, nm, call) {
    if (is.null(keep))
        return(list())
    if (is.character(keep))
        keep <- list(keep)
    if (!is.list(keep) || is.data.frame(keep))
        qxStop("'keep' must be a list of sets of dimensions of 'x', not %s",
               describe(keep), call = call)
    sets <- lapply(seq_along(keep), function(i) {
        s <- keep[[i]]
        what <- sprintf("'keep' entry %d", i)
        d <- if (is.character(s)) {
            if (is.null(nm))
                qxStop("%s names dimensions, but the dimensions of 'x' have no names",
                       what, call = call)
            m <- match(s, nm)
            if (anyNA(m))
                qxStop("%s names '%s', which is not a dimension of 'x' (%s)", what,
                       s[is.na(m)][1L], paste(nm, collapse = ", "), call = call,
                       kind = "labels")
            m
        } else if (is.numeric(s) && !is.factor(s)) {
            if (anyNA(s) || any(s != trunc(s) | s < 1 | s > length(ext)))
                qxStop("%s must hold dimension numbers from 1 to %d", what,
                       length(ext), call = call)
            as.integer(s)
        } else qxStop("%s must be a character vector of dimension names, not %s",
                      what, describe(s), call = call)
        if (anyDuplicated(d))
            qxStop("%s names a dimension twice", what, call = call)
        sort(d)
    })
    sets <- unique(sets)
    sets[vapply(sets, function(s) length(s) > 0L && length(s) < length(ext), NA)]
}

setName <- function(s, nm)
    sprintf("(%s)", paste(if (is.null(nm)) s else nm[s], collapse = ", "))

# Whether every set lies within the next once ordered by size.
isChain <- function(sets) {
    if (length(sets) < 2L)
        return(TRUE)
    sets <- sets[order(lengths(sets))]
    all(vapply(seq_along(sets)[-1L], function(i)
        all(sets[[i - 1L]] %in% sets[[i]]), NA))
}

# The permutation of the dimensions that makes each group of every set
# one run: the dimensions of no set first, those of the smallest set last.
chainOrder <- function(sets, nd) {
    sets <- sets[order(lengths(sets), decreasing = TRUE)]
    perm <- setdiff(seq_len(nd), unlist(sets))
    for (i in seq_along(sets)) {
        inner <- if (i < length(sets)) sets[[i + 1L]] else integer(0)
        perm <- c(perm, setdiff(sets[[i]], inner))
    }
    c(perm, setdiff(seq_len(nd), perm))
}

# Cumulative sums of the fractional parts put on a grid of powers of 2
# coarser than their rounding, so that a run whose parts add up to a whole
# number spans exactly that number.
snappedCumsum <- function(f) {
    C <- cumsum(f)
    # adding and taking away 2^12 times the top rounds to 2^-40 of it
    big <- 2^(ceiling(log2(max(C[length(C)], 1))) + 12)
    (C + big) - big
}

# Ups (0 or 1) for the fractional parts 'f', systematic sampling in the
# order of the chain.
roundChain <- function(f, ext, sets) {
    perm <- chainOrder(sets, length(ext))
    moved <- !identical(perm, seq_along(ext))
    if (moved)
        f <- aperm(f, perm)
    C <- snappedCumsum(f)
    N <- ceiling(C - stats::runif(1L))
    up <- N - c(0, N[-length(N)])
    if (moved) {
        dim(up) <- ext[perm]
        up <- aperm(up, order(perm))
    }
    up
}

## ---- two crossing sets --------------------------------------------------------

roundCrossing <- function(f, ext, sets, nm, call) {
    # the largest two sets that are not one within the other
    sets <- sets[order(lengths(sets), decreasing = TRUE)]
    pairs <- which(upper.tri(diag(length(sets))), arr.ind = TRUE)
    pairs <- pairs[order(-(lengths(sets)[pairs[, 1]] + lengths(sets)[pairs[, 2]])), , drop = FALSE]
    crossing <- apply(pairs, 1L, function(p)
        !all(sets[[p[1L]]] %in% sets[[p[2L]]]) && !all(sets[[p[2L]]] %in% sets[[p[1L]]]))
    sets <- sets[pairs[which(crossing)[1L], ]]
    s1 <- sets[[1L]]
    s2 <- sets[[2L]]
    u <- sort(union(s1, s2))
    other <- setdiff(seq_along(ext), u)
    perm <- c(other, u)
    moved <- !identical(perm, seq_along(ext))
    if (moved)
        f <- aperm(f, perm)
    nOther <- prod(ext[other])
    nU <- prod(ext[u])
    C <- snappedCumsum(f)
    dim(C) <- c(nOther, nU)
    ends <- C[nOther, ]
    k <- ends - c(0, ends[-nU]) # the fractional parts of each cell of u
    # rows and columns of the two-way table of the cells of u
    cellU <- arrayInd(seq_len(nU), ext[u])
    if ((prod(ext[s1]) + 1) * (prod(ext[s2]) + 1) > 1e8)
        qxStop("the two-way table of the margins over %s and over %s has %.0f cells, more than controlled rounding takes (10^8)",
               setName(s1, nm), setName(s2, nm),
               (prod(ext[s1]) + 1) * (prod(ext[s2]) + 1), call = call)
    rowOf <- rowsOf(cellU[, match(s1, u), drop = FALSE], ext[s1])
    colOf <- rowsOf(cellU[, match(s2, u), drop = FALSE], ext[s2])
    w <- controlledRound(k - floor(k), rowOf, colOf, prod(ext[s1]), prod(ext[s2]))
    m <- floor(k) + w # the ups of each cell of u
    # within each cell of u, systematic sampling with m ups: a start below
    # the fractional part of its sum gives one more up
    phi <- k - floor(k)
    r <- stats::runif(nU)
    start <- ifelse(phi > 0, ifelse(w > 0, r * phi, phi + r * (1 - phi)), r)
    L <- C - rep(c(0, ends[-nU]), each = nOther)
    D <- ceiling(L - rep(start, each = nOther))
    up <- D - rbind(0, D[-nOther, , drop = FALSE])
    dim(up) <- ext[perm]
    if (moved)
        up <- aperm(up, order(perm))
    up
}

rowsOf <- function(m, ext)
    as.vector((m - 1L) %*% multiplierOf(ext)) + 1L

# Unbiased controlled rounding of the two-way table of the fractional
# parts 'phi' (cell i at row rowOf[i], column colOf[i]): 0 or 1 for each
# cell, with every row sum, column sum and the total next to its value.
# The table is augmented by a column of row sums and a row of column sums
# (each as its distance to the whole number above, so that every line of
# the augmented table adds up to a whole number), and values move along
# cycles of cells that are not whole, +d and -d in turn, to the nearest
# bound with the probabilities that keep the expected value (Cox, 1987).
controlledRound <- function(phi, rowOf, colOf, nr, nc) {
    tol <- 1e-9
    W <- matrix(0, nr + 1L, nc + 1L)
    W[cbind(rowOf, colOf)] <- phi
    rs <- rowSums(W)[seq_len(nr)]
    cs <- colSums(W)[seq_len(nc)]
    tot <- sum(rs)
    whole <- function(v) ifelse(abs(v - round(v)) < tol * pmax(1, abs(v)), round(v), v)
    rs <- whole(rs)
    cs <- whole(cs)
    tot <- whole(tot)
    W[seq_len(nr), nc + 1L] <- ceiling(rs) - rs
    W[nr + 1L, seq_len(nc)] <- ceiling(cs) - cs
    W[nr + 1L, nc + 1L] <- tot - floor(tot)
    W <- snapWhole(W, tol)
    W <- cycleRectangles(W, tol)
    W <- cycleGraph(W, tol)
    W[cbind(rowOf, colOf)]
}

# Values within 'tol' of 0 or 1 set to it.
snapWhole <- function(v, tol) {
    v[v < tol] <- 0
    v[v > 1 - tol] <- 1
    v
}

# Moves on rectangles: rows paired at random, and in each pair the columns
# where both cells are not whole paired in order; all rectangles of a round
# move at once.  Stops when a round moves few.
cycleRectangles <- function(W, tol) {
    nr <- nrow(W)
    nc <- ncol(W)
    if (nr < 2L || nc < 2L)
        return(W)
    open <- W > 0 & W < 1
    for (round in seq_len(200L)) {
        left <- sum(open)
        if (left < 4L)
            break
        p <- sample.int(nr)
        half <- nr %/% 2L
        a <- p[seq_len(half)]
        b <- p[half + seq_len(half)]
        both <- t(open[a, , drop = FALSE] & open[b, , drop = FALSE])
        hit <- which(both)
        if (length(hit) < 2L)
            break
        pair <- (hit - 1L) %/% nc + 1L
        col <- (hit - 1L) %% nc + 1L
        first <- c(TRUE, pair[-1L] != pair[-length(pair)])
        rank <- seq_along(hit) - cummax(ifelse(first, seq_along(hit), 0L))
        sel <- which(rank %% 2L == 0L & c(pair[-1L] == pair[-length(pair)], FALSE))
        if (!length(sel))
            break
        ra <- a[pair[sel]]
        rb <- b[pair[sel]]
        c1 <- col[sel]
        c2 <- col[sel + 1L]
        i1 <- cbind(ra, c1); i2 <- cbind(ra, c2)
        i3 <- cbind(rb, c1); i4 <- cbind(rb, c2)
        v1 <- W[i1]; v2 <- W[i2]; v3 <- W[i3]; v4 <- W[i4]
        d1 <- pmin(1 - v1, v2, v3, 1 - v4)
        d2 <- pmin(v1, 1 - v2, 1 - v3, v4)
        delta <- ifelse(stats::runif(length(sel)) * (d1 + d2) < d2, d1, -d2)
        W[i1] <- v1 <- snapWhole(v1 + delta, tol)
        W[i2] <- v2 <- snapWhole(v2 - delta, tol)
        W[i3] <- v3 <- snapWhole(v3 - delta, tol)
        W[i4] <- v4 <- snapWhole(v4 + delta, tol)
        open[i1] <- v1 > 0 & v1 < 1
        open[i2] <- v2 > 0 & v2 < 1
        open[i3] <- v3 > 0 & v3 < 1
        open[i4] <- v4 > 0 & v4 < 1
        if (length(sel) < 0.002 * left)
            break
    }
    W
}

# Moves on general cycles of the cells that are not whole, found by a walk
# through the bipartite graph of rows and columns that closes a cycle as
# soon as a node next to it is on the path (the shortest such cycle).
cycleGraph <- function(W, tol) {
    e <- which(W > 0 & W < 1)
    if (!length(e))
        return(W)
    nr <- nrow(W)
    er <- (e - 1L) %% nr + 1L
    ec <- (e - 1L) %/% nr + 1L + nr # column nodes after the row nodes
    val <- W[e]
    live <- rep(TRUE, length(e))
    nodes <- nr + ncol(W)
    adj <- split(c(seq_along(e), seq_along(e)),
                 factor(c(er, ec), levels = seq_len(nodes)))
    at <- integer(nodes) # position of a node on the path, 0 if off
    pathNode <- integer(nodes + 1L)
    pathEdge <- integer(nodes + 1L) # pathEdge[i] leads from pathNode[i] on
    len <- 0L
    scan <- 1L
    repeat {
        if (!len) {
            while (scan <= length(e) && !live[scan]) scan <- scan + 1L
            if (scan > length(e))
                break
            len <- 1L
            pathNode[1L] <- er[scan]
            at[er[scan]] <- 1L
        }
        v <- pathNode[len]
        came <- if (len > 1L) pathEdge[len - 1L] else 0L
        a <- adj[[v]]
        a <- a[live[a]]
        adj[[v]] <- a
        a <- a[a != came]
        if (!length(a)) {
            # a node with one cell not whole: only rounding left it so
            if (came) {
                val[came] <- round(val[came])
                live[came] <- FALSE
            }
            at[v] <- 0L
            len <- len - 1L
            next
        }
        nb <- er[a]
        row <- nb == v
        nb[row] <- ec[a[row]]
        pos <- at[nb]
        if (!any(pos > 0L)) {
            pathEdge[len] <- a[1L]
            len <- len + 1L
            pathNode[len] <- nb[1L]
            at[nb[1L]] <- len
            next
        }
        j <- which.max(pos)
        k <- pos[j]
        cyc <- c(pathEdge[seq.int(k, length.out = len - k)], a[j])
        plus <- rep_len(c(TRUE, FALSE), length(cyc))
        v0 <- val[cyc]
        d1 <- min(1 - v0[plus], v0[!plus])
        d2 <- min(v0[plus], 1 - v0[!plus])
        delta <- if (stats::runif(1L) * (d1 + d2) < d2) d1 else -d2
        v1 <- snapWhole(v0 + delta * (2 * plus - 1), tol)
        val[cyc] <- v1
        live[cyc] <- v1 > 0 & v1 < 1
        # back to the start of the cycle
        if (len > k)
            at[pathNode[(k + 1L):len]] <- 0L
        len <- k
    }
    W[e] <- val
    W
}

# For three sets or more, or sets that share dimensions: each kept margin
# of the rounded array next to that of 'x', or an error naming the first
# that is not (the random number stream put back as it was).
checkKept <- function(ans, y, ext, sets, seed, dn, call) {
    for (s in sets) {
        got <- apply(ans, s, sum)
        want <- apply(y, s, sum)
        bad <- which(got < floor(want + 1e-9 * pmax(1, abs(want))) |
                     got > ceiling(want - 1e-9 * pmax(1, abs(want))))
        if (length(bad)) {
            if (is.null(seed)) {
                if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
                    rm(".Random.seed", envir = globalenv())
            } else assign(".Random.seed", seed, envir = globalenv())
            qxStop("could not keep the margin over %s: its cell%s has the rounded sum %s but the sum %s",
                   setName(s, names(dn)), cellLabel(bad[1L], ext[s], dn[s]),
                   format(got[bad[1L]]), format(want[bad[1L]]), call = call,
                   kind = "rounding")
        }
    }
}
