# Means and rates through a transform, and standardised rates: collapses
# of weighted values and of their weights (or of events and of exposure),
# then a division.

## ---- means and rates --------------------------------------------------------

#' Means and rates through a transform
#'
#' `collapseMeans()` gives, for each after cell of a collapse, the mean of
#' the values of the before cells it covers, weighted by `weights`: the sum
#' of weight times value over the sum of the weights.  `collapseRates()`
#' gives the collapsed events over the collapsed exposure: the rate of each
#' after cell.  Both go through any collapse transform, plain or with a
#' weighted crosswalk (whose shares then apply to the values and to the
#' weights, or to the events and to the exposure, alike).
#'
#' Each is two collapses and a division: `collapseArray(x * w, transform) /
#' collapseArray(w, transform)` for the means (with the number of before
#' cells of each after cell as the denominator when `weights` is `NULL`),
#' and `collapseArray(events, transform) / collapseArray(exposure,
#' transform)` for the rates.
#'
#' @param x an integer or double array whose `dim` (and labels) are the
#'   transform's before array.
#' @param transform a collapse transform, usually from
#'   [collapseTransform()].
#' @param weights `NULL` for plain means, or a numeric array of weights
#'   with named dimnames, aligned to `x` by dimension name and label as
#'   [alignArray()] aligns: it may have fewer dimensions (a population by
#'   age and region weighting rates by age, sex and region), or its
#'   dimensions and labels in another order.  Weights are at least 0 and
#'   not `NA`: another weight is an error naming its cell.
#' @param events,exposure integer or double arrays of one `dim` and the
#'   same dimnames (an error names the first difference).  A negative
#'   exposure is an error naming its cell, and so are events in a cell
#'   whose exposure is 0.
#' @return A double array with the transform's after extents and labels.
#'   `collapseMeans()`: an after cell whose weights sum to 0 (or that covers
#'   no before cell) is `NA`, with one warning giving the number of such
#'   cells.  `collapseRates()`: an after cell whose exposure is 0 is `NA`.
#' @examples
#' pop <- array(c(5200, 4100, 3900, 5000, 4300, 3600, 800, 950, 400, 420,
#'                380, 300), c(3, 2, 2),
#'              dimnames = list(age = c("0-14", "15-64", "65+"),
#'                              sex = c("F", "M"), region = c("N", "S")))
#' deaths <- round(pop * c(0.001, 0.004, 0.05))
#' # rates by region, all ages and both sexes
#' toRegion <- collapseTransform(pop, age = NULL, sex = NULL)
#' collapseRates(deaths, pop, toRegion)
#' # the rates of each age and sex, averaged with the populations as
#' # weights, are the same thing
#' collapseMeans(deaths / pop, toRegion, weights = pop)
#' # rates by sex, weighted by the population of each age and region alone
#' popAge <- apply(pop, c(1, 3), sum)
#' collapseMeans(deaths / pop, collapseTransform(pop, age = NULL,
#'                                               region = NULL),
#'               weights = popAge)
#' # plain means
#' collapseMeans(deaths / pop, toRegion)
#' @seealso [standardizeRates()], [lifeTable()], [collapseArray()]
#' @export
collapseMeans <- function(x, transform, weights = NULL) {
    call <- sys.call()
    if (missing(x) || missing(transform))
        refuseMissing(c("x", "transform"), environment(), call)
    if (is.null(weights)) {
        sums <- collapseIn(x, transform, call)
        return(divideSums(sums, cellCounts(x, transform, call), call))
    }
    w <- weightsFor(weights, x, "weights", call)
    divideSums(collapseIn(product(x, w), transform, call),
               collapseIn(w, transform, call), call)
}

# 'x * w' for 'w' of the dim and labels of 'x'.  A large fresh vector of R
# costs more in first page faults than the product itself, so doubles are
# multiplied into a native copy of 'x' (advised for huge pages), which R
# reuses for the result as it is a temporary in the second place.  The
# copy reads -0 as 0, which no collapse of the product tells apart.
product <- function(x, w) {
    ext <- dim(x)
    if (is.null(ext) || is.object(x) || !is.double(x) || !is.double(w) ||
        length(x) < 1e5)
        return(x * w)
    copy <- collapseTransform(ext, seq_along(ext), lapply(ext, seq_len))
    w * .Call(C_collapse_R, x, copy)
}

#' @rdname collapseMeans
#' @export
collapseRates <- function(events, exposure, transform) {
    call <- sys.call()
    if (missing(events) || missing(exposure) || missing(transform))
        refuseMissing(c("events", "exposure", "transform"), environment(), call)
    checkEvents(events, exposure, c("events", "exposure"), call)
    ratio(collapseIn(events, transform, call),
          collapseIn(exposure, transform, call))
}

