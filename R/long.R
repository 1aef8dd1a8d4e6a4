# Long data frames to labelled arrays and back.

#' Make a labelled array from long data, and long data from an array
#'
#' `longToArray()` makes an array with named dimnames from a data frame in
#' long form: one column per dimension holding the labels of the cells, and
#' one column of values.  `arrayToLong()` does the reverse, giving a data
#' frame like [as.data.frame.table()]'s, with one row per cell.  Both work
#' with tables of a database too (see the section Databases).
#'
#' @section Labels:
#' The labels of a dimension, and their order, come from its column:
#' * a factor gives its levels, in their order, unused levels included (as
#'   in [table()] and [xtabs()]): an age factor with levels `0` to `100`
#'   gives 101 ages even where some have no row;
#' * a character column gives its distinct values, sorted as [sort()]
#'   sorts them (in the collation of the locale, as [factor()] does),
#'   except that ages are put in order of age: when every value is a
#'   single year (`"9"`), a closed group (`"5-9"`) or an open group
#'   (`"100+"`), and none overlap, `"0-4"`, `"5-9"`, `"10-14"`, `"100+"`
#'   come in this order, where [sort()] puts `"10-14"` and `"100+"` before
#'   `"5-9"`;
#' * numbers, logical values and dates give their distinct values sorted as
#'   values (so 9 comes before 10), then turned into labels by
#'   [as.character()], except that whole numbers are written in full
#'   (`"100000"`, where [factor()] gives `"1e+05"`).  Values with the same
#'   label, as 0.3 and 0.1 + 0.2, are one label, as in [factor()].
#'
#' With `dims` not given, an array of more than 100 cells for each row of
#' `data` is warned of before it is made (a column of ids left in the data
#' gives one cell per id for every combination of the other labels): give
#' `dims` to name the label columns.
#'
#' With `dims` not given, a double column holding numbers that are not
#' whole (a column of rates or shares left in the data) is not taken as a
#' label column: it is an error naming it, and `dims` names the label
#' columns when such a column is meant as labels.
#'
#' A label column with `NA` (or `NaN`) or an empty string `""` in some row
#' is an error naming the column and the row: such a row has no cell.  Drop
#' the row, or give it a label.  A factor level that is `NA` or `""` is
#' refused too, even unused.
#'
#' @section Mappings:
#' Each argument in `...`, named after a label column (or each element of
#' `.maps`, which also takes columns named like the arguments, such as
#' `dims`), groups, sums over or subsets that dimension in any form that
#' the labelled form of [collapseTransform()] takes: `sex = NULL` sums over
#' the column, `age = ageGroups(width = 5, open = 85)` groups the ages,
#' `district = crosswalk` maps districts to regions, `region =
#' keepLabels("N", "S")` keeps some labels, and so on.  A mapping reads the
#' labels of its column as described above, so the result is identical to
#' the array without mappings collapsed by the same mappings; but that
#' fine array is never built: each row is mapped to its cell of the
#' grouped array and the values are summed into the cells in one pass.
#' Rows whose label a mapping leaves out add nothing.  Through a weighted
#' crosswalk each row sends its shares to the after labels of its label,
#' so the result (a double array) is all.equal to the fine array collapsed
#' through the weighted transform.  Under [ageGroups()],
#' ages without a row are allowed, the groups then labelled by their
#' breaks, and a group without rows is `absent`.  `absent` is the value of
#' the cells of the grouped array that no row gives; `duplicates = "error"`
#' refuses two rows of one cell of the labels before mapping, also where a
#' mapping leaves their label out.
#'
#' @section Values:
#' With `value = NULL` each row counts once: the result is the integer
#' array of the numbers of rows of each cell, as [table()] gives.
#'
#' Several value columns give one array with a new last dimension, named
#' `valueDim`, whose labels are the names of `value` where it has them,
#' else the names of the columns: wide data with a column per year is read
#' in one call as `value = c("2020" = "pop2020", "2021" = "pop2021"),
#' valueDim = "year"`.  The mappings apply to every value column, and the
#' result is integer only where every value column is.
#'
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
#' @section Databases:
#' `data` may be a table of a database, as a lazy table of the package
#' dbplyr (`dplyr::tbl(con, "census")` on a DBI connection, or any query
#' built on it with dplyr's verbs), which is never read into R: the
#' mappings become SQL (label codes and [ageGroups()] as `CASE`
#' expressions, crosswalks, plain or weighted, as joins to temporary
#' tables that are removed afterwards), one `GROUP BY` of the cells sums
#' the values (or counts the rows), and only its rows come back.  The
#' labels of the mapped columns are read first, by a query for their
#' distinct values, so that a mapping that does not fit them is refused
#' before the large query.  The result is identical to that of the table
#' read into a data frame (`dplyr::collect()`) and given to
#' `longToArray()`: the same labels in the same order, an integer array
#' for an integer value column; sums of doubles may differ in their last
#' bits, as the database adds them in its own order.  Messages about a
#' row say "a row of the table", and `duplicates = "error"` names the
#' cell.  This needs the packages DBI, dbplyr and dplyr.
#'
#' With `con` and `name`, `arrayToLong()` writes the rows to the table
#' `name` of the DBI connection `con` instead of returning them, in pieces
#' of at most a million rows (so the whole long data frame is never in
#' memory), the label columns as character vectors.  It creates the table
#' or appends to it; a table whose columns are not those of the rows is
#' an error naming both.
#'
#' @param data a data frame (a tibble or a data table will do) with one row
#'   per cell, or a table of a database (see the section Databases).
#' @param value the name of the column of values in `data`, the names of
#'   several (see the section Values), or `NULL` to count the rows; for
#'   `arrayToLong()`, the name to give it.
#' @param dims the names of the label columns, in the order of the
#'   dimensions of the result; by default every column of `data` but
#'   `value`, in their order.  The columns become the dimensions, named
#'   after them.
#' @param duplicates what to do with two rows of the same cell: `"sum"`
#'   adds their values, `"error"` refuses them, naming the rows.
#' @param absent for `longToArray()`, the value of cells that no row
#'   gives: a single number, or `NA`; for `arrayToLong()`, `NULL` (a row
#'   for every cell), or a number or `NA`: cells of that value get no row.
#' @param ... mappings of label columns, each named after its column (see
#'   the section Mappings).  Columns named like the arguments of
#'   `longToArray()`, or like the start of their names (`a`, `d`, `val`),
#'   are mapped through `.maps`.
#' @param .maps a named list of mappings, in addition to `...`.
#' @param valueDim the name of the last dimension of the result when
#'   `value` names several columns.
#' @param .rename new names for kept dimensions, as `c(<column> = "<after
#'   name>")`: `district = crosswalk, .rename = c(district = "region")`.
#' @param x an integer or double array with named dimnames (a [table()] or
#'   [xtabs()] result will do): its dimensions named, distinctly, and every
#'   dimension labelled.
#' @param stringsAsFactors whether the label columns of the result are
#'   factors (the default, as for [as.data.frame.table()]) whose levels are
#'   the labels in array order, or character vectors.
#' @param con,name a DBI connection and the name of a table to write the
#'   rows to (see the section Databases).
#' @return `longToArray()`: an array (no class) with one dimension per name
#'   in `dims` and the labels as its named dimnames.
#'
#'   `arrayToLong()`: a data frame with one row per cell of `x`, the first
#'   dimension varying fastest: one column per dimension, named after it,
#'   then the column `value` with the cells' values, and automatic row
#'   names (with `con`, the table's name, invisibly).  It is [identical()]
#'   to `as.data.frame.table(x, responseName =
#'   value, stringsAsFactors = stringsAsFactors)` when no extent of `x` is
#'   0 and `absent` is `NULL` (an empty array gives no rows and a column
#'   for each dimension).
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
#'
#' # grouped as it is read: five-year groups, the sexes summed, districts
#' # into regions
#' set.seed(1)
#' deaths <- expand.grid(age = 0:99, sex = c("F", "M"),
#'                       district = c("d1", "d2", "d3"))
#' deaths$count <- rpois(nrow(deaths), 3)
#' deaths <- deaths[sample(nrow(deaths)), ]
#' regions <- data.frame(district = c("d1", "d2", "d3"),
#'                       region = c("North", "North", "South"))
#' grouped <- longToArray(deaths, "count", age = ageGroups(width = 10, open = 80),
#'                        sex = NULL, district = regions,
#'                        .rename = c(district = "region"))
#' grouped
#' fine <- longToArray(deaths, "count")
#' stopifnot(identical(grouped, collapseArray(fine, collapseTransform(fine,
#'   age = ageGroups(width = 10, open = 80), sex = NULL, district = regions,
#'   .rename = c(district = "region")))))
#'
#' # text ages come in order of age
#' dimnames(longToArray(data.frame(age = c("10-14", "5-9", "0-4", "15+"),
#'                                 n = 1:4), "n"))
#'
#' # counting rows; a weighted crosswalk splitting district d2
#' longToArray(deaths, NULL, c("sex", "district"), sex = NULL)
#' split <- data.frame(from = c("d1", "d2", "d2", "d3"),
#'                     to = c("North", "North", "South", "South"),
#'                     weight = c(1, 0.5, 0.5, 1))
#' longToArray(deaths, "count", age = NULL, district = split)
#'
#' # a table of a database, grouped where it lies
#' if (requireNamespace("RSQLite", quietly = TRUE) &&
#'     requireNamespace("dbplyr", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "deaths", deaths)
#'   census <- dplyr::tbl(con, "deaths")
#'   inDb <- longToArray(census, "count", age = ageGroups(width = 10, open = 80),
#'                       sex = NULL, district = regions,
#'                       .rename = c(district = "region"))
#'   stopifnot(identical(inDb, grouped))
#'   # and an array written back, without its empty cells
#'   arrayToLong(fine, "count", absent = 0, con = con, name = "fine")
#'   DBI::dbGetQuery(con, "SELECT COUNT(*) FROM fine")
#'   DBI::dbDisconnect(con)
#' }
#' @seealso [collapseTransform()], which takes the result as its `x`;
#'   [ageGroups()].
#' @export
longToArray <- function(data, value = "value",
                        dims = setdiff(columnsOf(data), value),
                        duplicates = c("sum", "error"), absent = 0, ...,
                        .maps = NULL, .rename = NULL, valueDim = "variable") {
    call <- sys.call()
    if (missing(data))
        refuseMissing(c("data"), environment(), call)
    maps <- list(...)
    if (!is.null(.maps)) {
        if (!is.list(.maps) || is.data.frame(.maps) || is.object(.maps))
            qxStop("'.maps' must be a named list of mappings, not %s",
                   describe(.maps), call = call)
        maps <- c(maps, .maps)
    }
    if (isLazyTable(data))
        return(tableArray(data, value, dims, duplicates, absent, missing(dims),
                          maps, .rename, valueDim, call))
    longArray(data, value, dims, duplicates, absent, missing(dims), maps,
              .rename, valueDim, call)
}

