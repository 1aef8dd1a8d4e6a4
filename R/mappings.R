# The mappings of the labelled constructors: one table of forms, each with
# its test, its normalisation for a collapse and, where extends take it,
# for an extend.

#' @include checks.R ages.R weighted.R
NULL

# A dimension, for the normalisers: its name, labels (NULL where it has
# none), extent, and how messages name it.
dimOf <- function(name, labels, n, what = sprintf("dimension '%s'", name))
    list(name = name, labels = labels, n = n, what = what)

## ---- the forms -----------------------------------------------------------------

# NULL: the dimension dropped.
droppedOf <- function(map, dim, call)
    list(kept = FALSE, ind = rep(1L, dim$n), labels = NULL, pairs = NULL)

# A logical mapping: the dimension dropped, summing the labels marked TRUE.
subsetOf <- function(map, dim, call) {
    map <- alignMapping(map, dim, call)
    if (anyNA(map))
        qxStop("'%s' entry %d is NA: a logical mapping marks the labels summed over with TRUE, the others with FALSE",
               dim$name, which(is.na(map))[1L], call = call, kind = "mapping")
    if (!any(map))
        qxStop("'%s' excludes every label of dimension '%s'", dim$name,
               dim$name, call = call, kind = "mapping")
    list(kept = FALSE, ind = as.integer(map), labels = NULL, pairs = NULL)
}

# keepLabels(): the labels given, in the order given.
keptOf <- function(map, dim, call) {
    if (is.null(dim$labels))
        qxStop("keepLabels() is given for '%s', but dimension '%s' has no labels",
               dim$name, dim$name, call = call, kind = "mapping")
    bad <- setdiff(map$labels, dim$labels)
    if (length(bad))
        qxStop("keepLabels() for '%s' names %s, not %s of dimension '%s'",
               dim$name, showSome(bad),
               if (length(bad) == 1L) "a label" else "labels", dim$name,
               call = call, kind = "mapping")
    list(kept = TRUE, ind = match(dim$labels, map$labels, nomatch = 0L),
         labels = map$labels, pairs = NULL)
}

# A factor, character, code or crosswalk mapping: the after subscript of
# each label, and the after labels (a factor's levels; codes in increasing
# order; characters in order of first appearance).
groupsOf <- function(map, dim, call) {
    map <- alignMapping(map, dim, call)
    arg <- dim$name
    if (is.logical(map) && all(is.na(map)))
        map <- as.character(map)
    if (is.factor(map)) {
        after <- levels(map)
        if (anyNA(after))
            qxStop("the factor '%s' has NA as a level (given to the label '%s'): leave a label out with an NA entry, not an NA level",
                   arg, labelAt(dim$labels, which(is.na(after[map]))[1L]),
                   call = call, kind = "mapping")
        ind <- as.integer(map)
        unused <- setdiff(seq_along(after), ind)
        if (length(unused))
            qxStop("the level '%s' of '%s' is given to no label (drop unused levels with droplevels())",
                   after[unused[1L]], arg, call = call, kind = "mapping")
    } else if (is.numeric(map)) {
        ok <- !is.na(map)
        bad <- which(ok & (!is.finite(map) | map != trunc(map)))
        if (length(bad))
            qxStop("'%s' entry %d is %s but group codes must be whole numbers",
                   arg, bad[1L], format(map[bad[1L]], digits = 15),
                   call = call, kind = "mapping")
        codes <- sort(unique(map[ok]))
        ind <- match(map, codes)
        after <- asLabels(as.double(codes))
    } else if (is.character(map)) {
        after <- unique(map[!is.na(map)])
        ind <- match(map, after)
    } else {
        qxStop("the after labels of the crosswalk '%s' must be a factor, a character vector or codes, not %s",
               arg, describe(map), call = call, kind = "mapping")
    }
    if (!length(after))
        qxStop("'%s' excludes every label of dimension '%s'", arg, arg,
               call = call, kind = "mapping")
    empty <- which(after == "")
    if (length(empty))
        qxStop("'%s' gives the label '%s' the empty after label \"\": give it NA to leave it out",
               arg, labelAt(dim$labels, match(empty[1L], ind)), call = call,
               kind = "mapping")
    ind[is.na(ind)] <- 0L
    list(kept = TRUE, ind = ind, labels = as.character(after), pairs = NULL)
}

