# Age groups read from age labels: the ageGroups() mapping, the parser of
# age labels, and the mapping's collapse and extend normalisers.

#' Age groups from age labels
#'
#' A mapping for the labelled constructors that reads the age labels of
#' the dimension it is given to: single years (`"0"`, `"1"`, ...), closed
#' groups (`"5-9"`) and an open group (`"85+"`), in any order.
#'
#' In [collapseTransform()] (and [longToArray()]), `age = ageGroups(...)`
#' groups the ages:
#' * `ageGroups(width = 5, open = 85)`: groups of `width` years from the
#'   youngest age, the last open from `open`.  Without `open`, the groups
#'   go up to the oldest age (open when the oldest label is an open group);
#'   `open` alone keeps single years below it;
#' * `ageGroups(breaks = c(0, 1, 5, 15, 65))`: groups from the lower bounds
#'   given, the last open (`"65+"`);
#' * `ageGroups()`: every label kept, put in order of age.
#'
#' Labels that are the lower bounds of their groups, as many published
#' tables give them (`"0"`, `"1"`, `"5"`, `"10"`, ..., `"85"`, each group
#' running to the next bound and the last open), are read so with
#' `lower = TRUE`: `"5"` is then the group 5-9 instead of the single year
#' 5.  `ageGroups(lower = TRUE)` alone relabels them `"0"`, `"1-4"`,
#' `"5-9"`, ..., `"85+"`.  In [longToArray()] a group runs to the next
#' bound that has rows.
#'
#' The after labels are in order of age, written `"0-4"`, `"5-9"`, ...,
#' `"85+"`; a one-year group is written as its age (`"0"`), and a group is
#' labelled by the ages the dimension has in it (a first group that starts
#' above its break, or a closed last group, by the ages present).  A break
#' inside a group of the array (`"0-4"` split at 1, or `"85+"` at 90), a
#' label that is not an age, labels that overlap or leave ages out, ages
#' below the first break and groups that receive no age are errors naming
#' them.
#'
#' In [longToArray()], where the ages are those that have rows, ages
#' without a row are allowed: the groups are then labelled by their
#' breaks, and a group without rows is absent.
#'
#' In [extendTransform()], `age = ageGroups()` gives each after label (a
#' single year or a group) the label of `x` whose group contains it, so
#' that group values are copied to single years or finer groups.  It takes
#' no `width`, `breaks` or `open`.
#'
#' @param width the width of the groups, in whole years.
#' @param open the lower bound of the open last group.
#' @param breaks the lower bounds of the groups, increasing whole numbers;
#'   the last group is open.
#' @param lower `TRUE` when the labels of the dimension are the lower
#'   bounds of age groups (whole numbers), `FALSE` (the default) when a
#'   number is a single year.
#' @return An object of class `"quadrixAgeGroups"`, for use as a mapping.
#' @examples
#' pop <- array(c(1200, 1150, 1100, 1080, 1050, 1000, 990, 960, 940, 900,
#'                600, 80), c(12, 1),
#'              dimnames = list(age = c(0:10, "11+"), sex = "F"))
#' collapseArray(pop, collapseTransform(pop, age = ageGroups(width = 5)))
#' collapseArray(pop, collapseTransform(pop, age = ageGroups(breaks = c(0, 1, 5))))
#'
#' # text labels out of order are read as ages
#' grouped <- array(1:4, 4, list(age = c("10+", "0-4", "5-9", "1")))
#' try(collapseTransform(grouped, age = ageGroups(width = 5)))  # "0-4" and "1" overlap
#'
#' # group rates copied to single years
#' rates <- array(c(0.004, 0.001, 0.002), 3,
#'                list(age = c("0-4", "5-9", "10+")))
#' tr <- extendTransform(rates, list(age = 0:12), age = ageGroups())
#' extendArray(rates, tr)
#'
#' # deaths known by group, split into single years in proportion to a
#' # standard schedule of the single years
#' standard <- array(c(50, 8, 4, 3, 2, 2, 2, 2, 2, 3), 10,
#'                   list(age = 0:9))
#' toGroups <- collapseTransform(standard, age = ageGroups(width = 5))
#' deaths <- array(c(130, 12), 2, list(age = c("0-4", "5-9")))
#' redistributeMeans(deaths, standard, toGroups)
#'
#' # lower bounds as labels: "5" is the group 5-9
#' un <- array(c(100, 380, 450, 430, 2100), 5,
#'             list(age = c("0", "1", "5", "10", "15")))
#' collapseArray(un, collapseTransform(un, age = ageGroups(lower = TRUE)))
#' collapseArray(un, collapseTransform(un, age = ageGroups(breaks = c(0, 5, 15),
#'                                                         lower = TRUE)))
#' @seealso [collapseTransform()], [extendTransform()]
#' @export
ageGroups <- function(width = NULL, open = NULL, breaks = NULL,
                      lower = FALSE) {
    call <- sys.call()
    if (!is.logical(lower) || length(lower) != 1L || is.na(lower))
        qxStop("'lower' must be TRUE or FALSE, not %s",
               if (is.atomic(lower) && length(lower) == 1L)
                   deparse(as.vector(lower)) else describe(lower),
               call = call, arg = "lower")
    if (!is.null(breaks)) {
        if (!is.null(width) || !is.null(open))
            qxStop("give either 'breaks' or 'width' and 'open', not both",
                   call = call)
        breaks <- ageNumbers(breaks, "breaks", call, one = FALSE)
        if (!length(breaks))
            qxStop("'breaks' must hold at least one lower bound", call = call)
        if (is.unsorted(breaks, strictly = TRUE))
            qxStop("'breaks' must increase, but entry %d is %s after %s",
                   which(diff(breaks) <= 0)[1L] + 1L,
                   showInt(breaks[which(diff(breaks) <= 0)[1L] + 1L]),
                   showInt(breaks[which(diff(breaks) <= 0)[1L]]), call = call)
    }
    if (!is.null(width)) {
        width <- ageNumbers(width, "width", call)
        if (width < 1)
            qxStop("'width' must be at least 1, not %s", showInt(width),
                   call = call)
    }
    if (!is.null(open)) {
        open <- ageNumbers(open, "open", call)
        if (is.null(width))
            width <- 1
    }
    structure(list(width = width, open = open, breaks = breaks,
                   lower = if (lower) TRUE),
              class = "quadrixAgeGroups")
}