# Sums over sums of weights; a cell without weight is NA, with one warning.
divideSums <- function(sums, den, call) {
    ans <- sums / den
    if (length(den) && isTRUE(min(den) > 0))
        return(ans)
    empty <- which(den == 0)
    if (length(empty)) {
        ans[empty] <- NA
        qxWarn("%s of the result %s weights that sum to 0: %s NA",
               plural(length(empty), "cell"),
               if (length(empty) == 1L) "has" else "have",
               if (length(empty) == 1L) "it is" else "they are",
               call = call)
    }
    ans
}

# Events over exposure, NA where the exposure is 0.
ratio <- function(events, exposure) {
    ans <- events / exposure
    if (!length(exposure) || isTRUE(min(exposure) > 0))
        return(ans)
    ans[which(exposure == 0)] <- NA
    ans
}

# The number of before cells of each after cell: for a plain collapse
# the product of the counts along each dimension, else the collapse of
# ones.
cellCounts <- function(x, transform, call) {
    dims <- attr(transform, "dims", exact = TRUE)
    indices <- attr(transform, "indices", exact = TRUE)
    dimAfter <- attr(transform, "dimAfter", exact = TRUE)
    if (isWeighted(transform) || !is.integer(dims) || !is.list(indices) ||
        length(indices) != length(dims) || is.null(dimAfter))
        return(collapseIn(array(1, dim(x), dimnames(x)), transform, call))
    per <- lapply(dimAfter, function(n) rep(1, n))
    k <- 1
    for (i in seq_along(dims)) {
        v <- indices[[i]]
        if (dims[i] == 0L) k <- k * sum(v > 0L)
        else per[[dims[i]]] <- tabulate(v[v > 0L], dimAfter[dims[i]])
    }
    counts <- k
    for (v in per)
        counts <- outer(counts, v)
    as.vector(counts)
}

# 'weights' as an array of the dim and labels of 'x', checked: numeric,
# named, at least 0 and not NA.
weightsFor <- function(weights, x, name, call) {
    arrayArg(weights, call, labelled = TRUE, name = name)
    if (length(weights) && !isTRUE(min(weights) >= 0)) {
        k <- which(is.na(weights) | weights < 0)[1L]
        qxStop("'%s' is %s in the cell%s, but its cells must be at least 0 and not NA",
               name, format(weights[k], digits = 15),
               cellLabel(k, dim(weights), dimnames(weights)), call = call)
    }
    like <- dimnames(x)
    if (identical(dimnames(weights), like))
        return(weights)
    arrayArg(x, call, labelled = TRUE)
    alignTo(weights, alignLabels(dimnames(weights), name, call, unique = TRUE),
            alignLabels(like, "x", call), call, c(name, "x"))
}

# Events and exposure of one dim and labels; exposure at least 0, and no
# events where it is 0.  'names' are the two arguments.
checkEvents <- function(events, exposure, names, call) {
    arrayArg(events, call, name = names[1L])
    arrayArg(exposure, call, name = names[2L])
    sameLabels(exposure, events, names[2:1], call)
    if (!length(exposure) || isTRUE(min(exposure) > 0))
        return(invisible())
    k <- which(exposure < 0)[1L]
    if (!is.na(k))
        qxStop("'%s' is %s in the cell%s, but exposure must be at least 0",
               names[2L], format(exposure[k], digits = 15),
               cellLabel(k, dim(exposure), dimnames(exposure)), call = call)
    k <- which(exposure == 0 & events != 0)[1L]
    if (!is.na(k))
        qxStop("'%s' is %s in the cell%s, whose '%s' is 0", names[1L],
               format(events[k], digits = 15),
               cellLabel(k, dim(exposure), dimnames(exposure)), names[2L],
               call = call)
    invisible()
}

