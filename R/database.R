# Long data in a database: longToArray() of a lazy table (dbplyr), grouped
# where the table lies, and arrayToLong() written to a table in pieces.
#
# Reading makes the mappings SQL.  The distinct labels of each mapped column
# come first (small queries, so a mapping that does not fit is refused
# before the large one); the mappings normalise them as for a data frame,
# giving each label its after subscript; these become a CASE expression (a
# few ranges of numbers, such as age groups, or a few labels) or a
# temporary table joined to the rows (crosswalks, weighted ones with a row
# per pair and its weight).  One GROUP BY of the after subscripts and of
# the columns without mappings then sums the values (or counts the rows),
# and only its rows come back: their labels and subscripts give the cells
# as the rows of a data frame do.  Rows that a mapping leaves out are kept
# in the grouping (under subscript 0), so that the labels of the other
# columns are those of every row.

#' @include long.R
NULL

isLazyTable <- function(data) inherits(data, "tbl_lazy")

# The packages a database table needs.
needDatabase <- function(call, pkgs = c("DBI", "dbplyr", "dplyr")) {
    miss <- pkgs[!vapply(pkgs, requireNamespace, NA, quietly = TRUE)]
    if (length(miss))
        qxStop("a database table needs the package%s %s: install.packages(c(%s))",
               if (length(miss) > 1L) "s" else "", paste(miss, collapse = ", "),
               paste(sprintf("\"%s\"", miss), collapse = ", "), call = call)
}

# CASE expressions hold at most this many branches, and their lists of
# values at most caseValues(con) values; other mappings are joined as
# temporary tables.  SQLite reads long lists slower than a join;
# PostgreSQL hashes them, and runs no query on a temporary table in
# parallel.
caseMost <- 64L
caseValues <- function(con) if (inherits(con, "SQLiteConnection")) 64L else 10000L

## ---- longToArray() of a table --------------------------------------------------

tableArray <- function(data, value, dims, duplicates, absent, allOthers, maps,
                       rename, valueDim, call) {
    needDatabase(call)
    con <- dbplyr::remote_con(data)
    source <- as.character(dbplyr::sql_render(data))
    a <- longArgs(colnames(data), value, dims, duplicates, absent, allOthers,
                  maps, call)
    proto <- DBI::dbGetQuery(con, sprintf("SELECT * FROM (%s) qx_t LIMIT 0",
                                          source))
    for (val in value)
        valueType(proto[[val]], val, call)
    q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
    if (a$duplicates == "error")
        tableDuplicates(con, source, a$dims, q, call)
    temps <- character(0)
    on.exit(for (t in temps) DBI::dbExecute(con, paste("DROP TABLE", q(t))),
            add = TRUE)
    nd <- length(a$dims)
    keys <- character(0)      # the SELECT list of the grouped rows
    joins <- character(0)
    weights <- character(0)
    flags <- character(0)
    cols <- vector("list", nd)
    for (d in seq_len(nd)) {
        name <- a$dims[d]
        col <- paste0("qx_t.", q(name))
        map <- mapOf(a$maps, name)
        key <- sprintf("qx_k%d", d)
        if (!length(map)) {
            keys[key] <- col
            cols[[d]] <- list(kept = TRUE, raw = key)
            next
        }
        if (is.null(map[[1L]])) {
            # summed over: every row needs a label (2 for NULL, 1 for "")
            empty <- if (is.character(proto[[name]]))
                sprintf(" WHEN %s = '' THEN 1", col) else ""
            flags[sprintf("qx_f%d", d)] <- sprintf(
                "CASE WHEN %s IS NULL THEN 2%s ELSE 0 END", col, empty)
            cols[[d]] <- list(kept = FALSE, name = name, flag = sprintf("qx_f%d", d))
            next
        }
        u <- DBI::dbGetQuery(con, sprintf("SELECT DISTINCT %s AS qx_u FROM (%s) qx_t",
                                          col, source))$qx_u
        cl <- labelCodes(u, name, NULL, FALSE, call)
        g <- longMapping(map[[1L]], name, cl$labels, call)
        nafter <- if (g$kept) length(g$labels) else 1L
        cols[[d]] <- list(kept = g$kept, labels = g$labels, after = key,
                          ind = c(seq_len(nafter), 0L),
                          weighted = !is.null(g$pairs))
        if (!is.null(g$pairs)) {
            p <- g$pairs
            k <- tabulate(p$from, length(cl$labels))
            pair <- unlist(lapply(cl$code, function(c)
                which(p$from == c)), use.names = FALSE)
            temps <- c(temps, tmp <- tempTable(con, data.frame(
                qx_key = rep(u, k[cl$code]), qx_code = p$to[pair],
                qx_weight = p$weight[pair])))
            joins <- c(joins, sprintf("LEFT JOIN %s qx_j%d ON %s = qx_j%d.qx_key",
                                      q(tmp), d, col, d))
            keys[key] <- sprintf("qx_j%d.qx_code", d)
            weights <- c(weights, sprintf("qx_j%d.qx_weight", d))
            next
        }
        to <- if (length(u)) g$ind[cl$code] else integer(0)
        expr <- caseOf(col, u, to, con)
        if (is.null(expr)) {
            temps <- c(temps, tmp <- tempTable(con, data.frame(qx_key = u,
                                                               qx_code = to)))
            joins <- c(joins, sprintf("LEFT JOIN %s qx_j%d ON %s = qx_j%d.qx_key",
                                      q(tmp), d, col, d))
            expr <- sprintf("qx_j%d.qx_code", d)
        }
        keys[key] <- expr
    }
    if (!any(vapply(cols, `[[`, NA, "kept")))
        qxStop("every label column is summed over: use sum() for the total",
               call = call, kind = "mapping")
    v <- vapply(if (is.null(value)) "1" else paste0("qx_t.", q(value)),
                function(v) paste(c(v, weights), collapse = " * "), "")
    vn <- sprintf("qx_v%d", seq_along(v))
    inner <- sprintf("SELECT %s FROM (%s) qx_t %s",
                     paste(sprintf("%s AS %s", c(keys, v, flags),
                                   c(names(keys), vn, names(flags))),
                           collapse = ", "),
                     source, paste(joins, collapse = " "))
    outer <- sprintf("SELECT %s, %s, %s%s FROM (%s) qx_r GROUP BY %s",
                     paste(names(keys), collapse = ", "),
                     paste(sprintf("CAST(SUM(%s) AS DOUBLE PRECISION) AS qx_sum%d",
                                   vn, seq_along(vn)), collapse = ", "),
                     paste(sprintf("SUM(CASE WHEN %s IS NULL THEN 1 ELSE 0 END) AS qx_na%d",
                                   vn, seq_along(vn)), collapse = ", "),
                     paste(sprintf(", MAX(%s) AS %s", names(flags), names(flags)),
                           collapse = ""),
                     inner, paste(names(keys), collapse = ", "))
    res <- DBI::dbGetQuery(con, outer)
    groupedArray(res, cols, a, value, proto, allOthers, rename, valueDim, call)
}

