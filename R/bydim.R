# Mappings that read a second dimension: crosswalks by year, birth cohorts
# from age and period, and periods back from cohorts.  The mapping forms,
# their normalisation into joint rows (each pair of labels of the two
# dimensions, its after label and weight), and the joint transform built
# from them.  The native routines map one dimension at a time, so the two
# dimensions are put side by side (one extend, only where they are not
# adjacent), read as one dimension (only 'dim' changes: their cells are
# one run), that dimension is mapped as any other by a plain or weighted
# collapse, and the result's dimension is read as two again where both are
# kept.

#' @include weighted.R compose.R
NULL

## ---- the forms --------------------------------------------------------------

#' Mappings that read a second dimension
#'
#' Mapping forms for the labelled [collapseTransform()] whose after label
#' depends on the label of a second dimension, named by `by`:
#' * `crosswalkBy(data, by)`: a crosswalk for each label of `by`.  `data`
#'   is a crosswalk (columns from and to, or from, to and weight, as for
#'   the plain and weighted crosswalks) with one more column named `by`
#'   that holds the labels of that dimension: `district =
#'   crosswalkBy(cw, by = "year")` maps the districts of each year by the
#'   rows of that year.  Every pair of a label and a `by` label of the
#'   array needs rows (an error names the first missing pairs); rows for
#'   pairs the array lacks are ignored, and weights follow the rules of
#'   weighted crosswalks.  The after labels come in order of first
#'   appearance.
#' * `cohorts(by)`: birth cohorts, period minus age.  `age = cohorts(by =
#'   "year")` replaces age by cohort and keeps year; `year = cohorts(by =
#'   "age")` replaces year by cohort and keeps age.  Single years give the
#'   birth year (`"1955"` for age 20 in 1975), age groups the range of
#'   birth years (`"1951-1955"` for `"20-24"` in 1975).  Ages are read as
#'   [ageGroups()] reads them and periods are whole-number years; of two
#'   dimensions of whole numbers, the age is the one with the smaller
#'   largest label.  An open age group (`"85+"`) has no first birth year:
#'   it is an error naming it unless `open = NA`, which leaves it out.
#'   Cohorts come in increasing order of birth year.
#' * `periods(by = "age")`: the way back, on a cohort dimension: period =
#'   cohort + age, so age x cohort becomes age x period.  A cohort range
#'   must be as wide as the age group it meets (`"1951-1955"` at
#'   `"20-24"` is 1975).
#'
#' The `by` dimension keeps its labels, or takes its own mapping in the
#' same call, including `NULL`: `age = crosswalkBy(groups, by = "sex"),
#' sex = NULL` gives groups such as "women 15-49" and "men 15+" on one
#' dimension.  Where both are kept, the after array has every pair of
#' their after labels (pairs that no before cell reaches hold 0), and the
#' `by` dimension comes right after the mapped one, or before it where it
#' comes first in `x` (`.order` puts the after-dimensions in another
#' order).  A dimension is read by one such mapping at most, and a `by`
#' dimension cannot itself take one.
#'
#' The transform is a [JointTransform][JointTransform-class]:
#' [collapseArray()], [collapseDraws()], [redistributeMeans()],
#' [redistributeDraws()] and [composeTransforms()] take it; the cell
#' lookups and index queries refuse it.
#'
#' @param data a data frame: from, to, (weight,) and a column named `by`.
#' @param by the name of the other dimension that the mapping reads.
#' @param open `NULL` (an open age group is an error) or `NA` (an open age
#'   group is left out).
#' @return An object of class `"quadrixBy"`, for use as a mapping.
#' @examples
#' pop <- array(c(10, 20, 30, 40, 11, 21, 31, 41), c(4, 2),
#'              dimnames = list(age = c("0-4", "5-9", "10-14", "15-19"),
#'                              year = c("1990", "1995")))
#' tr <- collapseTransform(pop, age = cohorts(by = "year"))
#' tr
#' collapseArray(pop, tr)
#' # cohort totals over both periods
#' collapseArray(pop, collapseTransform(pop, age = cohorts(by = "year"),
#'                                      year = NULL))
#' # and back: age x cohort to age x period
#' ac <- collapseArray(pop, collapseTransform(pop, year = cohorts(by = "age")))
#' collapseArray(ac, collapseTransform(ac, year = periods(by = "age")))
#'
#' # districts whose boundaries changed in 2010
#' d <- array(1:8, c(4, 2), dimnames = list(district = c("A", "B", "C", "D"),
#'                                          year = c("2000", "2010")))
#' cw <- data.frame(from = c("A", "B", "C", "D", "A", "B", "C", "D"),
#'                  to = c("N", "N", "S", "S", "N", "S", "S", "S"),
#'                  year = rep(c("2000", "2010"), each = 4))
#' collapseArray(d, collapseTransform(d, district = crosswalkBy(cw, by = "year")))
#'
#' # groups of combinations: women 15-49, men 15+
#' x <- array(1:8, c(4, 2), dimnames = list(age = c("0-14", "15-49", "50-64", "65+"),
#'                                          sex = c("F", "M")))
#' groups <- data.frame(from = rep(c("0-14", "15-49", "50-64", "65+"), 2),
#'                      to = c(NA, "women 15-49", NA, NA, NA, rep("men 15+", 3)),
#'                      sex = rep(c("F", "M"), each = 4))
#' collapseArray(x, collapseTransform(x, age = crosswalkBy(groups, by = "sex"),
#'                                    sex = NULL))
#' @seealso [collapseTransform()], [lexisPlot()], [JointTransform-class]
#' @export
crosswalkBy <- function(data, by) {
    call <- sys.call()
    if (missing(data) || missing(by))
        refuseMissing(c("data", "by"), environment(), call)
    byName(by, call)
    if (!is.data.frame(data))
        qxStop("'data' must be a data frame (from, to, weight and a column '%s'), not %s",
               by, describe(data), call = call, kind = "mapping")
    if (!by %in% names(data))
        qxStop("'data' has no column named '%s', the dimension given as 'by'",
               by, call = call, kind = "mapping")
    if (!length(data) %in% c(3L, 4L))
        qxStop("'data' has %s: a crosswalk by '%s' has from, to, '%s' and optionally weight",
               plural(length(data), "column"), by, by, call = call,
               kind = "mapping")
    structure(list(kind = "crosswalk", by = by, data = data, open = NULL),
              class = "quadrixBy")
}

