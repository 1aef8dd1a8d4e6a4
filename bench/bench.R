# Benchmarks of the native routines against the honest limit of each job
# and against base R and CRAN idioms for the same job.
#
# usage: QX_LIB=<lib> Rscript bench/bench.R [group ...]
#   groups: large, percall, random, scaling (default: all, and then the results
#   replace bench/RESULTS.md above its line "## Where the time goes")
#   QX_BENCH_CASES=a,d,m1 limits the large group to those cases.
#
# Candidates of one scenario run interleaved, one call each per round, with
# a minor garbage collection before each call.  A ratio is formed within
# each round and the figure is its median over the rounds.  Tables are
# printed in Markdown.

all_groups <- c("large", "percall", "random", "scaling")
groups <- commandArgs(trailingOnly = TRUE)
if (length(groups) == 0) groups <- all_groups
if (length(bad <- setdiff(groups, all_groups)))
  stop("unknown group: ", paste(bad, collapse = ", "),
       "; choose from ", paste(all_groups, collapse = ", "))

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
script_dir <- bench_setup(packages = c("bench", "matrixStats", "collapse"),
                          quadrix = FALSE)$dir
limits <- load_limits(script_dir)
read_limit <- function(x, like, n, huge)
  .Call(limits$qxb_limit, x, like, n, huge)
minflt <- function() .Call(limits$qxb_minflt)

qx_sym <- function(name) getNativeSymbolInfo(name, PACKAGE = "quadrix")

# ---- timing and printing ---------------------------------------------------

# Runs each function of 'fns' (named) once per round, interleaved, after one
# warm-up call each; returns the seconds per call ('inner' calls per
# function call) and the minor page faults of each call, as matrices of
# rounds x candidates.
time_rounds <- function(fns, rounds, inner = 1, collect = TRUE) {
  for (f in fns) f()
  invisible(gc(FALSE))
  dn <- list(NULL, names(fns))
  t <- pf <- matrix(NA_real_, rounds, length(fns), dimnames = dn)
  for (r in seq_len(rounds))
    for (k in seq_along(fns)) {
      f <- fns[[k]]
      if (collect) invisible(gc(FALSE, FALSE, FALSE))
      p0 <- minflt()
      t0 <- hires_time()
      f()
      t1 <- hires_time()
      pf[r, k] <- minflt() - p0
      t[r, k] <- (t1 - t0) / inner
    }
  list(time = t, faults = pf)
}

# Median over the rounds of the per-round ratio a / b (columns of a
# rounds x candidates matrix, or vectors of rounds).
mratio <- function(a, b) median(a / b)
col_medians <- function(t) apply(t, 2, median)

# A compiled function that evaluates the call 'expr' n times.
repeat_call <- function(expr, n)
  compiler::cmpfun(eval(bquote(function()
    for (i in seq_len(.(n))) .(expr)), globalenv()))

ns <- function(s) round(s * 1e9)

md_table <- function(df) {
  df[] <- lapply(df, as.character)
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", ncol(df)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(df)))
    cat("| ", paste(unlist(df[i, ]), collapse = " | "), " |\n", sep = "")
  cat("\n")
}

same_values <- function(a, b, what) {
  ok <- if (is.integer(a) && is.integer(b)) identical(as.vector(a), as.vector(b))
        else isTRUE(all.equal(as.vector(a), as.numeric(as.vector(b)),
                              tolerance = 1e-10))
  if (!ok) stop("results differ: ", what)
}

conditions <- function() {
  first <- function(f, pat = NULL) tryCatch({
    l <- readLines(f, warn = FALSE)
    if (!is.null(pat)) sub(".*: ", "", grep(pat, l, value = TRUE)[1]) else l[1]
  }, error = function(e) "?")
  thp <- "/sys/kernel/mm/transparent_hugepage/"
  cat("Date:", format(Sys.time(), "%Y-%m-%d %H:%M %Z"), "| commit",
      commit_id(script_dir), " \n")
  cat("Machine:", first("/proc/cpuinfo", "model name"), "|", R.version.string,
      "|", paste(utils::packageVersion("quadrix")), "|",
      load_line("load average before"), " \n")
  cat("Transparent huge pages: enabled `", first(paste0(thp, "enabled")),
      "`, defrag `", first(paste0(thp, "defrag")), "`  \n\n", sep = "")
}

