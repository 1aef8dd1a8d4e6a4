# The front-end of the R layer: the table of mapping forms, the choice of
# form of a constructor call, the fast tests against their explainers, and
# classed conditions under the user's call.

qx <- asNamespace("quadrix")

test_that("each mapping form normalises to after subscripts and labels", {
    dim <- qx$dimOf("g", c("a", "b", "c", "d"), 4L)
    cases <- list(
        list(NULL, FALSE, c(1L, 1L, 1L, 1L), NULL),
        list(c(TRUE, FALSE, TRUE, TRUE), FALSE, c(1L, 0L, 1L, 1L), NULL),
        list(factor(c("y", "x", NA, "y"), levels = c("y", "x")), TRUE,
             c(1L, 2L, 0L, 1L), c("y", "x")),
        list(c("q", "p", "q", NA), TRUE, c(1L, 2L, 1L, 0L), c("q", "p")),
        # codes not in increasing order still give increasing labels; -0 is "0"
        list(c(5, -0, 5, 20), TRUE, c(2L, 1L, 2L, 3L), c("0", "5", "20")),
        list(data.frame(from = c("d", "c", "b", "a", "zz"),
                        to = c("n", "s", "s", "n", "w")), TRUE,
             c(1L, 2L, 2L, 1L), c("n", "s")),
        list(keepLabels("c", "a"), TRUE, c(2L, 0L, 1L, 0L), c("c", "a")))
    for (k in cases) {
        m <- qx$normaliseMapping(k[[1]], dim, NULL)
        expect_identical(m$kept, k[[2]])
        expect_identical(m$ind, k[[3]])
        expect_identical(m$labels, k[[4]])
    }
    # every row of the table is in the message that lists the forms
    err <- expect_error(qx$normaliseMapping(list(1), dim, NULL),
                        class = "quadrix_error_mapping")
    for (row in qx$mappingForms)
        expect_match(conditionMessage(err), row$form, fixed = TRUE)
})

test_that("the table names its functions and states which forms drop a dimension", {
    dim <- qx$dimOf("g", c("a", "b", "c", "d"), 4L)
    maps <- list(NULL, c(TRUE, FALSE, TRUE, TRUE), factor(c("y", "x", NA, "y")),
                 c("q", "p", "q", NA), c(5, 0, 5, 20),
                 data.frame(from = c("a", "b", "c", "d"), to = c("n", "n", "s", "s"),
                            w = 1),
                 data.frame(from = c("a", "b", "c", "d"), to = c("n", "n", "s", "s")),
                 keepLabels("c", "a"))
    for (row in qx$mappingForms)
        for (f in c(row$test, row$collapse, row$extend))
            expect_true(is.character(f) && is.function(get(f, envir = qx)))
    for (map in maps)
        expect_identical(qx$mappingDrops(map),
                         !qx$normaliseMapping(map, dim, NULL)$kept)
    # a traced normaliser is the one that runs
    hits <- 0L
    suppressMessages(trace("groupsOf", function() hits <<- hits + 1L,
                           print = FALSE, where = qx))
    on.exit(suppressMessages(untrace("groupsOf", where = qx)))
    collapseTransform(list(g = c("a", "b")), g = c("x", "x"))
    expect_identical(hits, 1L)
})

test_that("one function decides whether a constructor call is labelled", {
    a <- array(1:6, 2:3, dimnames = list(x = c("a", "b"), y = 1:3))
    f <- c("dimBefore", "dims", "indices", "dimAfter")
    cases <- list(
        list(a, NULL, NULL, TRUE),
        list(list(s = c("F", "M")), "s", NULL, TRUE),
        list(c(2, 3), c("dims", "indices"), NULL, FALSE),
        list(a, "dims", NULL, FALSE),
        list(a, "dims", list(dims = NULL), TRUE),
        list(data.frame(a = 1), "dims", NULL, TRUE),
        list(1:3, NULL, NULL, FALSE))
    for (k in cases)
        expect_identical(qx$isLabelledCall(k[[1]], k[[2]], f, k[[3]]), k[[4]])
})

