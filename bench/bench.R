# Benchmarks of the native routines against one read pass over memory and
# against base R and CRAN idioms for the same job.
#
# usage: QX_LIB=<lib> Rscript bench/bench.R [group ...]
#   groups: reshape, lookups, redistribute, poisson (default: all)
#
# Candidates of one scenario run interleaved, one call each per round, and
# the figure is the median over the rounds; the ratios compare candidates of
# the same rounds.  Tables are printed in Markdown.

all_groups <- c("reshape", "lookups", "redistribute", "poisson")
groups <- commandArgs(trailingOnly = TRUE)
if (length(groups) == 0) groups <- all_groups
if (length(bad <- setdiff(groups, all_groups)))
  stop("unknown group: ", paste(bad, collapse = ", "),
       "; choose from ", paste(all_groups, collapse = ", "))

lib <- Sys.getenv("QX_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
invisible(loadNamespace("quadrix"))
suppressPackageStartupMessages({
  library(bench)
  library(matrixStats)
  library(collapse)
})

script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(script_dir, "transforms.R"))

# ---- timing and printing ---------------------------------------------------

# Median seconds per call of each function in 'fns' (named), over 'rounds'
# interleaved rounds after one warm-up call each; 'inner' is the number of
# calls that one function call makes.
time_rounds <- function(fns, rounds, inner = 1) {
  for (f in fns) f()
  invisible(gc(FALSE))
  t <- matrix(NA_real_, rounds, length(fns),
              dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds))
    for (k in seq_along(fns)) {
      f <- fns[[k]]
      t0 <- hires_time()
      f()
      t[r, k] <- (hires_time() - t0) / inner
    }
  apply(t, 2, median)
}

# A compiled function that evaluates the call 'expr' n times.
repeat_call <- function(expr, n)
  compiler::cmpfun(eval(bquote(function()
    for (i in seq_len(.(n))) .(expr)), globalenv()))

ms <- function(s) signif(s * 1e3, 3)
ns <- function(s) round(s * 1e9)
r2 <- function(x) sprintf("%.2f", x)
met <- function(ok) ifelse(ok, "met", "missed")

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

cat("# quadrix benchmarks\n\n")
cat("Date:", format(Sys.time(), "%Y-%m-%d %H:%M %Z"), " \n")
cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"),
                                     value = TRUE)[1]), error = function(e) "?")
cat("Machine:", cpu, "|", R.version.string, "| load average",
    tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                   collapse = " "), error = function(e) "?"), " \n\n")

# ---- reshape ---------------------------------------------------------------

