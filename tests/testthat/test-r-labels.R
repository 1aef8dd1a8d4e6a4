test_that("a labelled collapse agrees with tapply over the mapped labels", {
  set.seed(5)
  for (k in 1:100) {
    cs <- random_labelled()
    tr <- do.call(collapseTransform, c(list(cs$x), cs$maps, list(.order = cs$order)))
    expect_identical(collapseArray(cs$x, tr),
                     ref_collapse_labelled(cs$x, cs$maps, cs$order))
    # a named list of labels gives the same transform
    expect_identical(do.call(collapseTransform,
                             c(list(dimnames(cs$x)), cs$maps,
                               list(.order = cs$order))), tr)
  }
})

test_that("ages group with cut, dimensions drop, exclude and reorder", {
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = cut(0:100, c(seq(0, 100, 5), Inf), right = FALSE),
                          sex = NULL, region = c("N", "N", "S", "S", NA),
                          .order = c("region", "age", "year"))
  expect_identical(tr@dimAfter, c(2L, 21L, 3L))
  expect_identical(tr@dims, c(2L, 0L, 1L, 3L))
  expect_identical(tr@dimnamesBefore, dimnames(pop))
  expect_identical(tr@dimnamesAfter,
                   list(region = c("N", "S"), age = levels(age_groups()),
                        year = c("2021", "2022", "2023")))
  res <- collapseArray(pop, tr)
  expect_identical(res, ref_collapse_labelled(pop, list(age = age_groups(), sex = NULL,
                                                        region = c("N", "N", "S", "S", NA)),
                                              c("region", "age", "year")))
  expect_identical(res["S", "[100,Inf)", "2022"], sum(pop["100", , c("c", "d"), "2022"]))
  # dropping with a logical mapping sums over the marked labels only
  tr <- collapseTransform(pop, age = NULL, region = c(TRUE, TRUE, TRUE, TRUE, FALSE))
  expect_identical(collapseArray(pop, tr), apply(pop[, , 1:4, ], c(2, 4), sum))
  # a mapping named by the labels, in any order
  tr2 <- collapseTransform(pop, region = c(e = NA, d = "S", a = "N", c = "S", b = "N"))
  expect_identical(tr2@indices[[3]], c(1L, 1L, 2L, 2L, 0L))
  expect_identical(tr2@dimnamesAfter$region, c("N", "S"))
})

test_that("the labelled collapse refuses what it cannot map, naming it", {
  pop <- labelled_pop()
  x <- array(1:6, 2:3, dimnames = list(sex = c("F", "M"), region = c("a", "b", "c")))
  cases <- list(
    list(quote(collapseTransform(array(1:6, 2:3), sex = NULL)), "'x' has no dimnames"),
    list(quote(collapseTransform(array(1:6, 2:3, dimnames = list(NULL, letters[1:3])))),
         "the dimensions of 'x' must all be named"),
    list(quote(collapseTransform(list(sex = c("F", "F")))), "the label 'F' twice"),
    list(quote(collapseTransform(list(sex = c("F", NA)))), "an NA label"),
    list(quote(collapseTransform(x, area = NULL)),
         "'area' is not a dimension of 'x' (sex, region)"),
    list(quote(collapseTransform(x, NULL)), "must be named after dimensions"),
    list(quote(collapseTransform(x, sex = NULL, sex = NULL)), "'sex' is given twice"),
    list(quote(collapseTransform(x, region = c("N", "S"))),
         "'region' has 2 entries but dimension 'region' has 3 labels"),
    list(quote(collapseTransform(x, region = list(1, 2, 3))),
         "'region' must be NULL, a logical vector, a factor, a character vector, group codes, a weighted crosswalk data frame, a crosswalk data frame, ageGroups(), keepLabels() or a mapping that reads a second dimension (crosswalkBy(), cohorts(), periods()), not a list"),
    list(quote(collapseTransform(x, region = c(a = "N", b = "N", z = "S"))),
         "'region' gives no after label for 1 label of dimension 'region': 'c' (map a label to NA to leave it out)"),
    list(quote(collapseTransform(x, region = c(a = "N", b = "N"))),
         "'region' gives no after label for 1 label of dimension 'region': 'c'"),
    list(quote(collapseTransform(x, region = c(a = "N", a = "N", b = "S"))),
         "'region' names the label 'a' twice"),
    list(quote(collapseTransform(x, region = factor(c("N", "N", "S"), levels = c("N", "M", "S")))),
         "the level 'M' of 'region' is given to no label"),
    list(quote(collapseTransform(x, region = c(NA, NA, NA))), "'region' entry 1 is NA"),
    list(quote(collapseTransform(x, region = c(NA_character_, NA, NA))),
         "'region' excludes every label of dimension 'region'"),
    list(quote(collapseTransform(x, region = c(FALSE, FALSE, FALSE))),
         "'region' excludes every label"),
    list(quote(collapseTransform(x, region = c(TRUE, NA, FALSE))), "'region' entry 2 is NA"),
    list(quote(collapseTransform(x, sex = NULL, .order = c("sex", "region"))),
         "'.order' names 'sex', which is dropped"),
    list(quote(collapseTransform(x, .order = "region")),
         "'.order' must name every kept dimension, and lacks 'sex'"),
    list(quote(collapseTransform(x, .order = c("region", "sex", "year"))),
         "'.order' names 'year', which is not a dimension"),
    list(quote(collapseTransform(x, .order = c("region", "sex", "sex"))), "'sex' twice"),
    list(quote(collapseTransform(c(2, 3), c(1, 2), list(1:2, 1:3), .order = "a")),
         "'.order' belongs to the labelled form")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], "quadrix_error", cs[[2]])
    expect_identical(conditionCall(err)[[1]], quote(collapseTransform))
  }
})

