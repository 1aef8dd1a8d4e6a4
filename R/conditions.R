# Conditions and the helpers that write messages: every error and warning
# of the R layer is raised here.

## ---- conditions -------------------------------------------------------------

# Raises every error of the R layer.  The condition has class
# c("quadrix_error_<kind>", "quadrix_error", "error", "condition"), where
# 'kind' is "argument" (an argument of the wrong type, length or value),
# "mapping" (a mapping of a labelled constructor), "labels" (labels that do
# not fit) or "transform" (a transform that breaks a rule), and is reported
# under 'call': the user's call of the exported function, which passes it
# down.
qxStop <- function(fmt, ..., call = NULL, kind = "argument")
    stop(qxCondition(fmt, ..., call = call, kind = kind, type = "error"))

# Likewise every warning, of class "quadrix_warning_<kind>", "quadrix_warning".
qxWarn <- function(fmt, ..., call = NULL, kind = "argument")
    warning(qxCondition(fmt, ..., call = call, kind = kind, type = "warning"))

qxCondition <- function(fmt, ..., call, kind, type) {
    msg <- if (...length()) sprintf(fmt, ...) else fmt
    structure(list(message = msg, call = if (is.language(call)) call),
              class = c(sprintf("quadrix_%s_%s", type, kind),
                        paste0("quadrix_", type), type, "condition"))
}

# What an object is, for messages: "a list", "a data frame", "NULL".
describe <- function(x) {
    if (is.null(x)) return("NULL")
    what <- if (isS4(x) || inherits(x, "Date")) class(x)[1L]
        else if (is.data.frame(x)) "data frame"
        else if (is.factor(x)) "factor"
        else if (is.array(x)) paste(typeof(x), "array")
        else if (is.environment(x)) "environment"
        else if (is.function(x)) "function"
        else if (is.list(x)) "list"
        else if (is.atomic(x)) paste(typeof(x), "vector")
        else typeof(x)
    paste(if (grepl("^[aeiouAEIOU]", what)) "an" else "a", what)
}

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

plural <- function(n, word) sprintf("%d %s%s", n, word, if (n == 1L) "" else "s")

# Where long data belongs: said whenever a data frame arrives for an array.
longHint <- "make an array from long data with longToArray()"
