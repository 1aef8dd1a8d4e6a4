# Long data frames to labelled arrays and back.

#' Make a labelled array from long data, and long data from an array
#'
#' `longToArray()` makes an array with named dimnames from a data frame in
#' long form: one column per dimension holding the labels of the cells, and
#' one column of values.  `arrayToLong()` does the reverse, giving a data
#' frame like [as.data.frame.table()]'s, with one row per cell.
#'
#' @section Labels:
#' The labels of a dimension, and their order, come from its column:
#' * a factor gives its levels, in their order, unused levels included (as
#'   in [table()] and [xtabs()]): an age factor with levels `0` to `100`
#'   gives 101 ages even where some have no row;
#' * a character column gives its distinct values, sorted as [sort()]
#'   sorts them (in the collation of the locale, as [factor()] does);
#' * numbers, logical values and dates give their distinct values sorted as
#'   values (so 9 comes before 10), then turned into labels by
#'   [as.character()], except that whole numbers are written in full
#'   (`"100000"`, where [factor()] gives `"1e+05"`).  Values with the same
#'   label, as 0.3 and 0.1 + 0.2, are one label, as in [factor()].
#'
#' A label column with `NA` (or `NaN`) or an empty string `""` in some row
#' is an error naming the column and the row: such a row has no cell.  Drop
#' the row, or give it a label.  A factor level that is `NA` or `""` is
#' refused too, even unused.
#'
#' @section Values:
#' The value column must be numeric (integer or double); a factor, a
#' character or a logical column is refused, naming the column.  An `NA`
#' value makes its cell `NA`.  The result is an integer array when the value
#' column is integer and `absent` is `NA` or a whole number, else a double
#' array.  Duplicated cells are summed in double precision (exactly, for
#' whole numbers below \eqn{2^{53}}{2^53}); an integer sum beyond the integer range becomes `NA` with a warning, as
#' for [sum()].
#'
#' A data frame with no rows gives an array whose extents are the numbers
#' of levels of its factor columns (every cell `absent`), and 0 for its
#' other label columns.
#'
#' @param data a data frame (a tibble or a data table will do) with one row
#'   per cell.
#' @param value the name of the column of values in `data`; for
#'   `arrayToLong()`, the name to give it.
#' @param dims the names of the label columns, in the order of the
#'   dimensions of the result; by default every column of `data` but
#'   `value`, in their order.  The columns become the dimensions, named
#'   after them.
#' @param duplicates what to do with two rows of the same cell: `"sum"`
#'   adds their values, `"error"` refuses them, naming the rows.
#' @param absent the value of cells that no row gives: a single number, or
#'   `NA`.
#' @param x an integer or double array with named dimnames (a [table()] or
#'   [xtabs()] result will do): its dimensions named, distinctly, and every
#'   dimension labelled.
#' @param stringsAsFactors whether the label columns of the result are
#'   factors (the default, as for [as.data.frame.table()]) whose levels are
#'   the labels in array order, or character vectors.
#' @return `longToArray()`: an array (no class) with one dimension per name
#'   in `dims` and the labels as its named dimnames.
#'
#'   `arrayToLong()`: a data frame with one row per cell of `x`, the first
#'   dimension varying fastest: one column per dimension, named after it,
#'   then the column `value` with the cells' values, and automatic row
#'   names.  It is [identical()] to `as.data.frame.table(x, responseName =
#'   value, stringsAsFactors = stringsAsFactors)` when no extent of `x` is
#'   0 (an empty array gives no rows and a column for each dimension).
#'   `longToArray(arrayToLong(x))` is `x` (without its class or other
#'   attributes) when no label of `x` is an empty string.
#' @examples
#' deaths <- data.frame(age = c(0, 1, 2, 0, 2),
#'                      sex = c("F", "F", "F", "M", "M"),
#'                      count = c(5L, 1L, 2L, 7L, 3L))
#' longToArray(deaths, "count")
#' longToArray(deaths, "count", absent = NA)
#' # the dimensions in another order; unused factor levels are kept
#' deaths$sex <- factor(deaths$sex, levels = c("M", "F", "X"))
#' longToArray(deaths, "count", dims = c("sex", "age"))
#'
#' # two rows of one cell are added, or refused
#' twice <- rbind(deaths, deaths[1, ])
#' longToArray(twice, "count")["0", ]
#' try(longToArray(twice, "count", duplicates = "error"))
#'
#' # the Titanic passengers, from long form to an array and back
#' long <- arrayToLong(Titanic, "n")
#' head(long)
#' x <- longToArray(long, "n")
#' stopifnot(identical(x, unclass(Titanic)),
#'           identical(arrayToLong(x, "n"), long))
#' # the same as xtabs(), without the class
#' admissions <- as.data.frame(UCBAdmissions)
#' stopifnot(all(longToArray(admissions, "Freq") ==
#'               xtabs(Freq ~ ., admissions)))
#' @seealso [collapseTransform()], which takes the result as its `x`.
#' @export
longToArray <- function(data, value = "value",
                        dims = setdiff(names(data), value),
                        duplicates = c("sum", "error"), absent = 0) {
    longArray(data, value, dims, duplicates, absent, missing(dims))
}

