# The labelled forms of the constructors, and the checks of arrays against
# the labels that a transform carries.

# The labels of 'x' (an array with named dimnames, or a named list of label
# vectors) as a named list of character vectors (NULL for an array
# dimension without labels), with the extents.
labelsOf <- function(x, name) {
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
        l <- labels[[i]]
        if (is.null(l))
            next
        l <- as.character(l)
        if (anyNA(l))
            qxStop("dimension '%s' of '%s' has an NA label", nm[i], name)
        if (anyDuplicated(l))
            qxStop("dimension '%s' of '%s' has the label '%s' twice", nm[i],
                   name, l[anyDuplicated(l)])
        labels[[i]] <- l
    }
    list(labels = labels, ext = as.integer(ext))
}

# A mapping with one entry per label of a dimension, put in label order
# when it is named by the labels.  'what' names the dimension's labels in
# messages.
alignMapping <- function(map, arg, labels, n, what) {
    keys <- names(map)
    if (is.null(keys)) {
        if (length(map) != n)
            qxStop("'%s' has %d entries but %s has %d labels", arg,
                   length(map), what, n)
        return(map)
    }
    if (is.null(labels))
        qxStop("'%s' is named but %s has no labels", arg, what)
    extra <- setdiff(keys, labels)
    if (length(extra))
        qxStop("'%s' names '%s', which is not a label of %s", arg, extra[1L],
               what)
    if (anyDuplicated(keys))
        qxStop("'%s' names '%s' twice", arg, keys[anyDuplicated(keys)])
    absent <- setdiff(labels, keys)
    if (length(absent))
        qxStop("'%s' gives nothing for the label '%s' of %s", arg, absent[1L],
               what)
    unname(map[match(labels, keys)])
}

# The after subscript of each before subscript, and the after labels, of a
# before-dimension kept with a factor or character mapping.
groupsOf <- function(map, arg, labels, n) {
    what <- sprintf("dimension '%s'", arg)
    map <- alignMapping(map, arg, labels, n, what)
    if (is.factor(map)) {
        after <- levels(map)
        ind <- as.integer(map)
        unused <- setdiff(seq_along(after), ind)
        if (length(unused))
            qxStop("the level '%s' of '%s' is given to no label (drop unused levels with droplevels())",
                   after[unused[1L]], arg)
    } else {
        after <- unique(map[!is.na(map)])
        ind <- match(map, after)
    }
    if (!length(after))
        qxStop("'%s' excludes every label of %s", arg, what)
    ind[is.na(ind)] <- 0L
    list(ind = ind, labels = after)
}

collapseByLabels <- function(x, maps, order) {
    before <- labelsOf(x, "x")
    labels <- before$labels
    ext <- before$ext
    nm <- names(labels)
    checkMappingNames(maps, nm, "x")
    nB <- length(labels)
    indices <- lapply(ext, seq_len)
    kept <- rep(TRUE, nB)
    after <- labels
    for (d in names(maps)) {
        i <- match(d, nm)
        map <- maps[[d]]
        if (is.null(map)) {
            kept[i] <- FALSE
            indices[[i]] <- rep(1L, ext[i])
        } else if (is.logical(map)) {
            map <- alignMapping(map, d, labels[[i]], ext[i],
                                sprintf("dimension '%s'", d))
            if (anyNA(map))
                qxStop("'%s' entry %d is NA: a logical mapping marks the labels summed over with TRUE, the others with FALSE",
                       d, which(is.na(map))[1L])
            if (!any(map))
                qxStop("'%s' excludes every label of dimension '%s'", d, d)
            kept[i] <- FALSE
            indices[[i]] <- as.integer(map)
        } else if (is.factor(map) || is.character(map)) {
            g <- groupsOf(map, d, labels[[i]], ext[i])
            indices[[i]] <- g$ind
            after[[i]] <- as.character(g$labels)
        } else {
            qxStop("'%s' must be NULL, a logical vector, a factor or a character vector, not %s",
                   d, describe(map))
        }
    }
    if (is.null(order)) {
        order <- nm[kept]
    } else {
        if (!is.character(order))
            qxStop("'.order' must be a character vector of dimension names, not %s",
                   describe(order))
        bad <- setdiff(order, nm)
        if (length(bad))
            qxStop("'.order' names '%s', which is not a dimension of 'x'",
                   bad[1L])
        bad <- intersect(order, nm[!kept])
        if (length(bad))
            qxStop("'.order' names '%s', which is dropped", bad[1L])
        if (anyDuplicated(order))
            qxStop("'.order' names '%s' twice", order[anyDuplicated(order)])
        bad <- setdiff(nm[kept], order)
        if (length(bad))
            qxStop("'.order' must name every kept dimension, and lacks '%s'",
                   bad[1L])
    }
    dims <- match(nm, order, nomatch = 0L)
    dimAfter <- vapply(order, function(d) {
        i <- match(d, nm)
        if (is.null(after[[i]])) ext[i] else length(after[[i]])
    }, 0L, USE.NAMES = FALSE)
    collapseByPosition(ext, dims, indices, dimAfter,
                       dimnamesBefore = labels,
                       dimnamesAfter = after[match(order, nm)])
}

