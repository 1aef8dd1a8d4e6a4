# Data as it comes: the forms that real data arrives in, and the malformed
# inputs that the R layer refuses in the user's terms.

ex_tr <- function()
  collapseTransform(c(3, 2, 4), c(1, 0, 2), list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))

small_pop <- function()
  array(as.double(1:24), c(3, 2, 4),
        dimnames = list(age = c("0-4", "5-9", "10+"), sex = c("F", "M"),
                        region = c("N1", "N2", "S1", "Abroad")))

test_that("malformed input is refused with a message naming it", {
  tr <- ex_tr()
  pop <- small_pop()
  ltr <- collapseTransform(pop, sex = NULL, region = c("N", "N", "S", NA))
  fx <- factor(1:24)
  dim(fx) <- c(3, 2, 4)
  df <- as.data.frame(as.table(pop))
  cases <- list(
    # factors where numbers belong
    list(quote(cellAfter(factor(c(14, 20)), tr)), "'position' is a factor, whose codes are not its values: give positions, labels named by their dimensions", "argument"),
    list(quote(redistributeMeans(factor(1:6), rep(1, 24), tr)), "'counts' is a factor", "argument"),
    list(quote(redistributeMeans(1:6, factor(1:24), tr)), "'weights' is a factor", "argument"),
    list(quote(rpoisDiffConstr(1, 1, factor(0), 1)), "'lower' is a factor", "argument"),
    list(quote(rpoisDiffConstr(1, 1, 0, factor(3))), "'maxAttempt' is a factor", "argument"),
    list(quote(rpoisDiffConstr(factor(1), 1, 0, 1)), "'mean1' is a factor", "argument"),
    list(quote(marToPos(factor(2), 3)), "'margins' is a factor", "argument"),
    list(quote(transformedIndex(factor(c(1, 1, 1)), tr)), "'margin' is a factor", "argument"),
    list(quote(collapseArray(fx, tr)), "'x' is a factor, whose codes are not its values", "argument"),
    # not vectors
    list(quote(cellAfter(new.env(), tr)), "'position' must be a numeric vector, not an environment", "argument"),
    list(quote(cellsBefore(list(1), tr)), "'position' must be a numeric vector, not a list", "argument"),
    # data frames where arrays belong
    list(quote(collapseTransform(df, sex = NULL)), "'x' is a data frame, not an array or a list of labels: make an array from long data with longToArray()", "labels"),
    list(quote(collapseArray(df, ltr)), "'x' is a data frame, not an array: make an array from long data with longToArray()", "argument"),
    list(quote(extendTransform(pop, data.frame(age = 1:2))), "'dimnamesAfter' must be a named list of labels, not a data frame", "argument"),
    # empty and NA after labels
    list(quote(collapseTransform(pop, region = c("N", "N", "", NA))), "'region' gives the label 'S1' the empty after label \"\": give it NA to leave it out", "mapping"),
    list(quote(collapseTransform(pop, region = factor(c("N", "N", NA, NA), exclude = NULL))), "the factor 'region' has NA as a level (given to the label 'S1')", "mapping"),
    list(quote(extendTransform(pop, list(age = c("0-4", ""), sex = "F", region = "N1"))), "after-dimension 'age' of 'dimnamesAfter' has an empty label (entry 2)", "labels"),
    # lengths of counts and weights
    list(quote(redistributeMeans(1:6, rep(1, 25), tr)), "'weights' has 25 elements but the before array has 24 cells", "argument"),
    list(quote(redistributeMeans(1:5, rep(1, 24), tr)), "'counts' has 5 elements but the after array has 6 cells", "argument"),
    list(quote(redistributeMeans(c(1:6, -1), rep(1, 24), tr)), "'counts' has 7 elements but the after array has 6 cells", "argument"),
    list(quote(redistributeMeans(1:6, array(1, c(4, 6)), tr)), "'weights' has the extents 4 x 6 but the before array has 3 x 2 x 4", "argument"),
    # weights that a group reads
    list(quote(redistributeMeans(1:6, replace(rep(1, 24), 5, -1), tr)), "'weights' element 5 is -1 but weights must be finite and at least 0", "argument"),
    list(quote(redistributeMeans(1:6, replace(rep(1, 24), 5, NA), tr)), "'weights' element 5 is NA", "argument"),
    list(quote(redistributeMeans(1:6, replace(rep(1, 24), 5, NaN), tr)), "'weights' element 5 is NaN", "argument"),
    list(quote(redistributeDraws(1:6, replace(rep(1, 24), 5, Inf), tr)), "'weights' element 5 is Inf", "argument"),
    list(quote(redistributeMeans(rep(1, 6), replace(pop, 8, -2), ltr)), "'weights' element 8 (age 5-9, sex F, region N2) is -2", "argument"),
    # lookups outside the after array
    list(quote(affectingIndices(c(1, 4), tr)), "'margin' entry 2 is 4 but must lie in 1..3 (the extent of after-dimension 2)", "argument"),
    list(quote(affectingIndices(c(1, 1, 1), tr)), "'margin' has 3 entries but the after array has 2 dimensions", "argument"),
    # messages in the user's terms
    list(quote(collapseTransform(dim(pop), age = c(1, 1, 2))), "collapseTransform() was given an integer vector, not labels, so 'age' names no argument", "argument"),
    list(quote(collapseTransform(pop, x = NULL)), "a dimension named 'x' is mapped through '.maps'", "argument"),
    list(quote(collapseTransform(pop, dims = NULL)), "map a dimension named 'dims' through '.maps'", "argument"),
    list(quote(collapseTransform(list(age = character(0), sex = "F"))), "dimension 'age' of 'x' has no labels", "labels"),
    list(quote(collapseArray(1:24, tr)), "'x' must be an array (a vector with a 'dim' attribute), not an integer vector", "argument"),
    list(quote(collapseArray(array("a", c(3, 2, 4)), tr)), "'x' must be an integer or double array, not a character array", "argument"),
    list(quote(collapseArray(array(1, c(3, 2, 4, 1)), tr)), "'x' has 4 dimensions but the transform's before array has 3 (3 x 2 x 4)", "argument"),
    list(quote(collapseArray(array(1, c(3, 3, 4)), tr)), "dimension 2 of 'x' has extent 3 but the transform's before array has 2", "argument"),
    list(quote(cellAfter("14", tr)), "'position' must be a numeric vector, not a character vector: give positions, labels named", "argument"),
    list(quote(collapseArray(`dimnames<-`(pop, replace(dimnames(pop), 1, list(c("0-4", "5-9", NA)))), ltr)),
         "label 3 is NA but the transform has '10+'", "labels")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[3]]), cs[[2]])
    expect_identical(conditionCall(err)[[1]], cs[[1]][[1]])
  }
  # weights outside every group, or in groups with count 0, are not read
  w <- replace(rep(1, 24), c(22, 1), c(NA, -5))  # 22 is excluded, 1 is in group 1
  expect_identical(redistributeMeans(c(0, 1:5), w, tr),
                   redistributeMeans(c(0, 1:5), replace(w, c(1, 22), 1), tr) *
                     replace(rep(1, 24), c(1, 22), 0))
})

