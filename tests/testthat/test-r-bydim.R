# Mappings that read a second dimension (cohorts(), periods(),
# crosswalkBy()): against base-R references (the cohort of each cell by
# hand and tapply(); each year's crosswalk applied to its slice), the
# margins and round trips of random arrays, the draws, chains, printing and
# refusals.

# A random array of ages (single years or 5-year groups), sex, region and
# years, with the dimensions in the order 'dims'.
bd_pop <- function(seed, groups = FALSE, dims = c("age", "sex", "region", "year"),
                   type = "integer") {
  set.seed(seed)
  ages <- if (groups) paste0(seq(0, 20, 5), "-", seq(4, 24, 5)) else as.character(0:(3 + seed %% 4))
  step <- if (groups) 5 else 1
  dn <- list(age = ages, sex = c("F", "M"), region = c("a", "b", "c"),
             year = as.character(1990 + step * 0:(1 + seed %% 3)))[dims]
  ext <- lengths(dn, use.names = FALSE)
  v <- rpois(prod(ext), 30)
  if (type == "double") v <- v + 0.25
  array(v, ext, dimnames = dn)
}

# The cohort label of each cell by hand, then tapply() over the other
# dimensions kept ('keep', names of x).  Unreached pairs are 0.
bd_cohort_ref <- function(x, keep) {
  long <- as.data.frame.table(x, stringsAsFactors = FALSE, responseName = "n")
  parts <- strsplit(long$age, "-")
  lo <- as.numeric(vapply(parts, `[`, "", 1L))
  hi <- as.numeric(vapply(parts, function(p) p[length(p)], ""))
  y <- as.numeric(long$year)
  first <- y - hi
  last <- y - lo
  long$cohort <- ifelse(first == last, sprintf("%.0f", first), sprintf("%.0f-%.0f", first, last))
  key <- unique(data.frame(first, last, label = long$cohort))
  levels <- key$label[order(key$first, key$last)]
  f <- lapply(keep, function(k)
    if (k == "cohort") factor(long$cohort, levels) else factor(long[[k]], dimnames(x)[[k]]))
  out <- tapply(long$n, f, sum)
  out[is.na(out)] <- 0
  storage.mode(out) <- storage.mode(x)
  names(dimnames(out)) <- keep
  out
}

test_that("cohorts() sums each cell into its birth cohort, as tapply() over cells labelled by hand", {
  for (seed in 1:6) {
    groups <- seed %% 2 == 0
    dims <- list(c("age", "sex", "region", "year"), c("sex", "year", "region", "age"),
                 c("age", "year", "sex", "region"))[[seed %% 3 + 1]]
    x <- bd_pop(seed, groups, dims, if (seed > 3) "double" else "integer")
    cases <- list(
      list(age = cohorts(by = "year")),
      list(age = cohorts(by = "year"), year = NULL, region = NULL),
      list(year = cohorts(by = "age"), sex = NULL),
      list(age = cohorts(by = "year"), .rename = c(age = "cohort"),
           .order = c("region", "cohort", "sex", "year")))
    for (args in cases) {
      tr <- do.call(collapseTransform, c(list(x), args))
      expect_s4_class(tr, "JointTransform")
      got <- collapseArray(x, tr)
      # the reference names the cohort dimension 'cohort'
      nm <- names(dimnames(got))
      keep <- ifelse(nm == names(args)[1], "cohort", nm)
      want <- bd_cohort_ref(x, keep)
      expect_equal(unname(got), unname(want), info = paste(seed, nm))
      expect_identical(unname(dimnames(got)), unname(dimnames(want)))
      expect_identical(typeof(got), typeof(x))
    }
  }
})

