# Collapse and extend: the wrappers over the two walks.  Each checks what
# its routine cannot explain in the user's terms (the kind of transform,
# the array and its labels), calls it, and gives the result the labels
# and shape of what the caller passed.  The routine checks what it reads.
# Transforms are not validated here.

# 'x' is an integer or double array, not a factor or a data frame, with
# the before extents of the transform (when it has them) and its before
# labels.  An error explains what differs.
checkBefore <- function(x, transform, before, call) {
    arrayArg(x, call)
    want <- attr(transform, "dimBefore", exact = TRUE)
    have <- dim(x)
    if (!is.null(want) && !identical(as.integer(have), as.integer(want))) {
        names <- names(before)
        if (length(have) != length(want))
            qxStop("'x' has %s but the transform's before array has %d (%s)",
                   plural(length(have), "dimension"), length(want),
                   shapeOf(want, names), call = call, kind = "argument")
        i <- which(is.na(want) | have != want)[1L]
        qxStop("dimension %s of 'x' has extent %d but the transform's before array has %d",
               if (length(names) == length(want)) sprintf("'%s'", names[i]) else i,
               have[i], want[i], call = call, kind = "argument")
    }
    checkArrayLabels(x, before, "x", call)
}

# The result of a collapse or extend with the transform's after labels,
# which must fit its extents.
withAfterLabels <- function(ans, transform, call) {
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    if (!length(after))
        return(ans)
    d <- dim(ans)
    if (!is.list(after) || length(after) != length(d) ||
        (!identical(lengths(after, FALSE), d) &&
         any(lengths(after, FALSE) != d & !vapply(after, is.null, NA))))
        qxStop("the after labels of the transform do not fit its after array (%s): check the transform with validObject()",
               shapeOf(d, NULL), call = call, kind = "transform")
    dimnames(ans) <- after
    ans
}

# The fast tests of the two wrappers: a transform of the class, and a plain
# integer or double array with its before extents and labels.  Whatever
# they let through, the explainers below accept.
collapseFits <- function(x, transform)
    inherits(transform, "CollapseTransform") &&
        beforeFits(x, attr(transform, "dimBefore", exact = TRUE),
                   attr(transform, "dimnamesBefore", exact = TRUE))

# A plain integer or double array of extents 'ext' with the labels 'before'
# (or none).
beforeFits <- function(x, ext, before)
    !is.object(x) && (is.double(x) || is.integer(x)) &&
        identical(dim(x), ext) &&
        (is.null(dn <- dimnames(x)) || !length(before) || identical(dn, before))

extendFits <- function(x, transform)
    inherits(transform, "ExtendTransform") && !is.object(x) &&
        (is.double(x) || is.integer(x)) &&
        length(before <- attr(transform, "dimnamesBefore", exact = TRUE)) &&
        (identical(dn <- dimnames(x), before) ||
         (is.null(dn) && identical(dim(x), lengths(before, FALSE))))

# What the fast tests refuse, explained; silent for anything the routine
# may be given (objects carrying the slots as attributes included).
explainCollapse <- function(x, transform, call) {
    checkTransform(transform, "collapse", call)
    checkBefore(x, transform, attr(transform, "dimnamesBefore", exact = TRUE),
                call)
}

explainExtend <- function(x, transform, call) {
    checkTransform(transform, "extend", call)
    checkBefore(x, NULL, attr(transform, "dimnamesBefore", exact = TRUE), call)
    checkReads(x, transform, call)
    if (!length(attr(transform, "dimnamesBefore", exact = TRUE)))
        checkCopiedLabels(x, transform, call)
}