test_that("a labelled extend matches dimensions by name and subscripts by label", {
  set.seed(8)
  for (k in 1:60) {
    x <- random_labelled()$x
    before <- dimnames(x)
    # every dimension with more than one label, some with one, and new ones
    keep <- names(before)[dim(x) > 1 | runif(length(before)) < 0.5]
    after <- lapply(before[keep], function(l) sample(l, sample(4, 1), replace = TRUE))
    after <- lapply(after, unique)
    maps <- list()
    for (d in keep) if (runif(1) < 0.3) {
      n <- sample(4, 1)
      after[[d]] <- paste0("t", seq_len(n))
      maps[[d]] <- sample(before[[d]], n, replace = TRUE)
      if (runif(1) < 0.5) {
        names(maps[[d]]) <- after[[d]]
        maps[[d]] <- maps[[d]][sample(n)]
      }
    }
    for (n in seq_len(sample(0:2, 1) + !length(after))) after[[paste0("new", n)]] <- letters[seq_len(sample(3, 1))]
    after <- after[sample(length(after))]
    tr <- do.call(extendTransform, c(list(x, after), maps))
    want <- ref_extend_labelled(x, after, maps)
    got <- extendArray(x, tr)
    expect_identical(got, want)
  }
})

test_that("an extend spreads age groups back to single years", {
  pop <- labelled_pop()
  tr <- collapseTransform(pop, age = age_groups(), sex = NULL)
  groups <- collapseArray(pop, tr)
  et <- extendTransform(groups, c(list(age = 0:100), dimnames(groups)[-1],
                                  list(variant = c("low", "high"))),
                        age = age_groups())
  expect_identical(et@dims, c(1L, 2L, 3L, 0L))
  back <- extendArray(groups, et)
  expect_identical(dimnames(back)$age, as.character(0:100))
  expect_identical(dim(back), c(101L, 5L, 3L, 2L))
  expect_identical(back["37", "c", "2023", "high"], groups["[35,40)", "c", "2023"])
  expect_identical(back[, , , "low"], back[, , , "high"])
  # a mapping named by the after labels, in any order
  et2 <- extendTransform(groups, c(list(age = 0:100), dimnames(groups)[-1]),
                         age = setNames(age_groups(), 0:100)[101:1])
  expect_identical(extendArray(groups, et2), back[, , , 1])
})