# ---- large arrays ------------------------------------------------------------

`%||%` <- function(a, b) if (is.null(a)) b else a

# Long data into an array: a one-dimensional array of n cells collapsed
# into 'groups' after cells by an 'indices' vector as long as the array,
# its entries in random order or sorted.
long_scenarios <- function() {
  C <- function(x, tr) .Call("collapse_R", x, tr, PACKAGE = "quadrix")
  one <- function(n, groups, sorted, what, peers = TRUE) {
    v <- sample.int(groups, n, replace = TRUE)
    if (sorted) v <- sort(v)
    x <- array(runif(n), n)
    tr <- structure(list(), indices = list(v), dims = 1L,
                    dimAfter = as.integer(groups))
    g <- GRP(v)
    idioms <- list("collapse::fsum, GRP" = function()
      fsum(as.vector(x), g = g, na.rm = FALSE, use.g.names = FALSE))
    if (peers)
      idioms$"rowsum(reorder = TRUE)" = function()
        rowsum(as.vector(x), v, reorder = TRUE)
    list(what = what, q = function() C(x, tr), input = list(x, v),
         idioms = idioms, goal = 2, rounds = 5)
  }
  set.seed(5)
  list(l7 = one(1e8, 7L, FALSE, "10^8 cells into 7 groups", peers = FALSE),
       l7s = one(1e7, 7L, TRUE, "10^7 cells into 7 groups, sorted"),
       l4 = one(1e7, 1e4L, FALSE, "10^7 cells into 10^4 groups"),
       l5 = one(1e7, 1e5L, FALSE, "10^7 cells into 10^5 groups"),
       l6 = one(1e6, 1e3L, FALSE, "10^6 cells into 10^3 groups"))
}