#' @rdname longToArray
#' @export
arrayToLong <- function(x, value = "value", stringsAsFactors = TRUE) {
    longFrame(x, value, stringsAsFactors)
}

## ---- longToArray ------------------------------------------------------------

longArray <- function(data, value, dims, duplicates, absent, allOthers) {
    if (!is.data.frame(data))
        qxStop("'data' must be a data frame with a column per dimension and a value column, not %s",
               describe(data))
    cols <- names(data)
    if (!is.character(value) || length(value) != 1L || is.na(value))
        qxStop("'value' must be the name of a column of 'data', not %s",
               describe(value))
    if (!value %in% cols)
        qxStop("'value' is '%s', which is not a column of 'data' (%s)",
               value, listNames(cols))
    if (!is.character(dims))
        qxStop("'dims' must be a character vector of column names, not %s",
               describe(dims))
    if (!length(dims)) {
        if (allOthers)
            qxStop("'data' has no column besides the value column '%s'", value)
        qxStop("'dims' must name at least one column of 'data'")
    }
    bad <- which(is.na(dims) | !dims %in% cols)
    if (length(bad))
        qxStop("'dims' names '%s', which is not a column of 'data' (%s)",
               dims[bad[1L]], listNames(cols))
    if (anyDuplicated(dims))
        qxStop("'dims' names '%s' twice", dims[anyDuplicated(dims)])
    if (value %in% dims)
        qxStop("'%s' is named both in 'value' and in 'dims'", value)
    used <- c(dims, value)
    twice <- used[used %in% cols[duplicated(cols)]]
    if (length(twice))
        qxStop("'data' has two columns named '%s'", twice[1L])
    if ("" %in% dims)
        qxStop("'dims' names a column of 'data' without a name")
    duplicates <- oneOf(duplicates, "duplicates", c("sum", "error"))
    if (length(absent) != 1L || !(is.numeric(absent) || is.na(absent)) ||
        is.factor(absent) || !is.null(dim(absent)))
        qxStop("'absent' must be a single number or NA, not %s",
               describe(absent))

    v <- data[[value]]
    if (!is.numeric(v) || is.factor(v) || !is.null(dim(v)))
        qxStop("the 'value' column '%s' must be numeric, not %s", value,
               if (is.factor(v)) "a factor" else
                   if (!is.null(dim(v))) "a matrix" else describe(v))
    codes <- vector("list", length(dims))
    labels <- vector("list", length(dims))
    names(labels) <- dims
    for (d in seq_along(dims)) {
        cl <- labelCodes(data[[dims[d]]], dims[d], data)
        codes[[d]] <- cl$code
        labels[[d]] <- cl$labels
    }
    ext <- lengths(labels, use.names = FALSE)
    ncell <- prod(as.double(ext))
    if (ncell > intMax)
        qxStop("the labels of (%s) give %s cells, more than 2147483647",
               paste(sprintf("%s: %d", dims, ext), collapse = ", "),
               format(ncell, big.mark = ",", scientific = FALSE))
    # cell positions, first dimension fastest; within the integer range
    # since no position exceeds ncell
    pos <- codes[[1L]]
    mult <- ext[1L]
    for (d in seq_along(dims)[-1L]) {
        pos <- pos + (codes[[d]] - 1L) * mult
        mult <- mult * ext[d]
    }

    integerResult <- is.integer(v) &&
        (is.na(absent) || (absent == trunc(absent) &&
                           abs(absent) <= intMax))
    fill <- if (integerResult) as.integer(absent) else as.double(absent)
    out <- rep(fill, ncell)
    count <- tabulate(pos, ncell)
    if (!length(count) || max(count) <= 1L) {
        out[pos] <- v
    } else if (duplicates == "error") {
        j <- anyDuplicated(pos)
        i <- match(pos[j], pos)
        qxStop("%s and %s of 'data' are the same cell (%s): give duplicates = \"sum\" to add them",
               rowOf(data, i), rowOf(data, j), cellOf(codes, labels, j))
    } else {
        sums <- cellSums(as.double(v), pos, count)
        if (integerResult) {
            over <- which(abs(sums) > intMax)
            if (length(over)) {
                j <- match(which(count > 0L)[over[1L]], pos)
                qxWarn("integer overflow in the sum of %d cell(s), which become NA (the first is %s): give the 'value' column as double with as.numeric()",
                       length(over), cellOf(codes, labels, j))
                sums[over] <- NA
            }
            sums <- as.integer(sums)
        }
        out[count > 0L] <- sums
    }
    dim(out) <- ext
    dimnames(out) <- labels
    out
}

