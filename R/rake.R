# Raking: iterative proportional fitting of an array to known margins, each
# step one mean redistribution of a margin over the current array.

#' Rake an array to known margins
#'
#' Scales `x` so that its sums over the dimensions of each margin match
#' the margin, by iterative proportional fitting: each step spreads one
#' margin over the current array in proportion to its cells (one
#' [redistributeMeans()] through the collapse to the margin's dimensions),
#' and the steps cycle over the margins until every margin is met.  The
#' result agrees with `stats::loglin(fit = TRUE)` started from `x`.  Cells
#' that are 0 stay 0.
#'
#' @param x an integer or double array with named dimnames, its cells
#'   finite and at least 0: the starting values (a seed or an older
#'   table).
#' @param margins a list of margins (or one margin): each an array with
#'   named dimnames whose dimensions are some of those of `x`, in any
#'   order, each with the labels of `x`'s dimension (in any order), its
#'   cells finite and at least 0.  The margins must have the same total
#'   (within `tol`).
#' @param tol the largest difference allowed between a margin and the sums
#'   of the result, relative to the largest cell of the margin; also how
#'   far apart the totals of the margins may be, relative to the largest:
#'   margins of rounded tables whose totals differ by more than 1e-9 but
#'   at most `tol` are rescaled to the total of the first margin, with a
#'   warning of class `quadrix_warning_rounding`.
#' @param maxit the most cycles over the margins.
#' @return A double array with the `dim` and dimnames of `x`.  Margins
#'   whose totals differ are an error naming them, and so is a margin
#'   whose labels differ from `x`'s (naming the label), a margin cell above
#'   0 whose cells of `x` are all 0, and not converging within `maxit`
#'   cycles (giving the remaining gap).
#' @examples
#' seed <- array(c(30, 20, 10, 25, 15, 5, 12, 18, 9), c(3, 3),
#'               dimnames = list(age = c("0-14", "15-64", "65+"),
#'                               region = c("N", "S", "W")))
#' byAge <- array(c(200, 420, 130), 3, list(age = c("0-14", "15-64", "65+")))
#' byRegion <- array(c(300, 250, 200), 3, list(region = c("N", "S", "W")))
#' fit <- rakeArray(seed, list(byAge, byRegion))
#' rowSums(fit)
#' colSums(fit)
#' all.equal(fit, loglin(fit, list("age", "region"), start = seed,
#'                       fit = TRUE, print = FALSE, eps = 1e-9)$fit)
#' @seealso [redistributeMeans()], [stats::loglin()]
#' @export
rakeArray <- function(x, margins, tol = 1e-10, maxit = 100) {
    call <- sys.call()
    if (missing(x) || missing(margins))
        refuseMissing(c("x", "margins"), environment(), call)
    x <- untable(x)
    arrayArg(x, call, labelled = TRUE)
    labels <- alignLabels(dimnames(x), "x", call)
    if (length(x) && !isTRUE(min(x) >= 0 && max(x) < Inf))
        qxStop("'x' element %d is %s but the cells must be finite and at least 0",
               which(!(is.finite(x) & x >= 0))[1L],
               format(x[!(is.finite(x) & x >= 0)][1L]), call = call)
    if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0)
        qxStop("'tol' must be a single number above 0, not %s",
               if (is.numeric(tol) && length(tol) == 1L) format(tol) else describe(tol),
               call = call)
    if (!is.numeric(maxit) || is.factor(maxit) || length(maxit) != 1L ||
        !isTRUE(isWholeInt(maxit) && maxit >= 1))
        qxStop("'maxit' must be a whole number of cycles from 1 to %.0f, not %s%s",
               intMax, if (is.numeric(maxit) && length(maxit) == 1L) format(maxit)
                       else describe(maxit),
               if (identical(as.vector(maxit), Inf))
                   ": the fit stops as soon as it converges, so a large 'maxit' (as 10000) costs nothing more"
               else "", call = call, arg = "maxit")
    if (is.array(margins) && !is.data.frame(margins))
        margins <- list(margins)
    if (!is.list(margins) || is.data.frame(margins) || !length(margins))
        qxStop("'margins' must be a list of arrays with named dimnames, not %s",
               describe(margins), call = call)
    steps <- lapply(seq_along(margins), function(k)
        rakeStep(margins[[k]], marginName(margins, k), labels, call))
    steps <- sameTotals(steps, tol, call)
    checkShared(steps, tol, call)
    fit <- x
    storage.mode(fit) <- "double"
    ext <- dim(fit)
    steps <- lapply(steps, rakeRoute)
    for (it in seq_len(maxit)) {
        gap <- 0
        for (s in steps) {
            sums <- .Call(C_collapse_R, fit, s$transform)
            cold <- which(s$target > 0 & !(sums > 0))
            if (length(cold))
                qxStop("the margin %s is %s in the cell%s, but every cell of 'x' there is 0",
                       s$name, format(s$target[cold[1L]], digits = 12),
                       cellLabel(cold[1L], dim(s$target), dimnames(s$target)),
                       call = call, kind = "labels")
            gap <- max(gap, max(abs(sums - s$target)) / s$scale)
            fit <- rakeOnce(fit, sums, s, ext)
        }
        if (gap <= tol) {
            attributes(fit) <- attributes(x)[c("dim", "dimnames")]
            return(fit)
        }
    }
    qxStop("the fit did not converge in %s: the margins are still %s apart (relative to their largest cells; 'tol' is %s)",
           plural(as.integer(maxit), "cycle"), format(gap, digits = 3),
           format(tol), call = call)
}

