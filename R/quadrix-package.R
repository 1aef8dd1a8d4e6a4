#' quadrix: collapse, extend and cell mapping for multi-dimensional arrays
#'
#' quadrix works on arrays of counts and values whose dimensions classify
#' the cells (age, sex, region, time, ...).  A transform object says how the
#' cells of a *before* array correspond to the cells of an *after* array,
#' and native routines do the cell-by-cell work.
#'
#' @section Before and after arrays:
#' A collapse transform ([collapseTransform()]) maps a before array onto a
#' smaller after array: each before-dimension either becomes an
#' after-dimension (`dims` gives its number) or is dropped and summed over
#' (`dims` entry 0); along a kept dimension, `indices` sends each before
#' subscript to an after subscript, so several subscripts can merge into
#' one, and a subscript sent to 0 is excluded.  [collapseArray()] sums the
#' kept before cells into their after cells; [cellAfter()],
#' [cellsBefore()] and [cellsShared()] map single cells; and
#' [redistributeMeans()] and [redistributeDraws()] spread after counts back
#' over the before cells.
#'
#' An extend transform ([extendTransform()]) goes the other way: every
#' after cell copies one before cell, and an after-dimension may be new
#' (`dims` entry 0), the values being repeated along it.  [extendArray()]
#' applies it.
#'
#' @section Labelled arrays:
#' Both kinds of transform can be built from the labels of an array
#' instead of from numbers: `collapseTransform(x, age = cut(...), sex =
#' NULL)` groups the ages of `x` and sums over its sexes, and
#' `extendTransform(x, dimnamesAfter)` matches the after labels to those of
#' `x`.  The transform keeps the labels: collapse and extend results carry
#' the after labels, redistributed shares the shape and labels of the
#' weights, and an array whose labels differ from the transform's is
#' refused.  The guide `vignette("labelled-arrays", package = "quadrix")`
#' works through a population array.
#'
#' Data is taken as it comes: a mapping may be a factor, a character
#' vector, whole-number group codes, a crosswalk data frame (from, to) or
#' [keepLabels()]; dimensions can be renamed (`.rename`) or fed from a
#' dimension of another name (`.from`); cells can be given and returned by
#' their labels; [redistributeMeans()] spreads fractional estimates; and
#' [longToArray()] and [arrayToLong()] convert between long data frames
#' and labelled arrays.  What is not understood is refused with a message
#' naming it: a factor where numbers belong, a data frame where an array
#' belongs, an empty after label, counts or weights of the wrong length,
#' weights that are negative or not finite.
#'
#' Printing a transform shows one line per dimension and what happens to
#' it.  The cell lookups take any number of positions, and [posToMar()] and
#' [marToPos()] convert several cells at once.
#'
#' @section Ages, alignment, raking and plots:
#' [ageGroups()] groups ages read from their labels (`"0"`, `"5-9"`,
#' `"85+"`); [alignArray()] gives an array the dimensions and labels of
#' another; [longToArray()] groups long data as it reads it; [rakeArray()]
#' fits an array to known margins; [pyramidPlot()] and [plotArray()] draw
#' labelled arrays.
#'
#' @section Errors and warnings:
#' Every error that the R functions raise is a condition of class
#' `"quadrix_error"` (and `"error"`), reported under the call you made, so
#' that it can be caught by class:
#' `tryCatch(collapseArray(x, tr), quadrix_error = function(e) ...)`.  A
#' subclass says what was at fault:
#' * `"quadrix_error_argument"`: an argument of the wrong type, length or
#'   value (a factor where numbers belong, counts of the wrong length, a
#'   position outside the array);
#' * `"quadrix_error_mapping"`: a mapping of a labelled constructor (a
#'   label without an after label, an unused level, a form not understood);
#' * `"quadrix_error_labels"`: labels that do not fit (an array whose
#'   dimensions or labels differ from the transform's);
#' * `"quadrix_error_transform"`: a transform that breaks one of the rules
#'   of its class, at construction or after its slots were edited.
#'
#' The refusals of the native routines themselves are classed too: one
#' about a slot of a transform that reaches them with slots they cannot
#' read (edited slot by slot) is a `"quadrix_error_transform"`, any other a
#' `"quadrix_error_argument"`.  A condition carries fields beside its
#' message, so that a handler can act without reading it: `arg`, the
#' argument at fault as you named it, and where they apply `dim` (the
#' dimension), `label` and `entry` (the element, 1-based), e.g.
#' `tryCatch(..., quadrix_error_labels = function(e) e$dim)`.
#'
#' Warnings are likewise of class `"quadrix_warning"` and
#' `"quadrix_warning_<kind>"`.
#'
#' @section Positions and margins:
#' Arrays are stored with the first subscript varying fastest.  A cell is
#' named by its *position*, its 1-based index in that order, or by its
#' *margin*, the vector of its 1-based subscripts.  With extents
#' \eqn{d_1, \dots, d_n} the multiplier vector is \eqn{u_1 = 1},
#' \eqn{u_{i+1} = u_i d_i}, and the position of margin \eqn{m} is
#' \eqn{1 + \sum_i (m_i - 1) u_i}.  [posToMar()] and [marToPos()] convert
#' between the two; [transformedIndex()], [affectingIndices()] and
#' [relatedIndices()] answer questions in terms of subscripts.
#'
#' @section Worked example:
#' A before array of extents (3, 2, 4).  Before-dimension 1 becomes
#' after-dimension 1, its subscripts 1 and 2 merged into after subscript 1
#' and subscript 3 becoming after subscript 2; before-dimension 2 is summed
#' over; before-dimension 3 becomes after-dimension 2 with its subscript 4
#' excluded.  So `dims` is (1, 0, 2) and `indices` is (1, 1, 2), (1, 1),
#' (1, 2, 3, 0), and the after array has extents (2, 3).  Collapsing the
#' values 1 to 24 gives 12, 9, 36, 21, 60, 33: after cell 5, margin (1, 3),
#' is the sum of before cells 13, 14, 16 and 17.  The examples below run
#' it.
#'
#' @examples
#' tr <- collapseTransform(dimBefore = c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' x <- collapseArray(array(1:24, c(3, 2, 4)), tr)
#' x
#' stopifnot(identical(c(x), c(12L, 9L, 36L, 21L, 60L, 33L)))
#' cellsBefore(5, tr)
"_PACKAGE"

#' @useDynLib quadrix, .registration = TRUE, .fixes = "C_"
#' @importFrom methods new setClass setMethod show slot validObject
NULL