# 'a' has the dim and dimnames of 'b', or an error names the first
# difference.
sameLabels <- function(a, b, names, call) {
    if (identical(dim(a), dim(b)) && identical(dimnames(a), dimnames(b)))
        return(invisible())
    da <- dimnames(a)
    db <- dimnames(b)
    na <- names(da)
    nb <- names(db)
    if (length(dim(a)) != length(dim(b)) || !identical(na, nb))
        qxStop("'%s' has the dimensions (%s) but '%s' has (%s)", names[1L],
               shapeOf(dim(a), na), names[2L], shapeOf(dim(b), nb),
               call = call, kind = "labels")
    for (i in seq_along(dim(a))) {
        la <- as.character(da[[i]])
        lb <- as.character(db[[i]])
        what <- if (is.null(na)) sprintf("dimension %d", i)
            else sprintf("dimension '%s'", na[i])
        if (length(la) != dim(a)[i] || length(lb) != dim(b)[i] ||
            dim(a)[i] != dim(b)[i])
            qxStop("%s of '%s' has %s but that of '%s' has %d", what, names[1L],
                   plural(dim(a)[i], "label"), names[2L], dim(b)[i],
                   call = call, kind = "labels")
        k <- which(is.na(la) != is.na(lb) | la != lb)[1L]
        if (!is.na(k))
            qxStop("%s of '%s' has the label '%s' where '%s' has '%s' (label %d)",
                   what, names[1L], la[k], names[2L], lb[k], k, call = call,
                   kind = "labels")
    }
    invisible()
}

## ---- standardisation ------------------------------------------------------

#' Standardised rates
#'
#' Rates standardised along one dimension (or several), for every cell of
#' the other dimensions at once.
#'
#' * `method = "direct"`: the rates weighted by the shares of a standard
#'   population, `sum(rates * standard) / sum(standard)` over the
#'   dimensions of `standard` (age alone, or age and sex to standardise
#'   over both).  `level` adds the gamma intervals of Fay and Feuer (1997),
#'   which need the events and exposure behind the rates.
#' * `method = "indirect"`: the standardised mortality ratio, the observed
#'   events over the events expected from the standard rates and
#'   `exposure`, and the indirectly standardised rate, the ratio times the
#'   crude rate of the standard population.  `level` adds exact Poisson
#'   limits of the ratio (and of the rate).
#'
#' @param rates a numeric array of rates with named dimnames, one of them
#'   `along`.  It may be left out when `events` and `exposure` are given.
#' @param standard with `"direct"`, the standard population: a numeric array
#'   with named dimnames whose dimensions are some of those of `rates`,
#'   `along` among them, each with the labels of `rates` (in any order);
#'   its cells at least 0.  With `"indirect"`, the standard rates in the
#'   same form, or a list with the `events` and `exposure` of the standard
#'   population, which also gives the indirectly standardised rate.
#' @param along the name of the dimension standardised over.
#' @param method `"direct"` or `"indirect"`.
#' @param exposure,events the exposure and events behind the rates, of the
#'   dim and labels of `rates` (or of each other).  Direct standardisation
#'   needs them only for `level` (`events` defaults to `rates * exposure`);
#'   indirect needs `exposure`, and `events` (or `rates`) for the observed
#'   events, which may also be given already summed over the dimensions of
#'   the standard.
#' @param level `NULL`, or the confidence level of the limits (such as
#'   0.95).
#' @return A double array over the dimensions of `rates` that `standard`
#'   lacks, in their order (a one-cell array when there are none).  With
#'   `"direct"` it holds the standardised rates, and `level` adds a first
#'   dimension `limit` with the labels `"rate"`, `"lower"` and `"upper"`.
#'   With `"indirect"`, a first dimension `measure` holds `"observed"`,
#'   `"expected"` and `"ratio"` (with `level`, `"ratio.lower"` and
#'   `"ratio.upper"`), and, when `standard` is a list, `"rate"` (and
#'   `"rate.lower"`, `"rate.upper"`).
#' @references Fay MP, Feuer EJ (1997). Confidence intervals for directly
#'   standardized rates: a method based on the gamma distribution.
#'   Statistics in Medicine 16, 791-801.
#' @examples
#' deaths <- array(c(12, 30, 210, 15, 41, 260, 20, 33, 190, 25, 44, 240),
#'                 c(3, 2, 2),
#'                 dimnames = list(age = c("0-39", "40-69", "70+"),
#'                                 sex = c("F", "M"),
#'                                 region = c("North", "South")))
#' pop <- array(c(60000, 35000, 9000, 61000, 33000, 7000, 52000, 40000,
#'                12000, 54000, 38000, 9500), dim(deaths), dimnames(deaths))
#' standard <- array(c(55000, 36000, 9000), 3,
#'                   list(age = c("0-39", "40-69", "70+")))
#' # age-standardised rates by sex and region
#' standardizeRates(deaths / pop, standard)
#' standardizeRates(deaths / pop, standard, exposure = pop, level = 0.95)
#' # over age and sex
#' standardizeRates(deaths / pop, apply(pop, 1:2, sum))
#' # indirect: observed over expected deaths, with the standard's rates
#' stdDeaths <- array(c(11, 30, 190), 3, dimnames(standard))
#' standardizeRates(standard = list(events = stdDeaths, exposure = standard),
#'                  method = "indirect", exposure = pop, events = deaths,
#'                  level = 0.95)
#' @seealso [collapseMeans()], [lifeTable()]
#' @export
standardizeRates <- function(rates, standard, along = "age",
                             method = c("direct", "indirect"),
                             exposure = NULL, events = NULL, level = NULL) {
    call <- sys.call()
    if (missing(standard))
        refuseMissing(c("standard"), environment(), call)
    method <- oneOf(method, "method", c("direct", "indirect"), call)
    if (!is.character(along) || length(along) != 1L || is.na(along))
        qxStop("'along' must be the name of a dimension, not %s", describe(along),
               call = call)
    if (!is.null(level) && !(is.numeric(level) && length(level) == 1L &&
                             isTRUE(level > 0 && level < 1)))
        qxStop("'level' must be NULL or a single number between 0 and 1, not %s",
               if (is.numeric(level) && length(level) == 1L) format(level)
               else describe(level), call = call)
    if (method == "direct") {
        if (missing(rates)) {
            if (is.null(events) || is.null(exposure))
                qxStop("give 'rates', or 'events' and 'exposure'", call = call,
                       arg = "rates")
            checkEvents(events, exposure, c("events", "exposure"), call)
            rates <- ratio(events, exposure)
        }
        return(standardDirect(rates, standard, along, exposure, events, level,
                              call))
    }
    if (is.null(exposure))
        qxStop("indirect standardisation needs 'exposure'", call = call)
    if (is.null(events)) {
        if (missing(rates))
            qxStop("indirect standardisation needs 'events' (or 'rates')",
                   call = call)
        checkEvents(rates, exposure, c("rates", "exposure"), call)
        events <- rates * exposure
    }
    standardIndirect(standard, along, exposure, events, level, call)
}

