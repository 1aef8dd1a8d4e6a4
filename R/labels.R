# The labelled forms of the constructors: transforms built from the labels
# of an array and a mapping for each dimension named.

#' @name collapseTransform
#' @rdname collapseTransform
#' @section Labelled form:
#' `collapseTransform(x, ..., .order = NULL, .rename = NULL, .maps = NULL)`
#' with `x` an array whose dimensions are named (`names(dimnames(x))`), or
#' a named list with the labels of each dimension.  Each argument in `...`
#' is named after a before-dimension and says what happens to it:
#' * `NULL`: the dimension is dropped (summed over);
#' * a logical vector with one entry per label: dropped, summing over the
#'   labels marked `TRUE` only;
#' * a factor with one entry per label: each label goes to the after label
#'   given by its level, `NA` excluding it; the after labels are the
#'   levels, in order, so `cut()` of the ages gives age groups;
#' * a character vector with one entry per label: the after label of each,
#'   `NA` excluding it; the after labels come in order of first appearance;
#' * whole-number group codes with one entry per label, such as
#'   `0:100 %/% 5`: labels with the same code go together, `NA` excluding
#'   a label; the after labels are the codes, in increasing order;
#' * a crosswalk: a data frame with two columns, the labels (from) and
#'   their after labels (to, a factor, character vector or codes), one row
#'   per label.  Rows for labels that the dimension does not have are
#'   ignored, so a national crosswalk serves a regional array;
#' * [keepLabels()]: the dimension is kept with the labels given only, in
#'   the order given.
#'
#' A factor, character vector, code vector or logical vector may instead
#' be named by the before labels, in any order, and may then name labels
#' that the dimension does not have (they are ignored).  Named or as a
#' crosswalk, a mapping must cover every label of the dimension once; give
#' a label `NA` to leave it out.  An empty after label (`""`) is an error,
#' and so is a factor with `NA` as a level.  Every after label must receive
#' at least one before label (see [droplevels()] for unused levels; a
#' named factor or crosswalk keeps only the levels it uses).  Dimensions
#' not named in `...` are kept with their labels.
#'
#' `.rename` gives kept dimensions new names, as a named character vector
#' `c(before = "after")`: `country = cw, .rename = c(country = "region")`
#' collapses countries into regions and calls the dimension `region`.
#' `.order` names the after-dimensions (after any renaming) in after
#' order.  `.maps` takes the mappings as a named list, in addition to
#' `...`: it maps dimensions whose names are those of the arguments (`x`,
#' `dims`, `indices`, `dimBefore`, `dimAfter`, ...), as in
#' `.maps = list(x = NULL)`.
#'
#' The transform keeps both sets of labels, and [collapseArray()] gives its
#' result the after labels.
NULL

#' Keep some labels of a dimension
#'
#' In the labelled form of [collapseTransform()], `dimension =
#' keepLabels(...)` keeps the dimension with the labels given only, in the
#' order given, and leaves the others out.
#'
#' @param ... labels of the dimension: character vectors (or values that
#'   become labels with [as.character()]), together naming each label at
#'   most once.
#' @return An object of class `"quadrixKeep"`, for use as a mapping.
#' @examples
#' pop <- array(1:12, c(2, 6), dimnames = list(sex = c("F", "M"),
#'                                             region = paste0("R", 1:6)))
#' tr <- collapseTransform(pop, region = keepLabels("R3", "R1"))
#' collapseArray(pop, tr)
#' @seealso [collapseTransform()]
#' @export
keepLabels <- function(...) {
    labels <- unlist(lapply(list(...), function(l) {
        if (is.factor(l)) as.character(l)
        else if (is.atomic(l)) as.character(l)
        else qxStop("the labels given to keepLabels() must be vectors, not %s",
                    describe(l))
    }), use.names = FALSE)
    if (!length(labels) || anyNA(labels) || any(labels == ""))
        qxStop("keepLabels() needs at least one label, none NA or empty")
    if (anyDuplicated(labels))
        qxStop("keepLabels() is given the label '%s' twice",
               labels[anyDuplicated(labels)])
    structure(list(labels = labels), class = "quadrixKeep")
}

## ---- labels of arrays -------------------------------------------------------