# The sums of the occupied cells, in increasing order of position, each
# added in row order in double precision.  With the rows sorted by cell,
# round k adds the k-th row of every cell that has one; the rows of a cell
# beyond the first 'rounds' are added by rowsum().
cellSums <- function(v, pos, count, rounds = 16L) {
    v <- v[order(pos, method = "radix")]
    n <- count[count > 0L]
    before <- cumsum(n) - n
    sums <- v[before + 1L]
    for (k in seq_len(min(max(n), rounds))[-1L]) {
        more <- which(n >= k)
        sums[more] <- sums[more] + v[before[more] + k]
    }
    heavy <- which(n > rounds)
    if (length(heavy)) {
        rest <- n[heavy] - rounds
        rows <- rep(before[heavy] + rounds, rest) + sequence(rest)
        sums[heavy] <- sums[heavy] +
            as.vector(rowsum(v[rows], rep(seq_along(heavy), rest),
                             reorder = TRUE))
    }
    sums
}

# The cell codes of the rows and the labels of one label column, refusing a
# row without a label.
labelCodes <- function(x, name, data) {
    if (is.factor(x)) {
        labels <- levels(x)
        code <- as.vector(unclass(x))
        storage.mode(code) <- "integer"
        if (anyNA(code))
            noLabel(name, data, which(is.na(code))[1L], NA)
        bad <- is.na(labels) | labels == ""
        if (any(bad)) {
            r <- which(bad[code])
            if (length(r))
                noLabel(name, data, r[1L], labels[code[r[1L]]])
            qxStop("column '%s' of 'data' has the unused level %s: drop it with droplevels()",
                   name, if (is.na(labels[bad][1L])) "NA" else "\"\"")
        }
        if (anyDuplicated(labels))
            qxStop("column '%s' of 'data' has the level '%s' twice", name,
                   labels[anyDuplicated(labels)])
        return(list(code = code, labels = labels))
    }
    if (!typeof(x) %in% c("character", "double", "integer", "logical") ||
        !is.null(dim(x)))
        qxStop("column '%s' of 'data' must hold labels (character, factor, numbers, dates or logical), not %s",
               name, if (!is.null(dim(x))) "a matrix" else describe(x))
    if (is.integer(x) && !is.object(x) && length(x) && !anyNA(x)) {
        # a compact range of integers: its values by counting, not hashing
        lo <- min(x)
        span <- max(x) - as.double(lo) + 1
        if (span <= 2 * length(x) + 1e5) {
            at <- x - lo + 1L
            present <- tabulate(at, span) > 0L
            return(list(code = cumsum(present)[at],
                        labels = as.character(which(present) + lo - 1L)))
        }
    }
    u <- unique(x)
    if (anyNA(u))
        noLabel(name, data, which(is.na(x))[1L], NA)
    sorted <- sort(u)
    # whole numbers in full (100000, not 1e+05), and 0 for -0
    labels <- as.character(sorted)
    if (is.double(x) && !is.object(x)) {
        whole <- sorted == trunc(sorted) & abs(sorted) < 2^53
        labels[whole] <- sprintf("%.0f", sorted[whole] + 0)
    }
    if (any(labels == ""))
        noLabel(name, data, match(sorted[labels == ""][1L], x), "")
    code <- match(x, sorted)
    if (anyDuplicated(labels)) {
        merged <- unique(labels)
        code <- match(labels, merged)[code]
        labels <- merged
    }
    list(code = code, labels = labels)
}