# The dimensions of 'rates' that the standard 'std' covers (with 'along'
# among them), their labels checked, and the collapse of 'rates' that
# drops them (NULL when it drops every dimension).
standardDims <- function(std, stdName, labels, along, call) {
    arrayArg(std, call, labelled = TRUE, name = stdName)
    sl <- alignLabels(dimnames(std), stdName, call, unique = TRUE)
    sn <- names(sl)
    if (!along %in% sn)
        qxStop("'%s' has no dimension '%s' (it has %s): 'along' names the dimension standardised over",
               stdName, along, paste(sn, collapse = ", "), call = call, kind = "labels")
    bad <- setdiff(sn, names(labels))
    if (length(bad))
        qxStop("dimension '%s' of '%s' is not a dimension of the rates (%s)",
               bad[1L], stdName, paste(names(labels), collapse = ", "),
               call = call, kind = "labels")
    for (d in sn) {
        more <- setdiff(sl[[d]], labels[[d]])
        if (length(more))
            qxStop("dimension '%s' of '%s' has the label%s %s, which the rates lack",
                   d, stdName, if (length(more) > 1L) "s" else "", showSome(more),
                   call = call, kind = "labels")
    }
    kept <- setdiff(names(labels), sn)
    tr <- NULL
    if (length(kept)) {
        maps <- rep(list(NULL), length(sn))
        names(maps) <- sn
        tr <- collapseByLabels(labels, list(), maps, kept, NULL, call)
    }
    list(labels = sl, dims = sn, kept = kept, transform = tr)
}

# A collapse that may drop every dimension: then the total, as a one-cell
# array.
collapseOrSum <- function(x, tr, call)
    if (is.null(tr)) array(sum(x), 1L) else collapseIn(x, tr, call)