bench_large <- function(rounds = 11) {
  set.seed(1)
  d <- c(101L, 50L, 40L, 50L)
  n <- prod(d)
  x <- array(runif(n), d)
  xi <- array(sample.int(1000L, n, replace = TRUE), d)
  xi[sample.int(n, n %/% 1000)] <- NA_integer_
  ag <- c(rep(1:20, each = 5), 21L)                          # 101 ages -> 21
  ct <- quadrix::collapseTransform
  et <- quadrix::extendTransform
  tr <- list(
    a = ct(d, c(1, 2, 0, 3), list(ag, 1:50, rep(1, 40), 1:50)),
    b = ct(d, c(1, 0, 2, 3), list(1:101, rep(1, 50), 1:40, 1:50)),
    c = ct(d, c(1, 2, 3, 0), list(1:101, 1:50, 1:40, rep(1, 50))),
    d = ct(d, c(4, 3, 2, 1), list(1:101, 1:50, 1:40, 1:50)),
    e = ct(d, 1:4, list(1:101, replace(cumsum(1:50 %% 10 != 0), 1:5 * 10, 0),
                        1:40, 1:50)))
  keep <- setdiff(1:50, 1:5 * 10)
  de <- c(101L, 50L, 40L, 5L)
  xe <- array(runif(prod(de)), de)
  xei <- array(sample.int(1000L, prod(de), replace = TRUE), de)
  ext <- list(
    g = et(0:4, list(NULL, 1:101, 1:50, 1:40, 1:5), c(10L, de)),
    h = et(c(1:4, 0), list(1:101, 1:50, 1:40, 1:5, NULL), c(de, 10L)),
    i = et(4:1, list(1:50, 1:40, 1:50, 1:101), rev(d)))

  # matrix views (copies made here) for the grouped-row idioms
  M <- x; dim(M) <- c(101L * 50L * 40L, 50L)                 # rows: dims 1-3
  Mi <- xi; dim(Mi) <- dim(M)
  M2 <- x; dim(M2) <- c(101L * 50L, 40L * 50L)               # rows: dims 1-2
  gA <- rep(ag, 50 * 40) + rep(rep(21L * (0:49), each = 101), 40)
  GA <- GRP(gA)
  gB <- rep(1:101, 50)
  GB <- GRP(gB)
  slices_a <- function(x) {
    s <- vapply(0:49, function(l)
      rowSums2(x, cols = l * 40L + 1:40, dim. = c(5050L, 2000L)),
      numeric(5050))
    dim(s) <- c(101L, 2500L)
    rowsum(s, ag, reorder = FALSE)
  }
  aperm_a <- function(x) {
    s <- rowSums(aperm(x, c(1, 2, 4, 3)), dims = 3)
    dim(s) <- c(101L, 2500L)
    rowsum(s, ag, reorder = FALSE)
  }
  idioms_a <- function(x, M) list(
    "aperm + rowSums + rowsum" = function() aperm_a(x),
    "rowsum, composite row groups" = function() rowsum(M, gA),
    "collapse::fsum, composite row groups" = function()
      fsum(M, g = GA, na.rm = FALSE, use.g.names = FALSE),
    "matrixStats::rowSums2 per slice + rowsum" = function() slices_a(x))

  # the means redistribution: 10^6 groups of 10 cells
  K <- 10L
  G <- 100L^3
  w <- runif(K * G)
  counts <- sample.int(40L, G, replace = TRUE)
  W1 <- w; dim(W1) <- c(K, G)                                # groups in columns
  W4 <- w; dim(W4) <- c(G, K)                                # groups in rows
  tm <- list(first = ct(c(K, 100L, 100L, 100L), 0:3,
                        list(rep(1, K), 1:100, 1:100, 1:100)),
             last = ct(c(100L, 100L, 100L, K), c(1:3, 0),
                       list(1:100, 1:100, 1:100, rep(1, K))))
  C <- function(x, tr) .Call("collapse_R", x, tr, PACKAGE = "quadrix")
  E <- function(x, tr) .Call("extend_R", x, tr, PACKAGE = "quadrix")
  RM <- function(tr) .Call("redistributeInnerMeans_R", counts, w, tr,
                           PACKAGE = "quadrix")

  # each scenario: quadrix, its input and result size, the idioms, the goal
  # on quadrix / limit
  sc <- list(
    a = list(what = "ages 101 -> 21 groups, dim 3 dropped",
             q = function() C(x, tr$a), input = x, idioms = idioms_a(x, M),
             goal = 1.4),
    b = list(what = "middle dim dropped", q = function() C(x, tr$b), input = x,
             idioms = list(
               "aperm + rowSums" = function()
                 rowSums(aperm(x, c(1, 3, 4, 2)), dims = 3),
               "rowsum, composite row groups" = function() rowsum(M2, gB),
               "collapse::fsum, composite row groups" = function()
                 fsum(M2, g = GB, na.rm = FALSE, use.g.names = FALSE),
               "matrixStats::rowSums2 per slice" = function()
                 vapply(0:1999, function(m)
                   rowSums2(x, cols = m * 50L + 1:50, dim. = c(101L, 100000L)),
                   numeric(101))),
             goal = 1.3),
    c = list(what = "last dim dropped", q = function() C(x, tr$c), input = x,
             idioms = list(
               "rowSums(dims = 3)" = function() rowSums(x, dims = 3),
               "matrixStats::rowSums2" = function()
                 rowSums2(x, dim. = c(202000L, 50L))),
             goal = 1.25),
    d = list(what = "all dims reversed", q = function() C(x, tr$d), input = x,
             idioms = list("aperm" = function() aperm(x, 4:1)), goal = 1.8),
    e = list(what = "a tenth of dim 2 excluded", q = function() C(x, tr$e),
             input = x,
             idioms = list("x[, keep, , ]" = function()
               x[, keep, , , drop = FALSE]),
             goal = 1.3),
    f = list(what = "(a) on integers with NA", q = function() C(xi, tr$a),
             input = xi, idioms = idioms_a(xi, Mi), goal = 2),
    g = list(what = "extend, new first dim of 10", q = function() E(xe, ext$g),
             input = xe,
             idioms = list("rep(each = 10)" = function() rep(xe, each = 10)),
             goal = 1.1),
    h = list(what = "extend, new last dim of 10", q = function() E(xe, ext$h),
             input = xe,
             idioms = list("rep.int(times = 10)" = function() rep.int(xe, 10),
                           "rep(times = 10)" = function() rep(xe, 10)),
             goal = 1.2),
    i = list(what = "extend, dims reversed", q = function() E(x, ext$i),
             input = x,
             idioms = list("aperm" = function() aperm(x, 4:1)), goal = 1.7),
    m1 = list(what = "means redistribution, dim 1 (of 10) dropped",
              q = function() RM(tm$first), input = list(counts, w),
              idioms = list(
                "W * rep(counts / colSums(W), each = 10)" = function()
                  as.vector(W1 * rep(counts / colSums(W1), each = K)),
                "W * rep(counts / colSums2(W), each = 10)" = function()
                  as.vector(W1 * rep(counts / colSums2(W1), each = K))),
              goal = 1.25),
    m4 = list(what = "means redistribution, dim 4 (of 10) dropped",
              q = function() RM(tm$last), input = list(counts, w),
              idioms = list(
                "W * (counts / rowSums(W))" = function()
                  as.vector(W4 * (counts / rowSums(W4))),
                "W * (counts / rowSums2(W))" = function()
                  as.vector(W4 * (counts / rowSums2(W4)))),
              goal = 1.4),
    # the same maps on integers, the goal 1.2 times the real one
    di = list(what = "(d) on integers", q = function() C(xi, tr$d),
              input = xi, idioms = list("aperm" = function() aperm(xi, 4:1)),
              goal = 1.2 * 1.8),
    gi = list(what = "(g) on integers", q = function() E(xei, ext$g),
              input = xei,
              idioms = list("rep(each = 10)" = function() rep(xei, each = 10)),
              goal = 1.2 * 1.1),
    hi = list(what = "(h) on integers", q = function() E(xei, ext$h),
              input = xei,
              idioms = list("rep.int(times = 10)" = function() rep.int(xei, 10),
                            "rep(times = 10)" = function() rep(xei, 10)),
              goal = 1.2 * 1.2),
    ii = list(what = "(i) on integers", q = function() E(xi, ext$i),
              input = xi, idioms = list("aperm" = function() aperm(xi, 4:1)),
              goal = 1.2 * 1.7))
  sc <- c(sc, long_scenarios())

  only <- strsplit(Sys.getenv("QX_BENCH_CASES"), ",")[[1]]
  if (length(only)) sc <- sc[intersect(names(sc), only)]
  rows <- detail <- list()
  for (id in names(sc)) {
    s <- sc[[id]]
    ans <- s$q()
    for (nm in names(s$idioms))
      same_values(ans, s$idioms[[nm]](), paste0("(", id, ") ", nm))
    like <- ans[1]
    len <- length(ans)
    rm(ans)
    input <- s$input
    res <- time_rounds(c(list(quadrix = s$q,
                              "strict limit" = function()
                                read_limit(input, like, len, TRUE),
                              "4 KB limit" = function()
                                read_limit(input, like, len, FALSE),
                              "read alone" = function()
                                .Call(limits$qxb_read, input),
                              "write alone" = function()
                                .Call(limits$qxb_write, like, len, TRUE)),
                         s$idioms), s$rounds %||% rounds)
    t <- res$time
    ti <- col_medians(t[, names(s$idioms), drop = FALSE])
    best <- names(which.min(ti))
    rl <- mratio(t[, "quadrix"], t[, "strict limit"])
    rp <- mratio(t[, "quadrix"], t[, best])
    slowest <- max(apply(t[, names(s$idioms), drop = FALSE], 2, function(p)
      mratio(t[, "quadrix"], p)))
    rows[[id]] <- data.frame(
      case = paste0("(", id, ") ", s$what),
      "quadrix/strict limit" = r2(rl),
      "quadrix/4 KB limit" = r2(mratio(t[, "quadrix"], t[, "4 KB limit"])),
      "quadrix/best peer" = r2(rp),
      "best peer" = best, goal = sprintf("<= %g, < 1", s$goal),
      met = met(rl <= s$goal && slowest < 1), check.names = FALSE)
    detail[[id]] <- data.frame(
      case = paste0("(", id, ")"),
      candidate = c("quadrix", "strict limit", "4 KB limit", "read alone",
                    "write alone", names(s$idioms)),
      "median ms" = ms(col_medians(t)),
      "x quadrix" = r2(apply(t, 2, function(p) mratio(p, t[, "quadrix"]))),
      "page faults" = round(col_medians(res$faults)), check.names = FALSE)
  }
  cat("## Large arrays\n\n")
  cat(sprintf(paste(
    "Collapse (a)-(f) of a 101 x 50 x 40 x 50 array (about 10^7 cells,",
    "80 MB of doubles, 40 MB of integers); extend (g), (h) from",
    "101 x 50 x 40 x 5 doubles to 10^7 cells, (i) from 10^7 cells.",
    "(m1), (m4): `redistributeInnerMeans_R` of counts uniform on 1..40 over",
    "10^6 groups of 10 cells of weights uniform on (0, 1), the dropped",
    "dimension first or last. (di)-(ii): (d), (g), (h), (i) on integer",
    "arrays (uniform on 1..1000, a thousandth NA for (di), (ii)).",
    "(l...): long data into an array, a one-dimensional array collapsed",
    "by an `indices` vector as long as it, its limit reading both.",
    "The limit of each job is one pure read pass over its input (64-bit",
    "words; counts and weights for the means) plus a fresh result-sized R",
    "vector written with memset, page faults included (bench/limits.c):",
    "the strict limit advises that vector for huge pages over its 2",
    "MB-aligned interior before writing it, as quadrix advises its own",
    "results; the 4 KB limit does not, and is shown beside it only.",
    "Ratios: median over %d rounds (5 for the long cases) of the ratio",
    "within each round, the parts of the limit ('read alone', 'write",
    "alone') timed in the same rounds; 'met'",
    "needs quadrix / strict limit within the goal and quadrix faster than every",
    "peer.\n\n"), rounds))
  md_table(do.call(rbind, rows))
  cat(paste(
    "The peers (grouping vectors, `collapse::GRP` objects and matrix views",
    "are built before the timing, as the transforms are; every peer's",
    "result was checked against quadrix's): \"aperm + rowSums (+ rowsum)\"",
    "moves the dropped dimension last, sums it with `rowSums(dims = 3)`,",
    "then sums the age groups with `rowsum`; \"rowsum / collapse::fsum,",
    "composite row groups\" view the array as a matrix whose rows are the",
    "leading dimensions, each labelled with its after cell;",
    "\"matrixStats::rowSums2 per slice\" sums contiguous slices in place,",
    "looped in R. Medians of all candidates, with the minor page faults of",
    "one call:\n\n"))
  md_table(do.call(rbind, detail))
}