#' @rdname crosswalkBy
#' @export
cohorts <- function(by, open = NULL) {
    call <- sys.call()
    if (missing(by))
        refuseMissing(c("by"), environment(), call)
    structure(list(kind = "cohorts", by = byName(by, call),
                   open = openArg(open, call)), class = "quadrixBy")
}

#' @rdname crosswalkBy
#' @export
periods <- function(by = "age", open = NULL) {
    call <- sys.call()
    structure(list(kind = "periods", by = byName(by, call),
                   open = openArg(open, call)), class = "quadrixBy")
}

byName <- function(by, call) {
    if (!is.character(by) || length(by) != 1L || is.na(by) || by == "")
        qxStop("'by' must be the name of one dimension, not %s",
               if (is.character(by)) sprintf("%d names", length(by))
               else describe(by), call = call, kind = "mapping")
    by
}

openArg <- function(open, call) {
    if (!is.null(open) && !(length(open) == 1L && is.na(open)))
        qxStop("'open' must be NULL (an open age group is an error) or NA (it is left out)",
               call = call, kind = "mapping")
    open
}

#' @export
print.quadrixBy <- function(x, ...) {
    cat(switch(x$kind, crosswalk = sprintf("crosswalkBy(<%d rows>, by = \"%s\")\n",
                                           nrow(x$data), x$by),
               sprintf("%s(by = \"%s\"%s)\n", x$kind, x$by,
                       if (is.null(x$open)) "" else ", open = NA")))
    invisible(x)
}

isByMapping <- function(map) inherits(map, "quadrixBy")

## ---- normalisation ------------------------------------------------------------

# The collapse normaliser of the forms: the after labels of the mapped
# dimension and its joint rows, list(by, form, from, fromBy, to, weight):
# for each row the subscript of the mapped label, of the 'by' label, the
# after subscript (0 left out) and the weight.  'dim$others' holds the
# labels of every dimension of the array.
jointMapping <- function(map, dim, call) {
    others <- dim$others
    if (is.null(others))
        qxStop("'%s' = %s reads the dimension '%s', but here mappings see one dimension at a time: build the array, then collapse it",
               dim$name, if (map$kind == "crosswalk") "crosswalkBy()"
               else paste0(map$kind, "()"), map$by, call = call,
               kind = "mapping")
    if (map$by == dim$name)
        qxStop("'%s' = %s(by = \"%s\") reads its own dimension: 'by' names another one",
               dim$name, if (map$kind == "crosswalk") "crosswalkBy" else map$kind,
               map$by, call = call, kind = "mapping")
    if (!map$by %in% names(others))
        qxStop("'%s' reads the dimension '%s', which is not a dimension of 'x' (%s)",
               dim$name, map$by, paste(names(others), collapse = ", "),
               call = call, kind = "mapping")
    by <- dimOf(map$by, others[[map$by]], length(others[[map$by]]))
    if (is.null(dim$labels) || is.null(by$labels))
        qxStop("'%s' reads the labels of dimensions '%s' and '%s', but '%s' has none",
               dim$name, dim$name, by$name,
               if (is.null(dim$labels)) dim$name else by$name, call = call,
               kind = "mapping")
    r <- switch(map$kind, crosswalk = crosswalkRows(map, dim, by, call),
                cohorts = cohortRows(map, dim, by, call),
                periods = periodRows(map, dim, by, call))
    list(kept = TRUE, ind = NULL, labels = r$labels, pairs = NULL,
         joint = c(list(by = by$name, form = map$kind), r$rows))
}

# A crosswalk by the labels of 'by': each by-label's rows normalised as a
# plain or weighted crosswalk of 'dim', their after labels in order of
# first appearance over all rows used.
crosswalkRows <- function(map, dim, by, call) {
    data <- map$data
    key <- asLabels(data[[map$by]])
    cw <- data[setdiff(names(data), map$by)]
    weighted <- length(cw) == 3L
    absent <- setdiff(by$labels, key)
    if (length(absent))
        qxStop("the crosswalk by '%s' for '%s' has no rows for %s %s",
               by$name, dim$name, by$name, showSome(absent), call = call,
               kind = "mapping")
    used <- key %in% by$labels
    to <- asLabels(cw[[2L]])
    after <- unique(to[used & !is.na(to) & asLabels(cw[[1L]]) %in% dim$labels])
    rows <- lapply(seq_along(by$labels), function(b) {
        slice <- cw[key == by$labels[b], , drop = FALSE]
        m <- tryCatch(if (weighted) weightedPairs(slice, dim, call)
                      else groupsOf(slice, dim, call),
                      quadrix_error = function(e) {
                          e$message <- sprintf("the rows for %s '%s': %s",
                                               by$name, by$labels[b],
                                               conditionMessage(e))
                          stop(e)
                      })
        if (weighted) {
            p <- m$pairs
            list(from = p$from, fromBy = rep(b, length(p$from)),
                 to = ifelse(p$to > 0L, match(m$labels[pmax(p$to, 1L)], after), 0L),
                 weight = p$weight)
        } else {
            ind <- m$ind
            list(from = seq_along(ind), fromBy = rep(b, length(ind)),
                 to = ifelse(ind > 0L, match(m$labels[pmax(ind, 1L)], after), 0L),
                 weight = rep(1, length(ind)))
        }
    })
    list(labels = after, rows = stackRows(rows))
}

