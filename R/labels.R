# The labelled forms of the constructors: transforms built from the labels
# of an array and a mapping for each dimension named.

#' @include mappings.R
NULL

# Whether a constructor call takes the labelled form: its first argument
# holds labels (an array with dimnames, or a named list; a data frame, to
# be refused as such), and no argument in '...' is named after an argument
# of the positional form 'formals', unless '.maps' is given (the mappings
# then name dimensions like those arguments).
isLabelledCall <- function(x, dotNames, formals, maps)
    (is.array(x) || is.list(x)) &&
        (!any(dotNames %in% formals) || is.data.frame(x) || !is.null(maps))

# Arguments of the labelled form given to a positional call.
labelledOnly <- function(args, call) {
    given <- names(args)[!vapply(args, is.null, NA)]
    if (length(given))
        qxStop("'%s' belongs to the labelled form, whose first argument is an array with dimnames or a named list of labels",
               given[1L], call = call)
}

#' @name collapseTransform
#' @rdname collapseTransform
#' @eval labelledCollapseHelp()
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
    call <- sys.call()
    labels <- unlist(lapply(list(...), function(l) {
        if (is.factor(l)) as.character(l)
        else if (is.atomic(l)) as.character(l)
        else qxStop("the labels given to keepLabels() must be vectors, not %s",
                    describe(l), call = call, kind = "mapping")
    }), use.names = FALSE)
    if (!length(labels) || anyNA(labels) || any(labels == ""))
        qxStop("keepLabels() needs at least one label, none NA or empty", call = call, kind = "mapping")
    if (anyDuplicated(labels))
        qxStop("keepLabels() is given the label '%s' twice",
               labels[anyDuplicated(labels)], call = call, kind = "mapping")
    structure(list(labels = labels), class = "quadrixKeep")
}

isKeep <- function(map) inherits(map, "quadrixKeep")

## ---- labels of arrays -------------------------------------------------------

# The labels of 'x' (an array with named dimnames, or a named list of label
# vectors) as a named list of character vectors (NULL for an array
# dimension without labels), with the extents.  'least' is the smallest
# extent allowed.
labelsOf <- function(x, name, least = 0L, call) {
    if (is.data.frame(x))
        qxStop("'%s' is a data frame, not an array or a list of labels: %s",
               name, longHint, call = call, kind = "labels")
    if (is.array(x)) {
        ext <- dim(x)
        labels <- dimnames(x)
        if (is.null(labels))
            qxStop("'%s' has no dimnames: name its dimensions and give their labels",
                   name, call = call, kind = "labels")
    } else {
        labels <- x
        for (i in seq_along(labels))
            if (!is.atomic(labels[[i]]) || is.null(labels[[i]]))
                qxStop("element %d of '%s' must be a vector of labels, not %s",
                       i, name, describe(labels[[i]]), call = call, kind = "labels")
        ext <- lengths(labels)
    }
    nm <- names(labels)
    if (is.null(nm) || anyNA(nm) || any(nm == ""))
        qxStop("the dimensions of '%s' must all be named", name, call = call, kind = "labels")
    if (anyDuplicated(nm))
        qxStop("'%s' has two dimensions named '%s'", name,
               nm[anyDuplicated(nm)], call = call, kind = "labels")
    for (i in seq_along(labels)) {
        if (ext[i] < least)
            qxStop("dimension '%s' of '%s' has no labels", nm[i], name, call = call, kind = "labels")
        l <- labels[[i]]
        if (is.null(l))
            next
        if (!is.character(l))
            l <- asLabels(l)
        if (anyNA(l))
            qxStop("dimension '%s' of '%s' has an NA label (entry %d)", nm[i],
                   name, which(is.na(l))[1L], call = call, kind = "labels")
        if (j <- firstDuplicate(l))
            qxStop("dimension '%s' of '%s' has the label '%s' twice", nm[i],
                   name, l[j], call = call, kind = "labels")
        labels[[i]] <- l
    }
    list(labels = labels, ext = as.integer(ext))
}

# anyDuplicated() of labels, remembering the last long label vectors found
# distinct: transform after transform built over the same array then costs
# nothing for the labels of the dimensions it keeps (identical() of the
# same vector is immediate).
firstDuplicate <- function(l) {
    if (length(l) < 1000L)
        return(anyDuplicated(l))
    known <- sharedValues$distinct
    for (k in known)
        if (identical(k, l))
            return(0L)
    j <- anyDuplicated(l)
    if (!j)
        sharedValues$distinct <- c(list(l), known[seq_len(min(length(known), 7L))])
    j
}