# The subscripts that an extend transform copies lie in 'x'.
checkReads <- function(x, transform, call) {
    dims <- attr(transform, "dims", exact = TRUE)
    indices <- attr(transform, "indices", exact = TRUE)
    ext <- dim(x)
    if (!is.integer(dims) || !is.list(indices) || length(indices) < length(dims))
        return(invisible())
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    names <- names(dimnames(x))
    for (j in seq_along(dims)) {
        d <- dims[j]
        if (is.na(d) || d < 1L)
            next
        if (d > length(ext))
            qxStop("the transform copies dimension %d of 'x', which has %s",
                   d, plural(length(ext), "dimension"), call = call,
                   kind = "argument")
        ind <- indices[[j]]
        if (!is.integer(ind) || !length(ind))
            next
        top <- max(ind, na.rm = TRUE)
        if (top > ext[d])
            qxStop("the transform copies subscript %d of dimension %s of 'x', whose extent is %d",
                   top, if (length(names) >= d && nzchar(names[d]))
                       sprintf("'%s'", names[d]) else d, ext[d],
                   call = call, kind = "argument")
    }
}

## ---- collapse and extend --------------------------------------------------

#' Collapse an array
#'
#' Adds every kept cell of a before array into the after cell that a
#' collapse transform assigns to it.  After cells that receive nothing hold
#' 0.  An integer `NA` in a kept cell makes its after cell `NA`; a real
#' `NA` or `NaN` spreads through the addition; values in excluded cells are
#' never read.
#'
#' @param x an integer or real array whose `dim` is the transform's
#'   `dimBefore`.  When both `x` and the transform have labels, they must
#'   agree: an array whose dimensions or labels differ from the transform's
#'   is an error naming the dimension.
#' @param transform a collapse transform, usually from
#'   [collapseTransform()].
#' @return An array of the type of `x` with `dim` equal to the transform's
#'   `dimAfter`, and the after labels as `dimnames` when the transform has
#'   them; no other attributes.  An integer total beyond the
#'   32-bit range becomes `NA` with a warning.  If any after extent is 0 the
#'   result is an empty array of the type of `x`, whatever that type.  A
#'   transform that drops every before-dimension has no after array, and
#'   collapsing through it is an error (use `sum()` for the total).
#' @examples
#' pop <- array(1:24, c(3, 2, 4),
#'              dimnames = list(age = c("0-4", "5-9", "10+"),
#'                              sex = c("F", "M"),
#'                              region = c("a", "b", "c", "d")))
#' tr <- collapseTransform(pop, age = c("0-9", "0-9", "10+"), sex = NULL,
#'                         region = c("a", "b", "c", NA))
#' collapseArray(pop, tr)
#' # positional
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' collapseArray(array(1:24, c(3, 2, 4)), tr)
#' # a transpose
#' collapseArray(matrix(1:6, 2), collapseTransform(c(2, 3), c(2, 1),
#'                                                 list(1:2, 1:3)))
#' @seealso [extendArray()], [redistributeMeans()]
#' @export
collapseArray <- function(x, transform) {
    # collapseFits() and the shaping of withAfterLabels(), written out: on
    # small arrays each call of a function costs a fifth of the routine's
    if (!missing(x) && !missing(transform) &&
        inherits(transform, "CollapseTransform") && !is.object(x) &&
        (is.double(x) || is.integer(x)) &&
        identical(dim(x), attr(transform, "dimBefore", exact = TRUE)) &&
        (is.null(dn <- dimnames(x)) ||
         !length(before <- attr(transform, "dimnamesBefore", exact = TRUE)) ||
         identical(dn, before))) {
        # the labels given inside native(), where the result is not yet
        # shared, so that dimnames<- does not copy it
        after <- attr(transform, "dimnamesAfter", exact = TRUE)
        ans <- native({
            ans <- .Call(C_collapse_R, x, transform)
            shaped <- !length(after) ||
                (is.list(after) && length(after) == length(dim(ans)))
            if (shaped && length(after))
                dimnames(ans) <- after
            ans
        }, sys.call())
        if (shaped)
            return(ans)
        return(withAfterLabels(ans, transform, sys.call()))
    }
    collapseIn(x, transform, sys.call())
}