test_that("every check comes before the first draw", {
  tr <- ex_tr()
  pop <- small_pop()
  ltr <- collapseTransform(pop, sex = NULL, region = c("N", "N", "S", NA))
  set.seed(4)
  seed <- .Random.seed
  for (cs in list(list(quote(redistributeDraws(1:6, array(1, c(4, 6)), tr)), "argument"),
                  list(quote(redistributeDraws(1:6, replace(rep(1, 24), 1, -1), tr)), "argument"),
                  list(quote(redistributeDraws(c(1:5, 2.5), rep(1, 24), tr)), "argument"),
                  list(quote(redistributeDraws(array(1, c(3, 2), list(age = c("0-4", "5-9", "x"), region = c("N", "S"))), pop, ltr)),
                       "labels"))) {
    expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[2]]))
    expect_identical(.Random.seed, seed)
  }
  bad <- ltr
  bad@dimnamesBefore <- bad@dimnamesBefore[1:2]
  expect_refusal(quote(redistributeDraws(c(1, 2, 3, 4, 5, 6), as.vector(pop), bad)), "quadrix_error_argument",
                 "the before labels of the transform do not fit its before array")
  expect_identical(.Random.seed, seed)
  expect_refusal(quote(redistributeDraws(c(1, 2.5, 0, 0, 0, 0), rep(1, 24), tr)), "quadrix_error_argument",
                 "redistributeDraws() draws whole numbers")
})