stackRows <- function(rows)
    list(from = unlist(lapply(rows, `[[`, "from")),
         fromBy = unlist(lapply(rows, `[[`, "fromBy")),
         to = as.integer(unlist(lapply(rows, `[[`, "to"))),
         weight = as.double(unlist(lapply(rows, `[[`, "weight"))))

# Whole-number year labels of a dimension as numbers, or an error naming
# one that is not.
yearsOf <- function(dim, form, call) {
    ok <- grepl("^ *-?[0-9]+ *$", dim$labels)
    if (!all(ok))
        qxStop("the label '%s' of dimension '%s' is not a year: %s reads periods as whole-number years",
               dim$labels[!ok][1L], dim$name, form, call = call, kind = "mapping")
    as.double(dim$labels)
}

# The ages of a dimension's labels (lo, hi), or an error naming a label
# that is not an age; an open group is an error unless 'open' is NA,
# which leaves it out (lo NA).
agesOf <- function(dim, open, form, call) {
    a <- parseAges(dim$labels)
    bad <- which(is.na(a$lo))
    if (length(bad))
        qxStop("the label '%s' of dimension '%s' is not an age: %s reads ages as ageGroups() does (\"0\", \"5-9\", \"85+\")",
               dim$labels[bad[1L]], dim$name, form, call = call, kind = "mapping")
    up <- which(is.infinite(a$hi))
    if (length(up) && is.null(open))
        qxStop("the age group '%s' of dimension '%s' is open, so its birth years have no bound: give %s(by, open = NA) to leave it out",
               dim$labels[up[1L]], dim$name, sub("\\(\\)$", "", form),
               call = call, kind = "mapping")
    a$lo[up] <- NA
    a
}

# Whether every label of a dimension is a whole number.
allWhole <- function(labels) all(grepl("^ *[0-9]+ *$", labels))

# Birth cohorts, period minus age, of every pair of labels.
cohortRows <- function(map, dim, by, call) {
    # which of the two is the age: the one with age groups, else the one
    # with the smaller largest label
    ageFirst <- if (!allWhole(dim$labels)) TRUE
        else if (!allWhole(by$labels)) FALSE
        else if (max(as.double(dim$labels)) != max(as.double(by$labels)))
            max(as.double(dim$labels)) < max(as.double(by$labels))
        else qxStop("cohorts() cannot tell which of '%s' and '%s' is the age: their labels are numbers of the same range",
                    dim$name, by$name, call = call, kind = "mapping")
    age <- if (ageFirst) dim else by
    period <- if (ageFirst) by else dim
    a <- agesOf(age, map$open, "cohorts()", call)
    y <- yearsOf(period, "cohorts()", call)
    grid <- expand.grid(ia = seq_len(age$n), ip = seq_len(period$n))
    lo <- y[grid$ip] - a$hi[grid$ia]
    hi <- y[grid$ip] - a$lo[grid$ia]
    cut <- !is.finite(lo) | !is.finite(hi)
    labels <- ifelse(lo == hi, sprintf("%.0f", lo), sprintf("%.0f-%.0f", lo, hi))
    labels[cut] <- NA
    key <- unique(data.frame(lo = lo, hi = hi, label = labels)[!cut, ])
    key <- key[order(key$lo, key$hi), ]
    to <- match(labels, key$label, nomatch = 0L)
    rows <- if (ageFirst) list(from = grid$ia, fromBy = grid$ip)
        else list(from = grid$ip, fromBy = grid$ia)
    list(labels = key$label,
         rows = c(rows, list(to = to, weight = rep(1, length(to)))))
}

# Periods, cohort plus age, of every pair of a cohort and an age.
periodRows <- function(map, dim, by, call) {
    a <- agesOf(by, map$open, "periods()", call)
    c <- parseAges(dim$labels)
    bad <- which(is.na(c$lo) | is.infinite(c$hi))
    if (length(bad))
        qxStop("the label '%s' of dimension '%s' is not a cohort: periods() reads birth years (\"1955\") and ranges of them (\"1951-1955\")",
               dim$labels[bad[1L]], dim$name, call = call, kind = "mapping")
    grid <- expand.grid(ic = seq_len(dim$n), ia = seq_len(by$n))
    p1 <- c$lo[grid$ic] + a$hi[grid$ia]
    p2 <- c$hi[grid$ic] + a$lo[grid$ia]
    k <- which(!is.na(p1) & p1 != p2)
    if (length(k))
        qxStop("the cohort '%s' at age '%s' spans the periods %.0f to %.0f: periods() needs cohort ranges as wide as the age groups they meet",
               dim$labels[grid$ic[k[1L]]], by$labels[grid$ia[k[1L]]],
               min(p1[k[1L]], p2[k[1L]]), max(p1[k[1L]], p2[k[1L]]),
               call = call, kind = "mapping")
    years <- sort(unique(p1[!is.na(p1)]))
    to <- match(p1, years, nomatch = 0L)
    list(labels = sprintf("%.0f", years),
         rows = list(from = grid$ic, fromBy = grid$ia, to = to,
                     weight = rep(1, length(to))))
}

## ---- the order of the after-dimensions ------------------------------------------