# ---- per-call cost -----------------------------------------------------------

bench_percall <- function(rounds = 41, n = 2000) {
  ct <- quadrix::collapseTransform
  et <- quadrix::extendTransform
  goal <- c(collapse_R = 1.4, extend_R = 1.6, getIAfter_R = 1.5,
            getIBefore_R = 1.5, getIShared_R = 1.5,
            redistributeInnerMeans_R = 1.6)
  loop <- function(fn, ...) repeat_call(as.call(c(quote(.Call), list(fn), ...)), n)
  base <- list(
    doStuff_name = repeat_call(quote(
      .Call("doStuff_R", NULL, NULL, PACKAGE = "quadrix")), n),
    doStuff_symbol = loop(qx_sym("doStuff_R"), list(NULL, NULL)),
    null = loop(limits$qxb_null, list(NULL, NULL)))
  out <- list()
  tb <- NULL
  for (d in list(c(5L, 2L, 1L), c(5L, 4L, 5L), c(10L, 10L, 10L))) {
    tr <- ct(d, c(1, 0, 2), list(seq_len(d[1]), rep(1, d[2]), seq_len(d[3])))
    etr <- et(c(1, 0, 2), list(seq_len(d[1]), NULL, seq_len(d[3])), d)
    x <- array(runif(prod(d)), d)
    y <- array(runif(d[1] * d[3]), d[c(1, 3)])
    w <- runif(prod(d))
    counts <- rep(3L, d[1] * d[3])
    b <- as.integer(prod(d) %/% 2 + 1)           # a before cell
    a <- as.integer(d[1] * d[3] %/% 2 + 1)       # an after cell
    stopifnot(length(.Call("getIBefore_R", a, tr, PACKAGE = "quadrix")) == d[2])
    # arguments, and the result as qxb_alloc makes it
    rows <- list(
      collapse_R = list(list(x, tr), list(x[1], d[c(1, 3)])),
      extend_R = list(list(y, etr), list(y[1], d)),
      getIAfter_R = list(list(b, tr), list(1L, 1)),
      getIBefore_R = list(list(a, tr), list(1L, d[[2]] + 0)),
      getIShared_R = list(list(b, tr), list(1L, d[[2]] + 0)),
      redistributeInnerMeans_R = list(list(counts, w, tr), list(1, prod(d))))
    for (r in names(rows)) {
      args <- rows[[r]][[1]]
      fns <- c(base, list(
        alloc = loop(limits$qxb_alloc, rows[[r]][[2]]),
        name = loop(r, args, list(PACKAGE = "quadrix")),
        symbol = loop(qx_sym(r), args)))
      t <- time_rounds(fns, rounds, inner = n, collect = FALSE)$time
      tb <- rbind(tb, t[, names(base)])
      alloc <- t[, "alloc"] - t[, "null"]
      fname <- t[, "doStuff_name"] + alloc
      fsym <- t[, "doStuff_symbol"] + alloc
      rn <- mratio(t[, "name"], fname)
      out[[length(out) + 1]] <- data.frame(
        routine = r, cells = prod(d),
        "ns by name" = ns(median(t[, "name"])), "floor ns" = ns(median(fname)),
        "x floor" = r2(rn), "ns by symbol" = ns(median(t[, "symbol"])),
        "floor ns by symbol" = ns(median(fsym)),
        "x floor by symbol" = r2(mratio(t[, "symbol"], fsym)),
        goal = sprintf("<= %g", goal[[r]]), met = met(rn <= goal[[r]]),
        check.names = FALSE)
    }
  }
  out <- do.call(rbind, out)
  out <- out[order(match(out$routine, names(goal))), ]
  cat("## Per-call cost\n\n")
  cat(sprintf(paste(
    "Arrays of 5 x 2 x 1, 5 x 4 x 5 and 10 x 10 x 10 cells with the middle",
    "dimension dropped (transforms from `collapseTransform` and",
    "`extendTransform`); extend goes from the collapsed array back to the",
    "full one, the lookups ask for a cell in the middle, the means spread",
    "counts of 3 over the array. The floor of a call is",
    "`.Call(\"doStuff_R\", NULL, NULL, PACKAGE = \"quadrix\")` plus allocating",
    "the routine's result (in C, timed as its `.Call` minus a `.Call` that",
    "does nothing). \"by symbol\": the same calls through the registered",
    "symbol objects, against doStuff_R through its symbol object plus the",
    "allocation. Each row is timed on its own, interleaved with its floors:",
    "loops of %d calls, median over %d rounds of the ratio within each",
    "round. Over all rows, doStuff_R took %d ns by name and %d ns through",
    "its symbol object, the empty `.Call` %d ns.\n\n"),
    n, rounds, ns(median(tb[, "doStuff_name"])),
    ns(median(tb[, "doStuff_symbol"])), ns(median(tb[, "null"]))))
  md_table(out)
}

