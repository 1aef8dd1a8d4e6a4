# Pairs of Poisson draws with a bounded difference.

## ---- Poisson pairs --------------------------------------------------------

#' Pairs of Poisson draws with a bounded difference
#'
#' For each element draws `y1 ~ Poisson(mean1)` and `y2 ~ Poisson(mean2)`
#' until `y1 - y2` is at least `lower`, making at most `maxAttempt` attempts.
#'
#' An element with a missing mean or bound gives three `NA`s and makes no
#' draw.  An element that no attempt accepts, or any element when
#' `maxAttempt` is below 1 or `NA`, gives `NA` for `y1` and `y2` and its
#' bound for `y3`.  A draw that cannot be held as an integer (a negative,
#' infinite or huge mean) gives `NA`s with a warning.
#'
#' @param mean1,mean2 means of the first and the second draw; `mean2` at
#'   least as long as `mean1`.  Vectors or arrays: only the values are read.
#' @param lower smallest accepted difference `y1 - y2`, at least as long
#'   as `mean1`; whole numbers, as a vector or an array.
#' @param maxAttempt the most attempts per element (a single number).
#' @return A list of three integer vectors as long as `mean1`: `y1`, `y2`
#'   and `y3` (the difference, or the bound where nothing was accepted).
#' @examples
#' set.seed(2)
#' rpoisDiffConstr(c(5, 5, 2), c(1, 3, 0), lower = c(2, 0, 1),
#'                 maxAttempt = 10)
#' @export
rpoisDiffConstr <- function(mean1, mean2, lower, maxAttempt) {
    call <- sys.call()
    if (missing(mean1) || missing(mean2) || missing(lower) || missing(maxAttempt))
        refuseMissing(c("mean1", "mean2", "lower", "maxAttempt"), environment(), call)
    mean1 <- doubleArg(mean1, "mean1", call)
    mean2 <- doubleArg(mean2, "mean2", call)
    lower <- intArg(lower, "lower", call = call)
    for (a in list(list(mean2, "mean2"), list(lower, "lower")))
        if (length(a[[1L]]) != length(mean1))
            qxStop("'%s' has %s but 'mean1' has %d", a[[2L]],
                   plural(length(a[[1L]]), "element"), length(mean1),
                   call = call)
    maxAttempt <- intArg(maxAttempt, "maxAttempt", call = call)
    native(.Call(C_rpoisDiffConstr_R, mean1, mean2, lower, maxAttempt), call)
}