# The labels of 'x' (an array with named dimnames, or a named list of label
# vectors) as a named list of character vectors (NULL for an array
# dimension without labels), with the extents.  'least' is the smallest
# extent allowed.
labelsOf <- function(x, name, least = 0L) {
    if (is.data.frame(x))
        qxStop("'%s' is a data frame, not an array or a list of labels: %s",
               name, longHint)
    if (is.array(x)) {
        ext <- dim(x)
        labels <- dimnames(x)
        if (is.null(labels))
            qxStop("'%s' has no dimnames: name its dimensions and give their labels",
                   name)
    } else {
        labels <- x
        for (i in seq_along(labels))
            if (!is.atomic(labels[[i]]) || is.null(labels[[i]]))
                qxStop("element %d of '%s' must be a vector of labels, not %s",
                       i, name, describe(labels[[i]]))
        ext <- lengths(labels)
    }
    nm <- names(labels)
    if (is.null(nm) || anyNA(nm) || any(nm == ""))
        qxStop("the dimensions of '%s' must all be named", name)
    if (anyDuplicated(nm))
        qxStop("'%s' has two dimensions named '%s'", name,
               nm[anyDuplicated(nm)])
    for (i in seq_along(labels)) {
        if (ext[i] < least)
            qxStop("dimension '%s' of '%s' has no labels", nm[i], name)
        l <- labels[[i]]
        if (is.null(l))
            next
        if (!is.character(l))
            l <- as.character(l)
        if (anyNA(l))
            qxStop("dimension '%s' of '%s' has an NA label (entry %d)", nm[i],
                   name, which(is.na(l))[1L])
        if (anyDuplicated(l))
            qxStop("dimension '%s' of '%s' has the label '%s' twice", nm[i],
                   name, l[anyDuplicated(l)])
        labels[[i]] <- l
    }
    list(labels = labels, ext = as.integer(ext))
}

# The mappings of a labelled constructor: the named arguments in '...'
# and the elements of '.maps', each named once after a dimension in
# 'dimNames'.
mappingsOf <- function(dots, maps, dimNames, where) {
    if (!is.null(maps) && (!is.list(maps) || is.data.frame(maps)))
        qxStop("'.maps' must be a named list of mappings, not %s",
               describe(maps))
    all <- c(dots, maps)
    keys <- names(all)
    if (length(all) && (is.null(keys) || any(keys == "")))
        qxStop("the arguments in '...' and '.maps' must be named after dimensions of '%s' (%s)",
               where, paste(dimNames, collapse = ", "))
    bad <- setdiff(keys, dimNames)
    if (length(bad))
        qxStop("'%s' is not a dimension of '%s' (%s)", bad[1L], where,
               paste(dimNames, collapse = ", "))
    if (anyDuplicated(keys))
        qxStop("'%s' is given twice", keys[anyDuplicated(keys)])
    all
}

## ---- mappings ---------------------------------------------------------------

# A mapping with one entry per label of a dimension, in label order.  An
# unnamed mapping has one entry per label; a named one (or a crosswalk)
# may name labels the dimension lacks, which are ignored, and must cover
# the others once.  'what' names the dimension's labels in messages.
alignMapping <- function(map, arg, labels, n, what) {
    if (is.data.frame(map)) {
        if (length(map) != 2L)
            qxStop("'%s' is a data frame with %s: a crosswalk has two, the labels and their after labels",
                   arg, plural(length(map), "column"))
        keys <- map[[1L]]
        map <- map[[2L]]
        if (is.factor(keys)) keys <- as.character(keys)
        if (!is.atomic(keys) || !is.atomic(map))
            qxStop("the columns of the crosswalk '%s' must be vectors", arg)
        keys <- as.character(keys)
        form <- "crosswalk"
    } else {
        keys <- names(map)
        if (is.null(keys)) {
            if (length(map) != n)
                qxStop("'%s' has %d entries but %s has %d labels", arg,
                       length(map), what, n)
            return(map)
        }
        form <- "mapping"
    }
    if (is.null(labels))
        qxStop("'%s' is named but %s has no labels", arg, what)
    at <- match(keys, labels)
    hit <- which(!is.na(at))
    twice <- anyDuplicated(at[hit])
    if (twice)
        qxStop("'%s' %s the label '%s' twice", arg,
               if (form == "crosswalk") "has rows for" else "names",
               keys[hit[twice]])
    absent <- setdiff(seq_len(n), at)
    if (length(absent))
        qxStop("'%s' gives no after label for %s of %s: %s (map a label to NA to leave it out)",
               arg, plural(length(absent), "label"), what,
               showSome(labels[absent]))
    out <- map[hit][order(at[hit])]
    if (is.factor(out) && length(hit) < length(keys))
        out <- droplevels(out)
    unname(out)
}