test_that("whatever the fast tests let through, their explainers accept", {
    a <- array(1:24, 2:4, dimnames = list(s = c("F", "M"), r = c("a", "b", "c"),
                                          t = paste0("t", 1:4)))
    tr <- collapseTransform(a, r = c("x", "y", "x"))
    plain <- unclass(attributes(tr))
    et <- extendTransform(a, list(t = paste0("t", 4:1), s = c("M", "F"),
                                  r = c("c", "a")))
    xs <- list(a, unname(a), a + 0.5, as.vector(a), array(1:24, 4:2),
               array(1:24, c(2, 3, 4, 1)), factor(a), as.data.frame(a),
               array(as.character(a), dim(a), dimnames(a)),
               array(1:24, 2:4, dimnames = list(s = c("F", "M"), r = c("a", "b", "z"),
                                                t = paste0("t", 1:4))),
               structure(a, class = "table"), array(TRUE, 2:4))
    edited <- tr
    attr(edited, "dimBefore") <- c(2L, NA, 4L)
    trs <- list(tr, edited, structure(list(), dims = 1L), et)
    for (x in xs) for (t in trs) {
        if (qx$collapseFits(x, t))
            expect_silent(qx$explainCollapse(x, t, NULL))
        if (qx$extendFits(x, t))
            expect_silent(qx$explainExtend(x, t, NULL))
    }
    expect_refusal(quote(collapseArray(a, edited)), "quadrix_error_argument",
                   "dimension 'r' of 'x' has extent 3")
    # the wrappers, which write their fast tests out, explain exactly what
    # the fast tests refuse
    explained <- 0L
    suppressMessages({
        trace("explainCollapse", function() explained <<- explained + 1L,
              print = FALSE, where = qx)
        trace("explainExtend", function() explained <<- explained + 1L,
              print = FALSE, where = qx)
    })
    on.exit(suppressMessages({
        untrace("explainCollapse", where = qx)
        untrace("explainExtend", where = qx)
    }))
    for (x in xs) for (t in trs) {
        explained <- 0L
        try(suppressWarnings(collapseArray(x, t)), silent = TRUE)
        expect_identical(explained, as.integer(!qx$collapseFits(x, t)))
        explained <- 0L
        try(suppressWarnings(extendArray(x, t)), silent = TRUE)
        expect_identical(explained, as.integer(!qx$extendFits(x, t)))
    }
})

test_that("errors are classed conditions under the user's call", {
    a <- array(1:6, 2:3, dimnames = list(x = c("a", "b"), y = c("p", "q", "r")))
    cases <- list(
        list(quote(collapseTransform(a, y = list(1))), "quadrix_error_mapping"),
        list(quote(collapseTransform(a, z = NULL)), "quadrix_error_mapping"),
        list(quote(collapseTransform(c(2, 0), 1, list(1:2))), "quadrix_error_transform"),
        list(quote(collapseArray(1:6, collapseTransform(a, y = NULL))), "quadrix_error_argument"),
        list(quote(collapseArray(array(1:6, 2:3, dimnames = list(x = c("a", "c"), y = c("p", "q", "r"))),
                                 collapseTransform(a, y = NULL))), "quadrix_error_labels"),
        list(quote(keepLabels()), "quadrix_error_mapping"),
        list(quote(rpoisDiffConstr(1:3, 1:2, 0L, 10L)), "quadrix_error_argument"))
    for (k in cases) {
        err <- expect_refusal(k[[1]], k[[2]])
        expect_s3_class(err, "quadrix_error")
        expect_identical(conditionCall(err)[[1]], k[[1]][[1]])
    }
})

test_that("messages name what the user wrote and say what to do", {
    pop <- array(1:12, c(2, 6), dimnames = list(sex = c("F", "M"),
                                                region = c("Nord1", "Nord2", "Sud1", "Sud2", "Est", "Ovest")))
    cw <- data.frame(from = dimnames(pop)$region,
                     to = c("N", "N", "S", "S", "E", "O"))
    byGroup <- array(c(0.2, 0.5), 2, dimnames = list(agegrp = c("young", "old")))
    cases <- list(
        # a misspelled name in a named mapping is named
        list(quote(collapseTransform(pop, region = c(Nrod1 = "N", Nord2 = "N", Sud1 = "S",
                                                     Sud2 = "S", Est = "E", Ovest = "O"))),
             "'Nord1'.*it names 'Nrod1', not a label of dimension 'region'", "mapping"),
        # a short character vector where keepLabels() was meant
        list(quote(collapseTransform(pop, region = c("Sud1", "Nord1"))),
             "has 2 entries but dimension 'region' has 6 labels \\(to keep some labels only, give region = keepLabels", "mapping"),
        # a crosswalk with its columns swapped
        list(quote(collapseTransform(pop, region = cw[2:1])),
             "columns of the crosswalk 'region' are the wrong way round", "mapping"),
        # a forgotten .from
        list(quote(extendTransform(byGroup, list(age = 0:5), age = rep(c("young", "old"), each = 3))),
             "give .from = c\\(age = \"<dimension of x>\"\\)", "mapping"),
        # NA names
        list(quote(collapseTransform(pop, region = NULL, .rename = c(sex = "s", "t")[c(1, NA)])),
             "'.rename' must be a named character vector", "argument"),
        list(quote(collapseTransform(pop, .maps = setNames(list(NULL), NA))),
             "must be named after dimensions of 'x'", "mapping"),
        list(quote(extendTransform(byGroup, list(age = 0:1), .from = setNames("agegrp", NA))),
             "'.from' must be a named character vector", "argument"),
        list(quote(rpoisDiffConstr(c(1, 2, 3), c(1, 2), 0:2, 5L)),
             "'mean2' has 2 elements but 'mean1' has 3", "argument"),
        list(quote(rpoisDiffConstr(1, 1, 0:1, 5L)),
             "'lower' has 2 elements but 'mean1' has 1", "argument"))
    for (k in cases)
        expect_refusal(k[[1]], paste0("quadrix_error_", k[[3]]), k[[2]], fixed = FALSE)
})