# Margins that share dimensions must agree on their sums over them, else
# no fit meets both: an error naming the margins and the cell where they
# differ.
checkShared <- function(steps, tol, call) {
    for (i in seq_along(steps)) for (j in seq_len(i - 1L)) {
        a <- steps[[j]]$target
        b <- steps[[i]]$target
        shared <- intersect(names(dimnames(a)), names(dimnames(b)))
        if (!length(shared))
            next
        sa <- apply(a, shared, sum)
        sb <- apply(b, shared, sum)
        scale <- max(abs(sa), abs(sb), .Machine$double.xmin)
        k <- which(!(abs(sa - sb) <= max(tol, totalsTol) * scale))
        if (length(k))
            qxStop("the margins %s and %s disagree on %s: in the cell%s they total %s and %s, but margins that share dimensions must have the same sums over them",
                   steps[[j]]$name, steps[[i]]$name, paste(shared, collapse = " x "),
                   cellLabel(k[1L], lengths(dimnames(a)[shared], FALSE),
                             dimnames(a)[shared]),
                   format(sa[k[1L]], digits = 12), format(sb[k[1L]], digits = 12),
                   call = call, kind = "labels", arg = "margins",
                   dim = shared)
    }
}

# The route of a raking step, which is redistributeMeans() of the margin
# over the fit without its checks (the fit is finite and at least 0, and
# every margin cell above 0 has a cell of the fit above 0): whole margins
# by the native mean redistribution, fractional ones as the ratio of the
# margin to the sums of the fit carried back to its cells, the same
# operations in the same order.  Margins whose shares could leave the
# range of doubles go through redistributeMeans() itself.
rakeRoute <- function(s) {
    s$counts <- meanCounts(s$target, NULL)
    spread <- s$target[s$target > 0]
    s$checked <- length(spread) && (max(spread) > sumMax || min(spread) < 1e-300)
    if (!is.integer(s$counts) && !s$checked)
        s$back <- backTransform(s$transform)
    s
}

rakeOnce <- function(fit, sums, s, ext) {
    if (s$checked) {
        dim(fit) <- ext
        return(redistributeMeans(s$target, fit, s$transform))
    }
    if (is.integer(s$counts)) {
        ans <- .Call(C_redistributeInnerMeans_R, s$counts, fit, s$transform)
    } else {
        ratio <- s$counts / sums
        ratio[s$counts == 0] <- 0
        ans <- fit * .Call(C_extend_R, s$back$pad(ratio), s$back$transform)
    }
    dim(ans) <- ext
    ans
}

