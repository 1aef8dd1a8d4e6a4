# The R layer against the routines beneath it: each R function against the
# bare .Call of its routine (through the registered symbol object), the
# lookups over many positions against a compiled loop of bare .Calls, and
# the constructors per label.
#
# usage: QX_LIB=<lib> Rscript bench/rlayer.R [--before=<lib>] [out.md]
#   prints the tables in Markdown.  With 'out.md' (bench/RESULTS.md), its
#   section "## R layer" is replaced: the tables of this run, and those of
#   the package installed in <lib> (run in a child process) as "before",
#   or, without --before, the "before" tables already there.
#
# Candidates of a row run interleaved, a batch of calls each per round; the
# figure is the median over the rounds of the time per call.  Memory is
# bench::mark's mem_alloc of one call.

local({f <- grep("^--file=", commandArgs(FALSE), value = TRUE); source(file.path(if (length(f)) dirname(sub("^--file=", "", f[1])) else "bench", "section.R"))})
setup <- bench_setup(rounds = 15, packages = "bench")
ns <- asNamespace("quadrix")
C <- function(name) get(paste0("C_", name), ns)
# the registered symbol objects, looked up once
S_collapse_R <- C("collapse_R")
S_extend_R <- C("extend_R")
S_getIAfter_R <- C("getIAfter_R")
S_getIBefore_R <- C("getIBefore_R")
S_getIShared_R <- C("getIShared_R")
S_get_affecting_indices_R <- C("get_affecting_indices_R")
S_get_related_indices_R <- C("get_related_indices_R")
S_get_transformed_index_R <- C("get_transformed_index_R")
S_marAfterToPosBefore_R <- C("marAfterToPosBefore_R")
S_marBeforeToMarAfter_R <- C("marBeforeToMarAfter_R")
S_marToPos_R <- C("marToPos_R")
S_posToMar_R <- C("posToMar_R")
S_redistributeInnerDistn_R <- C("redistributeInnerDistn_R")
S_redistributeInnerMeans_R <- C("redistributeInnerMeans_R")
S_rpoisDiffConstr_R <- C("rpoisDiffConstr_R")
before_lib <- sub("^--before=", "", grep("^--before=", commandArgs(TRUE), value = TRUE))
out <- setup$out
rounds <- setup$rounds

# Seconds per call of each function of 'fns', interleaved over the rounds;
# 'n' calls per batch.
per_call <- function(fns, n) {
  for (f in fns) for (i in 1:3) f()
  t <- matrix(NA_real_, rounds, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds))
    for (k in seq_along(fns)) {
      f <- fns[[k]]
      invisible(gc(FALSE, FALSE, FALSE))
      t0 <- hires_time()
      for (i in seq_len(n)) f()
      t[r, k] <- (hires_time() - t0) / n
    }
  apply(t, 2, median)
}

batch <- function(seconds) max(1L, as.integer(2e-3 / max(seconds, 1e-7)))

mem <- function(f) as.numeric(bench::mark(f(), iterations = 3, check = FALSE,
                                          filter_gc = FALSE)$mem_alloc)

us <- function(s) sprintf("%.2f", s * 1e6)
rows <- list()
# One row: the R function 'fn' against its bare .Call 'bare' and, where
# given, its floor: what any safe R function over the routine must do (the
# class test, identical() of the dims and labels, the .Call, the labels of
# the result).
row <- function(section, case, fn, bare, extra = list(), floor = NULL) {
  probe <- system.time(for (i in 1:20) fn())[["elapsed"]] / 20
  t <- per_call(c(list(R = fn, bare = bare), if (!is.null(floor)) list(floor = floor),
                  extra), batch(probe))
  m <- c(mem(fn), mem(bare))
  r <- data.frame(section = section, case = case, R_us = us(t[["R"]]),
                  bare_us = us(t[["bare"]]),
                  ratio = sprintf("%.2f", t[["R"]] / t[["bare"]]),
                  floor_us = if (is.null(floor)) "" else us(t[["floor"]]),
                  floor_ratio = if (is.null(floor)) "" else
                    sprintf("%.2f", t[["R"]] / t[["floor"]]),
                  mem_ratio = sprintf("%.2f", m[1] / max(m[2], 1)),
                  stringsAsFactors = FALSE)
  rows[[length(rows) + 1L]] <<- r
  print(r, row.names = FALSE)
  invisible(t)
}