# The arguments in '...' of a labelled constructor are named, each once,
# after a dimension in 'dimNames'.
checkMappingNames <- function(maps, dimNames, where) {
    keys <- names(maps)
    if (length(maps) && (is.null(keys) || any(keys == "")))
        qxStop("the arguments in '...' must be named after dimensions of '%s' (%s)",
               where, paste(dimNames, collapse = ", "))
    bad <- setdiff(keys, dimNames)
    if (length(bad))
        qxStop("'%s' is not a dimension of '%s' (%s)", bad[1L], where,
               paste(dimNames, collapse = ", "))
    if (anyDuplicated(keys))
        qxStop("'%s' is given twice", keys[anyDuplicated(keys)])
}

extendByLabels <- function(x, dimnamesAfter, maps) {
    before <- labelsOf(x, "x")
    labels <- before$labels
    nm <- names(labels)
    if (!is.list(dimnamesAfter) || is.array(dimnamesAfter))
        qxStop("'dimnamesAfter' must be a named list of labels, not %s",
               describe(dimnamesAfter))
    after <- labelsOf(dimnamesAfter, "dimnamesAfter")$labels
    nmA <- names(after)
    checkMappingNames(maps, nmA, "dimnamesAfter")
    new <- setdiff(names(maps), nm)
    if (length(new))
        qxStop("'%s' is a new dimension (not one of 'x'), so it takes no mapping",
               new[1L])
    unread <- setdiff(nm[before$ext > 1L], nmA)
    if (length(unread))
        qxStop("dimension '%s' of 'x' has %d labels but is not an after-dimension: collapse it first",
               unread[1L], before$ext[match(unread[1L], nm)])
    dims <- match(nmA, nm, nomatch = 0L)
    indices <- lapply(seq_along(after), function(j) {
        if (dims[j] == 0L)
            return(integer(0))
        d <- nmA[j]
        from <- labels[[dims[j]]]
        if (is.null(from))
            qxStop("dimension '%s' of 'x' has no labels to match", d)
        map <- maps[[d]]
        if (is.null(map)) {
            ind <- match(after[[j]], from)
            if (anyNA(ind))
                qxStop("the after label '%s' of '%s' is not a label of 'x' (map it with '%s = ...')",
                       after[[j]][is.na(ind)][1L], d, d)
            return(ind)
        }
        if (!is.factor(map) && !is.character(map))
            qxStop("'%s' must be a factor or a character vector, not %s", d,
                   describe(map))
        map <- as.character(alignMapping(map, d, after[[j]], length(after[[j]]),
                                         sprintf("after-dimension '%s'", d)))
        ind <- match(map, from)
        bad <- which(is.na(ind))
        if (length(bad))
            qxStop("'%s' maps the after label '%s' to %s, which is not a label of 'x'",
                   d, after[[j]][bad[1L]],
                   if (is.na(map[bad[1L]])) "NA" else sprintf("'%s'", map[bad[1L]]))
        ind
    })
    extendByPosition(dims, indices, lengths(after), dimnamesBefore = labels,
                     dimnamesAfter = after)
}

## ---- arrays against the labels of a transform ----------------------------

# An array whose dimnames disagree with the labels the transform expects is
# an error naming the dimension; an array without dimnames, or a transform
# without labels, is not checked.
checkArrayLabels <- function(x, labels, arg, call = sys.call(-1L)) {
    dn <- dimnames(x)
    if (!length(labels) || is.null(dn) || length(dn) != length(labels))
        return(invisible())
    nm <- names(dn)
    want <- names(labels)
    if (!is.null(nm) && !identical(nm, want))
        stop(simpleError(sprintf(
            "'%s' has the dimensions (%s) but the transform expects (%s)", arg,
            paste(nm, collapse = ", "), paste(want, collapse = ", ")),
            call))
    for (i in seq_along(dn)) {
        if (is.null(dn[[i]]) || is.null(labels[[i]]) ||
            identical(as.character(dn[[i]]), labels[[i]]))
            next
        got <- as.character(dn[[i]])
        k <- which(got[seq_along(labels[[i]])] != labels[[i]])[1L]
        if (is.na(k)) k <- min(length(got), length(labels[[i]])) + 1L
        show <- function(v) if (k <= length(v)) sprintf("'%s'", v[k]) else "missing"
        stop(simpleError(sprintf(
            "the labels of dimension '%s' of '%s' differ from the transform's: label %d is %s but the transform has %s",
            want[i], arg, k, show(got), show(labels[[i]])), call))
    }
    invisible()
}

# The labels of the cell at a position, for messages: "age 5-9, sex F".
cellLabel <- function(pos, ext, labels) {
    if (!length(labels) || length(ext) != length(labels))
        return("")
    m <- arrayInd(pos, ext)[1L, ]
    parts <- vapply(seq_along(m), function(i)
        paste(names(labels)[i],
              if (is.null(labels[[i]])) m[i] else labels[[i]][m[i]]), "")
    sprintf(" (%s)", paste(parts, collapse = ", "))
}
