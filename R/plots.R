# Plots of labelled arrays in base graphics.

#' Plot a population pyramid
#'
#' Draws a population pyramid of an array with an age dimension and a sex
#' dimension of two labels: the first sex to the left, the second to the
#' right, ages in order of age from the bottom (an open group at the top),
#' the other dimensions summed, or one panel per label of `by`.
#'
#' @param x an integer or double array with named dimnames.
#' @param age,sex the names of the age and sex dimensions.  Age labels are
#'   put in order of age when they are ages (`"0"`, `"5-9"`, `"85+"`),
#'   else kept in their order.
#' @param by the name of a dimension to draw one panel per label of, or
#'   `NULL`.
#' @param col the colours of the two sexes.
#' @param main the title; with `by`, the labels of `by` title the panels.
#' @param xlab the title of the horizontal axis.
#' @param ... further arguments to [graphics::barplot()].
#' @return The array drawn, invisibly: age x sex (x `by`), ages in the order
#'   drawn.
#' @examples
#' ages <- 0:90
#' pop <- array(c(round(1000 * exp(-ages / 60)), round(980 * exp(-ages / 50))),
#'              c(91, 2), list(age = c(0:89, "90+"), sex = c("Male", "Female")))
#' pyramidPlot(pop)
#' grouped <- collapseArray(pop, collapseTransform(pop, age = ageGroups(width = 5)))
#' pyramidPlot(grouped, main = "Five-year groups")
#' @seealso [plotArray()]
#' @export
pyramidPlot <- function(x, age = "age", sex = "sex", by = NULL,
                        col = c("steelblue", "tomato"), main = NULL,
                        xlab = "Population", ...) {
    call <- sys.call()
    if (missing(x))
        refuseMissing(c("x"), environment(), call)
    dn <- plotLabels(x, call)
    keep <- plotDims(list(age = age, sex = sex, by = by), names(dn), call)
    if (length(dn[[sex]]) != 2L)
        qxStop("the sex dimension '%s' has %s but a pyramid takes 2", sex,
               plural(length(dn[[sex]]), "label"), call = call)
    v <- summedTo(x, keep, dn, call)
    o <- ageOrder(dn[[age]])
    if (!is.null(o))
        v <- if (is.null(by)) v[o, , drop = FALSE] else v[o, , , drop = FALSE]
    panels <- if (is.null(by)) list(NULL) else as.list(dimnames(v)[[3L]])
    if (length(panels) > 1L) {
        op <- graphics::par(mfrow = panelGrid(length(panels)))
        on.exit(graphics::par(op))
    }
    top <- max(0, v, na.rm = TRUE)
    if (!(top > 0)) top <- 1
    at <- pretty(c(-top, top))
    for (p in panels) {
        m <- if (is.null(p)) v else v[, , p]
        graphics::barplot(-m[, 1L], horiz = TRUE, space = 0, border = NA,
                          col = col[1L], xlim = range(at), axes = FALSE,
                          names.arg = rownames(m), las = 1,
                          main = if (is.null(p)) main else p,
                          xlab = xlab, ylab = age, ...)
        graphics::barplot(m[, 2L], horiz = TRUE, space = 0, border = NA,
                          col = col[2L], add = TRUE, axes = FALSE,
                          names.arg = rep("", nrow(m)), ...)
        graphics::axis(1, at = at, labels = format(abs(at), big.mark = ",",
                                                  scientific = FALSE))
        graphics::legend("topright", colnames(m), fill = col[1:2], bty = "n",
                         cex = 0.8)
    }
    invisible(v)
}