# The after subscript of each before subscript, and the after labels, of a
# before-dimension kept with a factor, character or code mapping ('map' in
# label order).
groupsOf <- function(map, arg, labels) {
    if (is.factor(map)) {
        after <- levels(map)
        if (anyNA(after))
            qxStop("the factor '%s' has NA as a level (given to the label '%s'): leave a label out with an NA entry, not an NA level",
                   arg, labelAt(labels, which(is.na(after[map]))[1L]))
        ind <- as.integer(map)
        unused <- setdiff(seq_along(after), ind)
        if (length(unused))
            qxStop("the level '%s' of '%s' is given to no label (drop unused levels with droplevels())",
                   after[unused[1L]], arg)
    } else if (is.numeric(map)) {
        ok <- !is.na(map)
        if (any(!is.finite(map[ok]) | map[ok] != trunc(map[ok])))
            qxStop("'%s' entry %d is %s but group codes must be whole numbers",
                   arg, which(ok & (!is.finite(map) | map != trunc(map)))[1L],
                   format(map[ok & (!is.finite(map) | map != trunc(map))][1L],
                          digits = 15))
        codes <- sort(unique(map[ok]))
        ind <- match(map, codes)
        after <- sprintf("%.0f", codes + 0)
    } else {
        after <- unique(map[!is.na(map)])
        ind <- match(map, after)
    }
    if (!length(after))
        qxStop("'%s' excludes every label of dimension '%s'", arg, arg)
    empty <- which(after == "")
    if (length(empty))
        qxStop("'%s' gives the label '%s' the empty after label \"\": give it NA to leave it out",
               arg, labelAt(labels, match(empty[1L], ind)))
    ind[is.na(ind)] <- 0L
    list(ind = ind, labels = as.character(after))
}

# Label k of a dimension, or its subscript where it has no labels.
labelAt <- function(labels, k) if (is.null(labels)) as.character(k) else labels[k]

## ---- the labelled collapse --------------------------------------------------

collapseByLabels <- function(x, dots, maps, order, rename) {
    before <- labelsOf(x, "x", least = 1L)
    labels <- before$labels
    ext <- before$ext
    nm <- names(labels)
    maps <- mappingsOf(dots, maps, nm, "x")
    nB <- length(labels)
    indices <- lapply(ext, seq_len)
    kept <- rep(TRUE, nB)
    after <- labels
    for (d in names(maps)) {
        i <- match(d, nm)
        map <- maps[[d]]
        what <- sprintf("dimension '%s'", d)
        if (is.null(map)) {
            kept[i] <- FALSE
            indices[[i]] <- rep(1L, ext[i])
        } else if (inherits(map, "quadrixKeep")) {
            if (is.null(labels[[i]]))
                qxStop("keepLabels() is given for '%s', but %s has no labels",
                       d, what)
            bad <- setdiff(map$labels, labels[[i]])
            if (length(bad))
                qxStop("keepLabels() for '%s' names %s, not %s of %s", d,
                       showSome(bad), if (length(bad) == 1L) "a label" else "labels",
                       what)
            indices[[i]] <- match(labels[[i]], map$labels, nomatch = 0L)
            after[[i]] <- map$labels
        } else if (ageGroupsRow$test(map)) {  # hook: ageGroups() (R/ages.R)
            g <- ageGroupsRow$collapse(map, list(name = d, labels = labels[[i]], n = ext[i]), NULL)
            indices[[i]] <- g$ind
            after[[i]] <- g$labels
        } else if (is.logical(map) && !is.data.frame(map)) {
            map <- alignMapping(map, d, labels[[i]], ext[i], what)
            if (anyNA(map))
                qxStop("'%s' entry %d is NA: a logical mapping marks the labels summed over with TRUE, the others with FALSE",
                       d, which(is.na(map))[1L])
            if (!any(map))
                qxStop("'%s' excludes every label of %s", d, what)
            kept[i] <- FALSE
            indices[[i]] <- as.integer(map)
        } else if (is.data.frame(map) || is.factor(map) ||
                   is.character(map) || is.numeric(map)) {
            map <- alignMapping(map, d, labels[[i]], ext[i], what)
            if (is.logical(map) && all(is.na(map)))
                map <- as.character(map)
            if (!is.factor(map) && !is.character(map) && !is.numeric(map))
                qxStop("the after labels of the crosswalk '%s' must be a factor, a character vector or codes, not %s",
                       d, describe(map))
            g <- groupsOf(map, d, labels[[i]])
            indices[[i]] <- g$ind
            after[[i]] <- g$labels
        } else {
            qxStop("'%s' must be NULL, a logical vector, a factor, a character vector, group codes, a crosswalk data frame or keepLabels(), not %s",
                   d, describe(map))
        }
    }
    afterNames <- renamed(nm, kept, rename)
    if (is.null(order)) {
        order <- afterNames[kept]
    } else {
        if (!is.character(order))
            qxStop("'.order' must be a character vector of dimension names, not %s",
                   describe(order))
        bad <- intersect(order, afterNames[!kept])
        if (length(bad))
            qxStop("'.order' names '%s', which is dropped", bad[1L])
        bad <- setdiff(order, afterNames)
        if (length(bad))
            qxStop("'.order' names '%s', which is not a dimension of 'x'%s",
                   bad[1L], if (length(rename)) " after '.rename'" else "")
        if (anyDuplicated(order))
            qxStop("'.order' names '%s' twice", order[anyDuplicated(order)])
        bad <- setdiff(afterNames[kept], order)
        if (length(bad))
            qxStop("'.order' must name every kept dimension, and lacks '%s'",
                   bad[1L])
    }
    at <- match(order, afterNames)
    dims <- match(seq_len(nB), at, nomatch = 0L)
    dimAfter <- vapply(at, function(i)
        if (is.null(after[[i]])) ext[i] else length(after[[i]]), 0L)
    afterLabels <- after[at]
    names(afterLabels) <- order
    collapseByPosition(ext, dims, indices, dimAfter,
                       dimnamesBefore = labels, dimnamesAfter = afterLabels)
}

