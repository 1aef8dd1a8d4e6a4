# Period life tables along the age dimension of an array, for every cell of
# the other dimensions at once: the ages last (one extend), the recurrence
# over the few ages in vectorised R, the columns first (one extend).

# The columns of a life table, in order.
lifeColumns <- c("mx", "qx", "ax", "lx", "dx", "Lx", "Tx", "ex")

#' Life tables along the age dimension of an array
#'
#' A period life table for every cell of the other dimensions of `mx` (each
#' sex, region and year) at once, from the death rates by age, or from the
#' deaths and the exposure.
#'
#' The ages are read as [ageGroups()] reads them: single years or groups
#' (`"0"`, `"1-4"`, `"5-9"`, ..., `"85+"`), in any order and starting at any
#' age, without gaps, the oldest an open group.  For the age group of width
#' \eqn{n} starting at \eqn{x}:
#' \deqn{q_x = \frac{n\,m_x}{1 + (n - a_x)\,m_x}}{qx = n mx / (1 + (n - ax) mx)}
#' capped at 1, \eqn{d_x = l_x q_x}{dx = lx qx},
#' \eqn{l_{x+n} = l_x - d_x}{l(x+n) = lx - dx},
#' \eqn{L_x = n\,l_{x+n} + a_x d_x}{Lx = n l(x+n) + ax dx},
#' \eqn{T_x}{Tx} the sum of \eqn{L}{L} from \eqn{x}{x} up and
#' \eqn{e_x = T_x / l_x}{ex = Tx / lx}.  In the open group \eqn{q_x = 1}{qx =
#' 1}, \eqn{a_x = 1 / m_x}{ax = 1 / mx} and \eqn{L_x = l_x / m_x}{Lx = lx /
#' mx}.
#'
#' The average years lived in the age group by those who die in it,
#' \eqn{a_x}{ax}: with `ax = "cd"`, the rules of Coale and Demeny for ages 0
#' and 1-4 by sex, as given by Preston, Heuveline and Guillot (2001, table
#' 3.3), from \eqn{m_0}{m0}: for \eqn{m_0 \ge 0.107}{m0 >= 0.107}, \eqn{a_0}{a0}
#' is 0.350 (female) or 0.330 (male) and \eqn{{}_4a_1}{4a1} 1.361 or 1.352;
#' below, \eqn{a_0}{a0} is \eqn{0.053 + 2.800 m_0}{0.053 + 2.800 m0} or
#' \eqn{0.045 + 2.684 m_0}{0.045 + 2.684 m0}, and \eqn{{}_4a_1}{4a1}
#' \eqn{1.522 - 1.518 m_0}{1.522 - 1.518 m0} or
#' \eqn{1.651 - 2.816 m_0}{1.651 - 2.816 m0}; half the interval at the other
#' closed ages.  These need the sex of each table, unless the table starts
#' above age 0.  With `ax = "mid"`, half the interval at every closed age.
#'
#' A life table of an aggregate is that of its summed deaths and exposure:
#' `lifeTable(collapseArray(deaths, tr), collapseArray(exposure, tr))`.
#'
#' @param mx a numeric array of death rates with named dimnames, one of
#'   them `along`.  Two arrays given first, `lifeTable(deaths, exposure)`,
#'   are read as the deaths and the exposure.
#' @param along the name of the age dimension.
#' @param sex the name of a dimension of `mx` whose labels are read as female
#'   (`"F"`, `"female"`, `"women"`, ...) and male (`"M"`, `"male"`,
#'   `"men"`, ...), or `"female"` or `"male"` for the whole array.  Used
#'   only by `ax = "cd"`.
#' @param ax `"cd"` or `"mid"`.
#' @param radix the number alive at the youngest age, \eqn{l}{l} there.
#' @param deaths,exposure the deaths and the exposure by age, instead of
#'   `mx`: arrays of one `dim` and labels, as for [collapseRates()].
#' @return A double array with a first dimension `column` (`"mx"`, `"qx"`,
#'   `"ax"`, `"lx"`, `"dx"`, `"Lx"`, `"Tx"`, `"ex"`) followed by the
#'   dimensions of `mx` in their order, the ages in order of age.  A rate
#'   that is `NA` at a closed age makes `NA` what depends on it: qx, dx and
#'   Lx there, lx, dx and Lx above, and Tx and ex at every age; a
#'   negative rate, and a zero or `NA` rate in the open group, are errors
#'   naming the cell; so is a table without an open group.
#' @references Preston SH, Heuveline P, Guillot M (2001). Demography:
#'   measuring and modeling population processes. Blackwell, Oxford.
#' @examples
#' ages <- c("0", "1-4", sprintf("%d-%d", seq(5, 80, 5), seq(9, 84, 5)), "85+")
#' m <- c(0.0062, 0.0003, 0.0001, 0.0001, 0.0003, 0.0005, 0.0006, 0.0008,
#'        0.0011, 0.0016, 0.0026, 0.0040, 0.0062, 0.0097, 0.0151, 0.0245,
#'        0.0410, 0.0700, 0.1600)
#' mx <- array(c(m, m * 1.5), c(19, 2),
#'             dimnames = list(age = ages, sex = c("Female", "Male")))
#' lt <- lifeTable(mx, sex = "sex")
#' lt["ex", "0", ]          # life expectancy at birth by sex
#' round(lt[, 1:4, "Female"], 4)
#'
#' # from deaths and exposure, and for an aggregate of regions
#' pop <- array(2e4, c(19, 2, 3), c(dimnames(mx), list(region = c("a", "b", "c"))))
#' deaths <- pop * c(mx) * rep(c(0.9, 1, 1.2), each = 38)
#' lifeTable(deaths, pop, sex = "sex")["ex", "0", , ]
#' all <- collapseTransform(pop, region = NULL)
#' lifeTable(collapseArray(deaths, all), collapseArray(pop, all),
#'           sex = "sex")["ex", "0", ]
#' @seealso [standardizeRates()], [collapseRates()], [ageGroups()]
#' @export
lifeTable <- function(mx, along = "age", sex = NULL, ax = c("cd", "mid"),
                      radix = 1e5, deaths = NULL, exposure = NULL) {
    call <- sys.call()
    if (!missing(mx) && is.array(along)) {
        deaths <- mx
        exposure <- along
        along <- "age"
        mx <- NULL
    } else if (missing(mx)) mx <- NULL
    if (is.null(mx)) {
        if (is.null(deaths) || is.null(exposure))
            qxStop("give 'mx', or 'deaths' and 'exposure'", call = call,
                   arg = "mx")
        checkEvents(deaths, exposure, c("deaths", "exposure"), call)
        mx <- ratio(deaths, exposure)
        name <- "deaths"
    } else {
        if (!is.null(deaths) || !is.null(exposure))
            qxStop("give either 'mx' or 'deaths' and 'exposure', not both",
                   call = call)
        name <- "mx"
    }
    ax <- oneOf(ax, "ax", c("cd", "mid"), call)
    if (!is.numeric(radix) || length(radix) != 1L || !isTRUE(radix > 0 && radix < Inf))
        qxStop("'radix' must be a single number above 0, not %s",
               if (is.numeric(radix) && length(radix) == 1L) format(radix)
               else describe(radix), call = call)
    arrayArg(mx, call, labelled = TRUE, name = name)
    labels <- alignLabels(dimnames(mx), name, call, unique = TRUE)
    if (!is.character(along) || length(along) != 1L || !along %in% names(labels))
        qxStop("'along' must name the age dimension of '%s' (%s), not %s", name,
               paste(names(labels), collapse = ", "),
               if (is.character(along) && length(along) == 1L)
                   sprintf("'%s'", along) else describe(along), call = call)
    what <- sprintf("dimension '%s' of '%s'", along, name)
    ages <- ageSpans(labels[[along]], what, call)
    o <- ages$order
    lo <- ages$lo[o]
    hi <- ages$hi[o]
    k <- length(o)
    if (is.finite(hi[k]))
        qxStop("the life tables of '%s' have no open age group: the oldest label of %s is '%s' (give the last group as \"%s+\")",
               name, what, labels[[along]][o[k]], showInt(lo[k]), call = call,
               kind = "labels")
    width <- hi - lo + 1
    # the ages in order, in their place: the array as inner x k x outer
    # cells, 'cells[[i]]' the positions of age i of every table, the next
    # age of a cell 'inner' cells on
    p <- match(along, names(labels))
    ext <- dim(mx)
    inner <- prod(ext[seq_len(p - 1L)])
    outer <- length(mx) %/% (inner * k)
    sorted <- labels
    sorted[[along]] <- labels[[along]][o]
    m <- if (identical(o, seq_len(k))) mx
         else alignTo(mx, labels, sorted, call, c(name, name))
    # a plain vector, so that rbind() below reads each column as one row
    m <- as.double(m)
    if (length(m) && !isTRUE(min(m, na.rm = TRUE) >= 0)) {
        q <- which(m < 0)[1L]
        qxStop("'%s' gives the rate %s in the cell%s, but rates must be at least 0",
               name, format(m[q], digits = 15), cellLabel(q, ext, sorted),
               call = call)
    }
    first <- rep(seq_len(inner), outer) +
        rep(inner * k * (seq_len(outer) - 1L), each = inner)
    cells <- lapply(seq_len(k) - 1L, function(i) first + i * inner)
    open <- m[cells[[k]]]
    bad <- which(is.na(open) | open <= 0)
    if (length(bad))
        qxStop("'%s' gives the rate %s in the open age group%s: a life table needs a rate above 0 there",
               name, format(open[bad[1L]], digits = 15),
               cellLabel(cells[[k]][bad[1L]], ext, sorted), call = call)
    # the widths of the ages, recycled over the outer cells
    n <- rep(width, each = inner)
    a <- rep(n / 2, outer)
    if (ax == "cd" && lo[1L] == 0 && width[1L] == 1) {
        female <- femaleTables(sex, labels, along, inner, outer, call)
        m0 <- m[cells[[1L]]]
        high <- m0 >= 0.107
        a[cells[[1L]]] <- ifelse(female, ifelse(high, 0.350, 0.053 + 2.800 * m0),
                                 ifelse(high, 0.330, 0.045 + 2.684 * m0))
        if (k > 2L && lo[2L] == 1 && hi[2L] == 4)
            a[cells[[2L]]] <- ifelse(female, ifelse(high, 1.361, 1.522 - 1.518 * m0),
                                     ifelse(high, 1.352, 1.651 - 2.816 * m0))
    }
    a[cells[[k]]] <- 1 / open
    q <- n * m / (1 + (n - a) * m)
    q[cells[[k]]] <- 1
    if (isTRUE(suppressWarnings(max(q, na.rm = TRUE)) > 1))
        q[which(q > 1)] <- 1
    l <- rep(radix, length(m))
    alive <- radix
    for (i in seq_len(k - 1L)) {
        alive <- alive - alive * q[cells[[i]]]
        l[cells[[i + 1L]]] <- alive
    }
    d <- l * q
    # l - d is l at the next age
    L <- n * (l - d) + a * d
    L[cells[[k]]] <- l[cells[[k]]] / open
    tt <- L
    total <- L[cells[[k]]]
    for (i in rev(seq_len(k - 1L))) {
        total <- total + L[cells[[i]]]
        tt[cells[[i]]] <- total
    }
    table <- rbind(m, q, a, l, d, L, tt, tt / l, deparse.level = 0L)
    dim(table) <- c(length(lifeColumns), ext)
    dimnames(table) <- c(list(column = lifeColumns), sorted)
    table
}