noLabel <- function(name, data, row, label)
    qxStop("column '%s' of 'data' has %s in %s: drop the row or give it a label", name,
           if (is.na(label)) "an NA label" else "an empty label \"\"",
           rowOf(data, row))

# "row 3", or "row 3 ('17')" when the data frame has row names.
rowOf <- function(data, i)
    if (.row_names_info(data) < 0L) sprintf("row %d", i) else
        sprintf("row %d ('%s')", i, row.names(data)[i])

# The labels of the cell of row j: "age 0, sex F".
cellOf <- function(codes, labels, j)
    paste(names(labels),
          vapply(seq_along(codes), function(d) labels[[d]][codes[[d]][j]], ""),
          collapse = ", ")

# Names for a message: "a, b, c" or "a, b, c, ... (12 columns)".
listNames <- function(x, n = 6L)
    if (length(x) <= n) paste(x, collapse = ", ") else
        sprintf("%s, ... (%d columns)", paste(x[seq_len(n)], collapse = ", "),
                length(x))

# A choice among 'choices', partially matched as by match.arg().
oneOf <- function(arg, name, choices) {
    if (identical(arg, choices))
        return(choices[1L])
    hit <- if (is.character(arg) && length(arg) == 1L && !is.na(arg))
        pmatch(arg, choices) else NA
    if (is.na(hit))
        qxStop("'%s' must be %s", name,
               paste(sprintf("\"%s\"", choices), collapse = " or "))
    choices[hit]
}

## ---- arrayToLong ------------------------------------------------------------

longFrame <- function(x, value, stringsAsFactors) {
    if (is.data.frame(x))
        qxStop("'x' is a data frame, which is long already: longToArray() makes an array from it")
    if (!is.array(x))
        qxStop("'x' must be an array with named dimnames, not %s", describe(x))
    if (!is.numeric(x) || is.factor(x))
        qxStop("'x' must be an integer or double array, not %s", typeof(x))
    labels <- labelsOf(x, "x", call = call)$labels
    nm <- names(labels)
    ext <- dim(x)
    for (i in seq_along(labels))
        if (is.null(labels[[i]])) {
            if (ext[i] > 0L)
                qxStop("dimension '%s' of 'x' has no labels", nm[i])
            labels[i] <- list(character(0))
        }
    if (!is.character(value) || length(value) != 1L || is.na(value) ||
        value == "")
        qxStop("'value' must be a name for the value column, not %s",
               if (is.character(value) && length(value) == 1L &&
                   !is.na(value)) "\"\"" else describe(value))
    if (value %in% nm)
        qxStop("'value' is '%s', the name of a dimension of 'x': choose another name for the value column",
               value)
    if (!is.logical(stringsAsFactors) || length(stringsAsFactors) != 1L ||
        is.na(stringsAsFactors))
        qxStop("'stringsAsFactors' must be TRUE or FALSE")
    n <- length(x)
    cols <- vector("list", length(labels) + 1L)
    each <- 1L
    for (i in seq_along(labels)) {
        code <- rep(rep(seq_len(ext[i]), each = each),
                    length.out = n)
        cols[[i]] <- if (stringsAsFactors)
            structure(code, levels = labels[[i]], class = "factor")
        else labels[[i]][code]
        each <- each * ext[i]
    }
    cols[[length(cols)]] <- as.vector(x)
    names(cols) <- c(nm, value)
    structure(cols, row.names = .set_row_names(n), class = "data.frame")
}