test_that("the labelled extend refuses what it cannot match, naming it", {
  x <- array(1:6, 2:3, dimnames = list(sex = c("F", "M"), region = c("a", "b", "c")))
  cases <- list(
    list(quote(extendTransform(x)), "'dimnamesAfter' is missing"),
    list(quote(extendTransform(x, c(sex = "F"))), "'dimnamesAfter' must be a named list"),
    list(quote(extendTransform(x, list(sex = c("F", "M"), region = c("a", "z")))),
         "the after label 'z' of 'region' is not a label of dimension 'region' of 'x'"),
    list(quote(extendTransform(x, list(sex = c("F", "M")))),
         "dimension 'region' of 'x' has 3 labels but feeds no after-dimension"),
    list(quote(extendTransform(x, list(sex = "F", region = "a", year = 1:2), year = c("a", "b"))),
         "'year' is a new dimension (not one of 'x'), so it takes no mapping"),
    list(quote(extendTransform(x, list(sex = "F", region = "a"), area = "a")),
         "'area' is not a dimension of 'dimnamesAfter'"),
    list(quote(extendTransform(x, list(sex = "F", region = c("r1", "r2")), region = c("a", "q"))),
         "'region' maps the after label 'r2' to 'q', which is not a label of dimension 'region' of 'x'"),
    list(quote(extendTransform(x, list(sex = "F", region = c("r1", "r2")), region = c("a", NA))),
         "'region' maps the after label 'r2' to NA"),
    list(quote(extendTransform(x, list(sex = "F", region = c("r1", "r2")), region = "a")),
         "'region' has 1 entry but after-dimension 'region' has 2 labels"),
    list(quote(extendTransform(x, list(sex = "F", region = "a"), region = 1)),
         "'region' must be a factor, a character vector or ageGroups(), not a double vector"),
    list(quote(extendTransform(x, list(sex = "F", region = "a", sex = "M"))),
         "two dimensions named 'sex'")
  )
  for (cs in cases) {
    err <- expect_refusal(cs[[1]], "quadrix_error", cs[[2]])
    expect_identical(conditionCall(err)[[1]], quote(extendTransform))
  }
  # a dimension of one label need not be an after-dimension
  one <- array(1:2, c(2, 1), dimnames = list(sex = c("F", "M"), region = "a"))
  expect_identical(as.vector(extendArray(one, extendTransform(one, list(sex = c("M", "F"))))),
                   2:1)
})

test_that("arrays whose labels differ from the transform's are refused", {
  pop <- labelled_pop()
  tr <- collapseTransform(pop, sex = NULL)
  other <- pop
  dimnames(other)$region <- c("a", "b", "c", "e", "d")
  expect_refusal(quote(collapseArray(other, tr)), "quadrix_error_labels",
                 "dimension 'region' of 'x' differ from the transform's: label 4 is 'e' but the transform has 'd'")
  other <- pop
  names(dimnames(other))[2] <- "gender"
  expect_refusal(quote(collapseArray(other, tr)), "quadrix_error_labels",
                 "'x' has the dimensions (age, gender, region, year)")
  expect_refusal(quote(redistributeMeans(collapseArray(pop, tr), other, tr)), "quadrix_error_labels",
                 "'weights' has the dimensions")
  # an array without labels is taken as it is
  expect_identical(c(collapseArray(unname(pop), tr)), c(collapseArray(pop, tr)))
  et <- extendTransform(pop[, 1, , ], c(dimnames(pop)[-2]))
  expect_refusal(quote(extendArray(pop[, 1, 5:1, ], et)), "quadrix_error_labels",
                 "dimension 'region' of 'x' differ")
})

test_that("labels remembered as distinct do not let duplicated labels through", {
  areas <- sprintf("a%05d", 1:5000)
  tr <- collapseTransform(list(area = areas, sex = c("F", "M")), sex = NULL)
  again <- collapseTransform(list(area = areas, sex = c("F", "M")), sex = NULL)
  expect_identical(tr, again)
  expect_identical(tr@invIndices[[1]], as.list(1:5000))
  twice <- areas
  twice[5000] <- areas[1]
  err <- expect_refusal(quote(collapseTransform(list(area = twice, sex = c("F", "M")), sex = NULL)), "quadrix_error_labels")
  expect_match(conditionMessage(err), "has the label 'a00001' twice", fixed = TRUE)
})