# For each table (the cells of the dimensions other than 'along', 'inner'
# of them before it and 'outer' after), whether it is female, from 'sex':
# a dimension whose labels are read as female and male, or "female" or
# "male".
femaleTables <- function(sex, labels, along, inner, outer, call) {
    others <- setdiff(names(labels), along)
    hint <- "ax = \"cd\" reads the Coale-Demeny rules at ages 0 and 1-4 by sex"
    if (is.null(sex)) {
        guess <- others[tolower(others) %in% c("sex", "gender")]
        qxStop("%s: give the sex dimension (%s) or sex = \"female\" or \"male\", or use ax = \"mid\"",
               hint, if (length(guess)) sprintf("sex = \"%s\"", guess[1L])
                     else "sex = \"<dimension>\"", call = call)
    }
    if (!is.character(sex) || length(sex) != 1L || is.na(sex))
        qxStop("'sex' must be a dimension name, \"female\" or \"male\", not %s",
               describe(sex), call = call)
    if (sex %in% others) {
        read <- readSex(labels[[sex]])
        bad <- which(is.na(read))
        if (length(bad))
            qxStop("the label '%s' of dimension '%s' is read neither as female nor as male: %s",
                   labels[[sex]][bad[1L]], sex, hint, call = call, kind = "labels")
        ext <- lengths(labels, FALSE)
        p <- match(sex, names(labels))
        before <- prod(ext[seq_len(p - 1L)])
        if (p > match(along, names(labels)))
            before <- before / ext[match(along, names(labels))]
        return(rep(rep(read, each = before), length.out = inner * outer))
    }
    read <- readSex(sex)
    if (is.na(read))
        qxStop("'sex' is '%s', which is neither a dimension of the rates (%s) nor \"female\" or \"male\"",
               sex, paste(others, collapse = ", "), call = call)
    rep(read, inner * outer)
}

# TRUE for labels read as female, FALSE as male, NA for others.
readSex <- function(labels) {
    s <- tolower(trimws(labels))
    ifelse(s %in% c("f", "female", "females", "woman", "women", "girls"), TRUE,
           ifelse(s %in% c("m", "male", "males", "man", "men", "boys"), FALSE, NA))
}