standardDirect <- function(rates, standard, along, exposure, events, level,
                           call) {
    arrayArg(rates, call, labelled = TRUE, name = "rates")
    labels <- alignLabels(dimnames(rates), "rates", call, unique = TRUE)
    sd <- standardDims(standard, "standard", labels, along, call)
    w <- weightsFor(standard, rates, "standard", call)
    if (!isTRUE(sum(standard) > 0))
        qxStop("the standard population 'standard' sums to 0", call = call)
    est <- divideSums(collapseOrSum(rates * w, sd$transform, call),
                      collapseOrSum(w, sd$transform, call), call)
    if (is.null(level))
        return(est)
    if (is.null(exposure))
        qxStop("'level' needs the exposure behind the rates: give 'exposure' (and 'events')",
               call = call)
    arrayArg(exposure, call, name = "exposure")
    sameLabels(exposure, rates, c("exposure", "rates"), call)
    if (is.null(events))
        events <- rates * exposure
    else sameLabels(events, rates, c("events", "rates"), call)
    # Fay and Feuer: the rate y = sum(w d), v = sum(w^2 d), w = share / exposure
    share <- w / sum(standard)
    wd <- share / exposure
    v <- collapseOrSum(events * wd^2, sd$transform, call)
    # the largest weight of each cell: the standardised dimensions last,
    # then the elementwise maximum over them
    top <- if (length(sd$kept)) {
        last <- alignTo(wd, labels, c(labels[sd$kept], labels[sd$dims]), call)
        m <- prod(lengths(labels[sd$kept]))
        dim(last) <- c(m, length(last) / m)
        do.call(pmax, lapply(seq_len(ncol(last)), function(j) last[, j]))
    } else max(wd)
    alpha <- 1 - level
    y <- as.vector(est)
    v <- as.vector(v)
    lower <- ifelse(y == 0, 0, stats::qgamma(alpha / 2, shape = y^2 / v,
                                             scale = v / y))
    upper <- stats::qgamma(1 - alpha / 2, shape = (y + top)^2 / (v + top^2),
                           scale = (v + top^2) / (y + top))
    withFirst(rbind(y, lower, upper), "limit", c("rate", "lower", "upper"), est)
}

# The values (a matrix, one row per label) along a new first dimension
# before those of 'like'.
withFirst <- function(values, name, first, like) {
    dn <- c(list(first), if (is.null(dimnames(like))) list(NULL) else dimnames(like))
    names(dn)[1L] <- name
    array(as.vector(values), c(length(first), dim(like)), dn)
}

standardIndirect <- function(standard, along, exposure, events, level, call) {
    if (is.null(exposure) || is.null(events))
        qxStop("indirect standardisation needs 'exposure' and 'events' (or 'rates')",
               call = call)
    arrayArg(exposure, call, labelled = TRUE, name = "exposure")
    labels <- alignLabels(dimnames(exposure), "exposure", call, unique = TRUE)
    crude <- NULL
    if (is.list(standard) && !is.data.frame(standard) && !is.array(standard)) {
        if (!setequal(names(standard), c("events", "exposure")))
            qxStop("'standard' must be an array of standard rates or a list of the standard's 'events' and 'exposure'",
                   call = call)
        checkEvents(standard$events, standard$exposure,
                    c("standard$events", "standard$exposure"), call)
        crude <- sum(standard$events) / sum(standard$exposure)
        standard <- ratio(standard$events, standard$exposure)
        stdName <- "standard$events"
    } else stdName <- "standard"
    sd <- standardDims(standard, stdName, labels, along, call)
    stdRates <- weightsFor(standard, exposure, stdName, call)
    expected <- collapseOrSum(exposure * stdRates, sd$transform, call)
    arrayArg(events, call, labelled = TRUE, name = "events")
    observed <- if (identical(dim(events), dim(exposure)) &&
                    identical(dimnames(events), dimnames(exposure)))
        collapseOrSum(events, sd$transform, call)
    else if (length(sd$kept)) {
        ev <- alignLabels(dimnames(events), "events", call, unique = TRUE)
        if (!setequal(names(ev), sd$kept))
            qxStop("'events' must have the dimensions of 'exposure' (%s), or those without the standard's (%s), not (%s)",
                   paste(names(labels), collapse = ", "),
                   paste(sd$kept, collapse = ", "),
                   paste(names(ev), collapse = ", "), call = call, kind = "labels")
        alignTo(events, ev, labels[sd$kept], call, c("events", "exposure"))
    } else if (length(events) == 1L) array(as.double(events), 1L)
    else qxStop("'events' must have the dimensions of 'exposure' (%s) or be the total",
                paste(names(labels), collapse = ", "), call = call, kind = "labels")
    o <- as.vector(observed)
    e <- as.vector(expected)
    r <- o / e
    rows <- list(observed = o, expected = e, ratio = r)
    if (!is.null(level)) {
        alpha <- 1 - level
        rows$ratio.lower <- ifelse(o == 0, 0, stats::qgamma(alpha / 2, o)) / e
        rows$ratio.upper <- stats::qgamma(1 - alpha / 2, o + 1) / e
    }
    if (!is.null(crude)) {
        rows$rate <- r * crude
        if (!is.null(level)) {
            rows$rate.lower <- rows$ratio.lower * crude
            rows$rate.upper <- rows$ratio.upper * crude
        }
    }
    withFirst(do.call(rbind, rows), "measure", names(rows), expected)
}