# The default after order: the kept dimensions in before order, with a kept
# 'by' dimension moved next to the dimension whose mapping reads it (at
# the place of the one that comes first).
jointOrder <- function(afterNames, kept, joint) {
    nm <- afterNames
    seq <- seq_along(nm)
    for (i in which(!vapply(joint, is.null, NA))) {
        j <- match(joint[[i]]$by, names(joint))
        if (!kept[j])
            next
        first <- min(i, j)
        second <- max(i, j)
        rest <- setdiff(seq, second)
        seq <- append(rest, second, after = match(first, rest))
    }
    nm[seq][kept[seq]]
}

## ---- the class --------------------------------------------------------------

validJoint <- function(object) {
    nB <- length(object@dimBefore)
    if (length(object@reads) != nB)
        return("'reads' must have one entry per before-dimension")
    if (!methods::is(object@core, "CollapseTransform") && !isWeighted(object@core))
        return("'core' must be a collapse transform, plain or weighted")
    if (!identical(object@core@dimBefore, object@joinedBefore))
        return("the before extents of 'core' must be 'joinedBefore'")
    if (prod(as.double(object@joinedBefore)) != prod(as.double(object@dimBefore)))
        return("'joinedBefore' must have the cells of 'dimBefore'")
    if (prod(as.double(object@split)) != prod(as.double(object@dimAfter)))
        return("'split' must have the cells of 'dimAfter'")
    TRUE
}

#' Transforms whose mappings read a second dimension
#'
#' A joint transform collapses an array in which the mapping of some
#' dimension depends on the label of another: crosswalks that differ by
#' year ([crosswalkBy()]), birth cohorts from age and period
#' ([cohorts()]) and periods back from cohorts ([periods()]).  Build one
#' with the labelled [collapseTransform()], or by [composeTransforms()]
#' of one with plain or weighted collapses.  Printing it shows one line
#' per before-dimension, with the dimension that its mapping reads.
#'
#' [collapseArray()], [collapseDraws()], [redistributeMeans()] and
#' [redistributeDraws()] take it, with the guarantees they give for
#' weighted transforms.  The cell lookups ([cellAfter()],
#' [cellsBefore()], [cellsShared()]) and the index queries refuse it: they
#' read one dimension at a time, and here a before cell's after cell
#' depends on two.
#'
#' Internally, the two dimensions of each such mapping are made adjacent
#' (`toJoined`, an extend, a plain copy where they already are), read as one dimension
#' (`joinedBefore`), collapsed by `core` (plain or weighted) to the pairs
#' of after labels that some cell reaches, and spread into every pair
#' (`split`, then `toAfter` where the after order differs).
#'
#' @slot dimBefore,dimAfter the extents of the two arrays.
#' @slot dimnamesBefore,dimnamesAfter their labels.
#' @slot reads for each before-dimension, the dimension that its mapping
#'   reads, or `""`.
#' @slot description the canonical description the transform was built
#'   from (for composing and printing).
#' @slot joinedBefore,joinedAfter,split the extents of the joined before
#'   array, of the joined after array (every pair) and of the after array
#'   in joined order.
#' @slot toJoined,fromJoined,toAfter,fromAfter,gather extend transforms
#'   (or `NULL`, but never for `toJoined`): the before array into joined
#'   order and back, the result into after order and back, and the after
#'   pairs to those reached.
#' @slot core,direct,scatter the collapse of the joined array (a
#'   [CollapseTransform][CollapseTransform-class] or
#'   [WeightedTransform][WeightedTransform-class]) to the reached pairs;
#'   the same to every pair (for a plain `core`), and the reached pairs
#'   to every pair (`NULL` where they are all reached).
#' @param object a joint transform.
#' @param ... not used.
#' @return `summary()`: a data frame with one row per before-dimension
#'   (its name, extent, fate, after-dimension and the dimension its
#'   mapping reads).
#' @examples
#' pop <- array(1:12, c(3, 2, 2),
#'              dimnames = list(age = c("0", "1", "2"), sex = c("F", "M"),
#'                              year = c("2000", "2001")))
#' tr <- collapseTransform(pop, age = cohorts(by = "year"))
#' tr
#' summary(tr)
#' collapseArray(pop, tr)
#' @seealso [crosswalkBy()], [collapseTransform()]
#' @export
setClass("JointTransform",
         slots = c(dimBefore = "integer", dimAfter = "integer",
                   dimnamesBefore = "list", dimnamesAfter = "list",
                   reads = "character", description = "list",
                   joinedBefore = "integer", joinedAfter = "integer",
                   split = "integer",
                   toJoined = "ANY", fromJoined = "ANY", core = "ANY",
                   direct = "ANY", scatter = "ANY", gather = "ANY",
                   toAfter = "ANY", fromAfter = "ANY"),
         validity = validJoint)

isJoint <- function(transform) inherits(transform, "JointTransform")

# The extend transform that reorders the dimensions of an array of extents
# 'ext': after-dimension k copies before-dimension perm[k].
permutation <- function(ext, perm, call, copy = FALSE) {
    if (!copy && identical(perm, seq_along(ext)))
        return(NULL)
    extendFromDescription(list(dims = perm, indices = lapply(ext[perm], seq_len),
                               dimAfter = ext[perm], dimnamesBefore = list(),
                               dimnamesAfter = list()), call)
}

# The pairs of a before-dimension of a description: list(from, to, weight).
descPairs <- function(desc, i) {
    if (!is.null(p <- desc$pairs[[i]]))
        return(p)
    ind <- desc$indices[[i]]
    list(from = seq_along(ind), to = ind, weight = rep(1, length(ind)))
}