#' @rdname longToArray
#' @export
arrayToLong <- function(x, value = "value", stringsAsFactors = TRUE,
                        absent = NULL, con = NULL, name = NULL) {
    call <- sys.call()
    if (missing(x))
        refuseMissing("x", environment(), call)
    if (!is.null(con) || !is.null(name))
        return(writeLong(x, value, absent, con, name, call))
    longFrame(x, value, stringsAsFactors, absent, call)
}

## ---- longToArray ------------------------------------------------------------

# The column names of a data frame or of a database table.
columnsOf <- function(data) if (isLazyTable(data)) colnames(data) else names(data)

longArray <- function(data, value, dims, duplicates, absent, allOthers, maps,
                      rename, valueDim, call) {
    if (!is.data.frame(data))
        qxStop("'data' must be a data frame with a column per dimension and a value column, or a database table (dplyr::tbl()), not %s",
               describe(data), call = call)
    a <- longArgs(names(data), value, dims, duplicates, absent, allOthers,
                  maps, call)
    vs <- lapply(if (is.null(value)) list(NULL) else value, longValues,
                 data = data, call = call)
    acc <- newCells()
    fine <- list()
    for (d in a$dims) {
        col <- longColumn(data[[d]], d, data, mapOf(a$maps, d), a$duplicates,
                          allOthers, call)
        fine[[d]] <- list(code = if (a$duplicates == "error") col$code,
                          fine = col$fine)
        acc <- addColumn(acc, col)
        col <- NULL
    }
    cells <- finishCells(acc, a$dims, rename, call)
    acc <- NULL
    if (allOthers && cells$ncell > 100 * max(1, nrow(data)))
        tooManyCells(cells, fine, a$dims, nrow(data), call)
    if (a$duplicates == "error" && nrow(data) > 1L)
        fineDuplicates(fine, a$dims, data, call)
    if (!is.null(cells$from)) {
        # rows sent to several cells by weighted crosswalks
        vs <- lapply(vs, function(v) v[cells$from] * cells$weight)
    }
    if (length(vs) > 1L)
        cells <- stackedCells(cells, a$values, valueDim, call)
    sumIntoCells(if (length(vs) == 1L) vs[[1L]] else unlist(vs, use.names = FALSE),
                 cells, a$absent, call)
}