# The after names of the before-dimensions, some renamed by '.rename'.
renamed <- function(nm, kept, rename) {
    if (is.null(rename))
        return(nm)
    keys <- names(rename)
    if (!is.character(rename) || is.null(keys) || any(keys == "") ||
        anyNA(rename) || any(rename == ""))
        qxStop("'.rename' must be a named character vector, c(<dimension> = \"<new name>\")")
    bad <- setdiff(keys, nm)
    if (length(bad))
        qxStop("'.rename' names '%s', which is not a dimension of 'x'", bad[1L])
    bad <- intersect(keys, nm[!kept])
    if (length(bad))
        qxStop("'.rename' names '%s', which is dropped", bad[1L])
    if (anyDuplicated(keys))
        qxStop("'.rename' names '%s' twice", keys[anyDuplicated(keys)])
    nm[match(keys, nm)] <- rename
    kn <- nm[kept]
    if (anyDuplicated(kn))
        qxStop("'.rename' gives two after-dimensions the name '%s'",
               kn[anyDuplicated(kn)])
    nm
}

## ---- the labelled extend ----------------------------------------------------

#' @name extendTransform
#' @rdname extendTransform
#' @section Labelled form:
#' `extendTransform(x, dimnamesAfter, ..., .from = NULL, .maps = NULL)`
#' with `x` an array whose dimensions are named, or a named list with the
#' labels of each dimension, and `dimnamesAfter` the named list of the
#' after labels, in after order.  After-dimensions are matched to the
#' dimensions of `x` by name, and their subscripts by label, so an
#' after-dimension may reorder, repeat or leave out labels of `x`.  An
#' after-dimension that `x` lacks is new: the values are repeated along it.
#' `.from` feeds after-dimensions from dimensions of `x` with other names,
#' as a named character vector `c(after = "before")`: rates by `agegrp`
#' extended to single years of `age` take `.from = c(age = "agegrp")`.
#'
#' An argument in `...` (or an element of the list `.maps`, which also
#' takes after-dimensions named like the arguments), named after an
#' after-dimension, gives for each of its after labels the label of `x`
#' that it copies: a factor or character vector with one entry per after
#' label, optionally named by the after labels (for example, the single
#' years of age mapped to the five-year groups of `x`, as `cut()` makes
#' them).  An after label that is not a label of `x` and has no mapping is
#' an error naming it, and so is a dimension of `x` with more than one
#' label that feeds no after-dimension (collapse it first), and an empty
#' after label.  The transform keeps both sets of labels, and
#' [extendArray()] gives its result the after labels.
NULL