# The array of the grouped rows: their labels (columns without mappings)
# and after subscripts (mapped columns) give their cells, as the rows of a
# data frame do; the sums are doubles, made integers again where the
# value column is integer.
groupedArray <- function(res, cols, a, value, proto, allOthers, rename,
                         valueDim, call) {
    for (d in seq_along(cols)) {
        col <- cols[[d]]
        if (!is.null(col$flag) && length(f <- res[[col$flag]]) && max(f) > 0)
            noLabel(col$name, NULL, NA, if (max(f) == 2) NA else "", call)
        if (!is.null(col$raw)) {
            cl <- labelCodes(res[[col$raw]], a$dims[d], NULL, allOthers, call)
            cols[[d]] <- list(kept = TRUE, code = cl$code, labels = cl$labels)
        } else if (!is.null(col$after)) {
            code <- as.integer(res[[col$after]])
            code[is.na(code) | code == 0L] <- length(col$ind)
            cols[[d]]$code <- code
        }
    }
    cells <- rowCells(cols, a$dims, rename, call)
    s <- unlist(lapply(seq_len(max(1L, length(value))), function(j) {
        s <- as.double(res[[sprintf("qx_sum%d", j)]])
        s[res[[sprintf("qx_na%d", j)]] > 0] <- NA
        s
    }), use.names = FALSE)
    if (length(value) > 1L)
        cells <- stackedCells(cells, a$values, valueDim, call)
    out <- sumIntoCells(s, cells, a$absent, call)
    weighted <- any(vapply(cols, function(col) isTRUE(col$weighted), NA))
    if (!weighted && all(vapply(proto[value], is.integer, NA)) &&
        integerFill(a$absent)) {
        over <- which(abs(out) > intMax)
        if (length(over)) {
            overflowWarning(over, cells$ext, cells$labels, call)
            out[over] <- NA
        }
        storage.mode(out) <- "integer"
    }
    out
}