# The floors of the wrappers over a transform 'tr' of the class 'cls'.
floor_of <- function(sym, x, tr, cls, before, after) {
  force(x); force(tr)
  function() {
    if (!inherits(tr, cls) || !identical(dim(x), before) ||
        !identical(dimnames(x), attr(tr, "dimnamesBefore", exact = TRUE)))
      stop("not the floor's case")
    ans <- .Call(sym, x, tr)
    dimnames(ans) <- after
    ans
  }
}

# ---- fixtures ------------------------------------------------------------------

# Labelled arrays of 10, 808 and 101,000 cells, and a collapse of each that
# groups the first dimension and drops the second.
fixture <- function(ext) {
  set.seed(1)
  labels <- list(age = as.character(seq_len(ext[1]) - 1L),
                 sex = c("F", "M")[seq_len(ext[2])])
  if (length(ext) > 2)
    labels$area <- sprintf("a%03d", seq_len(ext[3]))
  x <- array(as.double(rpois(prod(ext), 50)), ext, dimnames = labels)
  groups <- (seq_len(ext[1]) - 1L) %/% 5
  lab <- do.call(collapseTransform, list(x, age = factor(groups), sex = NULL))
  pos <- collapseTransform(ext, dims = c(1, 0, if (length(ext) > 2) 2),
                           indices = c(list(groups + 1L, rep(1L, ext[2])),
                                       if (length(ext) > 2) list(seq_len(ext[3]))))
  list(x = x, ux = unname(x), lab = lab, pos = pos,
       counts = collapseArray(x, lab), ucounts = c(collapseArray(unname(x), pos)))
}
sizes <- list(`10` = c(5, 2), `808` = c(101, 2, 4), `101,000` = c(101, 2, 500),
              `10^7` = c(101, 2, 49505))
fx <- lapply(sizes, fixture)

# ---- the R functions over a routine -------------------------------------------

for (size in names(fx)) {
  f <- fx[[size]]
  lab <- f$lab; pos <- f$pos; x <- f$x; ux <- f$ux
  row("collapse", paste("collapseArray, labelled,", size),
      function() collapseArray(x, lab), function() .Call(S_collapse_R, x, lab),
      floor = floor_of(S_collapse_R, x, lab, "CollapseTransform", lab@dimBefore,
                       lab@dimnamesAfter))
  row("collapse", paste("collapseArray, positional,", size),
      function() collapseArray(ux, pos), function() .Call(S_collapse_R, ux, pos))
  ext <- extendTransform(f$counts, c(dimnames(f$counts)[1], list(sex = c("F", "M")),
                                     dimnames(f$counts)[-1]))
  counts <- f$counts
  row("extend", paste("extendArray, labelled,", size),
      function() extendArray(counts, ext), function() .Call(S_extend_R, counts, ext),
      floor = floor_of(S_extend_R, counts, ext, "ExtendTransform", dim(counts),
                       ext@dimnamesAfter))
  n <- f$counts; storage.mode(n) <- "integer"
  un <- c(n)
  row("redistribute", paste("redistributeMeans, labelled,", size),
      function() redistributeMeans(n, x, lab),
      function() .Call(S_redistributeInnerMeans_R, un, ux, lab))
  row("redistribute", paste("redistributeDraws, labelled,", size),
      function() redistributeDraws(n, x, lab),
      function() .Call(S_redistributeInnerDistn_R, un, ux, lab))
}

f <- fx[["808"]]
lab <- f$lab
m <- c(3L, 2L, 4L)
row("lookup", "cellAfter, one position", function() cellAfter(500L, lab),
    function() .Call(S_getIAfter_R, 500L, lab),
    floor = function() if (inherits(lab, "CollapseTransform") && is.integer(500L))
      .Call(S_getIAfter_R, 500L, lab))
row("lookup", "cellsBefore, one position", function() cellsBefore(30L, lab),
    function() .Call(S_getIBefore_R, 30L, lab))
row("lookup", "cellsShared, one position", function() cellsShared(500L, lab),
    function() .Call(S_getIShared_R, 500L, lab))
row("lookup", "transformedIndex", function() transformedIndex(m, lab),
    function() .Call(S_get_transformed_index_R, m, lab))
row("lookup", "affectingIndices", function() affectingIndices(c(3L, 4L), lab),
    function() .Call(S_get_affecting_indices_R, c(3L, 4L), lab))