test_that("labels are never dropped or misassigned", {
  pop <- small_pop()
  tr <- collapseTransform(pop, sex = NULL)
  bad <- tr
  bad@dimnamesAfter <- bad@dimnamesAfter[1]
  expect_refusal(quote(collapseArray(pop, bad)), "quadrix_error_transform",
                 "the after labels of the transform do not fit its after array (3 x 4): check the transform with validObject()")
  expect_match(validObject(bad, test = TRUE), "dimnamesAfter")
  bad@dimnamesBefore <- unname(bad@dimnamesBefore)
  expect_refusal(quote(collapseArray(pop, bad)), "quadrix_error_transform",
                 "the labels of the transform have no dimension names")
  expect_refusal(quote(summary(bad)), "quadrix_error_transform", "the transform is not valid: ")
  # an extend transform with after labels only checks the labels it copies
  et <- extendTransform(dims = c(1, 0), indices = list(1:3, NULL), dimAfter = c(3, 2),
                        dimnamesAfter = list(age = c("0-4", "5-9", "10+"), year = c("2024", "2025")))
  rates <- array(c(0.1, 0.2, 0.3), 3, list(age = c("0-4", "5-9", "10+")))
  expect_identical(extendArray(rates, et)[, "2025"], c(`0-4` = 0.1, `5-9` = 0.2, `10+` = 0.3))
  expect_refusal(quote(extendArray(rates[3:1], et)), "quadrix_error_argument",
                 "after-dimension 'age' copies labels of dimension 1 of 'x' that differ from its after labels ('10+' where the transform has '0-4')")
  expect_identical(extendArray(unname(rates[3:1]), et)[, 1], c(`0-4` = 0.3, `5-9` = 0.2, `10+` = 0.1))
})

# The transform that a character mapping gives, in the other forms that
# must give the same transform.
test_that("crosswalks and named mappings with extra labels map as the character form", {
  set.seed(31)
  for (k in 1:60) {
    cs <- random_labelled()
    tr <- do.call(collapseTransform, c(list(cs$x), cs$maps, list(.order = cs$order)))
    maps <- lapply(names(cs$maps), function(d) {
      m <- cs$maps[[d]]
      if (!is.factor(m) && !is.character(m)) return(m)
      labels <- dimnames(cs$x)[[d]]
      if (!is.null(names(m))) m <- m[labels]
      extra <- if (is.factor(m)) factor(c("zz", NA), levels = c(levels(m), "zz")) else c("zz", NA)
      to <- if (is.factor(m)) factor(c(as.character(m), as.character(extra)), levels = levels(extra)) else c(unname(m), extra)
      cw <- data.frame(from = c(labels, "not1", "not2"), to = to, stringsAsFactors = FALSE)
      if (k %% 2) cw[sample(nrow(cw)), ] else structure(to, names = cw$from)
    })
    names(maps) <- names(cs$maps)
    expect_identical(do.call(collapseTransform, c(list(cs$x), maps, list(.order = cs$order))), tr)
  }
  pop <- small_pop()
  cw <- data.frame(region = c("N1", "S1", "N2"), zone = c("N", "S", "N"))
  expect_refusal(quote(collapseTransform(pop, region = cw)), "quadrix_error_mapping",
                 "'region' gives no after label for 1 label of dimension 'region': 'Abroad' (map a label to NA to leave it out)")
  expect_refusal(quote(collapseTransform(pop, region = rbind(cw, cw[1, ]))), "quadrix_error_mapping",
                 "'region' has rows for the label 'N1' twice")
  expect_refusal(quote(collapseTransform(pop, region = cbind(cw, x = 1, y = 2))), "quadrix_error_mapping",
                 "a crosswalk has two") # three columns are a weighted crosswalk (test-r-weighted.R)
  many <- setNames(rep("a", 9), paste0("r", 1:9))
  expect_refusal(quote(collapseTransform(list(region = paste0("q", 1:7)), region = many)), "quadrix_error_mapping",
                 "gives no after label for 7 labels of dimension 'region': 'q1', 'q2', 'q3', 'q4', 'q5', ...")
})

