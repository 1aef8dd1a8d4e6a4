# The constructors of transforms: the exported entries, which choose the
# labelled or the positional form, and the positional form.

#' @include labels.R
NULL

## ---- constructors -----------------------------------------------------------

#' Build a collapse transform
#'
#' Builds a [CollapseTransform][CollapseTransform-class], either from the
#' labels of an array (the labelled form) or from extents, dimension
#' numbers and subscripts (the positional form), computes the lookup slots
#' (`invIndices`, in increasing order, and both multiplier vectors) and
#' checks the result.
#'
#' @section Positional form:
#' `collapseTransform(dimBefore, dims, indices, dimAfter = NULL)`, with
#' the arguments in this order or named:
#' * `dimBefore`: the before extents, whole numbers, each at least 1;
#' * `dims`: for each before-dimension, the after-dimension it becomes, or
#'   0 to drop (sum over) it;
#' * `indices`: a list with one vector per before-dimension: the after
#'   subscript of each before subscript, 0 to exclude it.  For a dropped
#'   dimension use 1 to include a subscript and 0 to exclude it;
#' * `dimAfter`: the after extents.  When `NULL`, the extent of each
#'   after-dimension is the largest entry of the `indices` element that
#'   feeds it.
#'
#' Whole-number doubles are stored as integers; anything else that is not
#' a whole number (a fraction, `NA`, a string, a factor) is an error.
#'
#' @param x the labelled form: an array with named dimensions, or a named
#'   list of labels (one vector per dimension).  The positional form: the
#'   before extents `dimBefore`.
#' @param ... the labelled form: one argument per before-dimension to
#'   drop, group or subset, named after it.  The positional form: `dims`,
#'   `indices` and optionally `dimAfter`.
#' @param .order the labelled form only: the names of the after-dimensions
#'   in after order.  The default is the before order, without the dropped
#'   dimensions.
#' @param .rename the labelled form only: new names for kept dimensions, as
#'   `c(<dimension> = "<after name>")`.
#' @param .maps the labelled form only: a named list of mappings, for
#'   dimensions named like the arguments, or in place of `...`.
#'
#' @return A valid `CollapseTransform` object.  An object that would break
#'   one of the rules listed under [CollapseTransform-class] is an error
#'   naming the rule.
#'
#' @examples
#' pop <- array(1:(101 * 2 * 5 * 3), c(101, 2, 5, 3),
#'              dimnames = list(age = 0:100, sex = c("F", "M"),
#'                              region = c("N1", "N2", "S1", "S2", "Abroad"),
#'                              year = 2021:2023))
#' # five-year age groups (100+ the last), sexes summed, regions merged
#' # into two with "Abroad" left out, region first
#' tr <- collapseTransform(pop,
#'                         age = cut(0:100, c(seq(0, 100, 5), Inf),
#'                                   right = FALSE),
#'                         sex = NULL,
#'                         region = c("N", "N", "S", "S", NA),
#'                         .order = c("region", "age", "year"))
#' tr
#' dimnames(collapseArray(pop, tr))$region
#'
#' # the same labels given as a list, with a named mapping
#' collapseTransform(list(sex = c("F", "M"), region = c("a", "b", "c")),
#'                   region = c(c = "south", a = "north", b = "north"))
#'
#' # single years into five-year groups by codes; a crosswalk with rows for
#' # more regions than the array has, the dimension renamed
#' cw <- data.frame(area = c("N1", "N2", "S1", "S2", "Abroad", "X9"),
#'                  zone = c("North", "North", "South", "South", NA, "West"))
#' tr <- collapseTransform(pop, age = 0:100 %/% 5, region = cw,
#'                         .rename = c(region = "zone"))
#' dimnames(collapseArray(pop, tr))[c("age", "zone")]
#'
#' # some regions only, and a dimension named like an argument
#' collapseTransform(pop, region = keepLabels("S2", "N1"), sex = NULL)
#' x <- array(1:6, 2:3, dimnames = list(x = c("a", "b"), dims = 1:3))
#' collapseTransform(x, .maps = list(x = NULL))
#'
#' # positional: ages 0-4 into two groups (0-1, 2-4), sex dropped,
#' # region 3 excluded
#' tr <- collapseTransform(c(5, 2, 3), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2, 2, 2), c(1, 1),
#'                                        c(1, 2, 0)))
#' tr@dimAfter
#' collapseArray(array(1:30, c(5, 2, 3)), tr)
#' @seealso [collapseArray()], [cellAfter()], [extendTransform()]
#' @export
collapseTransform <- function(x, ..., .order = NULL, .rename = NULL,
                              .maps = NULL) {
    call <- sys.call()
    dots <- list(...)
    if (!missing(x) && isLabelledCall(x, names(dots), collapseArgs, .maps))
        return(collapseByLabels(x, dots, .maps, .order, .rename, call))
    labelledOnly(list(.order = .order, .rename = .rename, .maps = .maps), call)
    args <- positionalArgs(if (missing(x)) NULL else list(x), dots,
                           collapseArgs, 3L, "collapseTransform", call)
    do.call(collapseByPosition, c(args, list(call = call)), quote = TRUE)
}

