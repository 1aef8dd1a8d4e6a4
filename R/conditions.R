# Conditions and the helpers that write messages: every error and warning
# of the R layer is raised here.

## ---- conditions -------------------------------------------------------------

# Raises every error of the R layer.  The condition has class
# c("quadrix_error_<kind>", "quadrix_error", "error", "condition"), where
# 'kind' is "argument" (an argument of the wrong type, length or value),
# "mapping" (a mapping of a labelled constructor), "labels" (labels that do
# not fit) or "transform" (a transform that breaks a rule), and is reported
# under 'call': the user's call of the exported function, which captures it
# once and passes it down.  The fields 'arg' (the argument at fault, as the
# user named it), 'dim' (the dimension), 'label' (the label) and 'entry'
# (the element) are set where they apply, so that a handler can act without
# reading the message.
qxStop <- function(fmt, ..., call = NULL, kind = "argument", arg = NULL,
                   dim = NULL, label = NULL, entry = NULL)
    stop(qxCondition(fmt, ..., call = call, kind = kind, type = "error",
                     fields = list(arg = arg, dim = dim, label = label,
                                   entry = entry)))

# Likewise every warning, of class "quadrix_warning_<kind>", "quadrix_warning".
qxWarn <- function(fmt, ..., call = NULL, kind = "argument", arg = NULL,
                   dim = NULL, label = NULL, entry = NULL)
    warning(qxCondition(fmt, ..., call = call, kind = kind, type = "warning",
                        fields = list(arg = arg, dim = dim, label = label,
                                      entry = entry)))

qxCondition <- function(fmt, ..., call, kind, type, fields = list()) {
    msg <- singular(if (...length()) sprintf(fmt, ...) else fmt)
    structure(c(list(message = msg, call = if (is.language(call)) call),
                fields[lengths(fields) > 0L]),
              class = c(sprintf("quadrix_%s_%s", type, kind),
                        paste0("quadrix_", type), type, "condition"))
}

# A required argument that the caller left out, among 'args' (checked in
# the caller's frame 'env'), is an error under the caller's call.  The
# exported functions test missing() themselves, which costs nothing, and
# call this only when one is missing.
refuseMissing <- function(args, env, call) {
    for (a in args)
        if (eval(call("missing", as.name(a)), env))
            qxStop("argument '%s' is missing, with no default", a,
                   call = call, kind = "argument", arg = a)
}

## ---- native refusals --------------------------------------------------------

# Evaluates a native routine on what the caller gave.  The routines refuse
# what they cannot read with a plain error; it is raised again as a
# classed condition under the caller's call.  A calling handler costs a
# microsecond where a tryCatch() costs several, and nothing is unwound
# unless the routine refuses.
native <- function(expr, call)
    withCallingHandlers(expr, error = function(e) nativeRefusal(e, call))

# The slots of a transform that the routines name in their messages.
transformSlots <- c("dims", "indices", "invIndices", "dimBefore", "dimAfter",
                    "multiplierBefore", "multiplierAfter", "dimnamesBefore",
                    "dimnamesAfter")

# The first name in single quotes in a message, or NULL.
firstQuoted <- function(msg) {
    named <- regmatches(msg, regexpr("'[^']+'", msg))
    if (length(named)) gsub("'", "", named, fixed = TRUE)
}

# Whether a message of a routine is about a slot of the transform.
namesSlot <- function(msg) isTRUE(firstQuoted(msg) %in% transformSlots)

# A refusal of a routine as a quadrix_error: of kind "transform" with 'arg'
# "transform" where it names a slot of the transform, else of kind
# "argument" naming the argument the message names; 'entry' where the
# message names one.  Conditions that are already classed pass through.
nativeRefusal <- function(e, call) {
    if (inherits(e, "quadrix_error"))
        return(invisible())
    msg <- conditionMessage(e)
    named <- firstQuoted(msg)
    slot <- namesSlot(msg)
    entry <- if (!slot)
        regmatches(msg, regexec("(entry|element) ([0-9]+)", msg))[[1L]]
    qxStop("%s", if (slot) paste0(msg, ": check the transform with validObject()")
                 else msg,
           call = call, kind = if (slot) "transform" else "argument",
           arg = if (slot) "transform" else named,
           entry = if (length(entry)) as.integer(entry[3L]))
}

# "1 elements" as "1 element", in every message (the native routines' too).
singular <- function(msg)
    gsub("(^|[^0-9.,-])1 (element|cell|dimension|label|row|column|value)s\\b",
         "\\11 \\2", perl = TRUE,
         gsub("(^|[^0-9.,-])1 entries\\b", "\\11 entry", msg, perl = TRUE))

# For a name that is not among 'names': the one name meant instead (one
# that begins with it or that it begins with, as "agegroup" for "age", or
# the same but for case and punctuation), as the end of a message, with
# 'how' (a format of that name) saying what to do; "" when none is close.
didYouMean <- function(name, names, how) {
    key <- function(v) gsub("[^a-z0-9]", "", tolower(v))
    n <- key(name)
    m <- key(names)
    close <- names[nzchar(m) & nzchar(n) & (startsWith(m, n) | startsWith(n, m))]
    if (length(close) != 1L)
        return("")
    sprintf(": did you mean '%s'? %s", close, gsub("%s", close, how, fixed = TRUE))
}

# What an object is, for messages: "a list", "a data frame", "NULL".
describe <- function(x) {
    if (is.null(x)) return("NULL")
    what <- if (isS4(x) || inherits(x, "Date")) class(x)[1L]
        else if (is.data.frame(x)) "data frame"
        else if (is.factor(x)) "factor"
        else if (is.array(x) && is.object(x))
            sprintf("%s array of class '%s'", typeof(x), class(x)[1L])
        else if (is.array(x)) paste(typeof(x), "array")
        else if (is.environment(x)) "environment"
        else if (is.function(x)) "function"
        else if (is.list(x)) "list"
        else if (is.atomic(x)) paste(typeof(x), "vector")
        else typeof(x)
    withArticle(what)
}

# "a list", "an integer vector": 'what' after its indefinite article.
withArticle <- function(what)
    paste(if (grepl("^[aeiouAEIOU]", what)) "an" else "a", what)

showInt <- function(v)
    if (is.na(v)) "NA" else if (is.double(v)) sprintf("%.0f", v) else
        as.character(v)

showVec <- function(v)
    paste0("(", paste(vapply(v, showInt, ""), collapse = ", "), ")")

# The first few elements of a character vector, quoted, for messages.
showSome <- function(v, most = 5L) {
    shown <- paste0("'", utils::head(v, most), "'", collapse = ", ")
    if (length(v) > most) paste0(shown, ", ...") else shown
}

shapeOf <- function(ext, names)
    if (!length(ext)) "no dimensions" else
        paste(if (is.null(names)) ext else sprintf("%s %d", names, ext),
              collapse = " x ")

# A count beyond what R's integers and arrays hold, for messages:
# "3000000000 cells, more than 2147483647".
beyondInt <- function(n, what = "cells")
    sprintf("%.0f %s, more than %.0f", as.double(n), what, intMax)

plural <- function(n, word) sprintf("%d %s%s", n, word, if (n == 1L) "" else "s")

# Where long data belongs: said whenever a data frame arrives for an array.
longHint <- "make an array from long data with longToArray()"