# collapseArray() for the exported functions, whose call the messages
# report ('call' is only evaluated for a message).
collapseIn <- function(x, transform, call) {
    if (missing(x) || missing(transform))
        refuseMissing(c("x", "transform"), environment(), call)
    if (!collapseFits(x, transform)) {
        if (isWeighted(transform))
            return(weightedRoute("collapseArray", x, transform, call = call))
        if (isJoint(transform))
            return(collapseJoint(x, transform, call))
        explainCollapse(x, transform, call)
    }
    withAfterLabels(native(.Call(C_collapse_R, x, transform), call),
                    transform, call)
}

#' Extend an array
#'
#' Builds an after array in which every cell copies one cell of the before
#' array through an extend transform: values are repeated along new
#' after-dimensions, and before subscripts may be repeated, reordered or
#' left out along the others.  A before-dimension that the transform does
#' not name is read at subscript 1.
#'
#' @param x an integer or real array.  When both `x` and the transform have
#'   labels, they must agree.
#' @param transform an extend transform, usually from [extendTransform()].
#' @return An array of the type of `x` with `dim` equal to the transform's
#'   `dimAfter`, and the after labels as `dimnames` when the transform has
#'   them; no other attributes.
#' @examples
#' rates <- array(c(0.1, 0.3), 2, dimnames = list(sex = c("F", "M")))
#' tr <- extendTransform(rates, list(sex = c("F", "M"), year = 2024:2026))
#' extendArray(rates, tr)
#' # positional
#' tr <- extendTransform(dims = c(0, 1), indices = list(NULL, c(2, 1)),
#'                       dimAfter = c(3, 2))
#' extendArray(array(c(10L, 20L), 2), tr)
#' @seealso [collapseArray()]
#' @export
extendArray <- function(x, transform) {
    # extendFits() and the shaping of withAfterLabels(), written out
    if (missing(x) || missing(transform))
        refuseMissing(c("x", "transform"), environment(), sys.call())
    if (!(inherits(transform, "ExtendTransform") && !is.object(x) &&
          (is.double(x) || is.integer(x)) &&
          length(before <- attr(transform, "dimnamesBefore", exact = TRUE)) &&
          (identical(dn <- dimnames(x), before) ||
           (is.null(dn) && identical(dim(x), lengths(before, FALSE))))))
        explainExtend(x, transform, sys.call())
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    ans <- native({
        ans <- .Call(C_extend_R, x, transform)
        shaped <- !length(after) ||
            (is.list(after) && length(after) == length(dim(ans)))
        if (shaped && length(after))
            dimnames(ans) <- after
        ans
    }, sys.call())
    if (shaped)
        return(ans)
    withAfterLabels(ans, transform, sys.call())
}

# For an extend transform with after labels but no before labels: the
# labels of 'x' that each after-dimension copies are its after labels.
checkCopiedLabels <- function(x, transform, call) {
    after <- attr(transform, "dimnamesAfter", exact = TRUE)
    dn <- dimnames(x)
    if (!length(after) || is.null(dn) || !is.list(after))
        return(invisible())
    dims <- attr(transform, "dims", exact = TRUE)
    indices <- attr(transform, "indices", exact = TRUE)
    for (j in seq_along(after)) {
        d <- dims[j]
        if (is.na(d) || d < 1L || d > length(dn) || is.null(dn[[d]]) ||
            is.null(after[[j]]))
            next
        got <- as.character(dn[[d]])[indices[[j]]]
        if (!identical(got, as.character(after[[j]])))
            qxStop("after-dimension %s copies labels of dimension %d of 'x' that differ from its after labels (%s where the transform has '%s'): build the transform from the labels of 'x'",
                   if (is.null(names(after))) j else sprintf("'%s'", names(after)[j]),
                   d, if (is.na(got[k <- which(is.na(got) | got != after[[j]])[1L]])) "NA"
                      else sprintf("'%s'", got[k]), after[[j]][k], call = call, kind = "argument")
    }
    invisible()
}