row("lookup", "relatedIndices", function() relatedIndices(m, lab),
    function() .Call(S_get_related_indices_R, m, lab))
row("lookup", "marBeforeToMarAfter", function() marBeforeToMarAfter(m, lab),
    function() .Call(S_marBeforeToMarAfter_R, m, lab@indices, lab@dims, lab@dimAfter))
row("lookup", "marAfterToPosBefore", function() marAfterToPosBefore(c(3L, 4L), lab),
    function() .Call(S_marAfterToPosBefore_R, c(3L, 4L), lab@dims,
                     lab@multiplierBefore, lab@invIndices))
ext3 <- c(101L, 2L, 4L)
row("lookup", "posToMar, one position", function() posToMar(500L, ext3),
    function() .Call(S_posToMar_R, 500L, ext3))
mult3 <- c(1L, 101L, 202L)
row("lookup", "marToPos, one margin", function() marToPos(m, ext3),
    function() .Call(S_marToPos_R, m, mult3))
row("poisson", "rpoisDiffConstr, 10 pairs",
    function() rpoisDiffConstr(rep(5, 10), rep(2, 10), rep(0L, 10), 10L),
    function() .Call(S_rpoisDiffConstr_R, rep(5, 10), rep(2, 10), rep(0L, 10), 10L))

# ---- redistribution: floors and fractional counts -------------------------------

# Each redistribution beside its floor at 10 and 808 cells; fractional
# counts against whole ones (in the 'bare' column) at 101,000 and 10^7.
redistribution_rows <- function() {
  for (size in c("10", "808")) {
    f <- fx[[size]]
    n <- f$counts; storage.mode(n) <- "integer"
    lab <- f$lab; x <- f$x; un <- c(n); ux <- f$ux
    row("redistribute", paste("redistributeMeans beside its floor,", size),
        function() redistributeMeans(n, x, lab),
        function() .Call(S_redistributeInnerMeans_R, un, ux, lab),
        floor = redistribution_floor(S_redistributeInnerMeans_R, n, x, lab))
    row("redistribute", paste("redistributeDraws beside its floor,", size),
        function() redistributeDraws(n, x, lab),
        function() .Call(S_redistributeInnerDistn_R, un, ux, lab),
        floor = redistribution_floor(S_redistributeInnerDistn_R, n, x, lab))
  }
  for (size in c("101,000", "10^7")) {
    f <- fx[[size]]
    n <- f$counts; storage.mode(n) <- "integer"
    lab <- f$lab; x <- f$x
    frac <- n + 0.5
    row("redistribute", paste("redistributeMeans, fractional counts (bare: whole counts),", size),
        function() redistributeMeans(frac, x, lab), function() redistributeMeans(n, x, lab))
  }
}
redistribution_rows()

# ---- lookups over many positions ----------------------------------------------

loop <- compiler::cmpfun(function(sym, p, tr, list) {
  if (list) {
    ans <- vector("list", length(p))
    for (i in seq_along(p)) ans[[i]] <- .Call(sym, p[i], tr)
  } else {
    ans <- integer(length(p))
    for (i in seq_along(p)) ans[i] <- .Call(sym, p[i], tr)
  }
  ans
})
set.seed(2)
pb <- sample(808L, 1000L, replace = TRUE)
pa <- sample(prod(lab@dimAfter), 1000L, replace = TRUE)
row("many", "cellAfter, 1,000 positions (goal 0.2 of the loop)",
    function() cellAfter(pb, lab), function() loop(S_getIAfter_R, pb, lab, FALSE))
row("many", "cellsBefore, 1,000 positions (goal 0.5 of the loop)",
    function() cellsBefore(pa, lab), function() loop(S_getIBefore_R, pa, lab, TRUE))
row("many", "cellsShared, 1,000 positions (goal 0.5 of the loop)",
    function() cellsShared(pb, lab), function() loop(S_getIShared_R, pb, lab, TRUE))
mars <- posToMar(pb, ext3)
row("many", "posToMar, 1,000 positions", function() posToMar(pb, ext3),
    function() { ans <- matrix(0L, 1000L, 3L)
                 for (i in 1:1000) ans[i, ] <- .Call(S_posToMar_R, pb[i], ext3)
                 ans })