# The joint transform of a canonical description whose element 'joint'
# holds, for each before-dimension whose mapping reads another, its joint
# rows (see jointMapping(); 'by' a dimension name), and NULL for the
# others; 'indices' and 'pairs' map the other dimensions.
jointTransform <- function(desc, call = NULL) {
    ext <- as.integer(desc$dimBefore)
    nB <- length(ext)
    dims <- as.integer(desc$dims)
    dimAfter <- as.integer(desc$dimAfter)
    nA <- length(dimAfter)
    joint <- desc$joint
    nm <- names(desc$dimnamesBefore)
    mapped <- which(!vapply(joint, is.null, NA))
    partner <- integer(nB)
    for (i in mapped) {
        j <- match(joint[[i]]$by, nm)
        if (!is.null(joint[[j]]))
            qxStop("the mapping of '%s' reads '%s', whose own mapping reads another dimension: a dimension read by one mapping takes a mapping of one dimension",
                   nm[i], nm[j], call = call, kind = "mapping")
        if (partner[j])
            qxStop("the mappings of '%s' and '%s' both read '%s': a dimension is read by one mapping at most",
                   nm[partner[j]], nm[i], nm[j], call = call, kind = "mapping")
        partner[i] <- j
        partner[j] <- i
    }
    # the joined before array: each pair of dimensions at the place of its
    # first member, members in before order; a pair of which one member is
    # dropped goes last, so that the dimensions before it add as rows
    groups <- last <- list()
    for (i in seq_len(nB))
        if (!partner[i]) groups[[length(groups) + 1L]] <- i
        else if (partner[i] > i) {
            g <- c(i, partner[i])
            if (all(dims[g] > 0L)) groups[[length(groups) + 1L]] <- g
            else last[[length(last) + 1L]] <- g
        }
    isPair <- c(lengths(groups) == 2L, rep(TRUE, length(last)))
    groups <- c(groups, last)
    # neighbours kept whole and in order, into neighbouring after-dimensions,
    # read as one dimension
    plainKept <- function(g) length(g) == 1L && dims[g] > 0L &&
        is.null(desc$pairs[[g]]) && identical(as.integer(desc$indices[[g]]), seq_len(ext[g]))
    k <- 1L
    while (k < length(groups)) {
        a <- groups[[k]]
        b <- groups[[k + 1L]]
        if (!isPair[k] && !isPair[k + 1L] && all(vapply(c(a, b), plainKept, NA)) &&
            dims[b[1L]] == dims[a[length(a)]] + 1L) {
            groups[[k]] <- c(a, b)
            groups[[k + 1L]] <- NULL
            isPair <- isPair[-(k + 1L)]
        } else k <- k + 1L
    }
    perm <- unlist(groups)
    joinedBefore <- vapply(groups, function(g) as.integer(prod(ext[g])), 0L)
    # the joined after array: the kept after-dimensions of each group as
    # one, the first fastest, in after order (in joined order where a pair
    # went last)
    afterGroup <- lapply(groups, function(g) sort(dims[g][dims[g] > 0L]))
    aGroups <- if (length(last)) Filter(length, afterGroup) else {
        at <- vapply(afterGroup, function(v) if (length(v)) v[1L] else NA_integer_, 0L)
        afterGroup[!is.na(at)][order(at[!is.na(at)])]
    }
    splitOrder <- unlist(aGroups)
    full <- vapply(aGroups, function(g) as.integer(prod(dimAfter[g])), 0L)
    coreDims <- vapply(afterGroup, function(g)
        if (length(g)) match(g[1L], vapply(aGroups, `[`, 0L, 1L)) else 0L, 0L)
    # the map of each joined dimension
    pairs <- vector("list", length(groups))
    indices <- vector("list", length(groups))
    for (k in seq_along(groups)) {
        g <- groups[[k]]
        if (!isPair[k]) {
            if (length(g) > 1L) indices[[k]] <- seq_len(joinedBefore[k])
            else if (is.null(desc$pairs[[g]])) indices[[k]] <- desc$indices[[g]]
            else pairs[[k]] <- desc$pairs[[g]]
            next
        }
        pairs[[k]] <- jointPairs(desc, g, dims, dimAfter)
    }
    # the after pairs that some joined cell reaches
    reached <- lapply(seq_along(aGroups), function(a) seq_len(full[a]))
    afterK <- full
    for (k in seq_along(groups)) {
        if (!isPair[k] || !coreDims[k])
            next
        a <- coreDims[k]
        to <- pairs[[k]]$to
        r <- sort(unique(to[to > 0L]))
        if (length(r) < full[a]) {
            reached[[a]] <- r
            afterK[a] <- length(r)
            pairs[[k]]$to <- match(to, r, nomatch = 0L)
        }
        plain <- plainOf(pairs[[k]], joinedBefore[k])
        if (!is.null(plain)) {
            indices[[k]] <- plain
            pairs[k] <- list(NULL)
        }
    }
    for (k in seq_along(groups))
        if (isPair[k] && !coreDims[k] && !is.null(pairs[[k]]) &&
            !is.null(plain <- plainOf(pairs[[k]], joinedBefore[k]))) {
            indices[[k]] <- plain
            pairs[k] <- list(NULL)
        }
    core <- weightedTransform(list(dimBefore = joinedBefore, dims = coreDims,
                                   indices = indices, dimAfter = afterK,
                                   dimnamesBefore = list(), dimnamesAfter = list(),
                                   pairs = pairs), call)
    compact <- !identical(afterK, full)
    scatter <- gather <- NULL
    direct <- core
    if (compact) {
        nJ <- length(full)
        scatter <- structure(list(), dims = seq_len(nJ), indices = reached,
                             dimAfter = full)
        gather <- extendFromDescription(list(dims = seq_len(nJ), indices = reached,
                                             dimAfter = afterK, dimnamesBefore = list(),
                                             dimnamesAfter = list()), call)
        if (!isWeighted(core))
            direct <- structure(list(), dims = core@dims,
                                indices = lapply(seq_along(core@indices), function(k) {
                                    ind <- core@indices[[k]]
                                    if (!core@dims[k]) return(ind)
                                    r <- reached[[core@dims[k]]]
                                    ifelse(ind > 0L, r[pmax(ind, 1L)], 0L)
                                }), dimAfter = full)
    }
    reads <- rep("", nB)
    reads[mapped] <- vapply(joint[mapped], `[[`, "", "by")
    obj <- methods::new("JointTransform", dimBefore = ext, dimAfter = dimAfter,
                        dimnamesBefore = desc$dimnamesBefore,
                        dimnamesAfter = desc$dimnamesAfter, reads = reads,
                        description = desc, joinedBefore = joinedBefore,
                        joinedAfter = full,
                        split = dimAfter[splitOrder],
                        toJoined = permutation(ext, perm, call, copy = TRUE),
                        fromJoined = permutation(ext[perm], order(perm), call),
                        core = core, direct = direct, scatter = scatter,
                        gather = gather,
                        toAfter = permutation(dimAfter[splitOrder],
                                              order(splitOrder), call),
                        fromAfter = permutation(dimAfter, splitOrder, call))
    checked(obj, call)
}