bench_reshape <- function(rounds = 5) {
  set.seed(1)
  d <- c(101L, 50L, 40L, 50L)
  n <- prod(d)
  x <- array(runif(n), d)
  xi0 <- array(sample.int(1000L, n, replace = TRUE), d)   # no NA
  xi <- xi0
  xi[sample.int(n, n %/% 1000)] <- NA_integer_
  ag <- c(rep(1:20, each = 5), 21L)                          # 101 ages -> 21

  # matrix views (copies) for the grouped-row idioms
  M <- x; dim(M) <- c(101L * 50L * 40L, 50L)                 # rows: dims 1-3
  Mi <- xi; dim(Mi) <- dim(M)
  M2 <- x; dim(M2) <- c(101L * 50L, 40L * 50L)               # rows: dims 1-2
  gA <- rep(ag, 50 * 40) + rep(rep(21L * (0:49), each = 101), 40)
  GA <- GRP(gA)
  gB <- rep(1:101, 50)
  GB <- GRP(gB)

  tr <- list(
    a = make_collapse(d, c(1, 2, 0, 3), list(ag, 1:50, rep(1, 40), 1:50)),
    b = make_collapse(d, c(1, 0, 2, 3), list(1:101, rep(1, 50), 1:40, 1:50)),
    c = make_collapse(d, c(1, 2, 3, 0), list(1:101, 1:50, 1:40, rep(1, 50))),
    d = make_collapse(d, c(4, 3, 2, 1), list(1:101, 1:50, 1:40, 1:50)))
  excl <- seq(10L, 50L, 10L)
  keep <- setdiff(1:50, excl)
  v2 <- integer(50); v2[keep] <- seq_along(keep)
  tr$e <- make_collapse(d, 1:4, list(1:101, v2, 1:40, 1:50))

  de <- c(101L, 50L, 40L, 5L)
  xe <- array(runif(prod(de)), de)
  ext <- list(
    g = make_extend(c(10L, de), 0:4, list(integer(0), 1:101, 1:50, 1:40, 1:5)),
    h = make_extend(c(de, 10L), c(1:4, 0), list(1:101, 1:50, 1:40, 1:5,
                                                 integer(0))),
    i = make_extend(rev(d), 4:1, list(1:50, 1:40, 1:50, 1:101)))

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

  sc <- list(
    a = list(what = "ages 101 -> 21, dim 3 dropped",
             q = function() .Call("collapse_R", x, tr$a, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             idioms = list(
               "aperm + rowSums + rowsum" = function() aperm_a(x),
               "rowsum, composite row groups" = function() rowsum(M, gA),
               "collapse::fsum, composite row groups" = function()
                 fsum(M, g = GA, na.rm = FALSE, use.g.names = FALSE),
               "matrixStats::rowSums2 per slice + rowsum" = function()
                 slices_a(x)),
             target = "read", limit = 1.5, rounds = 11),
    b = list(what = "dim 2 (middle) dropped",
             q = function() .Call("collapse_R", x, tr$b, PACKAGE = "quadrix"),
             read = function() anyNA(x),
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
             target = "read", limit = 1.5, rounds = 11),
    c = list(what = "dim 4 (last) dropped",
             q = function() .Call("collapse_R", x, tr$c, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             idioms = list(
               "rowSums(dims = 3)" = function() rowSums(x, dims = 3),
               "matrixStats::rowSums2" = function()
                 rowSums2(x, dim. = c(202000L, 50L))),
             target = "read", limit = 1.5, rounds = 11),
    d = list(what = "all dims reversed",
             q = function() .Call("collapse_R", x, tr$d, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             idioms = list("aperm" = function() aperm(x, 4:1)),
             alloc = n, target = "idiom", limit = 1),
    e = list(what = "a tenth of dim 2 excluded",
             q = function() .Call("collapse_R", x, tr$e, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             idioms = list("x[, keep, , ]" = function()
               x[, keep, , , drop = FALSE]),
             alloc = n %/% 10 * 9, target = "read", limit = 1.5),
    f = list(what = "as (a), integer with NA",
             q = function() .Call("collapse_R", xi, tr$a, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             extra = list("read (integer)" = function() anyNA(xi0)),
             idioms = list(
               "aperm + rowSums + rowsum" = function() aperm_a(xi),
               "rowsum, composite row groups" = function() rowsum(Mi, gA),
               "collapse::fsum, composite row groups" = function()
                 fsum(Mi, g = GA, na.rm = FALSE, use.g.names = FALSE),
               "matrixStats::rowSums2 per slice + rowsum" = function()
                 slices_a(xi)),
             target = "none", rounds = 11),
    g = list(what = "extend: new first dim of 10",
             q = function() .Call("extend_R", xe, ext$g, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             idioms = list("rep(each = 10)" = function() rep(xe, each = 10)),
             alloc = n, target = "idiom", limit = 1.5),
    h = list(what = "extend: new last dim of 10",
             q = function() .Call("extend_R", xe, ext$h, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             idioms = list("rep.int(times = 10)" = function() rep.int(xe, 10),
                           "rep(times = 10)" = function() rep(xe, 10)),
             alloc = n, target = "idiom", limit = 1.5),
    i = list(what = "extend: all dims reversed",
             q = function() .Call("extend_R", x, ext$i, PACKAGE = "quadrix"),
             read = function() anyNA(x),
             idioms = list("aperm" = function() aperm(x, 4:1)),
             alloc = n, target = "idiom", limit = 1))

  rows <- list()
  detail <- list()
  for (id in names(sc)) {
    s <- sc[[id]]
    ans <- s$q()
    for (nm in names(s$idioms))
      same_values(ans, s$idioms[[nm]](), paste0("(", id, ") ", nm))
    rm(ans)
    extra <- s$extra
    if (!is.null(s$alloc)) {
      na <- s$alloc
      extra <- c(extra, list(alloc = function() numeric(na)))
    }
    t <- time_rounds(c(list(quadrix = s$q, read = s$read), extra, s$idioms),
                     if (is.null(s$rounds)) rounds else s$rounds)
    ti <- t[names(s$idioms)]
    best <- names(which.min(ti))
    rr <- t[["quadrix"]] / t[["read"]]
    ri <- t[["quadrix"]] / ti[[best]]
    target <- switch(s$target,
      read = "<= 1.5x read, < every idiom",
      idiom = sprintf("<= %gx %s", s$limit, best),
      none = "-")
    ok <- switch(s$target,
      read = rr <= s$limit && all(t[["quadrix"]] < ti),
      idiom = ri <= s$limit,
      none = NA)
    rows[[id]] <- data.frame(
      case = paste0("(", id, ") ", s$what), "quadrix ms" = ms(t[["quadrix"]]),
      "read ms" = ms(t[["read"]]), "x read" = r2(rr), "best idiom" = best,
      "idiom ms" = ms(ti[[best]]), "x idiom" = r2(ri),
      "alloc ms" = if (is.null(s$alloc)) "-" else ms(t[["alloc"]]),
      target = target,
      result = if (is.na(ok)) "-" else met(ok), check.names = FALSE)
    detail[[id]] <- data.frame(case = paste0("(", id, ")"),
                               candidate = names(t), "median ms" = ms(t),
                               "x quadrix" = r2(t / t[["quadrix"]]),
                               check.names = FALSE)
  }
  cat("## A. collapse_R and extend_R, 101 x 50 x 40 x 50 doubles\n\n")
  cat("Read pass: anyNA over a double array of 101 x 50 x 40 x 50 cells",
      "(the before array for collapse, result-sized for extend).",
      "Extend (g), (h) start from 101 x 50 x 40 x 5 doubles.",
      "'alloc': numeric(<result cells>), a zero-filled result of the same",
      "size, for the cases whose result has ~10^7 cells.",
      "11 rounds for (a), (b), (c), (f), with results of ~10^5 cells;",
      rounds, "rounds for the others.\n\n")
  md_table(do.call(rbind, rows))
  cat("All candidates, medians:\n\n")
  md_table(do.call(rbind, detail))
}

# ---- lookups ---------------------------------------------------------------

bench_lookups <- function(rounds = 15, n = 5000) {
  # groups of 3 before cells in both: dim 3 dropped with 3 subscripts kept
  small <- make_collapse(c(10, 10, 10), c(1, 2, 0),
                         list(1:10, 1:10, c(1, 1, 1, rep(0, 7))))
  large <- make_collapse(c(101, 50, 40, 50), c(1, 2, 0, 3),
                         list(1:101, 1:50, c(1, 1, 1, rep(0, 37)), 1:50))
  pos <- function(tr, mar) as.integer(1 + sum((mar - 1) * attr(tr, "multiplierBefore")))
  apos <- function(tr, mar) as.integer(1 + sum((mar - 1) * attr(tr, "multiplierAfter")))
  cases <- list(
    small = list(tr = small, b = pos(small, c(5, 5, 2)), a = apos(small, c(5, 5))),
    large = list(tr = large, b = pos(large, c(50, 25, 2, 25)),
                 a = apos(large, c(50, 25, 25))))
  stopifnot(length(.Call("getIShared_R", cases$large$b, large,
                         PACKAGE = "quadrix")) == 3)
  fns <- list(doStuff_R = repeat_call(quote(
    .Call("doStuff_R", NULL, NULL, PACKAGE = "quadrix")), n))
  for (sz in names(cases)) {
    cs <- cases[[sz]]
    tr <- cs$tr
    ext <- attr(tr, "dimBefore")
    fns[[paste("getIAfter_R", sz)]] <- repeat_call(bquote(
      .Call("getIAfter_R", .(cs$b), .(tr), PACKAGE = "quadrix")), n)
    fns[[paste("getIBefore_R", sz)]] <- repeat_call(bquote(
      .Call("getIBefore_R", .(cs$a), .(tr), PACKAGE = "quadrix")), n)
    fns[[paste("getIShared_R", sz)]] <- repeat_call(bquote(
      .Call("getIShared_R", .(cs$b), .(tr), PACKAGE = "quadrix")), n)
    fns[[paste("posToMar_R", sz)]] <- repeat_call(bquote(
      .Call("posToMar_R", .(cs$b), .(ext), PACKAGE = "quadrix")), n)
  }
  t <- time_rounds(fns, rounds, inner = n)
  base <- t[["doStuff_R"]]
  rows <- lapply(c("getIAfter_R", "getIBefore_R", "getIShared_R", "posToMar_R"),
                 function(r) {
    s <- t[[paste(r, "small")]]; l <- t[[paste(r, "large")]]
    data.frame(routine = r, "small ns" = ns(s), "large ns" = ns(l),
               "large/small" = r2(l / s),
               "x doStuff small" = r2(s / base), "x doStuff large" = r2(l / base),
               target = "<= 1.2, <= 2",
               result = met(l / s <= 1.2 && max(s, l) / base <= 2),
               check.names = FALSE)
  })
  cat("## B. Per-call cost of lookups\n\n")
  cat(sprintf(paste("Small: 10 x 10 x 10 before cells; large: 101 x 50 x 40",
                    "x 50; dim 3 dropped, groups of 3 cells. One call of",
                    "`.Call(\"doStuff_R\", NULL, NULL, PACKAGE = \"quadrix\")`:",
                    "%d ns. Loops of %d calls, %d rounds.\n\n"),
              ns(base), n, rounds))
  md_table(do.call(rbind, rows))
}

# ---- redistribution --------------------------------------------------------

bench_redistribute <- function(rounds = 3, sub = 10000L) {
  set.seed(2)
  K <- 10L
  G <- 100L^3
  w <- runif(K * G)
  counts <- sample.int(40L, G, replace = TRUE)
  layouts <- list(
    first = list(what = "dim 1 (extent 10) of 10 x 100 x 100 x 100 dropped",
                 d = c(K, 100L, 100L, 100L), dims = c(0, 1, 2, 3),
                 cells = function(g) (g - 1L) * K + seq_len(K)),
    last = list(what = "dim 4 (extent 10) of 100 x 100 x 100 x 10 dropped",
                d = c(100L, 100L, 100L, K), dims = c(1, 2, 3, 0),
                cells = function(g) g + G * (seq_len(K) - 1L)))
  rows <- list()
  for (id in names(layouts)) {
    L <- layouts[[id]]
    ind <- lapply(seq_along(L$d), function(i)
      if (L$dims[i] == 0) rep(1L, L$d[i]) else seq_len(L$d[i]))
    tr <- make_collapse(L$d, L$dims, ind)
    wa <- array(w, L$d)
    # weights as a group x category matrix, categories in group order
    wmat <- function() if (id == "first") t(matrix(w, K)) else matrix(w, G)
    idx <- lapply(seq_len(sub), L$cells)
    means_R <- function() {
      W <- wmat()
      r <- W * (counts / rowSums(W))
      as.vector(if (id == "first") t(r) else r)
    }
    binom_R <- function() {
      P <- wmat()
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
    loop_R <- function() {
      for (g in seq_len(sub)) {
        i <- idx[[g]]
        stats::rmultinom(1L, counts[g], w[i])
      }
    }
    qm <- function() .Call("redistributeInnerMeans_R", counts, w, tr,
                           PACKAGE = "quadrix")
    qd <- function() .Call("redistributeInnerDistn_R", counts, w, tr,
                           PACKAGE = "quadrix")
    qc <- function() .Call("collapse_R", wa, tr, PACKAGE = "quadrix")
    same_values(qm(), means_R(), paste("means,", id))
    dr <- qd()
    per_group <- if (id == "first") colSums(matrix(dr, K)) else rowSums(matrix(dr, G))
    stopifnot(all(dr >= 0L), identical(as.integer(per_group), counts))
    t <- time_rounds(list(means = qm, collapse = qc, distn = qd,
                          alloc = function() numeric(length(w)),
                          "means idiom" = means_R, "rbinom vectorised" = binom_R,
                          "rmultinom loop" = loop_R), rounds)
    t[["rmultinom loop"]] <- t[["rmultinom loop"]] * G / sub
    mm <- as.numeric(bench_memory(qm())$mem_alloc) - 8 * length(w)
    md <- as.numeric(bench_memory(qd())$mem_alloc) - 4 * length(w)
    best <- min(t[["rbinom vectorised"]], t[["rmultinom loop"]])
    rows[[id]] <- data.frame(
      layout = L$what, "means ms" = ms(t[["means"]]),
      "collapse ms" = ms(t[["collapse"]]),
      "means/collapse" = r2(t[["means"]] / t[["collapse"]]),
      "alloc ms" = ms(t[["alloc"]]),
      "means idiom ms" = ms(t[["means idiom"]]),
      "distn ms" = ms(t[["distn"]]),
      "rbinom vec. ms" = ms(t[["rbinom vectorised"]]),
      "rmultinom loop ms" = ms(t[["rmultinom loop"]]),
      "distn/best R" = r2(t[["distn"]] / best),
      "extra MB means" = round(mm / 2^20), "extra MB distn" = round(md / 2^20),
      "target means/collapse <= 3" =
        met(t[["means"]] / t[["collapse"]] <= 3),
      check.names = FALSE)
  }
  cat("## C. Redistribution, 10^6 after cells, 10^7 before cells\n\n")
  cat(sprintf(paste("Counts uniform on 1..40, weights uniform on (0, 1).",
                    "'rmultinom loop': stats::rmultinom per group over the",
                    "first %d groups, scaled to 10^6 groups. 'rbinom vec.':",
                    "the same conditional binomial draws vectorised over all",
                    "groups, weights gathered and normalised in the timing.",
                    "'alloc': numeric(10^7), a zero-filled result of the same size.",
                    "'extra MB': bench_memory mem_alloc minus the result.",
                    "%d rounds.\n\n"), sub, rounds))
  md_table(do.call(rbind, rows))
}

# ---- Poisson pairs ---------------------------------------------------------

bench_poisson <- function(rounds = 7, n = 1e6) {
  set.seed(3)
  m1 <- runif(n, 1, 20)
  m2 <- runif(n, 1, 10)
  lam <- as.vector(rbind(m1, m2))
  low <- rep(-1000000L, n)
  q <- function() .Call("rpoisDiffConstr_R", m1, m2, low, 10L,
                        PACKAGE = "quadrix")
  set.seed(4); a <- q()
  set.seed(4); b <- rpois(2 * n, lam)
  stopifnot(identical(a$y1, b[c(TRUE, FALSE)]), identical(a$y2, b[c(FALSE, TRUE)]))
  t <- time_rounds(list(quadrix = q, rpois = function() rpois(2 * n, lam)),
                   rounds)
  cat("## D. rpoisDiffConstr_R, 10^6 elements\n\n")
  cat(paste("Means uniform on (1, 20) and (1, 10), bound always met, so two",
            "draws per element; rpois makes the same 2 x 10^6 draws with the",
            "means interleaved (same draws, checked).", rounds, "rounds.\n\n"))
  md_table(data.frame(case = "10^6 pairs", "quadrix ms" = ms(t[["quadrix"]]),
                      "rpois ms" = ms(t[["rpois"]]),
                      ratio = r2(t[["quadrix"]] / t[["rpois"]]),
                      target = "<= 1.3",
                      result = met(t[["quadrix"]] / t[["rpois"]] <= 1.3),
                      check.names = FALSE))
}

for (g in groups) switch(g,
  reshape = bench_reshape(),
  lookups = bench_lookups(),
  redistribute = bench_redistribute(),
  poisson = bench_poisson())