row("many", "marToPos, 1,000 margins", function() marToPos(mars, ext3),
    function() { ans <- integer(1000L)
                 for (i in 1:1000) ans[i] <- .Call(S_marToPos_R, mars[i, ], mult3)
                 ans })

# ---- constructors --------------------------------------------------------------

cons <- list()
cons_row <- function(case, labels, fn) {
  reps <- max(1L, as.integer(0.05 / max(system.time(fn())[["elapsed"]], 1e-4)))
  t <- median(vapply(1:5, function(i)
    system.time(for (k in seq_len(reps)) fn())[["elapsed"]], 0)) / reps
  r <- data.frame(case = case, labels = labels, ms = sprintf("%.2f", t * 1e3),
                  us_per_label = sprintf("%.2f", t * 1e6 / labels))
  cons[[length(cons) + 1L]] <<- r
  print(r, row.names = FALSE)
}
areas <- list(area = sprintf("area%05d", 1:50000), sex = c("F", "M"))
cons_row("50,000 areas kept, sex dropped", 50002,
         function() collapseTransform(areas, sex = NULL))
cons_row("50,000 areas into 500 groups", 50002,
         function() collapseTransform(areas, area = rep(sprintf("g%03d", 1:500), each = 100)))
big <- list(age = 0:100, sex = c("F", "M"), area = sprintf("a%03d", 1:300), year = 1991:2020)
cons_row("101 x 2 x 300 x 30, ages grouped, sex dropped (goal 0.4 ms)", 433,
         function() collapseTransform(big, age = factor(0:100 %/% 5), sex = NULL))

# ---- lookups by number of positions ---------------------------------------------
# (block of the lookups) cellAfter(), cellsBefore() and cellsShared() over n
# positions against the compiled loop of bare .Calls above ('loop'), for n
# from 1 to 10,000, on the 808-cell fixture and on a 10^6-cell array
# (100 x 10 x 1000, groups of 100 cells); memory of one call (mem_alloc)
# against the size of its result; cellAfter() of one position against its
# floor: a function of the same arguments with the class test, the .Call
# and the names.  Goals: R / loop <= 1 at
# every n, <= 0.3 at 1,000; memory <= 3 x the result; one position <= 1.2 x
# the floor.
lookup_block <- function() {
  big <- collapseTransform(c(100, 10, 1000), dims = c(1, 0, 2),
                           indices = list(rep(1:10, each = 10), rep(1, 10), 1:1000))
  fixtures <- list(`808 cells` = fx[["808"]]$lab, `10^6 cells` = big)
  lookups <- list(cellAfter = list(cellAfter, S_getIAfter_R, FALSE, "before"),
                  cellsBefore = list(cellsBefore, S_getIBefore_R, TRUE, "after"),
                  cellsShared = list(cellsShared, S_getIShared_R, TRUE, "before"))
  ns_ <- as.integer(strsplit(Sys.getenv("QX_LOOKUP_N", "1,2,5,10,25,50,100,300,1000,3000,10000"), ",")[[1]])
  out <- character(0)
  set.seed(3)
  for (fname in names(fixtures)) {
    tr <- fixtures[[fname]]
    cells <- c(before = prod(tr@dimBefore), after = prod(tr@dimAfter))
    for (lname in names(lookups)) {
      lk <- lookups[[lname]]
      for (n in ns_) {
        p <- sample(cells[[lk[[4]]]], n, replace = TRUE)
        f <- lk[[1]]; sym <- lk[[2]]; lst <- lk[[3]]
        fn <- function() f(p, tr)
        bare <- function() loop(sym, p, tr, lst)
        probe <- system.time(for (i in 1:5) bare())[["elapsed"]] / 5
        t <- per_call(list(R = fn, loop = bare), batch(probe))
        size <- as.numeric(object.size(fn()))
        r <- sprintf("| %s | %s | %d | %s | %s | %.2f | %.2f |", fname, lname, n,
                     us(t[["R"]]), us(t[["loop"]]), t[["R"]] / t[["loop"]],
                     mem(fn) / size)
        cat(r, "\n")
        out <- c(out, r)
      }
    }
  }
  tr <- fx[["808"]]$lab
  p1 <- 500L
  floor1 <- function(position, transform) {
    if (!inherits(transform, "CollapseTransform")) stop("not a collapse transform")
    ans <- .Call(S_getIAfter_R, position, transform)
    if (!is.null(nm <- names(position))) names(ans) <- nm
    ans
  }
  t <- per_call(list(R = function() cellAfter(p1, tr),
                     floor = function() floor1(p1, tr)), batch(2e-6))
  one <- sprintf("cellAfter() of one position: %s us, its floor %s us, %.2f x (%s)",
                 us(t[["R"]]), us(t[["floor"]]), t[["R"]] / t[["floor"]], load_line("load"))
  cat(one, "\n")
  c("| fixture | lookup | positions | R (us) | loop (us) | R / loop | memory / result |",
    "|---|---|---|---|---|---|---|", out, "", one)
}
lookups_md <- lookup_block()