isAgeGroups <- function(map) inherits(map, "quadrixAgeGroups")

#' @export
print.quadrixAgeGroups <- function(x, ...) {
    args <- c(if (!is.null(x$breaks))
                  sprintf("breaks = c(%s)", paste(x$breaks, collapse = ", "))
              else if (!is.null(x$width))
                  c(sprintf("width = %s", x$width),
                    if (!is.null(x$open)) sprintf("open = %s", x$open)),
              if (isTRUE(x$lower)) "lower = TRUE")
    cat(sprintf("ageGroups(%s)\n", paste(args, collapse = ", ")))
    invisible(x)
}

# Whole non-negative numbers for an argument of ageGroups().
ageNumbers <- function(v, name, call, one = TRUE) {
    if (!is.numeric(v) || is.factor(v) || (one && length(v) != 1L) ||
        anyNA(v) || any(!is.finite(v) | v < 0 | v != trunc(v)))
        qxStop("'%s' must be %s, not %s", name,
               if (one) "a single whole number of years, at least 0"
               else "whole numbers of years, at least 0",
               if (is.numeric(v) && !is.factor(v) && length(v) >= 1L)
                   format(v[1L]) else describe(v), call = call)
    as.double(v)
}

## ---- age labels -------------------------------------------------------------

# The ages of labels: the first and last year of each ('hi' Inf for an
# open group), NA for a label that is not an age.
parseAges <- function(labels) {
    s <- trimws(labels)
    lo <- hi <- rep(NA_real_, length(s))
    one <- grepl("^[0-9]+$", s)
    lo[one] <- hi[one] <- as.double(s[one])
    closed <- grepl("^[0-9]+ *- *[0-9]+$", s)
    if (any(closed)) {
        parts <- strsplit(s[closed], " *- *")
        lo[closed] <- as.double(vapply(parts, `[`, "", 1L))
        hi[closed] <- as.double(vapply(parts, `[`, "", 2L))
    }
    up <- grepl("^[0-9]+ *\\+$", s)
    lo[up] <- as.double(sub(" *\\+$", "", s[up]))
    hi[up] <- Inf
    bad <- !is.na(hi) & hi < lo
    lo[bad] <- hi[bad] <- NA
    list(lo = lo, hi = hi)
}