collapseArgs <- c("dimBefore", "dims", "indices", "dimAfter")

# The arguments of a positional form: 'first' (a list holding the first
# argument, or NULL when it is missing) and 'dots', named by 'formals' or
# by place, the first 'required' of them present.  An array with labels
# as the first argument, or a name that is not an argument, means that a
# dimension was to be mapped: say how.
positionalArgs <- function(first, dots, formals, required, fun, call) {
    args <- c(first, dots)
    keys <- names(args)
    if (is.null(keys)) keys <- rep("", length(args))
    if (length(first) && is.null(first[[1L]]) &&
        any(vapply(args, function(a) is.array(a) || is.list(a), NA) &
            keys == ""))
        qxStop("a dimension named 'x' is mapped through '.maps' (.maps = list(x = ...)): the argument 'x' is the array", call = call, kind = "argument")
    labelled <- length(first) && is.array(first[[1L]]) &&
        !is.null(dimnames(first[[1L]]))
    clash <- intersect(keys, formals)
    if (labelled && length(clash))
        qxStop("'x' holds labels, so the arguments in '...' map its dimensions: map a dimension named '%s' through '.maps' (.maps = list(%s = ...))",
               clash[1L], clash[1L], call = call, kind = "argument")
    extra <- setdiff(keys[keys != ""], c(formals, "dimnamesBefore", "dimnamesAfter"))
    if (length(extra))
        qxStop("%s() was given %s, not labels, so '%s' names no argument: to map a dimension by name, give an array with named dimnames or a named list of labels as 'x'",
               fun, if (length(first)) describe(first[[1L]]) else "no array",
               extra[1L], call = call, kind = "argument")
    free <- setdiff(formals, keys)
    if (sum(keys == "") > length(free))
        qxStop("%s() takes at most %d arguments in its positional form (%s)",
               fun, length(formals), paste(formals, collapse = ", "), call = call, kind = "argument")
    given <- c(keys[keys != ""], free[seq_len(sum(keys == ""))])
    absent <- setdiff(formals[seq_len(required)], given)
    if (length(absent))
        qxStop("'%s' is missing: the positional form is %s(%s, %s = NULL)",
               absent[1L], fun, paste(formals[seq_len(required)], collapse = ", "),
               formals[required + 1L], call = call, kind = "argument")
    args
}

collapseByPosition <- function(dimBefore, dims, indices, dimAfter = NULL,
                               dimnamesBefore = list(),
                               dimnamesAfter = list(), call) {
    dimBefore <- wholeInts(dimBefore, "dimBefore", call)
    dims <- wholeInts(dims, "dims", call)
    indices <- wholeIntList(indices, "indices", call)
    if (is.null(dimAfter)) {
        nA <- max(0L, dims)
        dimAfter <- vapply(seq_len(nA), function(d) {
            i <- which(dims == d)
            if (length(i) != 1L)
                qxStop("'dimAfter' cannot be derived: after-dimension %d is named by %s of 'dims'",
                       d, if (length(i)) paste("entries", paste(i, collapse = " and "))
                          else "no entry", call = call)
            if (i > length(indices))
                qxStop("'indices' has %d elements but 'dims' has %d entries",
                       length(indices), length(dims), call = call)
            max(0L, indices[[i]])
        }, 0L)
    } else {
        dimAfter <- wholeInts(dimAfter, "dimAfter", call)
    }
    collapseFromDescription(list(dimBefore = dimBefore, dims = dims,
                                 indices = indices, dimAfter = dimAfter,
                                 dimnamesBefore = dimnamesBefore,
                                 dimnamesAfter = dimnamesAfter), call)
}