test_that("a cohort table collapsed over cohorts is the period or age margin; redistributeMeans() back keeps every cohort total", {
  for (seed in 1:5) {
    x <- bd_pop(seed, seed %% 2 == 0, type = "double")
    tr <- collapseTransform(x, age = cohorts(by = "year"))
    ct <- collapseArray(x, tr)
    expect_equal(apply(ct, c("year", "sex", "region"), sum),
                 aperm(apply(x, c("sex", "region", "year"), sum), c(3, 1, 2)))
    t2 <- collapseTransform(x, year = cohorts(by = "age"))
    expect_equal(apply(collapseArray(x, t2), c("age", "sex", "region"), sum),
                 apply(x, c("age", "sex", "region"), sum))
    # counts of the cohort table spread back over the cells, by weights
    counts <- ct
    counts[] <- ifelse(ct > 0, rpois(length(ct), 50), 0)
    w <- x
    w[] <- runif(length(x), 0.1, 2)
    back <- redistributeMeans(counts, w, tr)
    expect_identical(dimnames(back), dimnames(x))
    expect_equal(collapseArray(back, tr), counts)
    expect_equal(redistributeMeans(ct, x, tr), x)
    set.seed(seed)
    d <- redistributeDraws(counts, w, tr)
    expect_type(d, "integer")
    expect_identical(collapseArray(d, tr), array(as.integer(counts), dim(counts),
                                                 dimnames(counts)))
    set.seed(seed)
    expect_identical(redistributeDraws(counts, w, tr), d)
  }
})

test_that("periods() takes age x cohort back to age x period", {
  for (seed in 1:4) {
    x <- bd_pop(seed, seed %% 2 == 0)
    to <- collapseTransform(x, year = cohorts(by = "age"))
    ac <- collapseArray(x, to)
    back <- collapseArray(ac, collapseTransform(ac, year = periods(by = "age")))
    # the periods of every age and cohort: those of x, and others of zeros
    years <- dimnames(x)$year
    expect_identical(aperm(back[, years, , , drop = FALSE], c(1, 3, 4, 2)), x)
    expect_true(all(back[, setdiff(dimnames(back)$year, years), , ] == 0L))
  }
})

# Each year's crosswalk applied to its slice with rowsum().
bd_slices <- function(x, cw, by) {
  out <- lapply(dimnames(x)[[by]], function(b) {
    rows <- cw[cw[[by]] == b, ]
    s <- x[, b, , drop = TRUE]
    to <- rows$to[match(rownames(s), rows$from)]
    r <- rowsum(s[!is.na(to), , drop = FALSE], to[!is.na(to)], reorder = FALSE)
    r
  })
  out
}

test_that("crosswalkBy() maps each year's slice by that year's rows", {
  set.seed(3)
  x <- array(rpois(6 * 3 * 2, 40), c(6, 3, 2),
             dimnames = list(district = LETTERS[1:6], year = c("2000", "2010", "2020"),
                             sex = c("F", "M")))
  cw <- data.frame(
    from = c(LETTERS[1:6], LETTERS[1:6], LETTERS[1:6], "Z"),
    to = c("N", "N", "S", "S", "E", "E", "N", "S", "S", "S", "E", NA,
           "W", "N", "S", "S", "E", "E", "N"),
    year = c(rep(c("2000", "2010", "2020"), each = 6), "2020"))
  cw <- rbind(cw, data.frame(from = "A", to = "N", year = "1990"))
  tr <- collapseTransform(x, district = crosswalkBy(cw, by = "year"))
  got <- collapseArray(x, tr)
  expect_identical(dimnames(got)$district, c("N", "S", "E", "W"))
  ref <- bd_slices(x, cw, "year")
  for (k in seq_along(ref))
    for (d in rownames(ref[[k]]))
      expect_identical(got[d, k, ], ref[[k]][d, ])
  # pairs no cell reaches hold 0
  expect_identical(unname(got["W", c("2000", "2010"), ]), matrix(0L, 2, 2))
  # groups of combinations: the by-dimension dropped
  ages <- array(1:8, c(4, 2), dimnames = list(age = c("0-14", "15-49", "50-64", "65+"),
                                              sex = c("F", "M")))
  groups <- data.frame(from = rep(c("0-14", "15-49", "50-64", "65+"), 2),
                       to = c(NA, "women 15-49", NA, NA, NA, rep("men 15+", 3)),
                       sex = rep(c("F", "M"), each = 4))
  g <- collapseArray(ages, collapseTransform(ages, age = crosswalkBy(groups, by = "sex"),
                                             sex = NULL))
  expect_identical(g, array(c(2L, 21L), 2, list(age = c("women 15-49", "men 15+"))))
})

