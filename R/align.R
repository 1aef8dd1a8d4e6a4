# Arrays aligned by dimension name and label: one native extend.

#' Align an array with another by dimension names and labels
#'
#' Gives `x` the dimensions and labels of `like`: the dimensions of `x` are
#' matched by name and put in `like`'s order, their labels matched by label
#' (labels of `x` that `like` lacks are left out, and `like` may reorder or
#' repeat them), and the dimensions of `like` that `x` lacks are new, the
#' values of `x` repeated along them.  So a population times rates that
#' have fewer dimensions, or another order, is `pop * alignArray(rates,
#' pop)`.
#'
#' The result is one extend of `x` (see [extendArray()]), built from the
#' labels; to align many arrays of one layout, build the transform once
#' with [extendTransform()].
#'
#' @param x an integer or double array with named dimnames.
#' @param like an array with named dimnames, or a named list with the
#'   labels of each dimension (numbers become labels as in [longToArray()]).
#' @return An array of the type of `x` with the extents of `like` and its
#'   labels as named dimnames.  A label of `like` that `x` lacks is an
#'   error naming it, and so is a dimension of `x` with more than one label
#'   that `like` lacks (collapse it first, or pick a label); a dimension of
#'   `x` with one label that `like` lacks is dropped.
#' @examples
#' pop <- array(c(500, 520, 480, 510, 300, 310, 290, 305), c(2, 2, 2),
#'              dimnames = list(sex = c("F", "M"), region = c("N", "S"),
#'                              year = c("2023", "2024")))
#' rates <- array(c(0.012, 0.010, 0.013, 0.011), c(2, 2),
#'                dimnames = list(region = c("S", "N"), sex = c("M", "F")))
#' alignArray(rates, pop)[, , "2024"]
#' deaths <- pop * alignArray(rates, pop)
#' # the base-R idiom it replaces
#' r <- aperm(rates, c("sex", "region"))[dimnames(pop)$sex, dimnames(pop)$region]
#' stopifnot(all.equal(deaths, pop * array(r, dim(pop))))
#'
#' # a named list of labels will do
#' alignArray(rates, list(region = "N", sex = c("F", "M"), year = 2025:2026))
#' @seealso [extendTransform()], [collapseTransform()]
#' @export
alignArray <- function(x, like) {
    call <- sys.call()
    if (missing(x) || missing(like))
        refuseMissing(c("x", "like"), environment(), call)
    arrayArg(x, call, labelled = TRUE)
    from <- alignLabels(dimnames(x), "x", call)
    to <- if (is.array(like) && !is.data.frame(like)) dimnames(like)
          else if (is.list(like) && !is.data.frame(like) && !is.object(like))
              lapply(like, function(l) if (is.atomic(l) && !is.null(l)) asLabels(l) else l)
          else qxStop("'like' must be an array with named dimnames or a named list of labels, not %s%s",
                      describe(like),
                      if (is.data.frame(like)) paste0(": ", longHint) else "",
                      call = call)
    alignTo(x, from, alignLabels(to, "like", call), call)
}

# The extend of 'x' (with the checked labels 'from') to the checked labels
# 'to'; 'names' are the arguments of 'x' and 'to' in messages.
alignTo <- function(x, from, to, call, names = c("x", "like")) {
    nmX <- names(from)
    nmL <- names(to)
    ext <- dim(x)
    extra <- which(!nmX %in% nmL & ext > 1L)
    if (length(extra))
        qxStop("dimension '%s' of '%s' (%s) is not a dimension of '%s': collapse it first, e.g. collapseTransform(%s, %s = NULL)",
               nmX[extra[1L]], names[1L], plural(ext[extra[1L]], "label"),
               names[2L], names[1L], nmX[extra[1L]], call = call, kind = "labels")
    dims <- match(nmL, nmX, nomatch = 0L)
    indices <- vector("list", length(to))
    for (j in seq_along(to)) {
        if (dims[j] == 0L) {
            indices[[j]] <- integer(0)
            next
        }
        ind <- match(to[[j]], from[[dims[j]]])
        if (anyNA(ind)) {
            k <- which(is.na(ind))
            qxStop("the label%s %s of dimension '%s' of '%s' %s not %s of '%s'",
                   if (length(k) > 1L) "s" else "", showSome(to[[j]][k]), nmL[j],
                   names[2L], if (length(k) > 1L) "are" else "is",
                   if (length(k) > 1L) "labels" else "a label", names[1L],
                   call = call, kind = "labels")
        }
        indices[[j]] <- ind
    }
    if ((n <- prod(as.double(lengths(to, use.names = FALSE)))) > intMax)
        qxStop("'like' gives the result %s", beyondInt(n), call = call,
               arg = "like")
    tr <- structure(list(), dims = dims, indices = indices,
                    dimAfter = lengths(to, use.names = FALSE))
    ans <- .Call(C_extend_R, x, tr)
    dimnames(ans) <- to
    ans
}

# Named dimnames with a label vector for every dimension, for alignArray();
# 'unique' refuses a label given twice (in the array that is read).
alignLabels <- function(dn, arg, call, unique = arg == "x") {
    nm <- names(dn)
    if (is.null(dn) || is.null(nm) || anyNA(nm) || any(nm == ""))
        qxStop("the dimensions of '%s' must all be named (named dimnames, or a named list of labels)",
               arg, call = call, kind = "labels")
    if (anyDuplicated(nm))
        qxStop("'%s' has two dimensions named '%s'", arg, nm[anyDuplicated(nm)],
               call = call, kind = "labels")
    for (i in seq_along(dn)) {
        l <- dn[[i]]
        if (is.null(l) || !is.atomic(l))
            qxStop("dimension '%s' of '%s' has no labels", nm[i], arg,
                   call = call, kind = "labels")
        if (!is.character(l))
            dn[[i]] <- l <- asLabels(l)
        if (anyNA(l))
            qxStop("dimension '%s' of '%s' has an NA label (entry %d)", nm[i],
                   arg, which(is.na(l))[1L], call = call, kind = "labels")
        if (unique && anyDuplicated(l))
            qxStop("dimension '%s' of '%s' has the label '%s' twice", nm[i],
                   arg, l[anyDuplicated(l)], call = call, kind = "labels")
    }
    dn
}