# The pairs (from, to, weight) of the joined dimension of the before
# dimensions g (g[1] fastest): the joint rows of the mapped one times the
# pairs of the other's own mapping; 'to' the subscript in the kept
# after-dimensions of the two as one (the first fastest), 1 where both are
# dropped, 0 for a cell left out.
jointPairs <- function(desc, g, dims, dimAfter) {
    m <- if (!is.null(desc$joint[[g[1L]]])) g[1L] else g[2L]
    b <- setdiff(g, m)
    rows <- desc$joint[[m]]
    pb <- descPairs(desc, b)
    nBy <- desc$dimBefore[b]
    runs <- split(seq_along(pb$from), factor(pb$from, seq_len(nBy)))[rows$fromBy]
    len <- lengths(runs, FALSE)
    sel <- unlist(runs, use.names = FALSE)
    r <- rep.int(seq_along(rows$from), len)
    subM <- rows$from[r]
    subB <- rows$fromBy[r]
    toM <- rows$to[r]
    toB <- pb$to[sel]
    w <- rows$weight[r] * pb$weight[sel]
    from <- if (m == g[1L]) subM + desc$dimBefore[m] * (subB - 1L)
        else subB + desc$dimBefore[b] * (subM - 1L)
    am <- dims[m]
    ab <- dims[b]
    out <- toM == 0L | toB == 0L
    to <- if (am && ab) {
        if (am < ab) toM + dimAfter[am] * (toB - 1L) else toB + dimAfter[ab] * (toM - 1L)
    } else if (am) toM else if (ab) toB else rep(1L, length(toM))
    to[out] <- 0L
    # the shares of one joined cell to one after cell added
    key <- from * (max(to) + 1) + to
    first <- !duplicated(key)
    if (!all(first)) {
        w <- vapply(split(w, factor(key, unique(key))), sum, 0)
        from <- from[first]
        to <- to[first]
    }
    o <- order(from)
    list(from = as.integer(from[o]), to = as.integer(to[o]), weight = unname(w[o]))
}

## ---- the operations ------------------------------------------------------------

# The before array in joined order, read as the joined array: a fresh copy
# where the order is the same (an extend copies at memory speed into a
# result that R's attributes can then change in place).
joinedOf <- function(x, tr) {
    y <- .Call(C_extend_R, x, tr@toJoined)
    attributes(y) <- list(dim = tr@joinedBefore)
    y
}

# The result over the reached pairs (joined after array) as the after
# array.
afterOf <- function(y, tr, compact) {
    if (compact && !is.null(tr@scatter))
        y <- .Call(C_collapse_R, y, tr@scatter)
    attributes(y) <- list(dim = tr@split)
    if (!is.null(tr@toAfter))
        y <- .Call(C_extend_R, y, tr@toAfter)
    if (length(tr@dimnamesAfter))
        dimnames(y) <- tr@dimnamesAfter
    y
}

# Conditions of the steps, reported under the user's call.
underCall <- function(expr, call)
    tryCatch(expr, quadrix_error = function(e) {
        e$call <- call
        stop(e)
    })

# collapseArray() through a joint transform.
collapseJoint <- function(x, transform, call) {
    if (!beforeFits(x, transform@dimBefore, transform@dimnamesBefore))
        checkBefore(x, transform, transform@dimnamesBefore, call)
    y <- joinedOf(x, transform)
    if (isWeighted(transform@core))
        afterOf(underCall(collapseWeighted(y, transform@core, call), call),
                transform, TRUE)
    else afterOf(.Call(C_collapse_R, y, transform@direct), transform, FALSE)
}

# collapseDraws() through a joint transform.
collapseDrawsJoint <- function(x, transform, call) {
    checkBefore(x, transform, transform@dimnamesBefore, call)
    n <- drawnCounts(x, call)
    y <- joinedOf(n, transform)
    if (isWeighted(transform@core))
        afterOf(underCall(collapseDraws(y, transform@core), call), transform, TRUE)
    else afterOf(.Call(C_collapse_R, y, transform@direct), transform, FALSE)
}