# An extend mapping: the label of 'source' that each after label copies.
copiedFrom <- function(map, dim, source, call) {
    map <- as.character(alignMapping(map, dim, call))
    ind <- match(map, source$labels)
    bad <- which(is.na(ind))
    if (length(bad))
        qxStop("'%s' maps the after label '%s' to %s, which is not a label of dimension '%s' of 'x'",
               dim$name, dim$labels[bad[1L]],
               if (is.na(map[bad[1L]])) "NA" else sprintf("'%s'", map[bad[1L]]),
               source$name, call = call, kind = "mapping")
    ind
}

## ---- mappings in label order -----------------------------------------------------

# A mapping with one entry per label of 'dim', in label order.  An unnamed
# mapping has one entry per label; a named one (or a crosswalk, whose first
# column names the labels) may name labels the dimension lacks, which are
# ignored, and must cover the others once.  A named factor or a crosswalk
# keeps only the levels it uses.
alignMapping <- function(map, dim, call) {
    arg <- dim$name
    what <- dim$what
    n <- dim$n
    labels <- dim$labels
    if (is.data.frame(map)) {
        if (length(map) != 2L)
            qxStop("'%s' is a data frame with %s (%s): a crosswalk has two, the labels and their after labels, or three for a weighted one (from, to, weight): select those columns",
                   arg, plural(length(map), "column"),
                   paste(names(map), collapse = ", "), call = call,
                   kind = "mapping", arg = arg)
        keys <- .subset2(map, 1L)
        map <- .subset2(map, 2L)
        if (!is.atomic(keys) || !is.atomic(map))
            qxStop("the columns of the crosswalk '%s' must be vectors", arg,
                   call = call, kind = "mapping")
        keys <- asLabels(keys)
        form <- "crosswalk"
    } else {
        keys <- names(map)
        if (is.null(keys)) {
            if (length(map) != n)
                qxStop("'%s' has %d entries but %s has %d labels%s", arg,
                       length(map), what, n, keepHint(map, labels, arg),
                       call = call, kind = "mapping")
            return(map)
        }
        form <- "mapping"
    }
    if (is.null(labels))
        qxStop("'%s' is named but %s has no labels", arg, what, call = call,
               kind = "mapping")
    at <- match(keys, labels)
    hit <- which(!is.na(at))
    twice <- anyDuplicated(at[hit])
    if (twice)
        qxStop("'%s' %s the label '%s' twice", arg,
               if (form == "crosswalk") "has rows for" else "names",
               keys[hit[twice]], call = call, kind = "mapping")
    if (length(hit) < n) {
        absent <- which(tabulate(at[hit], n) == 0L)
        if (form == "crosswalk" && !length(hit) &&
            all(labels %in% asLabels(map)))
            qxStop("the columns of the crosswalk '%s' are the wrong way round: the first must hold the labels of %s, the second their after labels",
                   arg, what, call = call, kind = "mapping")
        stray <- keys[is.na(at) & !is.na(keys)]
        qxStop("'%s' gives no after label for %s of %s: %s (map a label to NA to leave it out)%s",
               arg, plural(length(absent), "label"), what,
               showSome(labels[absent]),
               if (length(stray) && form == "mapping")
                   sprintf("; it names %s, not %s of %s", showSome(stray),
                           if (length(stray) == 1L) "a label" else "labels", what)
               else "", call = call, kind = "mapping")
    }
    o <- at[hit]
    out <- if (isSeq(o)) map[hit] else map[hit][order(o)]
    if (is.factor(out))
        out <- droplevels(out)
    unname(out)
}

# For an unnamed mapping of the wrong length whose entries are all labels
# of the dimension: the form that keeps some labels.
keepHint <- function(map, labels, arg) {
    if (is.character(map) && length(map) && !is.null(labels) &&
        all(map %in% labels))
        sprintf(" (to keep some labels only, give %s = keepLabels(...))", arg)
    else ""
}

# Label k of a dimension, or its subscript where it has no labels.
labelAt <- function(labels, k) if (is.null(labels)) as.character(k) else labels[k]

## ---- the table ------------------------------------------------------------------