# The label of the ages lo..hi: "5-9", "85+", or "0" for one year.
ageLabel <- function(lo, hi)
    ifelse(is.infinite(hi), sprintf("%.0f+", lo),
           ifelse(hi == lo, sprintf("%.0f", lo), sprintf("%.0f-%.0f", lo, hi)))

# The ages of labels that are the lower bounds of their groups: each group
# runs to the next bound, the last is open.
lowerAges <- function(labels, what, call) {
    s <- trimws(labels)
    bad <- which(!grepl("^[0-9]+$", s))
    if (length(bad))
        qxStop("the label '%s' of %s is not a whole number, but with ageGroups(lower = TRUE) every label is the lower bound of a group",
               labels[bad[1L]], what, call = call, kind = "mapping",
               label = labels[bad[1L]])
    lo <- as.double(s)
    if (anyDuplicated(lo))
        qxStop("%s has two labels for the group from %s", what,
               showInt(lo[anyDuplicated(lo)]), call = call, kind = "mapping")
    o <- order(lo)
    hi <- numeric(length(lo))
    hi[o] <- c(lo[o][-1L] - 1, Inf)
    list(lo = lo, hi = hi)
}

# The ages of the labels of a dimension, in order of age, refusing a label
# that is not an age and labels that overlap (and, unless 'gaps', labels
# that leave ages out).  'what' names the dimension in messages; 'lower'
# reads the labels as the lower bounds of groups.
ageSpans <- function(labels, what, call, gaps = FALSE, lower = FALSE) {
    if (is.null(labels))
        qxStop("ageGroups() is given for %s, which has no labels", what,
               call = call, kind = "mapping")
    a <- if (lower) lowerAges(labels, what, call) else parseAges(labels)
    bad <- which(is.na(a$lo))
    if (length(bad))
        qxStop("the label '%s' of %s is not an age: ageGroups() reads single years (\"0\"), groups (\"5-9\") and an open group (\"85+\")",
               labels[bad[1L]], what, call = call, kind = "mapping")
    o <- order(a$lo, a$hi)
    lo <- a$lo[o]
    hi <- a$hi[o]
    k <- which(lo[-1L] <= hi[-length(hi)])
    if (length(k))
        qxStop("the labels '%s' and '%s' of %s overlap", labels[o[k[1L]]],
               labels[o[k[1L] + 1L]], what, call = call, kind = "mapping")
    k <- which(lo[-1L] > hi[-length(hi)] + 1)
    if (!gaps && length(k))
        qxStop("%s has no label for the %s between '%s' and '%s'%s", what,
               if (lo[k[1L] + 1L] - hi[k[1L]] == 2) sprintf("age %.0f", hi[k[1L]] + 1)
               else sprintf("ages %.0f to %.0f", hi[k[1L]] + 1, lo[k[1L] + 1L] - 1),
               labels[o[k[1L]]], labels[o[k[1L] + 1L]],
               lowerHint(labels, labels[o[k[1L] + 1L]]), call = call,
               kind = "mapping")
    list(lo = a$lo, hi = a$hi, order = o)
}

# Where labels that are all whole numbers leave ages out, they may be the
# lower bounds of groups: the end of a message saying so.
lowerHint <- function(labels, one) {
    if (!all(grepl("^ *[0-9]+ *$", labels)))
        return("")
    sprintf(": '%s' was read as the single year %s; if the labels are the lower bounds of their groups (\"0\", \"1\", \"5\", ...), give ageGroups(..., lower = TRUE)",
            one, trimws(one))
}

# The order of labels by age when every label is an age and none overlap,
# else NULL.
ageOrder <- function(labels) {
    a <- parseAges(labels)
    if (!length(labels) || anyNA(a$lo))
        return(NULL)
    o <- order(a$lo)
    if (any(a$lo[o][-1L] <= a$hi[o][-length(o)]))
        return(NULL)
    o
}

## ---- the mapping ------------------------------------------------------------