# redistributeMeans() and redistributeDraws() through a joint transform:
# the counts of the pairs that no before cell reaches must be 0 (or NA);
# the others spread over the joined array by the core, and the shares put
# back in before order.
redistributeJoint <- function(counts, weights, transform, draws, call) {
    explainShares(counts, weights, transform, call)
    n <- if (is.integer(counts) && !is.object(counts)) counts
        else if (draws) drawCounts(counts, call) else meanCounts(counts, call)
    attributes(n) <- list(dim = transform@dimAfter)
    if (!is.null(transform@fromAfter))
        n <- .Call(C_extend_R, n, transform@fromAfter)
    attributes(n) <- list(dim = transform@joinedAfter)
    n <- jointCounts(n, transform, call)
    w <- doubleArg(weights, "weights", call)
    w <- joinedOf(array(w, transform@dimBefore), transform)
    shares <- tryCatch(if (draws) redistributeDraws(n, w, transform@core)
                       else redistributeMeans(n, w, transform@core),
                       quadrix_error = function(e) {
                           e$message <- userPositions(conditionMessage(e), transform)
                           e$call <- call
                           stop(e)
                       })
    attributes(shares) <- list(dim = transform@dimBefore[permOf(transform)])
    if (!is.null(transform@fromJoined))
        shares <- .Call(C_extend_R, shares, transform@fromJoined)
    d <- dim(weights)
    attributes(shares) <- if (length(d)) list(dim = d, dimnames = dimnames(weights))
        else c(list(dim = transform@dimBefore),
               if (length(transform@dimnamesBefore))
                   list(dimnames = transform@dimnamesBefore))
    shares
}

# The order of the before-dimensions in the joined array.
permOf <- function(tr) tr@toJoined@dims

# Counts of every after pair (in joined order) as counts of the reached
# pairs; a count above 0 of a pair that no before cell reaches is an error
# naming its cell.
jointCounts <- function(n, tr, call) {
    if (is.null(tr@gather))
        return(n)
    back <- .Call(C_collapse_R, array(1L, tr@core@dimAfter), tr@scatter)
    k <- which(back == 0L & !is.na(n) & n != 0)
    if (length(k)) {
        pos <- afterPosition(k[1L], tr)
        qxStop("'counts' element %d%s is %s but no before cell goes to it, so it has nothing to spread over",
               pos, cellLabel(pos, tr@dimAfter, tr@dimnamesAfter),
               format(n[k[1L]], digits = 15), call = call, kind = "argument")
    }
    .Call(C_extend_R, n, tr@gather)
}

# The after position of position k of the after array in joined order.
afterPosition <- function(k, tr) {
    if (is.null(tr@toAfter))
        return(k)
    v <- integer(prod(tr@split))
    v[k] <- 1L
    which(.Call(C_extend_R, array(v, tr@split), tr@toAfter) == 1L)
}

## ---- composing ------------------------------------------------------------------

# A joint transform composed with a plain or weighted collapse before or
# after it: the description of the chain, built again.
composeJoint <- function(t1, t2, k, call) {
    if (isJoint(t1) && isJoint(t2))
        qxStop("transforms %d and %d both have mappings that read a second dimension: compose such a transform with plain or weighted collapses only",
               k - 1L, k, call = call, kind = "transform")
    checkChain(t1@dimAfter, t1@dimnamesAfter, t2@dimBefore, t2@dimnamesBefore,
               k, call)
    desc <- if (isJoint(t1)) jointThen(t1@description, t2)
        else thenJoint(t1, t2@description, call)
    jointTransform(desc, call)
}

# The description of a joint description followed by a collapse.
jointThen <- function(desc, t2) {
    p2 <- pairsOf(t2)
    d2 <- dimsOf(t2)
    nB <- length(desc$dimBefore)
    out <- desc
    out$indices <- vector("list", nB)
    out$pairs <- vector("list", nB)
    for (i in seq_len(nB)) {
        m <- desc$dims[i]
        out$dims[i] <- if (m == 0L) 0L else d2[m]
        rows <- desc$joint[[i]]
        if (!is.null(rows)) {
            if (m > 0L) {
                p <- chainPairs(list(from = seq_along(rows$to), to = rows$to,
                                     weight = rows$weight), p2[[m]])
                rows[c("from", "fromBy", "to", "weight")] <-
                    list(rows$from[p$from], rows$fromBy[p$from], p$to, p$weight)
            }
            out$joint[[i]] <- rows
            next
        }
        p <- if (m == 0L) descPairs(desc, i) else chainPairs(descPairs(desc, i), p2[[m]])
        plain <- plainOf(p, desc$dimBefore[i])
        if (is.null(plain)) out$pairs[i] <- list(p) else out$indices[[i]] <- plain
    }
    out$dimAfter <- t2@dimAfter
    out$dimnamesAfter <- t2@dimnamesAfter
    out
}

# The description of a collapse followed by a joint description.
thenJoint <- function(t1, desc, call) {
    nm <- names(t1@dimnamesBefore)
    if (length(nm) != length(t1@dimBefore))
        qxStop("the transform before one whose mappings read a second dimension must have labels",
               call = call, kind = "transform")
    p1 <- pairsOf(t1)
    d1 <- dimsOf(t1)
    nB <- length(t1@dimBefore)
    dims <- integer(nB)
    indices <- pairs <- joint <- vector("list", nB)
    names(joint) <- nm
    byFed <- integer(0)
    for (i in which(d1 > 0L)) {
        rows <- desc$joint[[d1[i]]]
        if (is.null(rows))
            next
        ib <- match(match(rows$by, names(desc$dimnamesBefore)), d1)
        joint[[i]] <- c(list(by = nm[ib], form = rows$form),
                        pairRows(rows, p1[[i]], p1[[ib]], t1@dimBefore[c(i, ib)]))
    }
    for (i in seq_len(nB)) {
        a <- d1[i]
        dims[i] <- if (a == 0L) 0L else desc$dims[a]
        if (!is.null(joint[[i]]))
            next
        p <- if (a == 0L) p1[[i]] else chainPairs(p1[[i]], descPairs(desc, a))
        plain <- plainOf(p, t1@dimBefore[i])
        if (is.null(plain)) pairs[i] <- list(p) else indices[[i]] <- plain
    }
    list(dimBefore = t1@dimBefore, dims = dims, indices = indices,
         dimAfter = desc$dimAfter, dimnamesBefore = t1@dimnamesBefore,
         dimnamesAfter = desc$dimnamesAfter, pairs = pairs, joint = joint)
}