# The mappings of a labelled constructor: the named arguments in '...'
# and the elements of '.maps', each named once after a dimension in
# 'dimNames'.
mappingsOf <- function(dots, maps, dimNames, where, call) {
    if (!is.null(maps) && (!is.list(maps) || is.data.frame(maps)))
        qxStop("'.maps' must be a named list of mappings, not %s",
               describe(maps), call = call, kind = "mapping")
    all <- c(dots, maps)
    keys <- names(all)
    if (length(all) && (is.null(keys) || anyNA(keys) || any(keys == "")))
        qxStop("the arguments in '...' and '.maps' must be named after dimensions of '%s' (%s)",
               where, paste(dimNames, collapse = ", "), call = call, kind = "mapping")
    bad <- setdiff(keys, dimNames)
    if (length(bad))
        qxStop("'%s' is not a dimension of '%s' (%s)%s", bad[1L], where,
               paste(dimNames, collapse = ", "),
               didYouMean(bad[1L], dimNames, sprintf("Name the mapping after it (%%s = ...), or rename the dimension of '%s' to '%s' first", where, bad[1L])),
               call = call, kind = "mapping", arg = bad[1L])
    if (anyDuplicated(keys))
        qxStop("'%s' is given twice", keys[anyDuplicated(keys)], call = call, kind = "mapping")
    all
}

## ---- the labelled collapse --------------------------------------------------

collapseByLabels <- function(x, dots, maps, order, rename, call) {
    before <- labelsOf(x, "x", least = 1L, call = call)
    labels <- before$labels
    ext <- before$ext
    nm <- names(labels)
    maps <- mappingsOf(dots, maps, nm, "x", call)
    nB <- length(labels)
    indices <- lapply(ext, seq_len)
    kept <- rep(TRUE, nB)
    after <- labels
    pairs <- vector("list", nB)
    same <- rep(TRUE, nB)
    joint <- structure(vector("list", nB), names = nm)
    for (d in names(maps)) {
        i <- match(d, nm)
        same[i] <- FALSE
        dim <- dimOf(d, labels[[i]], ext[i])
        dim$others <- labels
        m <- normaliseMapping(maps[[d]], dim, call)
        kept[i] <- m$kept
        indices[i] <- list(m$ind)
        if (m$kept)
            after[[i]] <- m$labels
        pairs[i] <- list(m$pairs)
        joint[i] <- list(m$joint)
    }
    afterNames <- renamed(nm, kept, rename, call)
    if (is.null(order)) {
        order <- jointOrder(afterNames, kept, joint)
    } else {
        if (!is.character(order))
            qxStop("'.order' must be a character vector of dimension names, not %s",
                   describe(order), call = call, kind = "argument")
        bad <- intersect(order, afterNames[!kept])
        if (length(bad))
            qxStop("'.order' names '%s', which is dropped", bad[1L], call = call, kind = "argument")
        bad <- setdiff(order, afterNames)
        if (length(bad))
            qxStop("'.order' names '%s', which is not a dimension of 'x'%s",
                   bad[1L], if (length(rename)) " after '.rename'" else "", call = call, kind = "argument")
        if (anyDuplicated(order))
            qxStop("'.order' names '%s' twice", order[anyDuplicated(order)], call = call, kind = "argument")
        bad <- setdiff(afterNames[kept], order)
        if (length(bad))
            qxStop("'.order' must name every kept dimension, and lacks '%s'",
                   bad[1L], call = call, kind = "argument")
    }
    at <- match(order, afterNames)
    dims <- match(seq_len(nB), at, nomatch = 0L)
    dimAfter <- vapply(at, function(i)
        if (is.null(after[[i]])) ext[i] else length(after[[i]]), 0L)
    afterLabels <- after[at]
    names(afterLabels) <- order
    desc <- list(dimBefore = ext, dims = dims, indices = indices,
                 dimAfter = dimAfter, dimnamesBefore = labels,
                 dimnamesAfter = afterLabels)
    if (any(!vapply(joint, is.null, NA)))
        return(jointTransform(c(desc, list(pairs = pairs, joint = joint)), call))
    if (any(!vapply(pairs, is.null, NA)))
        return(weightedTransform(c(desc, list(pairs = pairs)), call))
    desc$same <- same
    collapseFromDescription(desc, call)
}

# The after names of the before-dimensions, some renamed by '.rename'.
renamed <- function(nm, kept, rename, call) {
    if (is.null(rename))
        return(nm)
    keys <- names(rename)
    if (!is.character(rename) || is.null(keys) || anyNA(keys) || any(keys == "") ||
        anyNA(rename) || any(rename == ""))
        qxStop("'.rename' must be a named character vector, c(<dimension> = \"<new name>\")", call = call, kind = "argument")
    bad <- setdiff(keys, nm)
    if (length(bad))
        qxStop("'.rename' names '%s', which is not a dimension of 'x'", bad[1L], call = call, kind = "argument")
    bad <- intersect(keys, nm[!kept])
    if (length(bad))
        qxStop("'.rename' names '%s', which is dropped", bad[1L], call = call, kind = "argument")
    if (anyDuplicated(keys))
        qxStop("'.rename' names '%s' twice", keys[anyDuplicated(keys)], call = call, kind = "argument")
    nm[match(keys, nm)] <- rename
    kn <- nm[kept]
    if (anyDuplicated(kn))
        qxStop("'.rename' gives two after-dimensions the name '%s'",
               kn[anyDuplicated(kn)], call = call, kind = "argument")
    nm
}