# Collapse: the after subscript of each label and the after labels.
ageCollapse <- function(map, dim, call) {
    what <- if (is.null(dim$what)) sprintf("dimension '%s'", dim$name) else dim$what
    # long data may lack rows for some ages: gaps and empty groups are
    # then allowed, and groups are labelled by their breaks
    sparse <- isTRUE(dim$sparse)
    lower <- isTRUE(map$lower)
    sp <- ageSpans(dim$labels, what, call, gaps = sparse, lower = lower)
    lo <- sp$lo
    hi <- sp$hi
    if (is.null(map$breaks) && is.null(map$width)) {
        ind <- integer(length(lo))
        ind[sp$order] <- seq_along(lo)
        return(list(kept = TRUE, ind = ind,
                    labels = if (lower) ageLabel(lo, hi)[sp$order]
                             else dim$labels[sp$order],
                    pairs = NULL))
    }
    youngest <- min(lo)
    oldest <- max(hi)
    if (!is.null(map$breaks)) {
        breaks <- map$breaks
        openLast <- TRUE
    } else {
        top <- if (is.null(map$open)) max(lo, hi[is.finite(hi)]) else map$open
        if (!is.null(map$open) && map$open <= youngest)
            qxStop("'open' is %s but the youngest age of %s is %s", showInt(map$open),
                   what, showInt(youngest), call = call, kind = "mapping")
        breaks <- seq(youngest, top, by = map$width)
        if (!is.null(map$open) && breaks[length(breaks)] < map$open)
            breaks <- c(breaks, map$open)
        openLast <- !is.null(map$open) || is.infinite(oldest)
    }
    if (breaks[1L] > youngest)
        qxStop("%s has ages below the first break %s (from '%s'): give a break at %s or below",
               what, showInt(breaks[1L]), dim$labels[sp$order[1L]],
               showInt(youngest), call = call, kind = "mapping")
    g <- findInterval(lo, breaks)
    gHi <- findInterval(hi, breaks)
    split <- which(gHi != g)
    if (length(split)) {
        k <- split[1L]
        qxStop("the break %s falls inside the group '%s' of %s", showInt(breaks[g[k] + 1L]),
               dim$labels[k], what, call = call, kind = "mapping")
    }
    nG <- length(breaks)
    if (sparse)
        return(list(kept = TRUE, ind = as.integer(g),
                    labels = ageLabel(breaks, c(breaks[-1L] - 1,
                                                if (openLast) Inf else oldest)),
                    pairs = NULL))
    empty <- setdiff(seq_len(nG), g)
    if (length(empty)) {
        e <- empty[1L]
        qxStop("the age group '%s' receives no age of %s (its ages are %s to %s)",
               ageLabel(breaks[e], if (e < nG) breaks[e + 1L] - 1 else if (openLast) Inf else oldest),
               what, showInt(youngest), if (is.infinite(oldest))
                   sprintf("%s+", showInt(max(lo))) else showInt(oldest),
               call = call, kind = "mapping")
    }
    first <- vapply(split(lo, g), min, 0)
    last <- vapply(split(hi, g), max, 0)
    if (openLast)
        last[nG] <- Inf
    list(kept = TRUE, ind = as.integer(g), labels = unname(ageLabel(first, last)),
         pairs = NULL)
}

# Extend: for each after label, the subscript of the label of the source
# dimension whose group contains it.
ageExtend <- function(map, dim, source, call) {
    if (!is.null(map$width) || !is.null(map$breaks))
        qxStop("ageGroups() for the after-dimension '%s' takes no 'width', 'breaks' or 'open': the groups are the labels of dimension '%s' of 'x'",
               dim$name, source$name, call = call, kind = "mapping")
    src <- ageSpans(source$labels, sprintf("dimension '%s' of 'x'", source$name),
                    call, gaps = TRUE, lower = isTRUE(map$lower))
    aft <- ageSpans(dim$labels, sprintf("after-dimension '%s'", dim$name),
                    call, gaps = TRUE)
    o <- src$order
    g <- findInterval(aft$lo, src$lo[o])
    bad <- which(g == 0L | aft$hi > c(-1, src$hi[o])[g + 1L])
    if (length(bad)) {
        k <- bad[1L]
        qxStop("the after label '%s' of '%s' lies in no single group of dimension '%s' of 'x'%s",
               dim$labels[k], dim$name, source$name,
               if (isTRUE(map$lower) || g[k] == 0L) ""
               else lowerHint(source$labels, source$labels[o[g[k]]]),
               call = call, kind = "mapping", label = dim$labels[k])
    }
    o[g]
}
