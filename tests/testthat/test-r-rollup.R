# rollupArray(): every level of a hierarchy, against sums by hand.

ru_pop <- function() {
  set.seed(31)
  array(rpois(6 * 2 * 3, 100), c(6, 2, 3),
        dimnames = list(district = paste0("d", 1:6), sex = c("F", "M"),
                        year = c("2000", "2010", "2020")))
}
ru_regions <- data.frame(district = paste0("d", 1:6),
                         region = c("North", "North", "East", "South", "South", "East"))

test_that("a country-region-world table holds exactly the sums by hand", {
  x <- ru_pop()
  ans <- rollupArray(x, district = list(ru_regions, c(North = "Land", East = "Land",
                                                      South = "Isle"), "World"))
  expect_identical(dimnames(ans)$district,
                   c(paste0("d", 1:6), "North", "East", "South", "Land", "Isle", "World"))
  expect_identical(dim(ans), c(12L, 2L, 3L))
  expect_type(ans, "integer")
  expect_identical(ans[1:6, , ], x)
  expect_identical(ans["North", , ], x["d1", , ] + x["d2", , ])
  expect_identical(ans["East", , ], x["d3", , ] + x["d6", , ])
  expect_identical(ans["Land", , ], x["d1", , ] + x["d2", , ] + x["d3", , ] + x["d6", , ])
  expect_identical(ans["Isle", , ], x["d4", , ] + x["d5", , ])
  expect_identical(ans["World", , ], apply(x, 2:3, sum))
})

test_that("several rolled-up dimensions give the cube", {
  x <- ru_pop()
  ans <- rollupArray(x, district = list(ru_regions, "World"), sex = list("Both"),
                     year = "All years")
  expect_identical(dim(ans), c(10L, 3L, 4L))
  expect_identical(ans["World", "Both", "All years"], sum(x))
  expect_identical(ans["South", "Both", "2010"], sum(x[c("d4", "d5"), , "2010"]))
  expect_identical(ans["d3", "F", "All years"], sum(x["d3", "F", ]))
  expect_identical(ans["East", "M", "2000"], sum(x[c("d3", "d6"), "M", "2000"]))
  expect_identical(ans[1:6, 1:2, 1:3], x)
  xd <- x + 0.25
  ansd <- rollupArray(xd, district = list(ru_regions, "World"), sex = list("Both"))
  expect_equal(ansd["World", "Both", ], apply(xd, 3, sum))
  expect_equal(ansd["North", "Both", ], colSums(xd["d1", , ] + xd["d2", , ]))
})

test_that("levels take the forms of the labelled collapse", {
  x <- array(1:30, c(10, 3), dimnames = list(age = 0:9, sex = c("F", "M", "X")))
  ans <- rollupArray(x, age = list(0:9 %/% 5 * 5 + 100, c("0-9", "0-9")),
                     sex = list(c(F = "FM", M = "FM", X = NA), "All"))
  expect_identical(dimnames(ans)$age, c(as.character(0:9), "100", "105", "0-9"))
  expect_identical(dimnames(ans)$sex, c("F", "M", "X", "FM", "All"))
  expect_identical(ans["100", "FM"], sum(x[1:5, 1:2]))
  expect_identical(ans["0-9", "All"], sum(x[, 1:2]))
  expect_identical(ans["3", "X"], x["3", "X"])
  expect_refusal(quote(rollupArray(x, sex = list(keepLabels("M")))), "quadrix_error_labels",
                 "level 1 of 'sex' has the label 'M', which 'x' already has")
})

test_that("levels that cannot be a level are refused, naming them", {
  x <- ru_pop()
  expect_refusal(quote(rollupArray(x, district = list(ru_regions, "North"))), "quadrix_error_labels",
                 "level 2 of 'district' has the label 'North', which an earlier level already has")
  expect_refusal(quote(rollupArray(x, district = list("d1"))), "quadrix_error_labels",
                 "label 'd1', which 'x' already has")
  expect_refusal(quote(rollupArray(x, district = list(NULL))), "quadrix_error_mapping",
                 "drops the dimension")
  expect_refusal(quote(rollupArray(x, district = list(data.frame(from = "d1", to = "A", weight = 1)))), "quadrix_error_mapping",
                 "level 1 of 'district'")
  cw <- data.frame(from = paste0("d", c(1:6, 1)), to = c("A", "A", "B", "B", "C", "C", "B"),
                   weight = c(0.5, 1, 1, 1, 1, 1, 0.5))
  expect_refusal(quote(rollupArray(x, district = list(cw))), "quadrix_error_mapping",
                 "weighted crosswalk")
  expect_refusal(quote(rollupArray(x, area = list("World"))), "quadrix_error_argument",
                 "'area' is not a dimension of 'x'")
  expect_refusal(quote(rollupArray(as.data.frame(x))), "quadrix_error_argument", "data frame")
  expect_identical(rollupArray(x), x)
})

# The rollup by hand: along each rolled-up dimension, a 0/1 matrix from
# the labels of 'x' to the labels of the result (each label of 'x' to
# itself and to the group it reaches at each level), multiplied in.
ref_rollup <- function(x, levels) {
  dn <- dimnames(x)
  ans <- x + 0
  for (d in names(levels)) {
    lab <- dn[[d]]
    at <- seq_along(lab)
    cols <- list(diag(length(lab)))
    names <- lab
    for (map in levels[[d]]) {
      groups <- unique(map[!is.na(map)])
      at <- match(map[at], groups)
      cols <- c(cols, list(outer(at, seq_along(groups), `==`) & !is.na(at)))
      names <- c(names, groups)
      lab <- groups
    }
    m <- do.call(cbind, cols) + 0
    k <- match(d, names(dimnames(ans)))
    perm <- c(k, seq_along(dim(ans))[-k])
    a <- aperm(ans, perm)
    ad <- dim(a)
    r <- crossprod(m, matrix(a, ad[1]))
    r <- array(r, c(ncol(m), ad[-1]))
    ans <- aperm(r, order(perm))
    dim(ans) <- unname(dim(ans))
    dn[[d]] <- names
    dimnames(ans) <- dn[names(dimnames(x))]
  }
  ans
}

test_that("random rollups hold the sums of the cells they cover", {
  set.seed(12)
  for (case in 1:80) {
    nd <- sample(1:3, 1)
    lab <- lapply(seq_len(nd), function(i) sprintf("%s%d", letters[i], seq_len(sample(1:5, 1))))
    names(lab) <- LETTERS[seq_len(nd)]
    x <- array(sample(0:20, prod(lengths(lab)), TRUE), lengths(lab), dimnames = lab)
    rolled <- sample(names(lab), sample(seq_len(nd), 1))
    levels <- lapply(rolled, function(d) {
      n <- length(lab[[d]])
      g <- sprintf("%s_g%d", d, sample(max(1, n - 1), n, TRUE))
      if (n > 1 && runif(1) < 0.3) g[sample(n, 1)] <- NA
      list(g, rep(sprintf("%s_all", d), length(unique(g[!is.na(g)]))))
    })
    names(levels) <- rolled
    ans <- do.call(rollupArray, c(list(x), levels))
    expect_type(ans, "integer")
    expect_equal(ans + 0, ref_rollup(x, levels))
  }
})