test_that("group codes, kept labels and renamed dimensions agree with base R", {
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = 0:100 %/% 5, sex = NULL)
  want <- apply(pop, c(1, 3, 4), sum)
  want <- rowsum(matrix(want, 101), 0:100 %/% 5)
  dim(want) <- c(21, 5, 3)
  dimnames(want) <- list(age = as.character(seq(0, 20)), region = letters[1:5], year = as.character(2021:2023))
  expect_identical(collapseArray(pop, tr), want)
  # codes in increasing order, NA leaving a label out, named by the labels
  tr <- collapseTransform(list(age = c("a", "b", "c", "d")), age = c(d = 10, a = -1, c = NA, b = 10))
  expect_identical(tr@dimnamesAfter$age, c("-1", "10"))
  expect_identical(tr@indices[[1]], c(1L, 2L, 0L, 2L))
  expect_refusal(quote(collapseTransform(list(age = c("a", "b")), age = c(1, 1.5))), "quadrix_error_mapping",
                 "'age' entry 2 is 1.5 but group codes must be whole numbers")
  # some labels only, in the order given
  tr <- collapseTransform(pop, region = keepLabels("c", c("a", "e")), age = NULL)
  expect_identical(collapseArray(pop, tr), apply(pop[, , c("c", "a", "e"), ], 2:4, sum))
  expect_refusal(quote(keepLabels("a", "a")), "quadrix_error_mapping",
                 "keepLabels() is given the label 'a' twice")
  expect_refusal(quote(collapseTransform(pop, region = keepLabels("z"))), "quadrix_error_mapping",
                 "keepLabels() for 'region' names 'z', not a label of dimension 'region'")
  # a renamed dimension, and the round trip through it
  cw <- data.frame(country = letters[1:5], region = c("W", "W", "E", "E", "W"))
  tr <- collapseTransform(pop, region = cw, .rename = c(region = "zone"), .order = c("zone", "age", "sex", "year"))
  counts <- collapseArray(pop, tr)
  expect_identical(names(dimnames(counts)), c("zone", "age", "sex", "year"))
  expect_identical(counts["E", "7", "M", "2022"], sum(pop["7", "M", c("c", "d"), "2022"]))
  expect_equal(redistributeMeans(counts, pop, tr), pop)
  set.seed(8)
  expect_identical(collapseArray(redistributeDraws(counts, pop, tr), tr), `storage.mode<-`(counts, "integer"))
  expect_refusal(quote(collapseTransform(pop, sex = NULL, .rename = c(sex = "s"))), "quadrix_error_argument",
                 "'.rename' names 'sex', which is dropped")
  expect_refusal(quote(collapseTransform(pop, .rename = c(sex = "age"))), "quadrix_error_argument",
                 "'.rename' gives two after-dimensions the name 'age'")
  # dimensions named like the arguments, through '.maps'
  x <- array(1:24, c(2, 3, 4), dimnames = list(x = c("a", "b"), dims = c("p", "q", "r"), indices = paste0("i", 1:4)))
  tr <- collapseTransform(x, .maps = list(x = NULL, dims = c("P", "Q", "Q")), indices = keepLabels("i2"))
  expect_identical(collapseArray(x, tr),
                   array(c(sum(x[, 1, 2]), sum(x[, 2:3, 2])), c(2, 1),
                         list(dims = c("P", "Q"), indices = "i2")))
  expect_refusal(quote(collapseTransform(x, .maps = list(x = NULL), x = NULL)), "quadrix_error_argument")
})

test_that("an extend is fed by a dimension of another name", {
  rates <- array(c(0.1, 0.2, 0.3, 0.4), c(2, 2),
                 list(agegrp = c("young", "old"), sex = c("F", "M")))
  grp <- rep(c("young", "old"), c(3, 2))
  tr <- extendTransform(rates, list(sex = c("M", "F"), age = 0:4), .from = c(age = "agegrp"),
                        age = grp)
  want <- t(rates[grp, c("M", "F")])
  dimnames(want) <- list(sex = c("M", "F"), age = as.character(0:4))
  expect_identical(extendArray(rates, tr), want)
  expect_refusal(quote(extendTransform(rates, list(age = 0:4, agegrp = 1), .from = c(age = "agegrp"))), "quadrix_error_argument",
                 "dimension 'agegrp' of 'x' would feed two after-dimensions")
  expect_refusal(quote(extendTransform(rates, list(age = 0:4, sex = "F"), .from = c(age = "grp"))), "quadrix_error_argument",
                 "'.from' gives 'grp', which is not a dimension of 'x'")
})