# With several value columns, the cells of each along a new last dimension
# 'valueDim' labelled 'values': the rows of the second column follow those
# of the first, their cells a whole array further, and so on.
stackedCells <- function(cells, values, valueDim, call) {
    if (!is.character(valueDim) || length(valueDim) != 1L || is.na(valueDim) ||
        !nzchar(valueDim))
        qxStop("'valueDim' must be a name for the dimension of the value columns, not %s",
               describe(valueDim), call = call)
    if (valueDim %in% names(cells$labels))
        qxStop("'valueDim' is '%s', the name of a dimension of the result: choose another name for the dimension of the value columns",
               valueDim, call = call)
    k <- length(values)
    ncell <- as.double(cells$ncell) * k
    if (ncell > intMax)
        qxStop("the labels of (%s) and %d value columns give %s cells, more than 2147483647",
               paste(sprintf("%s: %d", names(cells$labels), cells$ext), collapse = ", "),
               k, format(ncell, big.mark = ",", scientific = FALSE), call = call)
    pos <- cells$pos
    shift <- rep(seq.int(0, k - 1L) * cells$ncell, each = length(pos))
    cells$pos <- rep.int(pos, k) + shift * (rep.int(pos, k) > 0L)
    cells$ext <- c(cells$ext, k)
    cells$ncell <- as.integer(ncell)
    cells$labels[[valueDim]] <- values
    cells
}