test_that("a weighted crosswalkBy() is each year's weighted crosswalk, and its draws keep every count", {
  set.seed(5)
  x <- array(as.double(rpois(4 * 2 * 3, 30)), c(4, 2, 3),
             dimnames = list(district = c("A", "B", "C", "D"), year = c("2000", "2010"),
                             age = c("0", "1", "2")))
  cw <- data.frame(from = c("A", "B", "C", "D", "A", "A", "B", "C", "D"),
                   to = c("P", "P", "Q", "Q", "P", "Q", "Q", "Q", "P"),
                   weight = c(1, 1, 1, 1, 0.4, 0.6, 1, 1, 1),
                   year = c(rep("2000", 4), rep("2010", 5)))
  tr <- collapseTransform(x, district = crosswalkBy(cw, by = "year"))
  got <- collapseArray(x, tr)
  for (y in c("2000", "2010")) {
    rows <- cw[cw$year == y, ]
    m <- matrix(0, 4, 2, dimnames = list(c("A", "B", "C", "D"), c("P", "Q")))
    for (r in seq_len(nrow(rows))) m[rows$from[r], rows$to[r]] <- rows$weight[r]
    expect_equal(unname(got[, y, ]), unname(crossprod(m, x[, y, ])))
  }
  n <- array(as.integer(x), dim(x), dimnames(x))
  set.seed(9)
  d <- collapseDraws(n, tr)
  expect_type(d, "integer")
  expect_identical(apply(d, c("year", "age"), sum), apply(n, c("year", "age"), sum))
  # the 2000 crosswalk is plain: its cells are not drawn
  expect_equal(d[, "2000", ], collapseArray(n, tr)[, "2000", ])
  set.seed(9)
  expect_identical(collapseDraws(n, tr), d)
  # redistribution back keeps the totals
  back <- redistributeMeans(got, x, tr)
  expect_equal(collapseArray(back, tr), got)
})

test_that("composeTransforms() chains cohorts with plain collapses on either side", {
  x <- array(rpois(10 * 2 * 6, 20), c(10, 2, 6),
             dimnames = list(age = 0:9, sex = c("F", "M"), year = 2000:2005))
  tc <- collapseTransform(x, age = cohorts(by = "year"))
  ct <- collapseArray(x, tc)
  born <- as.numeric(dimnames(ct)$age)
  t10 <- collapseTransform(ct, age = born %/% 10 * 10, sex = NULL)
  both <- composeTransforms(tc, t10)
  expect_s4_class(both, "JointTransform")
  expect_identical(collapseArray(x, both), collapseArray(ct, t10))
  # 5-year groups first, then their cohorts
  tg <- collapseTransform(x, age = ageGroups(width = 5))
  xg <- collapseArray(x, tg)
  tc5 <- collapseTransform(xg, age = cohorts(by = "year"))
  expect_identical(collapseArray(x, composeTransforms(tg, tc5)), collapseArray(xg, tc5))
  again <- data.frame(from = rep(dimnames(ct)$age, 6), to = "all",
                      year = rep(dimnames(ct)$year, each = length(born)))
  expect_refusal(quote(composeTransforms(tc, collapseTransform(ct, age = crosswalkBy(again, by = "year")))), "quadrix_error_transform",
                 "both have mappings that read")
})

test_that("show() and summary() name the dimension a mapping reads", {
  x <- bd_pop(1, dims = c("age", "sex", "year"))
  tr <- collapseTransform(x, age = cohorts(by = "year"), sex = NULL)
  s <- summary(tr)
  expect_identical(s$reads, c("year", NA, NA))
  expect_identical(s$fate, c("cohorts by year", "dropped", "kept"))
  out <- capture.output(tr)
  expect_match(out[1], "age reads year", fixed = TRUE)
  expect_match(out[length(out)], "^After: age [0-9]+ x year")
})

