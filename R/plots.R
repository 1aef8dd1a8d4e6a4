# Plots of labelled arrays in base graphics.

#' Plot a population pyramid
#'
#' Draws a population pyramid of an array with an age dimension and a sex
#' dimension of two labels: males to the left and females to the right
#' (the label that reads as male, such as `"Male"`, `"M"`, `"men"` or
#' `"boys"`, goes left; where neither does, the first label), each side
#' titled by its label above it, ages in order of age from the bottom (an
#' open group at the top), the other dimensions summed, or one panel per
#' label of `by`.
#'
#' @param x an integer or double array with named dimnames.
#' @param age,sex the names of the age and sex dimensions.  Age labels are
#'   put in order of age when they are ages (`"0"`, `"5-9"`, `"85+"`),
#'   else kept in their order.
#' @param by the name of a dimension to draw one panel per label of, or
#'   `NULL`.
#' @param col the colours of the left and right sides.
#' @param main the title; with `by`, the labels of `by` title the panels.
#' @param xlab the title of the horizontal axis.
#' @param ... further arguments to [graphics::barplot()], which replace
#'   the pyramid's own (`ylab`, `border`, `space`, `xlim`, `axes`, `las`,
#'   `density`, ...).  `axes = FALSE` draws no axis.
#' @return The array drawn, invisibly: age x sex (x `by`), ages in the order
#'   drawn, the sexes in the order of `x`.
#' @examples
#' ages <- 0:90
#' pop <- array(c(round(1000 * exp(-ages / 60)), round(980 * exp(-ages / 50))),
#'              c(91, 2), list(age = c(0:89, "90+"), sex = c("Female", "Male")))
#' pyramidPlot(pop)
#' grouped <- collapseArray(pop, collapseTransform(pop, age = ageGroups(width = 5)))
#' pyramidPlot(grouped, main = "Five-year groups", border = "white")
#' @seealso [plotArray()]
#' @export
pyramidPlot <- function(x, age = "age", sex = "sex", by = NULL,
                        col = c("steelblue", "tomato"), main = NULL,
                        xlab = "Population", ...) {
    call <- sys.call()
    if (missing(x))
        refuseMissing(c("x"), environment(), call)
    dn <- plotLabels(x, call)
    for (a in c("age", "sex"))
        if (is.null(get(a)))
            qxStop("'%s' must name the %s dimension of 'x' (%s): a pyramid needs one, not NULL",
                   a, a, paste(names(dn), collapse = ", "), call = call, arg = a)
    keep <- plotDims(list(age = age, sex = sex, by = by), names(dn), call)
    if (length(dn[[sex]]) != 2L)
        qxStop("the sex dimension '%s' has %s but a pyramid takes 2", sex,
               plural(length(dn[[sex]]), "label"), call = call, arg = "sex",
               dim = sex)
    v <- summedTo(x, keep, dn, call)
    o <- ageOrder(dn[[age]])
    if (!is.null(o))
        v <- if (is.null(by)) v[o, , drop = FALSE] else v[o, , , drop = FALSE]
    sides <- leftSide(dn[[sex]])
    col <- rep_len(col, 2L)
    panels <- if (is.null(by)) list(NULL) else as.list(dimnames(v)[[3L]])
    dots <- list(...)
    top <- max(0, v, na.rm = TRUE)
    if (!(top > 0)) top <- 1
    at <- pretty(c(-top, top))
    ylab <- if ("ylab" %in% names(dots)) dots$ylab else age
    ages <- rownames(v)
    op <- graphics::par(mar = pyramidMargins(ages, ylab, main, panels),
                        mfrow = panelGrid(length(panels)))
    on.exit(graphics::par(op))
    own <- list(horiz = TRUE, space = 0, border = NA, xlim = range(at),
                las = 1, xlab = xlab)
    bars <- utils::modifyList(own, dots[setdiff(names(dots), c("ylab", "axes"))])
    for (p in panels) {
        m <- if (is.null(p)) v else v[, , p]
        do.call(graphics::barplot,
                c(list(-m[, sides[1L]], col = col[1L], names.arg = ages,
                       axes = FALSE), bars))
        do.call(graphics::barplot,
                c(list(m[, sides[2L]], col = col[2L], add = TRUE, axes = FALSE,
                       names.arg = rep("", nrow(m))),
                  bars[setdiff(names(bars), c("xlab", "las", "xlim", "main"))]))
        if (!isFALSE(dots$axes))
            graphics::axis(1, at = at, labels = format(abs(at), big.mark = ",",
                                                      scientific = FALSE))
        graphics::title(ylab = ylab, line = labelLines(ages) + 1)
        graphics::title(main = if (is.null(p)) main else p, line = 2)
        # each side titled by its label, above it
        graphics::mtext(colnames(m)[sides], side = 3, line = 0.3,
                        at = c(-1, 1) * mean(abs(range(at))) / 2, col = col,
                        font = 2)
    }
    invisible(v)
}

