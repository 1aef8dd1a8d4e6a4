# Argument coercion and the checks that the constructors and the wrappers
# share.

#' @include conditions.R
NULL

# Labels of values, by one rule everywhere: factors by their labels, whole
# numbers in full ("100000" and "100000000000000000000", not "1e+05" or
# "1e+20"; "0" for -0), other values as as.character() writes them.
asLabels <- function(v) {
    if (is.factor(v))
        return(as.character(v))
    labels <- as.character(v)
    if (is.double(v) && !is.object(v)) {
        whole <- is.finite(v) & v == trunc(v)
        labels[whole] <- sprintf("%.0f", v[whole] + 0)
    }
    labels
}

## ---- slots and extents ------------------------------------------------------

# The largest R integer, and so the most cells or elements an argument may
# have.
intMax <- 2147483647

# The largest whole number that doubles hold exactly, 2^53.
wholeMax <- 9007199254740992

# Whole numbers in the integer range, -2147483647..2147483647 (R's integer
# NA is -2147483648, so that number is refused): the one test of every
# whole-number argument.
isWholeInt <- function(v) is.finite(v) & v == trunc(v) & abs(v) <= intMax

# Multiplier vector in double precision, so that a product beyond the
# integer range shows as such instead of as NA.
multiplierOf <- function(ext) cumprod(c(1, as.double(ext)))[seq_along(ext)]

# The first problem with a vector of extents, or NULL.  'least' is 1 for
# before extents and 0 for after extents; 'array' names the array.
checkExtents <- function(ext, name, least, array) {
    for (i in seq_along(ext)) {
        if (is.na(ext[i]))
            return(sprintf("'%s' entry %d is NA", name, i))
        if (ext[i] < least)
            return(sprintf("'%s' entry %d is %d but must be at least %d",
                           name, i, ext[i], least))
    }
    if ((n <- prod(as.double(ext))) > intMax)
        return(sprintf("the extents in '%s' give %s %s", name, array,
                       beyondInt(n)))
    NULL
}

## ---- arguments of the wrappers --------------------------------------------

# A numeric argument as integer: whole-number doubles become integer (dim
# and names go), an all-NA logical vector integer NA.  Factors, strings,
# fractions and anything that is not a vector of numbers are refused by
# name; 'hint' says what to give instead.
intArg <- function(x, name, hint = NULL, kind = "a numeric vector", call) {
    if (length(x) > intMax)
        tooLong(x, name, call)
    if (is.integer(x) && !is.factor(x))
        return(x)
    if (is.double(x)) {
        ok <- isWholeInt(x) | is.na(x)
        if (!all(ok)) {
            k <- which(!ok)[1L]
            qxStop("'%s' must hold whole numbers in the integer range: entry %d is %s",
                   name, k, format(x[k], digits = 15), call = call,
                   kind = "argument", arg = name, entry = k)
        }
        return(as.integer(x))
    }
    if (is.logical(x) && all(is.na(x)))
        return(as.integer(x))
    notNumbers(x, name, hint, kind, call)
}

# A numeric argument as double: integers and all-NA logicals become double.
doubleArg <- function(x, name, call) {
    if (length(x) > intMax)
        tooLong(x, name, call)
    if (is.double(x))
        return(x)
    if ((is.integer(x) && !is.factor(x)) || (is.logical(x) && all(is.na(x))))
        return(as.double(x))
    notNumbers(x, name, NULL, "numeric", call)
}

tooLong <- function(x, name, call)
    qxStop("'%s' has %.0f elements but at most %.0f are supported", name,
           as.double(length(x)), intMax, call = call, kind = "argument",
           arg = name)

notNumbers <- function(x, name, hint, kind, call) {
    hint <- if (is.null(hint)) "" else paste0(": ", hint)
    if (is.factor(x))
        qxStop("'%s' is a factor, whose codes are not its values%s", name,
               if (nzchar(hint)) hint else ": convert it with as.numeric(as.character(.))",
               call = call, kind = "argument", arg = name)
    if (is.data.frame(x))
        qxStop("'%s' must be %s, not a data frame%s", name, kind, hint,
               call = call, kind = "argument", arg = name)
    qxStop("'%s' must be %s, not %s%s", name, kind, describe(x), hint,
           call = call, kind = "argument", arg = name)
}

## ---- arguments of the constructors ----------------------------------------

# A numeric vector of whole numbers without NA, as a plain integer vector.
wholeInts <- function(x, name, call) {
    if (is.factor(x))
        qxStop("'%s' is a factor: give after labels in the labelled form, collapseTransform(x, <dimension> = <factor>)",
               name, call = call, kind = "argument", arg = name)
    if (!is.numeric(x))
        qxStop("'%s' must be a numeric vector, not %s", name, describe(x),
               call = call, kind = "argument", arg = name)
    if (anyNA(x))
        qxStop("'%s' entry %d is NA", name, k <- which(is.na(x))[1L],
               call = call, kind = "argument", arg = name, entry = k)
    if (is.integer(x))
        return(as.vector(x))
    bad <- which(!isWholeInt(x))
    if (length(bad))
        qxStop("'%s' entry %d is %s but must be a whole number in the integer range",
               name, bad[1L], format(x[bad[1L]], digits = 15), call = call,
               kind = "argument", arg = name, entry = bad[1L])
    as.integer(x)
}

