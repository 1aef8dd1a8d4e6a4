# ageGroups(): age groups read from age labels, against findInterval() and
# tapply() on the ages.

# An array by age of random single years (and an open top group), its
# labels shuffled, with the ages of each label.
random_ages <- function() {
  from <- sample(0:3, 1)
  to <- from + sample(8:30, 1)
  open <- runif(1) < 0.5
  labels <- c(as.character(from:to), if (open) sprintf("%d+", to + 1))
  o <- sample(length(labels))
  x <- array(as.double(sample(0:50, length(labels), replace = TRUE))[o],
             length(labels), list(age = labels[o]))
  list(x = x, lo = c(from:to, if (open) to + 1)[o], open = open, top = to)
}

# The sums by group of 'lo' (the first age of each label) at 'breaks', by
# findInterval() and tapply().
ref_groups <- function(x, lo, breaks)
  as.vector(tapply(as.vector(x), findInterval(lo, breaks), sum))

test_that("groups of single years agree with findInterval and tapply", {
  set.seed(41)
  for (k in 1:60) {
    a <- random_ages()
    youngest <- min(a$lo)
    if (runif(1) < 0.5) {
      width <- sample(1:6, 1)
      open <- if (runif(1) < 0.5) youngest + width * sample(1:3, 1) + sample(0:1, 1)
      if (!is.null(open) && open > max(a$lo)) open <- NULL
      map <- ageGroups(width = width, open = open)
      breaks <- seq(youngest, if (is.null(open)) max(a$lo) else open, by = width)
      if (!is.null(open) && breaks[length(breaks)] < open) breaks <- c(breaks, open)
      openLast <- !is.null(open) || a$open
    } else {
      breaks <- sort(c(youngest, sample(seq(youngest + 1, max(a$lo)), sample(3, 1))))
      map <- ageGroups(breaks = breaks)
      openLast <- TRUE
    }
    tr <- collapseTransform(a$x, age = map)
    y <- collapseArray(a$x, tr)
    expect_equal(as.vector(y), ref_groups(a$x, a$lo, breaks))
    upper <- c(breaks[-1] - 1, if (openLast) Inf else max(a$lo))
    want <- ifelse(is.infinite(upper), paste0(breaks, "+"),
                   ifelse(upper == breaks, breaks, paste0(breaks, "-", upper)))
    expect_identical(dimnames(y)$age, want)
  }
})

test_that("groups of groups, text order, one-year groups and the open group", {
  lab <- c("0", "1-4", "5-9", "10-14", "15-19", "20-64", "65-84", "85+")
  x <- array(c(10, 40, 50, 45, 44, 300, 120, 30), 8, list(age = lab))
  shuffled <- x[c(3, 8, 1, 6, 2, 5, 4, 7), drop = FALSE]
  g <- function(x, map) collapseArray(x, collapseTransform(x, age = map))
  expect_identical(g(shuffled, ageGroups(breaks = c(0, 5, 20, 65))),
                   array(c(50, 139, 300, 150), 4,
                         list(age = c("0-4", "5-19", "20-64", "65+"))))
  expect_identical(g(x, ageGroups(breaks = c(0, 1, 5, 85))),
                   array(c(10, 40, 559, 30), 4,
                         list(age = c("0", "1-4", "5-84", "85+"))))
  # a width from the youngest age (1); the last group open like the array's
  four <- array(1:4, 4, list(age = c("1-4", "5-8", "9-12", "13+")))
  expect_identical(g(four, ageGroups(width = 8)),
                   array(c(3L, 7L), 2, list(age = c("1-8", "9+"))))
  expect_identical(g(four, ageGroups(width = 4, open = 9)),
                   array(c(1L, 2L, 7L), 3, list(age = c("1-4", "5-8", "9+"))))
  # ageGroups() alone orders the labels by age
  expect_identical(g(shuffled, ageGroups()), x)
  # a second dimension is kept; numbers as labels
  pop <- array(1:22, c(11, 2), list(age = 0:10, sex = c("F", "M")))
  y <- g(pop, ageGroups(width = 5))
  expect_identical(dimnames(y), list(age = c("0-4", "5-9", "10"), sex = c("F", "M")))
  expect_identical(y[, "M"], c("0-4" = sum(12:16), "5-9" = sum(17:21), "10" = 22L))
})