## ---- the labelled extend ----------------------------------------------------

#' @name extendTransform
#' @rdname extendTransform
#' @eval labelledExtendHelp()
NULL

extendByLabels <- function(x, dimnamesAfter, dots, maps, from, call) {
    before <- labelsOf(x, "x", call = call)
    labels <- before$labels
    nm <- names(labels)
    if (is.data.frame(dimnamesAfter) || !is.list(dimnamesAfter) ||
        is.array(dimnamesAfter))
        qxStop("'dimnamesAfter' must be a named list of labels, not %s",
               describe(dimnamesAfter), call = call)
    after <- labelsOf(dimnamesAfter, "dimnamesAfter", call = call)$labels
    nmA <- names(after)
    for (j in seq_along(after)) {
        empty <- which(after[[j]] == "")
        if (length(empty))
            qxStop("after-dimension '%s' of 'dimnamesAfter' has an empty label (entry %d)",
                   nmA[j], empty[1L], call = call, kind = "labels")
    }
    maps <- mappingsOf(dots, maps, nmA, "dimnamesAfter", call)
    source <- sourcesOf(nmA, nm, from, call)
    new <- names(maps)[is.na(source[names(maps)])]
    if (length(new))
        qxStop("'%s' is a new dimension (not one of 'x'), so it takes no mapping: to feed it from a dimension of 'x' with another name, give .from = c(%s = \"<dimension of x>\")",
               new[1L], new[1L], call = call, kind = "mapping")
    unread <- setdiff(nm[before$ext > 1L], source)
    if (length(unread))
        qxStop("dimension '%s' of 'x' has %d labels but feeds no after-dimension: collapse it first",
               unread[1L], before$ext[match(unread[1L], nm)], call = call,
               kind = "mapping")
    dims <- match(source, nm, nomatch = 0L)
    indices <- lapply(seq_along(after), function(j) {
        if (dims[j] == 0L)
            return(integer(0))
        d <- nmA[j]
        src <- dimOf(source[j], labels[[dims[j]]], before$ext[dims[j]])
        if (is.null(src$labels))
            qxStop("dimension '%s' of 'x' has no labels to match", src$name,
                   call = call, kind = "labels")
        map <- maps[[d]]
        if (!is.null(map))
            return(extendMapping(map, dimOf(d, after[[j]], length(after[[j]]),
                                            sprintf("after-dimension '%s'", d)),
                                 src, call))
        ind <- match(after[[j]], src$labels)
        if (anyNA(ind))
            qxStop("the after label '%s' of '%s' is not a label of dimension '%s' of 'x' (map it with '%s = ...')",
                   after[[j]][is.na(ind)][1L], d, src$name, d, call = call,
                   kind = "labels")
        ind
    })
    extendFromDescription(list(dims = dims, indices = indices,
                               dimAfter = lengths(after, use.names = FALSE),
                               dimnamesBefore = labels, dimnamesAfter = after),
                          call)
}

# The dimension of 'x' that feeds each after-dimension (NA for a new one):
# the one of the same name, or the one '.from' gives.
sourcesOf <- function(nmA, nm, from, call) {
    source <- ifelse(nmA %in% nm, nmA, NA_character_)
    names(source) <- nmA
    if (is.null(from))
        return(source)
    keys <- names(from)
    if (!is.character(from) || is.null(keys) || anyNA(keys) || any(keys == "") ||
        anyNA(from))
        qxStop("'.from' must be a named character vector, c(<after-dimension> = \"<dimension of x>\")", call = call, kind = "argument")
    bad <- setdiff(keys, nmA)
    if (length(bad))
        qxStop("'.from' names '%s', which is not an after-dimension", bad[1L], call = call, kind = "argument")
    bad <- setdiff(from, nm)
    if (length(bad))
        qxStop("'.from' gives '%s', which is not a dimension of 'x'", bad[1L], call = call, kind = "argument")
    if (anyDuplicated(keys))
        qxStop("'.from' names '%s' twice", keys[anyDuplicated(keys)], call = call, kind = "argument")
    source[keys] <- from
    fed <- source[!is.na(source)]
    if (anyDuplicated(fed))
        qxStop("dimension '%s' of 'x' would feed two after-dimensions",
               fed[anyDuplicated(fed)], call = call, kind = "argument")
    source
}