# A warning before an array of more than 100 cells a row, when 'dims' was
# not given: a column of ids (the one with the most labels) left in the
# data.
tooManyCells <- function(cells, cols, dims, n, call) {
    ext <- vapply(cols, function(col) length(col$fine), 0L)
    qxWarn("the label columns give %s cells, more than 100 times the %s of 'data': is '%s' (%d labels) a column of ids?  Give 'dims' to name the label columns",
           format(cells$ncell, big.mark = ","), plural(n, "row"),
           dims[which.max(ext)], max(ext), call = call)
}

# The mapping of column 'd' as a list of one element, or an empty list.
mapOf <- function(maps, d) if (d %in% names(maps)) maps[d] else list()

# The checks of the arguments that name columns ('cols' those of the data),
# the same for a data frame and a database table.
longArgs <- function(cols, value, dims, duplicates, absent, allOthers, maps,
                     call) {
    values <- NULL
    if (!is.null(value)) {
        if (!is.character(value) || !length(value) || anyNA(value))
            qxStop("'value' must be the name of a column of 'data' (or the names of several) or NULL to count the rows, not %s",
                   describe(value), call = call)
        if (!all(nzchar(value)))
            qxStop("'value' is \"\": give the name of the column of values",
                   call = call)
        bad <- value[!value %in% cols]
        if (length(bad))
            qxStop("'value' is '%s', which is not a column of 'data' (%s)",
                   bad[1L], listNames(cols), call = call)
        if (anyDuplicated(value))
            qxStop("'value' names '%s' twice", value[anyDuplicated(value)],
                   call = call)
        values <- if (is.null(names(value))) value else
            ifelse(is.na(names(value)) | names(value) == "", value, names(value))
        if (anyDuplicated(values))
            qxStop("the names of 'value' give the label '%s' twice",
                   values[anyDuplicated(values)], call = call)
    }
    if (!is.character(dims))
        qxStop("'dims' must be a character vector of column names, not %s",
               describe(dims), call = call)
    if (!length(dims)) {
        if (allOthers)
            qxStop("'data' has no column besides the value column '%s'", value[1L],
                   call = call)
        qxStop("'dims' must name at least one column of 'data'", call = call)
    }
    bad <- which(is.na(dims) | !dims %in% cols)
    if (length(bad))
        qxStop("'dims' names '%s', which is not a column of 'data' (%s)",
               dims[bad[1L]], listNames(cols), call = call)
    if (anyDuplicated(dims))
        qxStop("'dims' names '%s' twice", dims[anyDuplicated(dims)], call = call)
    if (any(both <- value %in% dims))
        qxStop("'%s' is named both in 'value' and in 'dims'", value[both][1L],
               call = call)
    used <- c(dims, value)
    twice <- used[used %in% cols[duplicated(cols)]]
    if (length(twice))
        qxStop("'data' has two columns named '%s'", twice[1L], call = call)
    if ("" %in% dims)
        qxStop("'dims' names a column of 'data' without a name", call = call)
    duplicates <- oneOf(duplicates, "duplicates", c("sum", "error"), call)
    if (length(absent) != 1L || !(is.numeric(absent) || is.na(absent)) ||
        is.factor(absent) || !is.null(dim(absent)))
        qxStop("'absent' must be a single number or NA, not %s",
               describe(absent), call = call)
    list(dims = dims, duplicates = duplicates, absent = absent,
         values = values, maps = longMaps(maps, dims, value, call))
}

# The values of the rows: the value column, checked, or 1 for each row when
# 'value' is NULL (counting the rows).
longValues <- function(data, value, call) {
    if (is.null(value))
        return(rep.int(1L, nrow(data)))
    v <- data[[value]]
    valueType(v, value, call)
    v
}