#' Plot an array along one of its dimensions
#'
#' Draws the values of an array along one dimension, one line per label of
#' `by` and one panel per label of `panel`, the other dimensions summed;
#' the axis and legend titles are the dimension names.  Labels that are
#' numbers (years) are placed as numbers, labels that are ages in order of
#' age, others in their order.
#'
#' @param x an integer or double array with named dimnames.
#' @param along the name of the dimension along the horizontal axis.
#' @param by the name of the dimension with one line per label, or `NULL`.
#' @param panel the name of the dimension with one panel per label, or
#'   `NULL`.
#' @param col the colours of the lines, recycled.
#' @param ylab the title of the vertical axis.
#' @param ... further arguments to [graphics::matplot()] (`log`, `ylim`,
#'   `main`, ...).
#' @return The array drawn, invisibly: `along` (x `by`) (x `panel`), in the
#'   order drawn.  A dimension that `x` lacks is an error naming it.
#' @examples
#' rates <- array(0.0002 * exp(0.085 * rep(0:90, 4)) * rep(c(1, 1.5), each = 91),
#'                c(91, 2, 2), list(age = 0:90, sex = c("Female", "Male"),
#'                                 year = c("2000", "2020")))
#' rates[, , "2020"] <- rates[, , "2020"] * 0.7
#' plotArray(rates, "age", by = "sex", panel = "year", log = "y")
#' @seealso [pyramidPlot()]
#' @export
plotArray <- function(x, along, by = NULL, panel = NULL, col = NULL,
                      ylab = "value", ...) {
    call <- sys.call()
    if (missing(x))
        refuseMissing("x", environment(), call)
    dn <- plotLabels(x, call)
    if (missing(along))
        qxStop("'along' is missing: name the dimension of the horizontal axis (%s)",
               paste(names(dn), collapse = ", "), call = call, arg = "along")
    if (is.null(along))
        qxStop("'along' must be the name of a dimension of 'x' (%s), not NULL",
               paste(names(dn), collapse = ", "), call = call)
    keep <- plotDims(list(along = along, by = by, panel = panel), names(dn), call)
    v <- summedTo(x, keep, dn, call)
    lab <- dimnames(v)[[1L]]
    o <- ageOrder(lab)
    num <- suppressWarnings(as.numeric(lab))
    if (!anyNA(num) && length(num)) {
        o <- order(num)
        xs <- num[o]
    } else {
        if (is.null(o)) o <- seq_along(lab)
        xs <- seq_along(lab)
    }
    idx <- c(list(o), rep(list(TRUE), length(dim(v)) - 1L))
    v <- do.call(`[`, c(list(v), idx, drop = FALSE))
    nLines <- if (is.null(by)) 1L else dim(v)[2L]
    if (is.null(col))
        col <- if (nLines == 1L) "black" else grDevices::hcl.colors(nLines, "Dark 3")
    col <- rep_len(col, nLines)
    panels <- if (is.null(panel)) list(NULL) else as.list(dimnames(v)[[length(dim(v))]])
    if (length(panels) > 1L) {
        op <- graphics::par(mfrow = panelGrid(length(panels)))
        on.exit(graphics::par(op))
    }
    dots <- list(...)
    shown <- is.finite(v)
    if (!is.null(dots$log) && grepl("y", dots$log))
        shown <- shown & v > 0
    finite <- v[shown]
    ylim <- if (is.null(dots$ylim)) (if (length(finite)) range(finite) else c(0, 1))
            else dots$ylim
    dots$ylim <- NULL
    for (p in panels) {
        m <- if (is.null(p)) v else if (is.null(by)) v[, p, drop = FALSE]
             else v[, , p]
        m <- matrix(m, length(xs))
        do.call(graphics::matplot,
                c(list(xs, m, type = "l", lty = 1, col = col, xlab = along,
                       ylab = ylab, ylim = ylim, xaxt = if (anyNA(num)) "n" else "s",
                       main = if (is.null(p)) dots$main else paste(panel, p)),
                  dots[names(dots) != "main"]))
        if (anyNA(num))
            graphics::axis(1, at = xs, labels = lab[o])
        if (!is.null(by))
            graphics::legend("topleft", dimnames(v)[[2L]], col = col, lty = 1,
                             bty = "n", title = by, cex = 0.8)
    }
    invisible(v)
}

# Rows and columns of panels: side by side up to three.
panelGrid <- function(n) if (n <= 3L) c(1L, n) else grDevices::n2mfrow(n)

# The named dimnames of an array to plot.
plotLabels <- function(x, call) {
    arrayArg(x, call, labelled = TRUE)
    alignLabels(dimnames(x), "x", call)
}

# The dimensions named by the arguments in 'args' (NULL ones left out),
# each a dimension of the array and none named twice.
plotDims <- function(args, nm, call) {
    args <- args[!vapply(args, is.null, NA)]
    for (a in names(args)) {
        d <- args[[a]]
        if (!is.character(d) || length(d) != 1L || is.na(d))
            qxStop("'%s' must be the name of a dimension of 'x' (%s), not %s", a,
                   paste(nm, collapse = ", "), describe(d), call = call)
        if (!d %in% nm)
            qxStop("'%s' is '%s', which is not a dimension of 'x' (%s)", a, d,
                   paste(nm, collapse = ", "), call = call, kind = "labels")
    }
    d <- unlist(args)
    if (anyDuplicated(d))
        qxStop("'%s' names the dimension '%s' that another argument names",
               names(d)[anyDuplicated(d)], d[anyDuplicated(d)], call = call)
    unname(d)
}

# 'x' summed over every dimension but 'keep', in the order of 'keep'.
summedTo <- function(x, keep, dn, call) {
    drop <- setdiff(names(dn), keep)
    maps <- rep(list(NULL), length(drop))
    names(maps) <- drop
    tr <- collapseByLabels(dn, list(), maps, keep, NULL, call)
    if (!identical(dimnames(x), dn))
        dimnames(x) <- dn
    collapseArray(x, tr)
}