# The one constructor of collapse transforms: the lookup slots computed
# from a description (integer extents, dims and indices, and labels), the
# object validated by its class's rules.  'same', where the description
# has it, marks the dimensions kept as they are (indices 1..n to an
# after-dimension of the same extent), whose cost is then independent of
# their labels.
collapseFromDescription <- function(desc, call) {
    dims <- desc$dims
    dimAfter <- desc$dimAfter
    same <- desc$same
    if (is.null(same))
        same <- logical(length(desc$dimBefore))
    invIndices <- lapply(seq_along(desc$indices), function(i) {
        d <- if (i <= length(dims)) dims[i] else 0L
        if (i <= length(same) && same[i])
            seqInverse(dimAfter[d])
        else if (!is.na(d) && d >= 1L && d <= length(dimAfter))
            inverseOf(desc$indices[[i]], d, dimAfter[d])
        else
            inverseOf(desc$indices[[i]], 0L, 1L)
    })
    newTransform("CollapseTransform", call, indices = desc$indices,
                 dims = dims, dimBefore = desc$dimBefore, dimAfter = dimAfter,
                 invIndices = invIndices,
                 multiplierBefore = intMultipliers(desc$dimBefore),
                 multiplierAfter = intMultipliers(dimAfter),
                 dimnamesBefore = desc$dimnamesBefore,
                 dimnamesAfter = desc$dimnamesAfter, derived = TRUE,
                 same = same)
}

# The transform that the collapse and extend routines read, and nothing
# more: 'dims', 'indices' and 'dimAfter' on an empty list (the routines
# read attributes and slots alike).  For the package's own intermediate
# steps, whose subscripts are right by construction and which never reach
# a user; collapse subscripts that no before subscript reaches hold 0.
routineTransform <- function(indices, dimAfter, dims = seq_along(indices))
    structure(list(), dims = as.integer(dims), indices = indices,
              dimAfter = as.integer(dimAfter))

# The multiplier vector of extents as integers, NA beyond the integer range
# (which validity then refuses).
intMultipliers <- function(ext) {
    m <- multiplierOf(ext)
    m[m > intMax] <- NA
    as.integer(m)
}