# A CASE expression giving the values 'u' of the column 'col' their codes
# 'to': ranges of numbers where the codes come in runs along the sorted
# values (age groups), else a list of values for each code (a crosswalk to
# a few after labels); NULL where either needs more than caseMost branches
# or the lists more than caseValues(con) values.
caseOf <- function(col, u, to, con) {
    if (!length(u))
        return("0")
    if (is.numeric(u) && !is.object(u)) {
        o <- order(u)
        runEnd <- c(which(diff(to[o]) != 0L), length(u))
        if (length(runEnd) <= caseMost) {
            hi <- u[o][runEnd]
            code <- to[o][runEnd]
            n <- length(hi)
            return(if (n == 1L) as.character(code) else
                sprintf("CASE %s ELSE %d END",
                        paste(sprintf("WHEN %s <= %s THEN %d", col,
                                      sprintf("%.17g", hi[-n]), code[-n]),
                              collapse = " "), code[n]))
        }
    }
    codes <- setdiff(unique(to), 0L)
    if (length(codes) > caseMost || length(u) > caseValues(con))
        return(NULL)
    if (!length(codes))
        return("0")
    lit <- literals(u, con)
    sprintf("CASE %s ELSE 0 END", paste(vapply(codes, function(k)
        sprintf("WHEN %s IN (%s) THEN %d", col,
                paste(lit[to == k], collapse = ", "), k), ""), collapse = " "))
}

# A temporary table of 'rows', dropped by the caller: created and filled by
# SQL of its own, a thousand rows a statement.
tempTable <- function(con, rows) {
    name <- sprintf("qx_map_%d_%s", Sys.getpid(),
                    paste(sample(c(letters, 0:9), 10L, TRUE), collapse = ""))
    q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
    types <- vapply(rows, function(col) DBI::dbDataType(con, col), "")
    DBI::dbExecute(con, sprintf("CREATE TEMPORARY TABLE %s (%s)", q(name),
                                paste(q(names(rows)), types, collapse = ", ")))
    lit <- lapply(rows, literals, con = con)
    n <- nrow(rows)
    for (start in if (n) seq.int(1, n, by = 1000) else integer(0)) {
        i <- seq.int(start, min(n, start + 999))
        DBI::dbExecute(con, sprintf("INSERT INTO %s VALUES %s", q(name),
            paste0("(", do.call(paste, c(lapply(lit, `[`, i), sep = ", ")),
                   ")", collapse = ", ")))
    }
    name
}

# SQL literals of the values 'x', doubles with every digit (the keys of a
# join must equal the values they came from).
literals <- function(x, con) {
    out <- if (is.double(x) && !is.object(x)) sprintf("%.17g", x)
           else if (is.integer(x) && !is.object(x)) as.character(x)
           else as.character(DBI::dbQuoteLiteral(con, x))
    out[is.na(x)] <- "NULL"
    out
}

# Two rows of one cell of the labels of the columns are an error naming
# the cell (a query that returns one such cell at most).
tableDuplicates <- function(con, source, dims, q, call) {
    cols <- paste(q(dims), collapse = ", ")
    hit <- DBI::dbGetQuery(con, sprintf(
        "SELECT %s, COUNT(*) AS qx_n FROM (%s) qx_t GROUP BY %s HAVING COUNT(*) > 1 LIMIT 1",
        cols, source, cols))
    if (!nrow(hit))
        return(invisible())
    qxStop("%d rows of 'data' are the same cell (%s): give duplicates = \"sum\" to add them",
           as.integer(hit$qx_n), paste(dims, vapply(dims, function(d)
               asLabels(hit[[d]]), ""), collapse = ", "), call = call)
}

## ---- arrayToLong() into a table --------------------------------------------------

# Rows written in pieces of at most this many (a piece of 2^17 rows of four
# label columns takes some 10 MB).
pieceRows <- 2^17

writeLong <- function(x, value, absent, con, name, call) {
    needDatabase(call, "DBI")
    src <- longSource(x, value, absent, call)
    if (!inherits(con, "DBIConnection"))
        qxStop("'con' must be a DBI connection (DBI::dbConnect()), not %s",
               describe(con), call = call)
    if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name))
        qxStop("'name' must be the name of a table, not %s",
               if (identical(name, "")) "\"\"" else describe(name), call = call)
    cols <- c(src$names, value)
    append <- DBI::dbExistsTable(con, name)
    if (append) {
        have <- DBI::dbListFields(con, name)
        if (!setequal(have, cols) || length(have) != length(cols))
            qxStop("the table '%s' has the columns %s, not those of the rows of 'x' (%s): give another 'name', or remove the table",
                   name, paste(have, collapse = ", "), paste(cols, collapse = ", "),
                   call = call)
        cols <- have
    }
    n <- length(x)
    start <- 1
    repeat {
        at <- if (n) seq.int(start, min(n, start + pieceRows - 1)) else integer(0)
        rows <- longRows(x, src, at, value, FALSE)[cols]
        if (nrow(rows) || !append)
            DBI::dbWriteTable(con, name, rows, append = append, row.names = FALSE)
        # the memory of a piece, free for the next one
        rows <- NULL
        gc(verbose = FALSE, full = FALSE)
        append <- TRUE
        start <- start + pieceRows
        if (start > n)
            break
    }
    invisible(name)
}