# ---- constructors, compositions and rollups beside their peers -------------------
# Each quadrix call beside the call it is measured against, interleaved in
# one process: composeTransforms() of areas into regions into zones against
# one collapseTransform() of the same array; an ageGroups() transform with
# 50,000 areas against the same with 50; rollupArray() of areas into
# regions and a total against aperm() (a no-op here: areas come first),
# rowsum() and rbind(); collapseArray() of 201 countries into continents
# against rowsum(); the labelled transforms of that table.
peers <- list()
peer_row <- function(case, fns, goal) {
  probe <- system.time(for (i in 1:5) fns[[1]]())[["elapsed"]] / 5
  t <- per_call(fns, batch(probe))
  r <- data.frame(case = case, quadrix_us = us(t[[1]]), peer = names(fns)[2],
                  peer_us = us(t[[2]]), ratio = sprintf("%.2f", t[[1]] / t[[2]]),
                  goal = goal, stringsAsFactors = FALSE)
  peers[[length(peers) + 1L]] <<- r
  print(r, row.names = FALSE)
}
for (n in c(50L, 5000L, 50000L)) {
  areas <- list(area = sprintf("a%05d", seq_len(n)), sex = c("F", "M"))
  regions <- sprintf("r%04d", (seq_len(n) - 1L) %/% 10L)
  t1 <- collapseTransform(areas, area = regions)
  zones <- rep(c("N", "S", "E", "W", "C"), length.out = length(unique(regions)))
  t2 <- collapseTransform(t1@dimnamesAfter, area = zones)
  peer_row(sprintf("composeTransforms(), %s areas", format(n, big.mark = ",")),
           list(compose = function() composeTransforms(t1, t2),
                `one collapseTransform()` = function() collapseTransform(areas, area = regions)),
           "at most 3")
}
ages <- as.character(0:100)
small <- list(age = ages, area = sprintf("a%05d", 1:50))
large <- list(age = ages, area = sprintf("a%05d", 1:50000))
peer_row("ageGroups() transform, 50,000 areas (peer: 50 areas)",
         list(`50,000` = function() collapseTransform(large, age = ageGroups(width = 5)),
              `50 areas` = function() collapseTransform(small, age = ageGroups(width = 5))),
         "at most 2")
rollup_rows <- function(cells) {
  nA <- 50L
  rest <- cells / (nA * 2L)
  set.seed(4)
  y <- array(rpois(cells, 10), c(nA, 2L, rest),
             dimnames = list(area = sprintf("a%02d", seq_len(nA)), sex = c("F", "M"),
                             age = as.character(seq_len(rest) - 1L)))
  reg <- data.frame(area = dimnames(y)$area,
                    region = sprintf("R%d", (seq_len(nA) - 1L) %/% 10L))
  base <- function() {
    m <- aperm(y, 1:3)
    dim(m) <- c(nA, 2L * rest)
    rbind(m, rowsum(m, reg$region), colSums(m))
  }
  peer_row(sprintf("rollupArray(), %s cells", format(cells, big.mark = ",", scientific = FALSE)),
           list(rollup = function() rollupArray(y, area = list(reg, "Total")),
                `aperm + rowsum + rbind` = base),
           if (cells <= 1e4) "at most 1.5" else "below 1")
}
for (cells in c(1e4, 1e5, 1e6)) rollup_rows(cells)
set.seed(5)
countries <- sprintf("C%03d", 1:201)
continent <- sample(c("Africa", "Americas", "Asia", "Europe", "Oceania"), 201, TRUE)
pop <- array(rpois(402, 1000), c(201, 2), dimnames = list(country = countries, sex = c("F", "M")))
cw <- data.frame(country = countries, continent = continent)
split6 <- countries[1:6]
wcw <- rbind(data.frame(from = countries[-(1:6)], to = continent[-(1:6)], weight = 1),
             data.frame(from = rep(split6, each = 2), to = rep(c("Asia", "Europe"), 6),
                        weight = 0.5))
