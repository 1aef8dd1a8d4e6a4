# Printing and summaries of transforms: one line per dimension.

#' @include classes.R
NULL

dimNames <- function(labels, n, what)
    if (length(labels) == n) names(labels) else sprintf("%s %d", what, seq_len(n))

# The after-dimension that each before-dimension becomes ('dims', 0
# dropped: NA), by name.
afterColumn <- function(object, dims)
    ifelse(dims > 0L, dimNames(object@dimnamesAfter, length(object@dimAfter),
                               "after-dimension")[pmax(dims, 1L)],
           NA_character_)


#' @rdname CollapseTransform-class
#' @param object a transform.
#' @param ... not used.
#' @return `summary()`: a data frame with one row per before-dimension of a
#'   collapse transform (its name, extent, fate and after-dimension) or per
#'   after-dimension of an extend transform (its name, extent, fate and
#'   before-dimension).
#' @export
summary.CollapseTransform <- function(object, ...) {
    checkValid(object, sys.call())
    labels <- object@dimnamesBefore
    nB <- length(object@dimBefore)
    fate <- vapply(seq_len(nB), function(i)
        indexFate(object@indices[[i]], object@dims[i], object@dimAfter), "")
    data.frame(dimension = dimNames(labels, nB, "before-dimension"),
               extent = object@dimBefore, fate = fate,
               after = afterColumn(object, object@dims),
               stringsAsFactors = FALSE)
}

# What an 'indices' element does to its before-dimension, which becomes
# after-dimension d (0 dropped) of the extents 'dimAfter'.
indexFate <- function(ind, d, dimAfter) {
    out <- sum(ind == 0L)
    excluded <- if (out) paste0(", ", out, " excluded") else ""
    if (d == 0L)
        return(paste0("dropped", excluded))
    n <- dimAfter[d]
    kept <- ind[ind > 0L]
    paste0(if (length(kept) > n) plural(n, "group")
           else if (identical(kept, seq_len(n))) "kept"
           else "kept, reordered", excluded)
}

#' @rdname ExtendTransform-class
#' @param object a transform.
#' @param ... not used.
#' @return `summary()`: a data frame with one row per after-dimension (its
#'   name, extent, fate and before-dimension).
#' @export
summary.ExtendTransform <- function(object, ...) {
    checkValid(object, sys.call())
    nA <- length(object@dimAfter)
    beforeNames <- names(object@dimnamesBefore)
    from <- vapply(object@dims, function(d)
        if (d == 0L) NA_character_
        else if (d <= length(beforeNames)) beforeNames[d]
        else paste("before-dimension", d), "")
    fate <- vapply(seq_len(nA), function(j) {
        ind <- object@indices[[j]]
        if (object@dims[j] == 0L) "new"
        else if (identical(ind, seq_along(ind))) "copied"
        else if (anyDuplicated(ind))
            sprintf("spread from %s", plural(length(unique(ind)), "subscript"))
        else "reordered or subset"
    }, "")
    data.frame(dimension = dimNames(object@dimnamesAfter, nA,
                                    "after-dimension"),
               extent = object@dimAfter, fate = fate, before = from,
               stringsAsFactors = FALSE)
}

# A summary describes valid transforms only.  'call' is the method's own
# call, which names the method; the refusal names summary(), as the user did.
checkValid <- function(object, call) {
    msg <- methods::validObject(object, test = TRUE)
    if (!isTRUE(msg)) {
        call[[1L]] <- quote(summary)
        qxStop("the transform is not valid: %s", msg[1L], call = call,
               kind = "transform")
    }
}

# The lines of a summary table, with the column of dimension numbers
# replaced by "-> name" or "<- name".
summaryLines <- function(tab, arrow) {
    link <- tab[[4L]]
    link <- ifelse(is.na(link), "", paste(arrow, link))
    paste0("  ", format(tab$dimension), "  ", format(tab$extent), "  ",
           format(tab$fate), "  ", link)
}

# A title, one line per dimension and the after shape; an invalid object
# shows its first broken rule instead.
showTransform <- function(object, title, summarise, arrow) {
    cat(title, "\n", sep = "")
    msg <- methods::validObject(object, test = TRUE)
    if (!isTRUE(msg)) {
        cat("  invalid: ", msg[1L], "\n", sep = "")
        return(invisible())
    }
    tab <- summarise(object)
    if (nrow(tab))
        cat(sub(" +$", "", summaryLines(tab, arrow)), sep = "\n")
    cat("After: ", shapeOf(object@dimAfter, names(object@dimnamesAfter)), "\n",
        sep = "")
}

#' @rdname CollapseTransform-class
#' @export
setMethod("show", "CollapseTransform", function(object)
    showTransform(object, sprintf("A collapse transform of %s",
                                  plural(length(object@dimBefore),
                                         "before-dimension")),
                  summary.CollapseTransform, "->"))

#' @rdname ExtendTransform-class
#' @export
setMethod("show", "ExtendTransform", function(object)
    showTransform(object, sprintf("An extend transform to %s",
                                  plural(length(object@dimAfter),
                                         "after-dimension")),
                  summary.ExtendTransform, "<-"))