# The margins with the same total: totals within 1e-9 of the first (relative
# to the largest) as they are, those within 'tol' rescaled to the first's
# total with a warning of class "quadrix_warning_rounding" (margins of
# rounded tables), any other an error naming the two margins.
sameTotals <- function(steps, tol, call) {
    totals <- vapply(steps, function(s) sum(s$target), 0)
    gap <- abs(totals - totals[1L]) / max(totals)
    far <- which(!(gap <= max(tol, totalsTol)))
    if (length(far))
        qxStop("the margins %s and %s total %s and %s: margins must have the same total%s",
               steps[[1L]]$name, steps[[far[1L]]]$name, format(totals[1L], digits = 12),
               format(totals[far[1L]], digits = 12),
               if (tol > totalsTol) sprintf(" (within 'tol' = %s)", format(tol))
               else " (for margins of rounded tables, give a 'tol' that their rounding allows)",
               call = call)
    near <- which(gap > totalsTol)
    if (length(near)) {
        k <- near[which.max(gap[near])]
        qxWarn("the margin %s totals %s and the margin %s %s, within 'tol' = %s: %s rescaled to the total of %s",
               steps[[k]]$name, format(totals[k], digits = 12), steps[[1L]]$name,
               format(totals[1L], digits = 12), format(tol),
               if (length(near) == 1L) "it is" else sprintf("%d margins are", length(near)),
               steps[[1L]]$name, call = call, kind = "rounding")
        for (j in near)
            steps[[j]]$target <- steps[[j]]$target * (totals[1L] / totals[j])
    }
    steps
}

# How far apart the totals of margins may be, relative to the largest,
# without a note.
totalsTol <- 1e-9

# How a margin is named in messages: 'margins$byAge' or 'margins[[2]]'
# (sex x age).
marginName <- function(margins, k) {
    nm <- names(margins)
    where <- if (!is.null(nm) && !is.na(nm[k]) && nzchar(nm[k]))
        sprintf("'margins$%s'", nm[k]) else sprintf("'margins[[%d]]'", k)
    dn <- names(dimnames(margins[[k]]))
    if (is.null(dn)) where else sprintf("%s (%s)", where, paste(dn, collapse = " x "))
}

# One margin: its cells in the label order of 'x' (the dimensions in the
# margin's order), and the collapse of 'x' to it.
rakeStep <- function(m, name, labels, call) {
    m <- untable(m)
    if (is.data.frame(m) || !is.array(m) || is.object(m) || !is.numeric(m))
        qxStop("%s must be a numeric array with named dimnames, not %s",
               name, describe(m), call = call)
    dn <- alignLabels(dimnames(m), name, call)
    nm <- names(dn)
    bad <- setdiff(nm, names(labels))
    if (length(bad))
        qxStop("dimension '%s' of %s is not a dimension of 'x' (%s)", bad[1L],
               name, paste(names(labels), collapse = ", "), call = call,
               kind = "labels")
    at <- lapply(nm, function(d) {
        want <- labels[[d]]
        got <- dn[[d]]
        miss <- setdiff(want, got)
        if (length(miss))
            qxStop("dimension '%s' of %s lacks the label '%s' of 'x'", d, name,
                   miss[1L], call = call, kind = "labels")
        more <- setdiff(got, want)
        if (length(more) || length(got) != length(want))
            qxStop("dimension '%s' of %s has the label '%s', which %s",
                   d, name, if (length(more)) more[1L] else got[anyDuplicated(got)],
                   if (length(more)) "is not a label of 'x'" else "it has twice",
                   call = call, kind = "labels")
        match(want, got)
    })
    target <- do.call(`[`, c(list(m), at, drop = FALSE))
    target <- array(as.double(target), lengths(labels[nm], use.names = FALSE),
                    labels[nm])
    if (length(target) && !isTRUE(min(target) >= 0 && max(target) < Inf))
        qxStop("%s has the cell %s, but margins must be finite and at least 0",
               name, format(target[!(is.finite(target) & target >= 0)][1L]),
               call = call)
    drop <- setdiff(names(labels), nm)
    maps <- rep(list(NULL), length(drop))
    names(maps) <- drop
    tr <- collapseByLabels(labels, list(), maps, nm, NULL, call)
    list(name = name, target = target, transform = tr,
         scale = max(target, .Machine$double.xmin))
}
