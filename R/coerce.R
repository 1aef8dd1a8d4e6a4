# Argument coercion and errors shared by the constructors and the wrappers.

# The constructors' helpers raise errors without a call; the exported
# function reports every error of its evaluation as its own.
qxStop <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

withUserCall <- function(expr, call)
    tryCatch(expr, error = function(e)
        stop(simpleError(conditionMessage(e), call)))

# For the wrappers: a whole-number double becomes integer (attributes such
# as dim and names go), an all-NA logical vector integer NA; anything else
# is returned as it is, for the native routine to accept or refuse.
# Non-whole or out-of-range doubles are an error naming the argument,
# reported as the caller's.
asIntegerArg <- function(x, name, call = sys.call(-1L)) {
    if (length(x) > .Machine$integer.max)
        stop(simpleError(sprintf(
            "'%s' has %.0f elements but at most 2147483647 are supported",
            name, length(x)), call))
    if (is.double(x)) {
        if (!all(is.na(x) | (abs(x) <= .Machine$integer.max & x == trunc(x))))
            stop(simpleError(sprintf(
                "'%s' must hold whole numbers in the integer range", name),
                call))
        return(as.integer(x))
    }
    if (is.logical(x) && all(is.na(x)))
        return(as.integer(x))
    x
}

# For the wrappers: integer and all-NA logical vectors become double.
asDoubleArg <- function(x) {
    if (is.integer(x) || (is.logical(x) && all(is.na(x))))
        return(as.double(x))
    x
}

# For the constructors: a numeric vector of whole numbers without NA,
# returned as a plain integer vector.
wholeInts <- function(x, name) {
    if (is.factor(x))
        qxStop("'%s' is a factor: give after labels in the labelled form, collapseTransform(x, <dimension> = <factor>)",
               name)
    if (!is.numeric(x))
        qxStop("'%s' must be a numeric vector, not %s", name, typeof(x))
    if (anyNA(x))
        qxStop("'%s' entry %d is NA", name, which(is.na(x))[1L])
    if (is.integer(x))
        return(as.vector(x))
    y <- suppressWarnings(as.integer(x))
    bad <- which(is.na(y) | y != x)
    if (length(bad))
        qxStop("'%s' entry %d is %s but must be a whole number in the integer range",
               name, bad[1L], format(x[bad[1L]], digits = 15))
    y
}

# For the constructors: a list of such vectors.
wholeIntList <- function(x, name) {
    if (!is.list(x))
        qxStop("'%s' must be a list, not %s", name, typeof(x))
    lapply(seq_along(x), function(i)
        wholeInts(x[[i]], sprintf("%s[[%d]]", name, i)))
}

# What an object is, for messages: "a list", "an ExtendTransform", "NULL".
describe <- function(x) {
    if (is.null(x)) return("NULL")
    what <- if (isS4(x)) class(x)[1L] else if (is.array(x)) "array" else
        if (is.list(x)) "list" else paste(typeof(x), "vector")
    paste(if (grepl("^[aeiouAEIOU]", what)) "an" else "a", what)
}