#' Build an extend transform
#'
#' Builds an [ExtendTransform][ExtendTransform-class], either from the
#' labels of an array and the labels wanted after (the labelled form) or
#' from dimension numbers and subscripts (the positional form), and checks
#' the result.
#'
#' @section Positional form:
#' `extendTransform(dims, indices, dimAfter = NULL)`, with the arguments
#' in this order or named:
#' * `dims`: for each after-dimension, the before-dimension that feeds it,
#'   or 0 for a new after-dimension;
#' * `indices`: a list with one vector per after-dimension: the before
#'   subscript that each after subscript copies.  For a new after-dimension
#'   the element is not read; `NULL` is stored as `integer(0)`;
#' * `dimAfter`: the after extents.  When `NULL`, they are the lengths of
#'   the `indices` elements, which then must not be empty for a new
#'   after-dimension.
#'
#' Whole-number doubles are stored as integers; anything else that is not
#' a whole number is an error.
#'
#' @param x the labelled form: an array with named dimensions, or a named
#'   list of labels.  The positional form: `dims`.
#' @param dimnamesAfter the labelled form: a named list with the labels of
#'   each after-dimension, in after order.  The positional form: `indices`.
#' @param ... the labelled form: mappings of after labels to labels of
#'   `x`, each named after an after-dimension.  The positional form:
#'   `dimAfter`.
#' @param .from the labelled form only: the dimensions of `x` that feed
#'   after-dimensions of other names, as `c(<after-dimension> =
#'   "<dimension of x>")`.
#' @param .maps the labelled form only: a named list of mappings, for
#'   after-dimensions named like the arguments, or in place of `...`.
#'
#' @return A valid `ExtendTransform` object.  An object that would break
#'   one of the rules listed under [ExtendTransform-class] is an error
#'   naming the rule.
#'
#' @examples
#' rates <- array(c(0.01, 0.02, 0.03, 0.015, 0.025, 0.035), c(3, 2),
#'                dimnames = list(age = c("0-4", "5-9", "10+"),
#'                                sex = c("F", "M")))
#' # back to single years of age, for two years, the sexes reversed
#' ages <- 0:12
#' tr <- extendTransform(rates,
#'                       list(age = ages, sex = c("M", "F"),
#'                            year = c("2024", "2025")),
#'                       age = cut(ages, c(0, 5, 10, Inf), right = FALSE,
#'                                 labels = c("0-4", "5-9", "10+")))
#' tr
#' extendArray(rates, tr)[, , "2025"]
#'
#' # rates by 'agegrp' to single years of 'age'
#' byGroup <- array(c(0.2, 0.5), 2, dimnames = list(agegrp = c("young", "old")))
#' tr <- extendTransform(byGroup, list(age = 0:5), .from = c(age = "agegrp"),
#'                       age = rep(c("young", "old"), each = 3))
#' extendArray(byGroup, tr)
#'
#' # positional: a sex x region table repeated along a new dimension of 3
#' # years, with the regions in reverse order
#' tr <- extendTransform(dims = c(1, 2, 0),
#'                       indices = list(1:2, 4:1, NULL),
#'                       dimAfter = c(2, 4, 3))
#' extendArray(array(1:8, c(2, 4)), tr)[, , 3]
#' @seealso [extendArray()], [collapseTransform()]
#' @export
extendTransform <- function(x, dimnamesAfter, ..., .from = NULL,
                            .maps = NULL) {
    call <- sys.call()
    dots <- list(...)
    if (!missing(x) && isLabelledCall(x, names(dots), extendArgs, .maps)) {
        if (missing(dimnamesAfter))
            qxStop("'dimnamesAfter' is missing: give the after labels as a named list",
                   call = call)
        return(extendByLabels(x, dimnamesAfter, dots, .maps, .from, call))
    }
    labelledOnly(list(.from = .from, .maps = .maps), call)
    # the unnamed arguments in the order given: x, dimnamesAfter, ...; the
    # after labels when the caller named 'dimnamesAfter', as R matched the
    # name (in full or abbreviated, as 'dimnames = ')
    second <- if (missing(dimnamesAfter)) NULL
        else if (namedFormal(call, "dimnamesAfter"))
            list(dimnamesAfter = dimnamesAfter)
        else list(dimnamesAfter)
    args <- positionalArgs(if (missing(x)) NULL else list(x), c(second, dots),
                           extendArgs, 2L, "extendTransform", call)
    do.call(extendByPosition, c(args, list(call = call)), quote = TRUE)
}

extendArgs <- c("dims", "indices", "dimAfter")

# Whether 'call' gave the formal argument 'name' by name, in full or
# abbreviated as R's partial matching binds it (no other formal before the
# dots begins with the same letters).
namedFormal <- function(call, name) {
    nm <- names(call)[-1L]
    length(nm) && any(nzchar(nm) & startsWith(name, nm))
}

extendByPosition <- function(dims, indices, dimAfter = NULL,
                             dimnamesBefore = list(), dimnamesAfter = list(),
                             call) {
    dims <- wholeInts(dims, "dims", call)
    if (is.list(indices))
        indices[vapply(indices, is.null, NA)] <- list(integer(0))
    indices <- wholeIntList(indices, "indices", call)
    if (is.null(dimAfter)) {
        if (length(indices) != length(dims))
            qxStop("'indices' has %d elements but 'dims' has %d entries",
                   length(indices), length(dims), call = call)
        dimAfter <- lengths(indices)
        for (j in seq_along(dims))
            if (dims[j] == 0L && dimAfter[j] == 0L)
                qxStop("'dimAfter' must be given: 'indices' element %d, for new after-dimension %d, is empty",
                       j, j, call = call)
    } else {
        dimAfter <- wholeInts(dimAfter, "dimAfter", call)
    }
    extendFromDescription(list(dims = dims, indices = indices,
                               dimAfter = dimAfter,
                               dimnamesBefore = dimnamesBefore,
                               dimnamesAfter = dimnamesAfter), call)
}

# The one constructor of extend transforms, from a description.
extendFromDescription <- function(desc, call)
    newTransform("ExtendTransform", call, indices = desc$indices,
                 dims = desc$dims, dimAfter = desc$dimAfter,
                 dimnamesBefore = desc$dimnamesBefore,
                 dimnamesAfter = desc$dimnamesAfter)
