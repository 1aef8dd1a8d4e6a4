# The Lexis diagram of an age x period array.

#' @include plots.R bydim.R
NULL

#' Plot a Lexis diagram
#'
#' Draws an age x period array as a grid of coloured cells, periods along
#' the horizontal axis and ages up the vertical one, with the diagonals of
#' birth cohorts drawn across it and labelled by their birth year; the
#' other dimensions of `x` are summed.  Ages are read as [ageGroups()]
#' reads them (an open group is drawn as wide as the group below it) and
#' periods are whole-number years, each as wide as the step to the next
#' one (the last as wide as the one before it).
#'
#' @param x an integer or double array with named dimnames.
#' @param age,period the names of the age and period dimensions.
#' @param cohorts the birth years of the diagonals; by default every 10
#'   years (every 5 for a span of fewer than 40 years).
#' @param col the colours of the values, low to high.
#' @param main the title.
#' @param xlab,ylab the titles of the axes.
#' @return A list, invisibly: `values`, the age x period matrix drawn (ages
#'   in order of age), `ages` and `periods` (the lower and upper bound of
#'   each cell: ages in years, periods in years, the upper bounds
#'   exclusive), `cohorts`, the birth years of the diagonals drawn, and
#'   `breaks`, the values at which the colours change.
#' @examples
#' pop <- array(round(1000 * exp(-outer(0:20, rep(1, 11)) / 30) *
#'                    outer(rep(1, 21), 1 + 0:10 / 50)),
#'              c(21, 11), list(age = 0:20, year = 2000:2010))
#' lexisPlot(pop)
#' # five-year groups over five-year periods
#' grouped <- collapseArray(pop, collapseTransform(pop, age = ageGroups(width = 5),
#'                                                 year = c(rep("2000", 5), rep("2005", 6))))
#' d <- lexisPlot(grouped, main = "Groups")
#' d$cohorts
#' @seealso [cohorts()], [pyramidPlot()]
#' @export
lexisPlot <- function(x, age = "age", period = "year", cohorts = NULL,
                      col = grDevices::hcl.colors(12, "YlGnBu", rev = TRUE),
                      main = NULL, xlab = period, ylab = age) {
    call <- sys.call()
    if (missing(x))
        refuseMissing(c("x"), environment(), call)
    dn <- plotLabels(x, call)
    keep <- plotDims(list(age = age, period = period), names(dn), call)
    agesOf(dimOf(age, dn[[age]], length(dn[[age]])), NA, "lexisPlot()", call)
    y <- yearsOf(dimOf(period, dn[[period]], length(dn[[period]])), "lexisPlot()",
                 call)
    v <- summedTo(x, keep, dn, call)
    a <- parseAges(dn[[age]])
    lo <- a$lo
    hi <- a$hi + 1
    open <- which(is.infinite(hi))
    if (length(open)) {
        below <- setdiff(order(lo), open)
        hi[open] <- lo[open] + if (length(below))
            hi[below[length(below)]] - lo[below[length(below)]] else 5
    }
    oa <- order(lo)
    op <- order(y)
    ys <- y[op]
    step <- if (length(ys) > 1L) diff(ys) else 1
    pHi <- ys + c(step, step[length(step)])
    v <- v[oa, op, drop = FALSE]
    ages <- cbind(lower = lo[oa], upper = hi[oa])
    periods <- cbind(lower = ys, upper = pHi)
    finite <- v[is.finite(v)]
    breaks <- if (length(finite)) pretty(range(finite), length(col)) else c(0, 1)
    colour <- col[pmax(1L, pmin(length(col), findInterval(v, breaks, all.inside = TRUE)))]
    graphics::plot(range(periods), range(ages), type = "n", asp = 1, xaxs = "i",
                   yaxs = "i", xlab = xlab, ylab = ylab, main = main)
    graphics::rect(rep(periods[, 1L], each = nrow(v)), rep(ages[, 1L], ncol(v)),
                   rep(periods[, 2L], each = nrow(v)), rep(ages[, 2L], ncol(v)),
                   col = ifelse(is.na(v), NA, colour), border = "white", lwd = 0.5)
    span <- c(min(periods) - max(ages), max(periods) - min(ages))
    if (is.null(cohorts)) {
        by <- if (diff(span) < 40) 5 else 10
        cohorts <- seq(ceiling(span[1L] / by) * by, span[2L], by = by)
    }
    cohorts <- cohorts[cohorts > span[1L] & cohorts < span[2L]]
    top <- max(ages)
    bottom <- min(ages)
    for (c in cohorts) {
        # the diagonal period - age = c, clipped to the grid
        a0 <- max(bottom, min(periods) - c)
        a1 <- min(top, max(periods) - c)
        if (a1 <= a0) next
        graphics::segments(c + a0, a0, c + a1, a1, col = "grey25", lwd = 0.8)
        graphics::text(c + a1, a1, labels = sprintf("%.0f", c), pos = if (a1 == top) 3 else 4,
                       cex = 0.65, xpd = TRUE, col = "grey25")
    }
    invisible(list(values = v, ages = ages, periods = periods, cohorts = cohorts,
                   breaks = breaks))
}
