# Argument coercion shared by the constructors and the wrappers.

# For the wrappers: a whole-number double becomes integer, an all-NA logical
# vector integer NA; anything else is returned as it is, for the native
# routine to accept or refuse.  Non-whole or out-of-range doubles are an
# error naming the argument.
asIntegerArg <- function(x, name) {
    if (is.double(x)) {
        y <- suppressWarnings(as.integer(x))
        if (!identical(is.na(y), is.na(x)) || any(y != x, na.rm = TRUE))
            stop(simpleError(sprintf(
                "'%s' must hold whole numbers in the integer range", name),
                sys.call(-1L)))
        return(y)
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
    if (!is.numeric(x))
        stop(sprintf("'%s' must be a numeric vector, not %s", name,
                     typeof(x)), call. = FALSE)
    if (anyNA(x))
        stop(sprintf("'%s' entry %d is NA", name, which(is.na(x))[1L]),
             call. = FALSE)
    if (is.integer(x))
        return(as.vector(x))
    y <- suppressWarnings(as.integer(x))
    bad <- which(is.na(y) | y != x)
    if (length(bad))
        stop(sprintf("'%s' entry %d is %s but must be a whole number in the integer range",
                     name, bad[1L], format(x[bad[1L]], digits = 15)),
             call. = FALSE)
    y
}

# For the constructors: a list of such vectors.
wholeIntList <- function(x, name) {
    if (!is.list(x))
        stop(sprintf("'%s' must be a list, not %s", name, typeof(x)),
             call. = FALSE)
    lapply(seq_along(x), function(i)
        wholeInts(x[[i]], sprintf("%s[[%d]]", name, i)))
}