# Joint rows read through the pairs of the two dimensions before them
# ('pm' of the mapped one, 'pb' of the other, of extents 'n'); a pair of
# labels that reaches no row (one left out before) is left out.
pairRows <- function(rows, pm, pb, n) {
    pm <- lapply(pm, `[`, pm$to > 0L)
    pb <- lapply(pb, `[`, pb$to > 0L)
    # every (mapped pair, by pair), joined to the row of their subscripts
    grid <- expand.grid(a = seq_along(pm$from), b = seq_along(pb$from))
    key <- pm$to[grid$a] + 1e6 * pb$to[grid$b]
    r <- match(key, rows$from + 1e6 * rows$fromBy)
    from <- pm$from[grid$a]
    fromBy <- pb$from[grid$b]
    to <- rows$to[r]
    w <- pm$weight[grid$a] * pb$weight[grid$b] * rows$weight[r]
    # a row holds one share of its cell; rows of one cell to one after
    # label added
    cell <- paste(from, fromBy, to)
    first <- !duplicated(cell)
    w <- vapply(split(w, factor(cell, unique(cell))), sum, 0)
    from <- from[first]; fromBy <- fromBy[first]; to <- to[first]
    missing <- setdiff(seq_len(n[1L] * n[2L]), from + n[1L] * (fromBy - 1L))
    list(from = c(from, (missing - 1L) %% n[1L] + 1L),
         fromBy = c(fromBy, (missing - 1L) %/% n[1L] + 1L),
         to = as.integer(c(to, integer(length(missing)))),
         weight = c(unname(w), rep(1, length(missing))))
}

## ---- refusals and printing ----------------------------------------------------

# The lookups and index queries map one dimension at a time.
refuseJoint <- function(call = NULL)
    qxStop("'transform' has a mapping that reads a second dimension (cohorts, or a crosswalk by year): the after cell of a before cell depends on two of its subscripts, which the cell lookups and index queries do not read (use collapseArray(), collapseDraws(), redistributeMeans() or redistributeDraws())",
           call = call, kind = "transform")

#' @rdname JointTransform-class
#' @export
summary.JointTransform <- function(object, ...) {
    checkValid(object, sys.call())
    desc <- object@description
    nB <- length(object@dimBefore)
    dims <- as.integer(desc$dims)
    fate <- vapply(seq_len(nB), function(i) {
        rows <- desc$joint[[i]]
        if (!is.null(rows)) {
            what <- switch(rows$form, cohorts = "cohorts", periods = "periods",
                           crosswalk = if (anyDuplicated(rows$from + 1e6 * rows$fromBy) ||
                                           any(rows$weight != 1)) "weighted crosswalk"
                                       else "crosswalk")
            return(sprintf("%s by %s%s", what, rows$by,
                           if (dims[i] == 0L) ", dropped" else ""))
        }
        if (!is.null(p <- desc$pairs[[i]]))
            return(paste0("weighted, ", plural(length(p$from), "pair")))
        indexFate(desc$indices[[i]], dims[i], object@dimAfter)
    }, "")
    data.frame(dimension = dimNames(object@dimnamesBefore, nB, "before-dimension"),
               extent = object@dimBefore, fate = fate,
               after = afterColumn(object, dims),
               reads = ifelse(object@reads == "", NA_character_, object@reads),
               stringsAsFactors = FALSE)
}

#' @rdname JointTransform-class
#' @export
setMethod("show", "JointTransform", function(object) {
    r <- object@reads != ""
    showTransform(object, sprintf("A collapse transform of %s (%s)",
                                  plural(length(object@dimBefore), "before-dimension"),
                                  paste(sprintf("%s reads %s",
                                                names(object@dimnamesBefore)[r],
                                                object@reads[r]), collapse = ", ")),
                  function(o) summary.JointTransform(o)[1:4], "->")
})

# A message of the redistribution over the joined array, its elements of
# 'weights' (joined before positions) and 'counts' (reached pairs) named
# by their positions and labels in the arrays of the user.
userPositions <- function(msg, tr) {
    one <- function(n, k) {
        v <- numeric(n)
        v[k] <- 1
        v
    }
    m <- regmatches(msg, regexec("'weights' element ([0-9]+)", msg))[[1L]]
    if (length(m)) {
        v <- one(prod(tr@joinedBefore), as.integer(m[2L]))
        attributes(v) <- list(dim = tr@dimBefore[permOf(tr)])
        if (!is.null(tr@fromJoined))
            v <- .Call(C_extend_R, v, tr@fromJoined)
        q <- which(v == 1)
        msg <- sub(m[1L], sprintf("'weights' element %d%s", q,
                                  cellLabel(q, tr@dimBefore, tr@dimnamesBefore)),
                   msg, fixed = TRUE)
    }
    m <- regmatches(msg, regexec("(element ([0-9]+) of 'counts'|'counts' element ([0-9]+))", msg))[[1L]]
    if (length(m)) {
        k <- as.integer(if (nzchar(m[3L])) m[3L] else m[4L])
        v <- one(prod(tr@core@dimAfter), k)
        attributes(v) <- list(dim = tr@core@dimAfter)
        q <- which(afterOf(v, tr, TRUE) == 1)
        label <- cellLabel(q, tr@dimAfter, tr@dimnamesAfter)
        msg <- sub(m[1L], if (nzchar(m[3L])) sprintf("element %d%s of 'counts'", q, label)
                          else sprintf("'counts' element %d%s", q, label), msg, fixed = TRUE)
    }
    msg
}