tr201 <- collapseTransform(pop, country = cw)
g201 <- factor(continent)
peer_row("collapseArray(), 201 countries into continents",
         list(collapseArray = function() collapseArray(pop, tr201),
              rowsum = function() rowsum(pop, g201)), "at most 2")
peer_row("collapseTransform(), 201 countries into continents (peer: a weighted crosswalk splitting six)",
         list(crosswalk = function() collapseTransform(pop, country = cw),
              weighted = function() collapseTransform(pop, country = wcw)),
         "each at most 300 us")

tab <- do.call(rbind, rows)
md <- c(load_line("Load average before:"),
        "",
        "| section | case | R (us) | bare (us) | R / bare | floor (us) | R / floor | memory R / bare |",
        "|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", tab$section, tab$case, tab$R_us,
                tab$bare_us, tab$ratio, tab$floor_us, tab$floor_ratio, tab$mem_ratio),
        "",
        "| constructor | labels | ms | us per label (goal 0.3) |", "|---|---|---|---|",
        with(do.call(rbind, cons), sprintf("| %s | %s | %s | %s |", case, labels, ms, us_per_label)))
md <- c(md, "", "| beside a peer | quadrix (us) | peer | peer (us) | quadrix / peer | goal |",
        "|---|---|---|---|---|---|",
        with(do.call(rbind, peers), sprintf("| %s | %s | %s | %s | %s | %s |", case,
                                            quadrix_us, peer, peer_us, ratio, goal)))
md <- c(md, "", lookups_md)
cat(md, sep = "\n")

# The section of 'out': the conditions, this run, and the run before.
if (!is.na(out) && nzchar(Sys.getenv("QX_RLAYER_CHILD"))) {
  writeLines(md, out)
} else if (!is.na(out)) {
  before <- if (length(before_lib)) {
    tmp <- tempfile(fileext = ".md")
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(file.path(setup$dir, "rlayer.R")), shQuote(tmp)),
            env = c(paste0("QX_LIB=", before_lib), "QX_RLAYER_CHILD=1"),
            stdout = FALSE)
    c(sprintf("### Before (%s)", Sys.getenv("QX_BEFORE_NAME", before_lib)), "",
      readLines(tmp))
  }
  old <- if (file.exists(out)) readLines(out) else character(0)
  start <- match("## R layer", old)
  end <- if (is.na(start)) NA else {
    nxt <- grep("^## ", old)
    nxt <- nxt[nxt > start]
    if (length(nxt)) nxt[1] - 1L else length(old)
  }
  section <- if (is.na(start)) character(0) else old[start:end]
  if (is.null(before)) {
    b <- match(TRUE, startsWith(section, "### Before"))
    before <- if (is.na(b)) character(0) else section[b:length(section)]
  }
  new <- c("## R layer", "",
           "Each R function against the bare `.Call` of its routine (through the registered symbol object), interleaved in one process, median of the rounds; memory is `bench::mark`'s `mem_alloc` of one call; the lookups over 1,000 positions against a compiled loop of bare `.Call`s; the constructors by elapsed time per call.  The floor of a wrapper is what any safe R function over its routine must do: the class test, `identical()` of the dims and labels, the `.Call` and `dimnames<-`.  Fixtures: labelled arrays of 10 (5 x 2), 808 (101 x 2 x 4), 101,000 (101 x 2 x 500) and 10^7 (101 x 2 x 49,505) cells, ages grouped by five and sex dropped.  Goals: every R function within 1.2 x its floor at 10 and 808 cells (1.5 x for the two redistributions) and within 1.1 x its bare `.Call` at 101,000 and 10^7 cells; lookups never slower than the loop from 1 to 10^4 positions and at most 0.3 x of it at 1,000, their memory at most 3 x the result; constructors 0.3 us per label and 0.4 ms for the 433-label transform.",
           "", sprintf("### Now (%s)", format(Sys.Date())), "", md, "", before)
  if (length(before) && tail(new, 1) != "") new <- c(new, "")
  lines <- if (is.na(start)) c(old, "", new)
           else c(old[seq_len(start - 1L)], new,
                  if (end < length(old)) old[(end + 1L):length(old)])
  writeLines(lines, out)
}