# A value column must hold numbers.
valueType <- function(v, value, call) {
    if (!is.numeric(v) || is.factor(v) || !is.null(dim(v)))
        qxStop("the 'value' column '%s' must be numeric, not %s", value,
               if (is.factor(v)) "a factor"
               else if (!is.null(dim(v))) "a matrix"
               else if (is.object(v))
                   sprintf("%s: give it as numbers with as.numeric()",
                           withArticle(class(v)[1L]))
               else describe(v), call = call)
}

# One label column: the code of each row, the labels, and under a mapping
# (a list of one element, named after the column, or an empty list) the
# after subscript of each label ('ind', 0 to leave it out), the after labels
# and the weighted pairs.  A column summed over needs labels, not codes,
# unless duplicates are looked for.
longColumn <- function(x, name, data, map, duplicates, allOthers, call) {
    if (length(map) && is.null(map[[1L]]) && duplicates == "sum" &&
        !is.factor(x)) {
        labelsPresent(x, name, data, call)
        return(list(kept = FALSE))
    }
    cl <- labelCodes(x, name, data, allOthers && !length(map), call)
    col <- list(kept = TRUE, code = cl$code, labels = cl$labels,
                fine = cl$labels)
    if (length(map)) {
        g <- longMapping(map[[1L]], name, cl$labels, call)
        col$kept <- g$kept
        col$ind <- g$ind
        col$pairs <- g$pairs
        if (g$kept) col$labels <- g$labels
    }
    col
}

# The cell of each row in the array of the kept columns (0 for a row that a
# mapping leaves out), built one column at a time so that only one
# column's codes live beside the cells: the first kept dimension's
# subscript plus, for each other dimension, a table of offsets (its after
# subscript less 1 times its multiplier; NA for a label left out) read at
# the row's code.  (The table read at the codes comes first in each sum,
# so that R writes the sum into that fresh vector.)  Rows whose label a
# weighted crosswalk splits are repeated, one per pair: 'from' the row of
# each, 'weight' its share.
newCells <- function()
    list(pos = NULL, first = TRUE, mult = 1, excluded = FALSE, kept = logical(0),
         labels = list(), from = NULL, weight = NULL)

addColumn <- function(acc, col) {
    acc$kept <- c(acc$kept, col$kept)
    if (col$kept)
        acc$labels <- c(acc$labels, list(col$labels))
    code <- col$code
    if (is.null(code))
        return(acc)
    if (!is.null(acc$from))
        code <- code[acc$from]
    ind <- col$ind
    if (!is.null(col$pairs)) {
        sp <- splitRows(code, col$pairs, length(col$fine))
        if (!is.null(acc$pos))
            acc$pos <- acc$pos[sp$from]
        acc$from <- if (is.null(acc$from)) sp$from else acc$from[sp$from]
        acc$weight <- if (is.null(acc$weight)) sp$weight
                      else acc$weight[sp$from] * sp$weight
        nafter <- length(col$labels)
        code <- sp$to + (sp$to == 0L) * (nafter + 1L)
        ind <- c(seq_len(nafter), 0L)
    }
    if (!is.null(ind) && any(ind == 0L)) {
        acc$excluded <- TRUE
        ind[ind == 0L] <- NA
    }
    if (col$kept) {
        n <- length(col$labels)
        if (acc$mult * n > intMax) {
            # too many cells: refused once every column is read
            acc$mult <- acc$mult * n
            return(acc)
        }
        offset <- if (acc$first) ind
                  else ((if (is.null(ind)) seq_len(n) else ind) - 1L) *
                      as.integer(acc$mult)
        acc$pos <- if (is.null(acc$pos)) {
            if (is.null(offset)) code else offset[code]
        } else if (is.null(offset)) code + acc$pos
        else offset[code] + acc$pos
        acc$first <- FALSE
        acc$mult <- acc$mult * n
    } else if (anyNA(ind)) {
        offset <- c(0L, NA)[is.na(ind) + 1L]
        acc$pos <- if (is.null(acc$pos)) offset[code] else offset[code] + acc$pos
    }
    acc
}

# The cells of 'acc' once every column is added: the positions, the
# extents and the labels of the kept dimensions, named after 'dims' and
# 'rename'.
finishCells <- function(acc, dims, rename, call) {
    kept <- acc$kept
    if (!any(kept))
        qxStop("every label column is summed over: use sum() for the total",
               call = call, kind = "mapping")
    labels <- acc$labels
    ext <- lengths(labels, use.names = FALSE)
    ncell <- prod(as.double(ext))
    if (ncell > intMax)
        qxStop("the labels of (%s) give %s",
               paste(sprintf("%s: %d", dims[kept], ext), collapse = ", "),
               beyondInt(ncell), call = call)
    names(labels) <- renamed(dims, kept, rename, call)[kept]
    pos <- acc$pos
    if (acc$excluded)
        pos[is.na(pos)] <- 0L
    list(pos = pos, excluded = acc$excluded, ext = ext, ncell = as.integer(ncell),
         labels = labels, from = acc$from, weight = acc$weight)
}