test_that("ages that do not fit the groups are refused, naming them", {
  lab <- c("0", "1-4", "5-9", "10+")
  x <- array(1:4, 4, list(age = lab))
  # the call of a labelled collapse of the ages 'labels' by 'map'
  m <- function(labels, map)
    call("collapseTransform", array(seq_along(labels), length(labels), list(age = labels)),
         age = substitute(map))
  cases <- list(
    list(quote(m(lab, ageGroups(breaks = c(0, 2)))),
         "the break 2 falls inside the group '1-4' of dimension 'age'", "mapping"),
    list(quote(m(lab, ageGroups(breaks = c(0, 5, 12)))),
         "the break 12 falls inside the group '10+' of dimension 'age'", "mapping"),
    list(quote(m(lab, ageGroups(width = 5, open = 15))),
         "the break 15 falls inside the group '10+' of dimension 'age'", "mapping"),
    list(quote(m(c("0", "x", "2"), ageGroups(width = 2))),
         "the label 'x' of dimension 'age' is not an age", "mapping"),
    list(quote(m(c("0", "4-2"), ageGroups(width = 2))),
         "the label '4-2' of dimension 'age' is not an age", "mapping"),
    list(quote(m(c("0-4", "3", "5+"), ageGroups(width = 5))),
         "the labels '0-4' and '3' of dimension 'age' overlap", "mapping"),
    list(quote(m(c("5+", "0-9"), ageGroups(width = 5))),
         "the labels '0-9' and '5+' of dimension 'age' overlap", "mapping"),
    list(quote(m(c("0", "1", "4", "5"), ageGroups(width = 5))),
         "dimension 'age' has no label for the ages 2 to 3 between '1' and '4'", "mapping"),
    list(quote(m(c("5", "6", "7"), ageGroups(breaks = c(6, 7)))),
         "dimension 'age' has ages below the first break 6 (from '5')", "mapping"),
    list(quote(m(c("5", "6", "7"), ageGroups(breaks = c(0, 5, 6, 7)))),
         "the age group '0-4' receives no age of dimension 'age' (its ages are 5 to 7)", "mapping"),
    list(quote(m(c("5", "6", "7"), ageGroups(breaks = c(5, 9)))),
         "the age group '9+' receives no age of dimension 'age'", "mapping"),
    list(quote(m(c("5", "6", "7"), ageGroups(width = 2, open = 3))),
         "'open' is 3 but the youngest age of dimension 'age' is 5", "mapping"),
    list(quote(collapseTransform(list(age = NULL), age = ageGroups())),
         "element 1 of 'x' must be a vector of labels", "labels")
  )
  for (cs in cases)
    expect_refusal(if (identical(cs[[1]][[1]], quote(m))) eval(cs[[1]]) else cs[[1]],
                   paste0("quadrix_error_", cs[[3]]), cs[[2]])
  expect_refusal(m(lab, ageGroups(breaks = c(0, 2))), "quadrix_error_mapping")
  # the arguments of ageGroups()
  args <- list(
    list(quote(ageGroups(width = 0)), "'width' must be at least 1, not 0"),
    list(quote(ageGroups(width = 2.5)), "'width' must be a single whole number of years, at least 0, not 2.5"),
    list(quote(ageGroups(width = "5")), "'width' must be a single whole number of years, at least 0, not a character vector"),
    list(quote(ageGroups(width = 5, open = c(80, 85))), "'open' must be a single whole number"),
    list(quote(ageGroups(breaks = c(0, 5, 5))), "'breaks' must increase, but entry 3 is 5 after 5"),
    list(quote(ageGroups(breaks = c(0, NA))), "'breaks' must be whole numbers of years, at least 0"),
    list(quote(ageGroups(breaks = numeric(0))), "'breaks' must hold at least one lower bound"),
    list(quote(ageGroups(breaks = c(0, 5), width = 5)), "give either 'breaks' or 'width' and 'open', not both")
  )
  for (cs in args) {
    err <- expect_refusal(cs[[1]], "quadrix_error_argument", cs[[2]])
    expect_identical(conditionCall(err)[[1]], quote(ageGroups))
  }
})