extendByLabels <- function(x, dimnamesAfter, dots, maps, from) {
    before <- labelsOf(x, "x")
    labels <- before$labels
    nm <- names(labels)
    if (is.data.frame(dimnamesAfter) || !is.list(dimnamesAfter) ||
        is.array(dimnamesAfter))
        qxStop("'dimnamesAfter' must be a named list of labels, not %s",
               describe(dimnamesAfter))
    after <- labelsOf(dimnamesAfter, "dimnamesAfter")$labels
    nmA <- names(after)
    for (j in seq_along(after)) {
        empty <- which(after[[j]] == "")
        if (length(empty))
            qxStop("after-dimension '%s' of 'dimnamesAfter' has an empty label (entry %d)",
                   nmA[j], empty[1L])
    }
    maps <- mappingsOf(dots, maps, nmA, "dimnamesAfter")
    source <- sourcesOf(nmA, nm, from)
    new <- names(maps)[is.na(source[names(maps)])]
    if (length(new))
        qxStop("'%s' is a new dimension (not one of 'x'), so it takes no mapping",
               new[1L])
    unread <- setdiff(nm[before$ext > 1L], source)
    if (length(unread))
        qxStop("dimension '%s' of 'x' has %d labels but feeds no after-dimension: collapse it first",
               unread[1L], before$ext[match(unread[1L], nm)])
    dims <- match(source, nm, nomatch = 0L)
    indices <- lapply(seq_along(after), function(j) {
        if (dims[j] == 0L)
            return(integer(0))
        d <- nmA[j]
        src <- sprintf("'%s'", source[j])
        fromLabels <- labels[[dims[j]]]
        if (is.null(fromLabels))
            qxStop("dimension %s of 'x' has no labels to match", src)
        map <- maps[[d]]
        if (is.null(map)) {
            ind <- match(after[[j]], fromLabels)
            if (anyNA(ind))
                qxStop("the after label '%s' of '%s' is not a label of dimension %s of 'x' (map it with '%s = ...')",
                       after[[j]][is.na(ind)][1L], d, src, d)
            return(ind)
        }
        if (ageGroupsRow$test(map))  # hook: ageGroups() (R/ages.R)
            return(ageGroupsRow$extend(map, list(name = d, labels = after[[j]], n = length(after[[j]])),
                                       list(name = source[j], labels = fromLabels, n = length(fromLabels)), NULL))
        if (!is.factor(map) && !is.character(map))
            qxStop("'%s' must be a factor or a character vector, not %s", d,
                   describe(map))
        map <- as.character(alignMapping(map, d, after[[j]], length(after[[j]]),
                                         sprintf("after-dimension '%s'", d)))
        ind <- match(map, fromLabels)
        bad <- which(is.na(ind))
        if (length(bad))
            qxStop("'%s' maps the after label '%s' to %s, which is not a label of dimension %s of 'x'",
                   d, after[[j]][bad[1L]],
                   if (is.na(map[bad[1L]])) "NA" else sprintf("'%s'", map[bad[1L]]),
                   src)
        ind
    })
    extendByPosition(dims, indices, lengths(after), dimnamesBefore = labels,
                     dimnamesAfter = after)
}

# The dimension of 'x' that feeds each after-dimension (NA for a new one):
# the one of the same name, or the one '.from' gives.
sourcesOf <- function(nmA, nm, from) {
    source <- ifelse(nmA %in% nm, nmA, NA_character_)
    names(source) <- nmA
    if (is.null(from))
        return(source)
    keys <- names(from)
    if (!is.character(from) || is.null(keys) || any(keys == "") ||
        anyNA(from))
        qxStop("'.from' must be a named character vector, c(<after-dimension> = \"<dimension of x>\")")
    bad <- setdiff(keys, nmA)
    if (length(bad))
        qxStop("'.from' names '%s', which is not an after-dimension", bad[1L])
    bad <- setdiff(from, nm)
    if (length(bad))
        qxStop("'.from' gives '%s', which is not a dimension of 'x'", bad[1L])
    if (anyDuplicated(keys))
        qxStop("'.from' names '%s' twice", keys[anyDuplicated(keys)])
    source[keys] <- from
    fed <- source[!is.na(source)]
    if (anyDuplicated(fed))
        qxStop("dimension '%s' of 'x' would feed two after-dimensions",
               fed[anyDuplicated(fed)])
    source
}