# The cells of the rows of the columns 'cols'.
rowCells <- function(cols, dims, rename, call)
    finishCells(Reduce(addColumn, cols, newCells()), dims, rename, call)

# Rows of the before codes 'code' sent along the weighted pairs of their
# label: the row of each pair, its after subscript (0 for a share left out)
# and its weight.
splitRows <- function(code, pairs, nlabels) {
    k <- tabulate(pairs$from, nlabels)
    start <- cumsum(k) - k
    each <- k[code]
    from <- rep.int(seq_along(code), each)
    pair <- start[code][from] + (seq_along(from) - rep.int(cumsum(each) - each, each))
    list(from = from, to = pairs$to[pair], weight = pairs$weight[pair])
}

# The values summed into their cells: the array, its cells that no row
# gives 'absent'.
sumIntoCells <- function(v, cells, absent, call) {
    pos <- cells$pos
    ncell <- cells$ncell
    ext <- cells$ext
    labels <- cells$labels
    integerResult <- is.integer(v) && integerFill(absent)
    fill <- if (integerResult) as.integer(absent) else as.double(absent)
    n <- length(v)
    count <- NULL
    if (!n || !ncell) {
        out <- rep(fill, ncell)
    } else if (!cells$excluded && max(count <- tabulate(pos, ncell)) <= 1L) {
        # at most one row per cell: the values are the cells
        out <- rep(fill, ncell)
        out[pos] <- v
    } else {
        # one collapse over the rows as a one-dimensional before array
        rows <- if (is.integer(v) && !integerResult) as.double(v) else v
        attributes(rows) <- list(dim = n)
        tr <- routineTransform(list(pos), ncell)
        if (integerResult) {
            overflow <- FALSE
            out <- withCallingHandlers(.Call(C_collapse_R, rows, tr),
                                       warning = function(w) {
                                           overflow <<- TRUE
                                           invokeRestart("muffleWarning")
                                       })
            rows <- NULL
            if (overflow) {
                over <- if (!anyNA(v)) which(is.na(out)) else {
                    rows <- as.double(v)
                    attributes(rows) <- list(dim = n)
                    which(abs(.Call(C_collapse_R, rows, tr)) > intMax)
                }
                overflowWarning(over, ext, labels, call)
            }
        } else {
            out <- .Call(C_collapse_R, rows, tr)
        }
        if (!identical(fill, 0) && !identical(fill, 0L))
            out[(if (is.null(count)) tabulate(pos, ncell) else count) == 0L] <- fill
    }
    dim(out) <- ext
    dimnames(out) <- labels
    out
}

# Whether 'absent' can fill the cells of an integer array: NA or a whole
# number in the integer range.
integerFill <- function(absent) is.na(absent) || isWholeInt(absent)

overflowWarning <- function(over, ext, labels, call)
    qxWarn("integer overflow in the sum of %d cell(s), which become NA (the first is %s): give the 'value' column as double with as.numeric()",
           length(over), cellAt(over[1L], ext, labels), call = call)

# The mappings of label columns, each named once after a column in 'dims'.
longMaps <- function(maps, dims, value, call) {
    if (!length(maps))
        return(maps)
    keys <- names(maps)
    if (is.null(keys) || anyNA(keys) || any(keys == ""))
        qxStop("the mappings in '...' and '.maps' must be named after label columns of 'data' (%s)",
               listNames(dims), call = call, kind = "mapping")
    bad <- setdiff(keys, dims)
    if (length(bad))
        qxStop("'%s' is not a label column of 'data' (%s)%s", bad[1L],
               listNames(dims),
               if (bad[1L] %in% value) ": it is the value column"
               else didYouMean(bad[1L], dims, "Name the mapping after it (%s = ...), and rename the dimension it makes with '.rename'"),
               call = call, kind = "mapping")
    if (anyDuplicated(keys))
        qxStop("'%s' is given twice", keys[anyDuplicated(keys)], call = call,
               kind = "mapping")
    maps
}

# A mapping of a label column in normalised form: whether the dimension is
# kept, the after subscript of each label (0 to leave it out), the after
# labels, and the pairs of a weighted crosswalk, as the labelled collapse
# reads it.  Ages without rows are allowed ('sparse').
longMapping <- function(map, name, labels, call) {
    if (!length(labels))
        return(list(kept = !mappingDrops(map), ind = integer(0),
                    labels = character(0)))
    dim <- dimOf(name, labels, length(labels))
    dim$sparse <- TRUE
    normaliseMapping(map, dim, call)
}