test_that("extends copy each group to the ages in it, as findInterval finds them", {
  set.seed(42)
  for (k in 1:30) {
    breaks <- sort(c(0, sample(1:40, sample(5, 1))))
    upper <- c(breaks[-1] - 1, Inf)
    groups <- ifelse(is.infinite(upper), paste0(breaks, "+"),
                     ifelse(upper == breaks, breaks, paste0(breaks, "-", upper)))
    o <- sample(length(groups))
    rates <- array(runif(2 * length(groups)), c(length(groups), 2),
                   list(agegrp = groups[o], sex = c("F", "M")))
    ages <- sample(0:50)
    tr <- extendTransform(rates, list(sex = c("M", "F"), age = ages),
                          .from = c(age = "agegrp"), age = ageGroups())
    y <- extendArray(rates, tr)
    want <- t(rates[match(findInterval(ages, breaks), o), c("M", "F")])
    dimnames(want) <- list(sex = c("M", "F"), age = as.character(ages))
    expect_identical(y, want)
  }
  # finer groups and refusals
  rates <- array(c(1, 2, 3), 3, list(age = c("0-4", "5-9", "10+")))
  ext <- function(after, map = ageGroups())
    extendArray(rates, extendTransform(rates, list(age = after), age = map))
  expect_identical(ext(c("0-1", "2-4", "10-14", "15+")),
                   array(c(1, 1, 3, 3), 4, list(age = c("0-1", "2-4", "10-14", "15+"))))
  expect_refusal(quote(extendTransform(rates, list(age = c("0", "3-6")), age = ageGroups())),
                 "quadrix_error_mapping",
                 "the after label '3-6' of 'age' lies in no single group of dimension 'age' of 'x'")
  expect_refusal(quote(extendTransform(rates, list(age = c("0", "x")), age = ageGroups())),
                 "quadrix_error_mapping", "the label 'x' of after-dimension 'age' is not an age")
  expect_refusal(quote(extendTransform(rates, list(age = 0:3), age = ageGroups(width = 5))),
                 "quadrix_error_mapping",
                 "ageGroups() for the after-dimension 'age' takes no 'width', 'breaks' or 'open'")
  gap <- array(1:2, 2, list(age = c("0-4", "10+")))
  expect_refusal(quote(extendTransform(gap, list(age = 0:12), age = ageGroups())), "quadrix_error_mapping",
                 "the after label '5' of 'age' lies in no single group")
})

test_that("counts by group split into single years by a standard schedule", {
  standard <- array(c(50, 8, 4, 3, 2, 2, 2, 2, 2, 3, 4, 5, 30), c(13, 1),
                    list(age = c(0:11, "12+"), sex = "F"))
  tr <- collapseTransform(standard, age = ageGroups(breaks = c(0, 1, 5, 10)))
  deaths <- array(c(20, 13, 9, 40), c(4, 1), list(age = c("0", "1-4", "5-9", "10+"),
                                                  sex = "F"))
  single <- redistributeMeans(deaths, standard, tr)
  expect_equal(collapseArray(single, tr), deaths)
  g <- findInterval(c(0:12), c(0, 1, 5, 10))
  expect_equal(as.vector(single),
               as.vector(deaths)[g] * as.vector(standard) /
                 as.vector(tapply(as.vector(standard), g, sum))[g])
})