# The columns of the two sex labels drawn left and right: the label that
# reads as male goes left, else the first.
leftSide <- function(labels) {
    male <- grepl("^(m|males?|men|man|boys?|masculin[eo]?|hommes?|h)$",
                  trimws(labels), ignore.case = TRUE)
    if (male[2L] && !male[1L]) 2:1 else 1:2
}

# How many text lines the widest label takes on the left of a plot.
labelLines <- function(labels)
    max(0, graphics::strwidth(labels, units = "inches", cex = graphics::par("cex.axis"))) /
        graphics::par("csi") + 0.8

# Margins of a pyramid: room for the age labels and, clear of them, the
# axis title; at the top, the side labels and the title.
pyramidMargins <- function(ages, ylab, main, panels) {
    mar <- graphics::par("mar")
    mar[2L] <- labelLines(ages) + if (length(ylab) && nzchar(ylab)) 2.2 else 1
    mar[3L] <- if (!is.null(main) || !is.null(panels[[1L]])) 3.5 else 2
    mar
}

#' Plot an array along one of its dimensions
#'
#' Draws the values of an array along one dimension, one line per label of
#' `by` and one panel per label of `panel`, the other dimensions summed;
#' the axis and legend titles are the dimension names.  The legend of the
#' lines stands to the right of the plot region, where it covers no line.  Labels that are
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
#' @param ... further arguments to [graphics::matplot()], which replace
#'   the plot's own (`xlab`, `type`, `lty`, `lwd`, `pch`, `log`, `xlim`,
#'   `ylim`, `main`, `axes`, ...).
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
    # whole numbers (years) get ticks only at whole numbers
    ticks <- if (!anyNA(num)) pretty(xs)
    whole <- !anyNA(num) && (any(xs != round(xs)) || all(ticks == round(ticks)))
    old <- list()
    if (length(panels) > 1L)
        old <- graphics::par(mfrow = panelGrid(length(panels)))
    # room on the right for the legend, outside the plot region
    if (!is.null(by))
        old <- c(graphics::par(mar = legendMargins(dimnames(v)[[2L]], by)), old)
    if (length(old))
        on.exit(graphics::par(old))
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
        own <- list(type = "l", lty = 1, pch = 1, col = col, xlab = along,
                    ylab = ylab, ylim = ylim, xaxt = if (whole) "s" else "n",
                    main = if (is.null(p)) dots$main else paste(panel, p))
        args <- utils::modifyList(own, dots[names(dots) != "main"])
        do.call(graphics::matplot, c(list(xs, m), args))
        if (!whole && !isFALSE(args$axes)) {
            if (anyNA(num)) graphics::axis(1, at = xs, labels = lab[o])
            else graphics::axis(1, at = ticks[ticks == round(ticks)])
        }
        if (!is.null(by)) {
            type <- args$type
            kinds <- strsplit(type, "")[[1L]]
            lines <- any(kinds %in% c("l", "b", "o", "c", "s", "S", "h"))
            points <- any(kinds %in% c("p", "b", "o"))
            corner <- graphics::par("usr")[c(2L, 4L)]
            corner[c(graphics::par("xlog"), graphics::par("ylog"))] <-
                10^corner[c(graphics::par("xlog"), graphics::par("ylog"))]
            graphics::legend(corner[1L], corner[2L],
                             dimnames(v)[[2L]], col = args$col,
                             lty = if (lines) args$lty, pch = if (points) args$pch,
                             lwd = args$lwd, bty = "n", title = by, cex = 0.8,
                             xpd = NA, xjust = 0, yjust = 1, title.adj = 0)
        }
    }
    invisible(v)
}

# Margins of a plot with its legend on the right: room for the widest
# label or title, and the line sample.
legendMargins <- function(labels, title) {
    mar <- graphics::par("mar")
    w <- max(graphics::strwidth(c(labels, title), units = "inches", cex = 0.8))
    mar[4L] <- max(mar[4L], w / graphics::par("csi") + 4)
    mar
}

# Rows and columns of panels: side by side up to three.
panelGrid <- function(n) if (n <= 3L) c(1L, n) else grDevices::n2mfrow(n)

# The named dimnames of an array to plot.
plotLabels <- function(x, call) {
    arrayArg(x, call, labelled = TRUE)
    alignLabels(dimnames(x), "x", call)
}

# The dimensions named by the arguments in 'args' (NULL ones left out,
# unless named in 'need'), each a dimension of the array and none named
# twice.
plotDims <- function(args, nm, call, need = character(0)) {
    args <- args[!vapply(args, is.null, NA) | names(args) %in% need]
    for (a in names(args)) {
        d <- args[[a]]
        if (!is.character(d) || length(d) != 1L || is.na(d))
            qxStop("'%s' must be the name of a dimension of 'x' (%s), not %s", a,
                   paste(nm, collapse = ", "), describe(d), call = call)
        if (!d %in% nm)
            qxStop("'%s' is '%s', which is not a dimension of 'x' (%s)%s", a, d,
                   paste(nm, collapse = ", "),
                   didYouMean(d, nm, sprintf("Give %s = \"%%s\"", a)),
                   call = call, kind = "labels", arg = a)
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
