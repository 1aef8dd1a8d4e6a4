# Vectors beyond 2^31 - 1 elements get a message naming the argument, and
# long redistributions answer an interrupt: the call stops with the random
# state as before, and the next call is right.

test_that("long vectors are refused with the argument's name", {
  long <- seq_len(2^31 + 10)  # a compact sequence: no memory
  n <- format(length(long), scientific = FALSE)
  msg <- function(arg) paste0("'", arg, "' has ", n,
                              " elements but at most 2147483647 are supported")
  tr <- make_collapse(c(2, 2), c(1, 0), list(1:2, c(1, 1)))
  for (r in c("redistributeInnerMeans_R", "redistributeInnerDistn_R"))
    expect_error(qcall(r, 1L, long, tr), msg("weights"), fixed = TRUE)
  expect_error(qcall("rpoisDiffConstr_R", long, 1, 0L, 1L), msg("mean1"),
               fixed = TRUE)
  expect_error(qcall("rpoisDiffConstr_R", 1, long, 0L, 1L), msg("mean2"),
               fixed = TRUE)
  # the same through the R functions, before any coercion
  expect_refusal(quote(redistributeMeans(1, long, collapseTransform(c(2, 2), c(1, 0), list(1:2, c(1, 1))))), "quadrix_error_argument",
                 msg("weights"))
  expect_refusal(quote(cellAfter(long, tr)), "quadrix_error_argument", msg("position"))
  expect_refusal(quote(rpoisDiffConstr(1, 1, long, 1)), "quadrix_error_argument", msg("lower"))
  dim(long) <- c(2L, length(long) / 2)
  expect_error(qcall("collapse_R", long, tr), "more than 2147483647 cells")
})

test_that("a long draw stops at an interrupt and leaves no trace", {
  skip_on_os("windows")
  # 10^6 groups of the same 5000 before cells: 5 * 10^9 cells of draws,
  # far longer than the wait below on any machine, so the interrupt lands
  # inside the call however fast the machine is
  L <- 5000L
  nG <- 1000000L
  tr <- structure(list(), invIndices = list(list(seq_len(L)), rep(list(1L), nG)),
                  dims = c(0L, 1L), dimAfter = nG, multiplierBefore = c(1L, L))
  w <- rep(1, L)
  counts <- rep(1000L, nG)
  small <- make_collapse(c(2, 3), c(0, 1), list(c(1, 1), 1:3))
  started <- tempfile()
  on.exit(unlink(started))
  job <- parallel::mcparallel({
    set.seed(31)
    before <- .Random.seed
    out <- tryCatch({
      file.create(started)
      qcall("redistributeInnerDistn_R", counts, w, tr)
    }, interrupt = function(e) "interrupted")
    list(out = out, same = identical(.Random.seed, before),
         after = qcall("redistributeInnerDistn_R", c(4L, 0L, 2L),
                       as.numeric(1:6), small))
  })
  # once the call has started, interrupt it until it answers, for at most
  # a minute
  res <- NULL
  give_up <- Sys.time() + 60
  while (is.null(res) && Sys.time() < give_up) {
    res <- parallel::mccollect(job, wait = FALSE, timeout = 0.2)
    if (is.null(res) && file.exists(started))
      tools::pskill(job$pid, tools::SIGINT)
  }
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job)
  }
  expect_false(is.null(res), info = "the draw did not stop within a minute")
  res <- res[[1]]
  expect_identical(res$out, "interrupted")
  expect_true(res$same)
  # the next call draws from the state as it was before the interrupted one
  set.seed(31)
  want <- integer(6)
  want[1:2] <- stats::rmultinom(1, 4, c(1, 2) / 3)[, 1]
  want[5:6] <- stats::rmultinom(1, 2, c(5, 6) / 11)[, 1]
  expect_identical(res$after, want)
})