test_that("the draws and redistributions leave the random state untouched on an error", {
  x <- bd_pop(4, dims = c("age", "year"))
  tr <- collapseTransform(x, age = cohorts(by = "year"))
  counts <- collapseArray(x, tr)
  unreached <- which(collapseArray(x + 1L, tr) == 0)[1]
  set.seed(1)
  before <- .Random.seed
  bad <- counts
  bad[unreached] <- 3L
  expect_refusal(quote(redistributeDraws(bad, x + 0, tr)), "quadrix_error_argument")
  expect_refusal(quote(redistributeDraws(counts + 0.5, x + 0, tr)), "quadrix_error_argument")
  w <- x + 0
  w[1] <- -1
  expect_refusal(quote(redistributeDraws(counts, w, tr)), "quadrix_error_argument")
  expect_refusal(quote(collapseDraws(x - 100L, tr)), "quadrix_error_argument")
  expect_identical(.Random.seed, before)
})

test_that("mappings that read a second dimension refuse what they cannot read, by class", {
  x <- array(1:12, c(3, 2, 2), dimnames = list(age = c("0", "1", "2+"), sex = c("F", "M"),
                                                year = c("2000", "2001")))
  tr <- collapseTransform(x, age = cohorts(by = "year", open = NA))
  expect_identical(dimnames(collapseArray(x, tr))$age, c("1999", "2000", "2001"))
  d <- array(1:4, c(2, 2), dimnames = list(district = c("A", "B"), year = c("2000", "2010")))
  cw <- data.frame(from = c("A", "B", "A"), to = c("N", "N", "S"), year = c("2000", "2000", "2010"))
  cases <- list(
    list(quote(collapseTransform(x, age = cohorts(by = "year"))), "mapping", "'2\\+'.*open"),
    list(quote(collapseTransform(x, age = cohorts(by = "sex", open = NA))), "mapping", "'F' of dimension 'sex' is not a year"),
    list(quote(collapseTransform(x, age = cohorts(by = "month"))), "mapping", "'month'"),
    list(quote(collapseTransform(x, age = cohorts(by = "age"))), "mapping", "its own dimension"),
    list(quote(collapseTransform(x, age = cohorts(by = "year", open = NA), year = cohorts(by = "age", open = NA))),
         "mapping", "reads another dimension"),
    list(quote(collapseTransform(x, age = cohorts(by = "year", open = NA),
                                 sex = crosswalkBy(data.frame(from = c("F", "M"), to = "A", year = rep(c("2000", "2001"), each = 2)), "year"))),
         "mapping", "both read 'year'"),
    list(quote(collapseTransform(d, district = crosswalkBy(cw, by = "year"))), "mapping",
         "rows for year '2010'.*'B'"),
    list(quote(collapseTransform(d, district = crosswalkBy(cw[1:2, ], by = "year"))), "mapping",
         "no rows for year '2010'"),
    list(quote(crosswalkBy(cw, by = "sex")), "mapping", "no column named 'sex'"),
    list(quote(cohorts(by = c("a", "b"))), "mapping", "one dimension"),
    list(quote(cohorts(by = "year", open = 85)), "mapping", "'open'"),
    list(quote(cellAfter(1, tr)), "transform", "reads a second dimension"),
    list(quote(transformedIndex(c(1L, 1L, 1L), tr)), "transform", "reads a second dimension"),
    list(quote(extendTransform(x, dimnames(x), age = cohorts(by = "year"))), "mapping", "must be"),
    list(quote(longToArray(data.frame(age = 1, year = 2000, n = 1), value = "n",
                           age = cohorts(by = "year"))), "mapping", "one dimension at a time"))
  for (cs in cases)
    expect_refusal(cs[[1]], paste0("quadrix_error_", cs[[2]]), cs[[3]], fixed = FALSE)
  per <- array(1:2, c(2, 1), dimnames = list(year = c("1951-1955", "1955"), age = "20-24"))
  expect_refusal(quote(collapseTransform(per, year = periods(by = "age"))), "quadrix_error_mapping",
                 "spans the periods")
})