# Two rows of one cell of the labels of the columns (before any mapping,
# so also rows whose label a mapping leaves out) are an error naming them.
fineDuplicates <- function(cols, dims, data, call) {
    at <- 0
    mult <- 1
    for (col in cols) {
        at <- at + (col$code - 1) * mult
        mult <- mult * length(col$fine)
    }
    j <- anyDuplicated(at)
    if (!j)
        return(invisible())
    i <- match(at[j], at)
    qxStop("%s and %s of 'data' are the same cell (%s): give duplicates = \"sum\" to add them",
           rowOf(data, i), rowOf(data, j),
           cellOf(lapply(cols, `[[`, "code"),
                  `names<-`(lapply(cols, `[[`, "fine"), dims), j),
           call = call)
}

# The labels of the cell at position p: "age 0, sex F".
cellAt <- function(p, ext, labels) {
    m <- arrayInd(p, ext)
    paste(names(labels), vapply(seq_along(ext), function(d)
        labels[[d]][m[d]], ""), collapse = ", ")
}

# The cell codes of the rows and the labels of one label column, refusing a
# row without a label, and, when 'fractions' is TRUE, a double column with
# numbers that are not whole (a column of values, not labels).
labelCodes <- function(x, name, data, fractions = FALSE, call = NULL) {
    if (is.factor(x)) {
        labels <- levels(x)
        # the codes as they are, without the attributes (one copy)
        code <- x
        attributes(code) <- NULL
        storage.mode(code) <- "integer"
        if (anyNA(code))
            noLabel(name, data, which(is.na(code))[1L], NA, call)
        bad <- is.na(labels) | labels == ""
        if (any(bad)) {
            r <- which(bad[code])
            if (length(r))
                noLabel(name, data, r[1L], labels[code[r[1L]]], call)
            qxStop("column '%s' of 'data' has the unused level %s: drop it with droplevels()",
                   name, if (is.na(labels[bad][1L])) "NA" else "\"\"", call = call)
        }
        if (anyDuplicated(labels))
            qxStop("column '%s' of 'data' has the level '%s' twice", name,
                   labels[anyDuplicated(labels)], call = call)
        return(list(code = code, labels = labels))
    }
    if (!typeof(x) %in% c("character", "double", "integer", "logical") ||
        !is.null(dim(x)))
        qxStop("column '%s' of 'data' must hold labels (character, factor, numbers, dates or logical), not %s",
               name, if (!is.null(dim(x))) "a matrix" else describe(x), call = call)
    if (is.integer(x) && !is.object(x) && length(x) && !is.na(lo <- min(x))) {
        # a compact range of integers: its values by counting, not hashing
        # (the codes are the values less the least, less the gaps)
        span <- max(x) - as.double(lo) + 1
        if (span <= 2 * length(x) + 1e5) {
            at <- if (lo == 1L) x else x - (lo - 1L)
            present <- tabulate(at, span) > 0L
            return(list(code = if (all(present)) at else cumsum(present)[at],
                        labels = as.character(which(present) + lo - 1L)))
        }
    }
    # the distinct values of a sample of rows, sorted, and one match() of
    # the column against them; where the sample misses values, again with
    # those added
    n <- length(x)
    u <- unique(if (n > 65536L) x[seq.int(1, n, length.out = 4096L)] else x)
    repeat {
        if (anyNA(u))
            noLabel(name, data, which(is.na(x))[1L], NA, call)
        if (fractions && is.double(x) && !is.object(x) &&
            any(frac <- is.finite(u) & u != trunc(u))) {
            r <- match(u[frac][1L], x)
            qxStop("column '%s' of 'data' holds numbers that are not whole (%s is %s), so it is not taken as a label column: give 'dims' to name the label columns",
                   name, rowOf(data, r), format(x[r], digits = 15), call = call)
        }
        sorted <- sort(u)
        labels <- asLabels(sorted)
        if (is.character(x) && !is.null(o <- ageOrder(labels))) {
            # ages ("0-4", "5-9", "10-14", "100+") in order of age
            sorted <- sorted[o]
            labels <- labels[o]
        }
        code <- match(x, sorted)
        if (!anyNA(code))
            break
        u <- c(u, unique(x[is.na(code)]))
    }
    if (any(labels == ""))
        noLabel(name, data, match(sorted[labels == ""][1L], x), "", call)
    if (anyDuplicated(labels)) {
        merged <- unique(labels)
        code <- match(labels, merged)[code]
        labels <- merged
    }
    list(code = code, labels = labels)
}