# One row per form, in the order of the help and of the message that lists
# them; the first row whose test holds takes the mapping.  Functions are
# named, not held, so that trace(), debug() and coverage see the ones that
# run.
#   form      how messages name the form
#   test      the name of function(map): whether the mapping has this form
#   collapse  the name of function(map, dim, call): list(kept, ind, labels,
#             pairs), the after subscript of each label of 'dim' (0 leaves
#             it out; for a dropped dimension 1 sums it), the after labels
#             of a kept dimension, and NULL or the weighted pairs (from, to,
#             weight)
#   extend    NULL, or the name of function(map, dim, source, call): the
#             subscript of 'source' (the dimension of x) that each after
#             label of 'dim' copies
#   drops     whether the form drops (sums over) the dimension
#   help      its item in the help of collapseTransform()
mappingRow <- function(form, test, collapse, extend = NULL, drops = FALSE, help)
    list(form = form, test = test, collapse = collapse, extend = extend,
         drops = drops, help = help)

mappingForms <- list(
    mappingRow("NULL", "is.null", "droppedOf", drops = TRUE,
               help = "`NULL`: the dimension is dropped (summed over);"),
    mappingRow("a logical vector", "is.logical", "subsetOf", drops = TRUE,
               help = "a logical vector with one entry per label: dropped, summing over the labels marked `TRUE` only;"),
    mappingRow("a factor", "is.factor", "groupsOf", "copiedFrom",
               help = "a factor with one entry per label: each label goes to the after label given by its level, `NA` excluding it; the after labels are the levels, in order, so `cut()` of the ages gives age groups;"),
    mappingRow("a character vector", "is.character", "groupsOf", "copiedFrom",
               help = "a character vector with one entry per label: the after label of each, `NA` excluding it; the after labels come in order of first appearance;"),
    mappingRow("group codes", "is.numeric", "groupsOf",
               help = "whole-number group codes with one entry per label, such as `0:100 %/% 5`: labels with the same code go together, `NA` excluding a label; the after labels are the codes, in increasing order;"),
    mappingRow("a weighted crosswalk data frame", "isWeightedCrosswalk",
               "weightedPairs",
               help = "a weighted crosswalk: a data frame with three columns, the labels (from), their after labels (to) and weights, one row per from-to pair.  Each label sends `weight` of its value to each of its after labels, so an old district split between two new ones has two rows; the weights of a label add up to 1, a share with `to = NA` is left out, and the after labels come in order of first appearance.  Rows for labels that the dimension does not have are ignored.  The transform is a [WeightedTransform][WeightedTransform-class];"),
    mappingRow("a crosswalk data frame", "is.data.frame", "groupsOf",
               help = "a crosswalk: a data frame with two columns, the labels (from) and their after labels (to, a factor, character vector or codes), one row per label.  Rows for labels that the dimension does not have are ignored, so a national crosswalk serves a regional array;"),
    mappingRow("ageGroups()", "isAgeGroups", "ageCollapse", "ageExtend",
               help = "[ageGroups()]: age groups read from the age labels (`\"0\"`, `\"5-9\"`, `\"85+\"`), as `ageGroups(width = 5, open = 85)` or `ageGroups(breaks = c(0, 1, 5, 15, 65))`, in order of age;"),
    mappingRow("keepLabels()", "isKeep", "keptOf",
               help = "[keepLabels()]: the dimension is kept with the labels given only, in the order given;"),
    mappingRow("a mapping that reads a second dimension (crosswalkBy(), cohorts(), periods())",
               "isByMapping", "jointMapping",
               help = "[crosswalkBy()], [cohorts()], [periods()]: a mapping that reads a second dimension, `by`: a crosswalk for each of its labels, birth cohorts from age and period, or periods from cohort and age.  The transform is a [JointTransform][JointTransform-class].")
)

# The function of the package (or of base R) that a row names.
formFunction <- function(name) {
    f <- packageEnv[[name]]
    if (is.null(f)) baseenv()[[name]] else f
}

packageEnv <- environment()

# The row that takes 'map', or an error naming the forms that 'what'
# (the labelled collapse or extend) takes.
mappingForm <- function(map, dim, what, call) {
    for (row in mappingForms)
        if (!is.null(row[[what]]) && formFunction(row$test)(map))
            return(row)
    forms <- vapply(Filter(function(r) !is.null(r[[what]]), mappingForms),
                    `[[`, "", "form")
    qxStop("'%s' must be %s, not %s", dim$name, listOf(forms), describe(map),
           call = call, kind = "mapping")
}