test_that("cells are given and returned by their labels", {
  pop <- small_pop()
  tr <- collapseTransform(pop, sex = NULL, region = c("N", "N", "S", NA))
  grid <- expand.grid(dimnames(pop), stringsAsFactors = FALSE)
  pos <- seq_len(nrow(grid))
  expect_identical(cellAfter(grid[sample(pos), c(3, 1, 2)][order(sample(pos)), ], tr)[0], integer(0))
  perm <- sample(pos)
  expect_identical(cellAfter(grid[perm, 3:1], tr), cellAfter(perm, tr))
  expect_identical(cellAfter(c(region = "S1", age = "5-9", sex = "M"), tr), cellAfter(17, tr))
  expect_identical(cellsShared(grid[c(2, 24), ], tr), cellsShared(c(2, 24), tr))
  after <- expand.grid(tr@dimnamesAfter, stringsAsFactors = FALSE)
  expect_identical(cellsBefore(after[5:6, ], tr), cellsBefore(5:6, tr))
  # results as labels
  got <- cellsBefore(c(age = "5-9", region = "S"), tr, labels = TRUE)
  want <- grid[cellsBefore(c(age = "5-9", region = "S"), tr), ]
  expect_identical(got, data.frame(want, row.names = NULL))
  got <- cellAfter(c(1, 24, 4), tr, labels = TRUE)
  expect_identical(got, data.frame(age = c("0-4", NA, "0-4"), region = c("N", NA, "N")))
  expect_identical(lapply(cellsShared(c(1, 24), tr, labels = TRUE), nrow), list(4L, 0L))
  cases <- list(
    list(quote(cellAfter(c(age = "5-9", sex = "M"), tr)), "'position' gives no label for dimension 'region' of the before array"),
    list(quote(cellAfter(c(age = "5-9", sex = "M", region = "N1", year = "1"), tr)), "'position' names 'year', which is not a dimension of the before array (age, sex, region)"),
    list(quote(cellAfter(data.frame(age = c("0-4", "x"), sex = "F", region = "N1"), tr)), "'position' row 2 gives 'x' for dimension 'age', which is not one of its labels"),
    list(quote(cellsBefore(c(age = "0-4", region = "N1"), tr)), "'position' gives 'N1' for dimension 'region', which is not one of its labels"),
    list(quote(cellAfter(c(a = "1"), ex_tr())), "'position' gives labels but the transform has no labels of its before array: give positions")
  )
  for (cs in cases)
    expect_refusal(cs[[1]], "quadrix_error_argument", cs[[2]])
})

test_that("fractional counts are spread by their expected values", {
  set.seed(17)
  for (k in 1:30) {
    tr <- random_collapse(shuffle = FALSE, s4 = TRUE)
    db <- slot_of(tr, "dimBefore")
    nA <- prod(slot_of(tr, "dimAfter"))
    counts <- round(runif(nA, 0, 5), sample(0:2, 1))
    counts[sample(nA, 1)] <- NA
    w <- runif(prod(db)) + 0.05
    after <- vapply(seq_along(w), function(p) ref_iafter(p, tr), 1L)
    sums <- vapply(seq_len(nA), function(a) sum(w[after == a]), 0)
    want <- ifelse(after > 0, w * (counts[pmax(after, 1L)] / sums[pmax(after, 1L)]), 0)
    want[after > 0 & counts[pmax(after, 1L)] %in% 0] <- 0
    expect_equal(c(redistributeMeans(counts, w, tr)), want)
    # whole counts as doubles go the native way, and so do their shares
    whole <- round(counts)
    expect_identical(redistributeMeans(whole, w, tr), redistributeMeans(as.integer(whole), w, tr))
  }
})