test_that("the redistributions name the cells of the user's arrays", {
  x <- array(1:24, c(3, 2, 4), dimnames = list(age = c("0", "1", "2"), sex = c("F", "M"),
                                                year = 2000:2003))
  tr <- collapseTransform(x, age = cohorts(by = "year"), sex = NULL)
  r <- collapseArray(x, tr)
  w <- x + 0
  w[2, 2, 3] <- -1
  expect_refusal(quote(redistributeMeans(r, w, tr)), "quadrix_error_argument",
                 "'weights' element 17 (age 1, sex M, year 2002) is -1")
  w <- x + 0
  w[, , 2] <- 0
  expect_refusal(quote(redistributeDraws(r, w, tr)), "quadrix_error_argument",
                 "element 8 (age 1999, year 2001) of 'counts' sum to 0")
  r[1] <- -1L
  expect_refusal(quote(redistributeMeans(r, x + 0, tr)), "quadrix_error_argument",
                 "'counts' element 1 (age 1998, year 2000) is -1")
  # a count in a pair that no cell reaches
  r <- collapseArray(x, collapseTransform(x, age = cohorts(by = "year")))
  r[6, 1, 1] <- 4L
  expect_refusal(quote(redistributeMeans(r, x + 0, collapseTransform(x, age = cohorts(by = "year")))), "quadrix_error_argument",
                 "'counts' element 6 (age 2003, year 2000, sex F) is 4 but no before cell goes to it")
})

test_that("means through a joint transform are the collapse of the values over that of the weights", {
  x <- bd_pop(2, dims = c("age", "sex", "year"), type = "double")
  tr <- collapseTransform(x, age = cohorts(by = "year"), year = NULL)
  w <- x * 0 + seq_along(x)
  expect_equal(collapseMeans(x, tr, w), collapseArray(x * w, tr) / collapseArray(w, tr))
})

test_that("several such mappings in one call, beside other forms, are those mappings in turn", {
  set.seed(8)
  x <- array(rpois(4 * 3 * 2 * 4, 20), c(4, 3, 2, 4),
             dimnames = list(age = as.character(0:3), district = c("A", "B", "C"),
                             sex = c("F", "M"), year = as.character(2000:2003)))
  cw <- data.frame(from = rep(c("A", "B", "C"), 2), to = c("N", "N", "S", "N", "S", "S"),
                   sex = rep(c("F", "M"), each = 3))
  both <- collapseTransform(x, age = cohorts(by = "year"), district = crosswalkBy(cw, by = "sex"),
                            .order = c("age", "year", "district", "sex"))
  t1 <- collapseTransform(x, age = cohorts(by = "year"), .order = c("age", "year", "district", "sex"))
  mid <- collapseArray(x, t1)
  t2 <- collapseTransform(mid, district = crosswalkBy(cw, by = "sex"))
  expect_identical(collapseArray(x, both), collapseArray(mid, t2))
  # the by-dimension takes its own mapping: years into decades, districts kept
  yearly <- data.frame(from = rep(c("A", "B", "C"), 4), to = rep(c("N", "N", "S"), 4),
                       year = rep(as.character(2000:2003), each = 3))
  yearly$to[c(5, 8, 11)] <- "S"
  t3 <- collapseTransform(x, district = crosswalkBy(yearly, by = "year"),
                          year = c("early", "early", "late", "late"), sex = NULL)
  step <- collapseArray(x, collapseTransform(x, district = crosswalkBy(yearly, by = "year"),
                                             sex = NULL))
  want <- collapseArray(step, collapseTransform(step, year = c("early", "early", "late", "late")))
  expect_identical(collapseArray(x, t3), want)
})