# Whether a collapse mapping drops its dimension (FALSE for a mapping of no
# form, which the normalisation refuses).
mappingDrops <- function(map) {
    for (row in mappingForms)
        if (formFunction(row$test)(map))
            return(row$drops)
    FALSE
}

listOf <- function(words) {
    n <- length(words)
    if (n < 2L) words else
        paste(paste(words[-n], collapse = ", "), "or", words[n])
}

# A collapse mapping of 'dim', normalised.
normaliseMapping <- function(map, dim, call)
    formFunction(mappingForm(map, dim, "collapse", call)$collapse)(map, dim, call)

# The subscript of 'source' that each after label of 'dim' copies.
extendMapping <- function(map, dim, source, call)
    formFunction(mappingForm(map, dim, "extend", call)$extend)(map, dim, source, call)

## ---- help ------------------------------------------------------------------------

# The section "Labelled form" of collapseTransform(), its list of mappings
# from the table (roxygen @eval).
labelledCollapseHelp <- function() c(
    "@section Labelled form:",
    "`collapseTransform(x, ..., .order = NULL, .rename = NULL, .maps = NULL)`",
    "with `x` an array whose dimensions are named (`names(dimnames(x))`), or",
    "a named list with the labels of each dimension.  Each argument in `...`",
    "is named after a before-dimension and says what happens to it:",
    paste("*", vapply(mappingForms, `[[`, "", "help")),
    "",
    labelledCollapseNotes)

labelledCollapseNotes <- c(
"A factor, character vector, code vector or logical vector may instead",
"be named by the before labels, in any order, and may then name labels",
"that the dimension does not have (they are ignored).  Named or as a",
"crosswalk, a mapping must cover every label of the dimension once; give",
"a label `NA` to leave it out.  An empty after label (`\"\"`) is an error,",
"and so is a factor with `NA` as a level.  Every after label must receive",
"at least one before label (see [droplevels()] for unused levels; a",
"named factor or crosswalk keeps only the levels it uses).  Dimensions",
"not named in `...` are kept with their labels.",
"",
"`.rename` gives kept dimensions new names, as a named character vector",
"`c(before = \"after\")`: `country = cw, .rename = c(country = \"region\")`",
"collapses countries into regions and calls the dimension `region`.",
"`.order` names the after-dimensions (after any renaming) in after",
"order.  `.maps` takes the mappings as a named list, in addition to",
"`...`: it maps dimensions whose names are those of the arguments (`x`,",
"`dims`, `indices`, `dimBefore`, `dimAfter`, ...), as in",
"`.maps = list(x = NULL)`.",
"",
"The transform keeps both sets of labels, and [collapseArray()] gives its",
"result the after labels.")

# The section "Labelled form" of extendTransform(), with the forms of the
# table that extends take.
labelledExtendHelp <- function() {
    forms <- vapply(Filter(function(r) !is.null(r$extend), mappingForms),
                    `[[`, "", "form")
    sprintf(labelledExtendText, listOf(forms))
}

labelledExtendText <- paste(c(
"@section Labelled form:",
"`extendTransform(x, dimnamesAfter, ..., .from = NULL, .maps = NULL)`",
"with `x` an array whose dimensions are named, or a named list with the",
"labels of each dimension, and `dimnamesAfter` the named list of the",
"after labels, in after order.  After-dimensions are matched to the",
"dimensions of `x` by name, and their subscripts by label, so an",
"after-dimension may reorder, repeat or leave out labels of `x`.  An",
"after-dimension that `x` lacks is new: the values are repeated along it.",
"`.from` feeds after-dimensions from dimensions of `x` with other names,",
"as a named character vector `c(after = \"before\")`: rates by `agegrp`",
"extended to single years of `age` take `.from = c(age = \"agegrp\")`.",
"",
"An argument in `...` (or an element of the list `.maps`, which also",
"takes after-dimensions named like the arguments), named after an",
"after-dimension, gives for each of its after labels the label of `x`",
"that it copies: %s with one entry per after",
"label, optionally named by the after labels (for example, the single",
"years of age mapped to the five-year groups of `x`, as `cut()` makes",
"them).  An after label that is not a label of `x` and has no mapping is",
"an error naming it, and so is a dimension of `x` with more than one",
"label that feeds no after-dimension (collapse it first), and an empty",
"after label.  The transform keeps both sets of labels, and",
"[extendArray()] gives its result the after labels."), collapse = "\n")