# A list of such vectors.
wholeIntList <- function(x, name, call) {
    if (!is.list(x) || is.data.frame(x))
        qxStop("'%s' must be a list, not %s", name, describe(x), call = call,
               kind = "argument", arg = name)
    lapply(seq_along(x), function(i)
        wholeInts(x[[i]], sprintf("%s[[%d]]", name, i), call))
}

## ---- transforms and arrays -------------------------------------------------

# A table (from table() or xtabs()) as the plain array of counts it is: its
# class and the call of xtabs() go.  Anything else as it is.
untable <- function(x) {
    if (inherits(x, "table") && is.array(x) && (is.integer(x) || is.double(x))) {
        x <- unclass(x)
        attr(x, "call") <- NULL
    }
    x
}

# Refuses a transform of the other kind, and an object without any of the
# slots; any other object reaches the native routine, which reads the slots
# it needs.
checkTransform <- function(transform, kind, call) {
    if (kind == "collapse" && isWeighted(transform))
        refuseWeighted(call)
    if (kind == "collapse" && isJoint(transform))
        refuseJoint(call)
    if (kind == "collapse") {
        if (inherits(transform, "CollapseTransform")) return()
        other <- "ExtendTransform"
    } else {
        if (inherits(transform, "ExtendTransform")) return()
        other <- "CollapseTransform"
    }
    if (inherits(transform, other) ||
        (is.null(attr(transform, "dims", exact = TRUE)) &&
         is.null(attr(transform, "indices", exact = TRUE)) &&
         is.null(attr(transform, "invIndices", exact = TRUE))))
        qxStop("'transform' must be %s transform, not %s",
               if (kind == "collapse") "a collapse" else "an extend",
               describe(transform), call = call, kind = "argument",
               arg = "transform")
    invisible()
}

# 'x' is a plain integer or double array (with named dimnames where
# 'labelled'), or an error saying what it is instead; 'name' is the
# argument's name in messages.
arrayArg <- function(x, call, labelled = FALSE, name = "x") {
    what <- if (labelled) "an integer or double array with named dimnames"
        else "an integer or double array"
    if (is.data.frame(x))
        qxStop(if (labelled) sprintf("'%s' must be %s, not a data frame: %s", name, what, longHint)
               else sprintf("'%s' is a data frame, not an array: %s", name, longHint),
               call = call, arg = name)
    if (is.factor(x))
        qxStop("'%s' is a factor, whose codes are not its values: give %s", name,
               what, call = call, arg = name)
    if (!is.array(x) && !labelled)
        qxStop("'%s' must be an array (a vector with a 'dim' attribute), not %s",
               name, describe(x), call = call, arg = name)
    if (!is.array(x) || !(is.double(x) || is.integer(x)))
        qxStop("'%s' must be %s, not %s", name, what, describe(x), call = call, arg = name)
}

# An array whose dimnames disagree with the labels the transform expects is
# an error naming the dimension and the label; an array without dimnames,
# or a transform without labels, is not checked.
checkArrayLabels <- function(x, labels, arg, call) {
    dn <- dimnames(x)
    if (is.null(dn) || !length(labels) || identical(dn, labels))
        return(invisible())
    want <- names(labels)
    if (is.null(want))
        qxStop("the labels of the transform have no dimension names: check it with validObject()", call = call, kind = "transform")
    if (length(dn) != length(labels))
        qxStop("'%s' has %s but the transform expects %d (%s)", arg,
               plural(length(dn), "dimension"), length(labels),
               paste(want, collapse = ", "), call = call, kind = "labels",
               arg = arg)
    nm <- names(dn)
    if (!is.null(nm) && !identical(nm, want))
        qxStop("'%s' has the dimensions (%s) but the transform expects (%s)",
               arg, paste(nm, collapse = ", "), paste(want, collapse = ", "),
               call = call, kind = "labels", arg = arg)
    for (i in seq_along(dn)) {
        if (is.null(dn[[i]]) || is.null(labels[[i]]))
            next
        got <- as.character(dn[[i]])
        if (identical(got, as.character(labels[[i]])))
            next
        if (length(got) != length(labels[[i]]))
            qxStop("dimension '%s' of '%s' has %d labels but the transform has %d",
                   want[i], arg, length(got), length(labels[[i]]), call = call,
                   kind = "labels", arg = arg, dim = want[i])
        k <- which(is.na(got) | got != labels[[i]])[1L]
        qxStop("the labels of dimension '%s' of '%s' differ from the transform's: label %d is %s but the transform has '%s'",
               want[i], arg, k, if (is.na(got[k])) "NA" else sprintf("'%s'", got[k]),
               labels[[i]][k], call = call, kind = "labels", arg = arg,
               dim = want[i], label = got[k], entry = k)
    }
    invisible()
}

# The labels of the cell at a position, for messages: " (age 5-9, sex F)".
cellLabel <- function(pos, ext, labels) {
    if (!length(labels) || length(ext) != length(labels))
        return("")
    m <- arrayInd(pos, ext)[1L, ]
    parts <- vapply(seq_along(m), function(i)
        paste(names(labels)[i],
              if (is.null(labels[[i]])) m[i] else labels[[i]][m[i]]), "")
    sprintf(" (%s)", paste(parts, collapse = ", "))
}