# ---- random draws ------------------------------------------------------------

bench_random <- function(rounds = 3, sub = 10000L) {
  set.seed(2)
  K <- 10L
  G <- 100L^3
  w <- runif(K * G)
  counts <- sample.int(40L, G, replace = TRUE)
  layouts <- list(
    first = list(what = "dim 1 (of 10) dropped", d = c(K, 100L, 100L, 100L),
                 dims = 0:3, cells = function(g) (g - 1L) * K + seq_len(K)),
    last = list(what = "dim 4 (of 10) dropped", d = c(100L, 100L, 100L, K),
                dims = c(1:3, 0), cells = function(g) g + G * (seq_len(K) - 1L)))
  rows <- list()
  for (id in names(layouts)) {
    L <- layouts[[id]]
    ind <- lapply(seq_along(L$d), function(i)
      if (L$dims[i] == 0) rep(1L, L$d[i]) else seq_len(L$d[i]))
    tr <- quadrix::collapseTransform(L$d, L$dims, ind)
    P <- if (id == "first") t(matrix(w, K)) else matrix(w, G)
    idx <- lapply(seq_len(sub), L$cells)
    binom_R <- function() {
      P <- P / rowSums(P)
      out <- matrix(0L, G, K)
      left <- counts
      ptot <- rep(1, G)
      for (k in seq_len(K - 1L)) {
        out[, k] <- x <- rbinom(G, left, pmin(P[, k] / ptot, 1))
        left <- left - x
        ptot <- ptot - P[, k]
      }
      out[, K] <- left
      out
    }
    loop_R <- function()
      for (g in seq_len(sub)) stats::rmultinom(1L, counts[g], w[idx[[g]]])
    qd <- function() .Call("redistributeInnerDistn_R", counts, w, tr,
                           PACKAGE = "quadrix")
    dr <- qd()
    per_group <- if (id == "first") colSums(matrix(dr, K)) else rowSums(matrix(dr, G))
    stopifnot(all(dr >= 0L), identical(as.integer(per_group), counts))
    t <- time_rounds(list(distn = qd, "rbinom vectorised" = binom_R,
                          "rmultinom loop" = loop_R), rounds)$time
    t[, "rmultinom loop"] <- t[, "rmultinom loop"] * G / sub
    best <- pmin(t[, "rbinom vectorised"], t[, "rmultinom loop"])
    rd <- mratio(t[, "distn"], best)
    rows[[id]] <- data.frame(
      case = paste("redistributeInnerDistn_R,", L$what),
      "x best R" = r2(rd),
      "x rbinom vec." = r2(mratio(t[, "distn"], t[, "rbinom vectorised"])),
      "x rmultinom loop" = r2(mratio(t[, "distn"], t[, "rmultinom loop"])),
      "extra MB" = round((as.numeric(bench_memory(qd())$mem_alloc) -
                          4 * length(w)) / 2^20),
      goal = "< 1", met = met(rd < 1), check.names = FALSE)
  }
  set.seed(3)
  np <- 1e6
  m1 <- runif(np, 1, 20)
  m2 <- runif(np, 1, 10)
  lam <- as.vector(rbind(m1, m2))
  low <- rep(-1000000L, np)
  q <- function() .Call("rpoisDiffConstr_R", m1, m2, low, 10L,
                        PACKAGE = "quadrix")
  set.seed(4); a <- q()
  set.seed(4); b <- rpois(2 * np, lam)
  stopifnot(identical(a$y1, b[c(TRUE, FALSE)]), identical(a$y2, b[c(FALSE, TRUE)]))
  t <- time_rounds(list(quadrix = q, rpois = function() rpois(2 * np, lam)),
                   7)$time
  rp <- mratio(t[, "quadrix"], t[, "rpois"])
  rows$poisson <- data.frame(
    case = "rpoisDiffConstr_R, 10^6 pairs", "x best R" = r2(rp),
    "x rbinom vec." = "-", "x rmultinom loop" = "-", "extra MB" = "-",
    goal = "<= 1.3 x rpois", met = met(rp <= 1.3), check.names = FALSE)
  cat("## Random draws\n\n")
  cat(sprintf(paste(
    "Draws over the groups of the means scenarios: 'rmultinom loop' is",
    "`stats::rmultinom` per group over the first %d groups, scaled to 10^6",
    "groups; 'rbinom vec.' makes the same conditional binomial draws",
    "vectorised over all groups; %d rounds. 'extra MB': bench_memory of one",
    "call minus the result. rpoisDiffConstr_R: means uniform on (1, 20) and",
    "(1, 10), bound always met, against `rpois` making the same 2 x 10^6",
    "draws (checked identical); 7 rounds.\n\n"), sub, rounds))
  md_table(do.call(rbind, rows))
}