# A column that is summed over: what labelCodes() refuses, without the
# codes.
labelsPresent <- function(x, name, data, call) {
    if (!typeof(x) %in% c("character", "double", "integer", "logical") ||
        !is.null(dim(x)))
        labelCodes(x, name, data, FALSE, call)
    if (anyNA(x))
        noLabel(name, data, which(is.na(x))[1L], NA, call)
    if (is.character(x) && any(empty <- x == ""))
        noLabel(name, data, which(empty)[1L], "", call)
    invisible()
}

noLabel <- function(name, data, row, label, call = NULL)
    qxStop("column '%s' of 'data' has %s in %s: drop the row or give it a label", name,
           if (is.na(label)) "an NA label" else "an empty label \"\"",
           rowOf(data, row), call = call)

# "row 3", or "row 3 ('17')" when the data frame has row names; "a row of
# the table" for a database table (NULL).
rowOf <- function(data, i)
    if (is.null(data)) "a row of the table" else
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
oneOf <- function(arg, name, choices, call = NULL) {
    if (identical(arg, choices))
        return(choices[1L])
    hit <- if (is.character(arg) && length(arg) == 1L && !is.na(arg))
        pmatch(arg, choices) else NA
    if (is.na(hit))
        qxStop("'%s' must be %s", name,
               paste(sprintf("\"%s\"", choices), collapse = " or "), call = call)
    choices[hit]
}

## ---- arrayToLong ------------------------------------------------------------

longFrame <- function(x, value, stringsAsFactors, absent, call) {
    src <- longSource(x, value, absent, call)
    if (!is.logical(stringsAsFactors) || length(stringsAsFactors) != 1L ||
        is.na(stringsAsFactors))
        qxStop("'stringsAsFactors' must be TRUE or FALSE", call = call)
    longRows(x, src, NULL, value, stringsAsFactors)
}

# The labels and extents of an array given to arrayToLong(), its argument
# checks done.
longSource <- function(x, value, absent, call) {
    if (is.data.frame(x))
        qxStop("'x' is a data frame, which is long already: longToArray() makes an array from it", call = call)
    arrayArg(x, call, labelled = TRUE)
    labels <- labelsOf(x, "x", call = call)$labels
    nm <- names(labels)
    ext <- dim(x)
    for (i in seq_along(labels))
        if (is.null(labels[[i]])) {
            if (ext[i] > 0L)
                qxStop("dimension '%s' of 'x' has no labels", nm[i], call = call)
            labels[i] <- list(character(0))
        }
    if (!is.character(value) || length(value) != 1L || is.na(value) ||
        value == "")
        qxStop("'value' must be a name for the value column, not %s",
               if (is.character(value) && length(value) == 1L &&
                   !is.na(value)) "\"\"" else describe(value), call = call)
    if (value %in% nm)
        qxStop("'value' is '%s', the name of a dimension of 'x': choose another name for the value column",
               value, call = call)
    if (!is.null(absent) &&
        (length(absent) != 1L || !(is.numeric(absent) || is.na(absent)) ||
         is.factor(absent) || !is.null(dim(absent))))
        qxStop("'absent' must be NULL (every cell a row), a single number or NA, not %s",
               describe(absent), call = call)
    list(labels = labels, ext = ext, names = nm, absent = absent)
}

# The rows of the cells at positions 'at' (every cell for NULL) of 'x',
# those whose value is 'absent' left out.
longRows <- function(x, src, at, value, stringsAsFactors) {
    labels <- src$labels
    ext <- src$ext
    vals <- if (is.null(at)) as.vector(x) else x[at]
    absent <- src$absent
    if (!is.null(absent)) {
        keep <- if (is.na(absent)) !is.na(vals) else is.na(vals) | vals != absent
        if (!all(keep)) {
            at <- if (is.null(at)) which(keep) else at[keep]
            vals <- vals[keep]
        }
    }
    n <- length(vals)
    cols <- vector("list", length(labels) + 1L)
    each <- 1L
    for (i in seq_along(labels)) {
        code <- if (is.null(at)) rep(rep(seq_len(ext[i]), each = each),
                                     length.out = n)
                else as.integer(((at - 1) %/% each) %% ext[i]) + 1L
        cols[[i]] <- if (stringsAsFactors)
            structure(code, levels = labels[[i]], class = "factor")
        else labels[[i]][code]
        each <- each * ext[i]
    }
    cols[[length(cols)]] <- vals
    names(cols) <- c(src$names, value)
    structure(cols, row.names = .set_row_names(n), class = "data.frame")
}
