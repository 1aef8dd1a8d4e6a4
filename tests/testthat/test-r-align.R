# alignArray(): an array given the dimensions and labels of another,
# against a reference that indexes the array cell by cell.

# The value of every cell of 'like' from 'x', by label.
ref_align <- function(x, like) {
  dnX <- dimnames(x)
  cells <- expand.grid(like, stringsAsFactors = FALSE, KEEP.OUT.ATTRS = FALSE)
  idx <- matrix(1L, nrow(cells), length(dnX))
  for (d in names(dnX))
    if (d %in% names(like)) idx[, match(d, names(dnX))] <- match(cells[[d]], dnX[[d]])
  array(x[idx], lengths(like, use.names = FALSE), like)
}

test_that("alignArray agrees with indexing on random arrays", {
  set.seed(51)
  pool <- c("age", "sex", "region", "year", "cause")
  for (k in 1:80) {
    nL <- sample(4, 1)
    like <- lapply(seq_len(nL), function(i) paste0(letters[i], sample(sample(4, 1))))
    names(like) <- sample(pool, nL)
    # 'x' has some of the dimensions, in another order, with more labels
    # in another order, and maybe a dimension of one label that 'like' lacks
    inX <- sample(names(like), sample(nL, 1))
    dnX <- lapply(like[inX], function(l) sample(c(l, paste0("z", seq_len(sample(0:2, 1))))))
    if (runif(1) < 0.3) dnX$other <- "only"
    dnX <- dnX[sample(length(dnX))]
    x <- array(sample(100, prod(lengths(dnX)), replace = TRUE), lengths(dnX, use.names = FALSE),
               dnX)
    if (runif(1) < 0.5) storage.mode(x) <- "double"
    # 'like' may repeat a label and comes as an array or a list
    if (runif(1) < 0.2) like[[1]] <- c(like[[1]], like[[1]][1])
    target <- if (runif(1) < 0.5) like
              else array(0, lengths(like, use.names = FALSE), like)
    got <- alignArray(x, target)
    expect_identical(got, ref_align(x, like))
    expect_identical(storage.mode(got), storage.mode(x))
  }
})

test_that("alignArray multiplies by name and reads numbers as labels", {
  pop <- array(c(500, 520, 480, 510, 300, 310, 290, 305), c(2, 2, 2),
               dimnames = list(sex = c("F", "M"), region = c("N", "S"),
                               year = c("2023", "2024")))
  rates <- array(c(0.012, 0.010, 0.013, 0.011), c(2, 2),
                 dimnames = list(region = c("S", "N"), sex = c("M", "F")))
  base <- aperm(rates, c("sex", "region"))[c("F", "M"), c("N", "S")]
  expect_identical(pop * alignArray(rates, pop),
                   pop * array(rep(base, 2), dim(pop), dimnames(pop)))
  byYear <- array(1:2, 2, list(year = c("100000", "2e5")))
  expect_identical(alignArray(byYear, list(year = c(1e5), sex = c("F", "M"))),
                   array(1L, c(1, 2), list(year = "100000", sex = c("F", "M"))))
})

test_that("alignArray refuses what it cannot align, naming it", {
  x <- array(1:6, c(2, 3), list(sex = c("F", "M"), region = c("a", "b", "c")))
  cases <- list(
    list(quote(alignArray(x, list(sex = c("F", "X"), region = "a"))),
         "the label 'X' of dimension 'sex' of 'like' is not a label of 'x'", "labels"),
    list(quote(alignArray(x, list(sex = c("X", "Y"), region = "a"))),
         "the labels 'X', 'Y' of dimension 'sex' of 'like' are not labels of 'x'", "labels"),
    list(quote(alignArray(x, list(sex = "F"))),
         "dimension 'region' of 'x' (3 labels) is not a dimension of 'like': collapse it first, e.g. collapseTransform(x, region = NULL)",
         "labels"),
    list(quote(alignArray(x, list("F", region = "a"))),
         "the dimensions of 'like' must all be named", "labels"),
    list(quote(alignArray(unname(x), x)), "the dimensions of 'x' must all be named", "labels"),
    list(quote(alignArray(x, list(sex = "F", sex = "M"))), "'like' has two dimensions named 'sex'", "labels"),
    list(quote(alignArray(x, list(sex = "F", region = NULL))),
         "dimension 'region' of 'like' has no labels", "labels"),
    list(quote(alignArray(x, list(sex = c("F", NA), region = "a"))),
         "dimension 'sex' of 'like' has an NA label (entry 2)", "labels"),
    list(quote(alignArray(array(1:2, 2, list(sex = c("F", "F"))), list(sex = "F"))),
         "dimension 'sex' of 'x' has the label 'F' twice", "labels"),
    list(quote(alignArray(data.frame(a = 1), x)),
         "'x' must be an integer or double array with named dimnames, not a data frame: make an array from long data with longToArray()",
         "argument"),
    list(quote(alignArray(array(letters[1:2], 2, list(sex = c("F", "M"))), x)),
         "'x' must be an integer or double array with named dimnames, not a character array", "argument"),
    list(quote(alignArray(x, "sex")),
         "'like' must be an array with named dimnames or a named list of labels, not a character vector",
         "argument")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[3]]), cs[[2]])
    expect_identical(conditionCall(err)[[1]], quote(alignArray))
  }
})