# ---- ns per cell against cells -------------------------------------------------

# Collapse, extend, means and draws on arrays of 10^3 to 10^8 cells (draws
# to 10^7): groups of 10 cells along dimension 1, dropped by the collapse,
# the means and the draws, new in the extend (from a tenth of the cells).
# Each point is the median over 5 rounds of one loop of calls, interleaved
# over the four, garbage collected before each loop; the plot goes to
# bench/scaling.png.
bench_scaling <- function(rounds = 5) {
  sizes <- round(10^seq(3, 8, by = 0.5) / 10) * 10
  ct <- function(d) quadrix::collapseTransform(c(10L, d), 0:1,
                                               list(rep(1L, 10), seq_len(d)))
  et <- function(d) quadrix::extendTransform(0:1, list(NULL, seq_len(d)),
                                             c(10L, d))
  out <- NULL
  for (n in sizes) {
    g <- n %/% 10
    set.seed(6)
    x <- array(runif(n), c(10L, g))
    y <- array(runif(g), g)
    counts <- sample.int(40L, g, replace = TRUE)
    w <- runif(n)
    tr <- ct(g)
    ext <- et(g)
    reps <- max(1, round(1e6 / n))
    loop <- function(f) function() for (i in seq_len(reps)) f()
    fns <- list(
      collapse = loop(function()
        .Call("collapse_R", x, tr, PACKAGE = "quadrix")),
      extend = loop(function()
        .Call("extend_R", y, ext, PACKAGE = "quadrix")),
      means = loop(function()
        .Call("redistributeInnerMeans_R", counts, w, tr, PACKAGE = "quadrix")))
    if (n <= 1e7)
      fns$draws <- loop(function()
        .Call("redistributeInnerDistn_R", counts, w, tr, PACKAGE = "quadrix"))
    t <- time_rounds(fns, rounds, inner = reps)$time
    out <- rbind(out, data.frame(cells = n, routine = names(fns),
                                 ns = col_medians(t) / n * 1e9))
    rm(x, y, w, counts)
    invisible(gc(FALSE))
  }
  png(file.path(script_dir, "scaling.png"), width = 800, height = 520)
  cols <- c(collapse = "black", extend = "blue", means = "darkgreen",
            draws = "red")
  plot(NA, xlim = range(sizes), ylim = c(0.3, max(out$ns) * 1.5), log = "xy",
       xlab = "cells", ylab = "ns per cell", xaxt = "n",
       main = "quadrix: ns per cell against cells (groups of 10 cells)")
  axis(1, at = 10^(3:8), labels = parse(text = paste0("10^", 3:8)))
  abline(h = c(0.5, 1, 2, 5, 10, 20, 50, 100), col = "grey90")
  for (r in names(cols)) {
    d <- out[out$routine == r, ]
    lines(d$cells, d$ns, type = "b", pch = 19, col = cols[[r]])
  }
  legend("right", legend = names(cols), col = cols, lty = 1, pch = 19,
         bty = "n")
  dev.off()
  cat("## ns per cell against cells\n\n")
  cat(paste(
    "Groups of 10 cells along dimension 1 of a 10 x n/10 array: the collapse",
    "drops it, the extend adds it to n/10 cells, the means and the draws",
    "(`redistributeInnerMeans_R`, `redistributeInnerDistn_R`, counts",
    "uniform on 1..40) spread over it; median over 5 interleaved rounds of",
    "loops of calls (about 10^6 cells a loop), garbage collected before each",
    "loop. Plot: bench/scaling.png.\n\n"))
  wide <- reshape(out, idvar = "cells", timevar = "routine",
                  direction = "wide")
  names(wide) <- sub("^ns\\.", "", names(wide))
  wide[-1] <- lapply(wide[-1], function(v) sprintf("%.2f", v))
  wide$cells <- format(wide$cells, big.mark = ",", scientific = FALSE)
  md_table(wide)
}

# ---- run -----------------------------------------------------------------------

results <- file.path(script_dir, "RESULTS.md")
whole <- setequal(groups, all_groups)
out <- tempfile(fileext = ".md")
sink(out, split = TRUE)
cat("# quadrix benchmarks\n\n")
cat(paste(
  "Each table compares quadrix with the limit of its job (one read pass over",
  "the input and one fresh write of the output, bench/limits.c) or with the",
  "fastest base R or CRAN way of doing the same job. Its \"goal\" column is",
  "the ratio this package aims at for that case, set beside the case in the",
  "script that measures it (bench/bench.R, rlayer.R, long.R, align.R,",
  "weighted.R); \"met\" says whether this run reached it.\n\n"))
conditions()
for (g in groups) switch(g,
  large = bench_large(),
  percall = bench_percall(),
  random = bench_random(),
  scaling = bench_scaling())
cat(load_line("Load average after:"), " \n\n")
sink()
if (whole) {
  notes <- if (file.exists(results)) {
    l <- readLines(results)
    i <- grep("^## Where the time goes", l)
    if (length(i)) l[i[1]:length(l)]
  }
  writeLines(c(readLines(out), notes), results)
  cat("wrote", results, "\n")
}