test_that("named factors and crosswalks keep only the levels they use", {
    pop <- array(1:6, 3, dimnames = list(region = c("a", "b", "c")))
    to <- factor(c("X", "Y", "X", "Z"), levels = c("Z", "Y", "X", "unused"))
    cw <- data.frame(from = c("a", "b", "c", "elsewhere"), to = to)
    tr <- collapseTransform(pop, region = cw)
    expect_identical(tr@dimnamesAfter$region, c("Y", "X"))
    expect_identical(collapseArray(pop, tr), array(c(2L, 4L), 2, list(region = c("Y", "X"))))
    named <- setNames(to[1:3], c("c", "a", "b"))
    expect_identical(collapseTransform(pop, region = named)@dimnamesAfter$region,
                     c("Y", "X"))
    # an unnamed factor still names its unused level
    expect_refusal(quote(collapseTransform(pop, region = to[1:3])), "quadrix_error_mapping",
                   "the level 'Z' of 'region'")
})

test_that("numbers become labels by one rule", {
    x <- array(1:3, 3, dimnames = list(n = c("1e+05", "100000", "2")))
    l <- list(n = c(1e5, 2, 1e20, -0))
    tr <- collapseTransform(l, n = c("a", "b", "c", "d"))
    expect_identical(tr@dimnamesBefore$n, c("100000", "2", "100000000000000000000", "0"))
    cw <- data.frame(from = c(2, 1e5, 1e20, 0), to = c("two", "big", "huge", "zero"))
    expect_identical(collapseTransform(l, n = cw)@dimnamesAfter$n,
                     c("big", "two", "huge", "zero"))
    et <- extendTransform(list(n = c("100000", "2")), list(n = c(2, 1e5)))
    expect_identical(et@indices[[1]], 2:1)
    expect_identical(quadrix:::asLabels(c(1e5, 0.5, -0, NA, Inf)),
                     c("100000", "0.5", "0", NA, "Inf"))
})

test_that("collapseArray and extendArray explain transforms and arrays that do not fit", {
    a <- array(1:6, 2:3, dimnames = list(x = c("a", "b"), y = c("p", "q", "r")))
    tr <- collapseTransform(a, y = NULL)
    bad <- tr
    attr(bad, "dimnamesAfter") <- c(x = "a")
    expect_refusal(quote(collapseArray(a, bad)), "quadrix_error_transform",
                   "after labels of the transform do not fit")
    bad <- tr
    bad@dimBefore <- c(2L, NA)
    expect_refusal(quote(collapseArray(unname(a), bad)), "quadrix_error_argument",
                   "dimension 'y' of 'x' has extent 3 but the transform's before array has NA")
    # an extend that reads beyond the array names the array, not a slot
    et <- extendTransform(dims = c(1, 0), indices = list(c(3, 1), NULL),
                          dimAfter = c(2, 2))
    err <- expect_refusal(quote(extendArray(array(1:2, 2), et)), "quadrix_error_argument")
    expect_match(conditionMessage(err), "copies subscript 3 of dimension 1 of 'x', whose extent is 2")
    expect_no_match(conditionMessage(err), "indices")
    expect_refusal(quote(extendArray(array(1:2, 2), extendTransform(dims = 2, indices = list(1), dimAfter = 1))), "quadrix_error_argument",
                   "copies dimension 2 of 'x', which has 1 dimension")
})
