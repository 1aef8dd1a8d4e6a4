# Thin wrappers over the native routines.  They coerce whole-number doubles
# to integer and integer means or weights to double, and nothing else: the
# native routine checks what it reads, and its errors reach the caller as
# they are.  Transforms are not validated here.

## ---- collapse and extend --------------------------------------------------

#' Collapse an array
#'
#' Adds every kept cell of a before array into the after cell that a
#' collapse transform assigns to it.  After cells that receive nothing hold
#' 0.  An integer `NA` in a kept cell makes its after cell `NA`; a real
#' `NA` or `NaN` spreads through the addition; values in excluded cells are
#' never read.
#'
#' @param x an integer or real array whose `dim` is the transform's
#'   `dimBefore`.
#' @param transform a collapse transform, usually from
#'   [collapseTransform()].
#' @return An array of the type of `x` with `dim` equal to the transform's
#'   `dimAfter` and no other attributes.  An integer total beyond the
#'   32-bit range becomes `NA` with a warning.  If any after extent is 0 the
#'   result is an empty array of the type of `x`, whatever that type.  A
#'   transform that drops every before-dimension has no after array, and
#'   collapsing through it is an error (use `sum()` for the total).
#' @examples
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' collapseArray(array(1:24, c(3, 2, 4)), tr)
#' # a transpose
#' collapseArray(matrix(1:6, 2), collapseTransform(c(2, 3), c(2, 1),
#'                                                 list(1:2, 1:3)))
#' @seealso [extendArray()], [redistributeMeans()]
#' @export
collapseArray <- function(x, transform)
    .Call("collapse_R", x, transform, PACKAGE = "quadrix")

#' Extend an array
#'
#' Builds an after array in which every cell copies one cell of the before
#' array through an extend transform: values are repeated along new
#' after-dimensions, and before subscripts may be repeated, reordered or
#' left out along the others.  A before-dimension that the transform does
#' not name is read at subscript 1.
#'
#' @param x an integer or real array.
#' @param transform an extend transform, usually from [extendTransform()].
#' @return An array of the type of `x` with `dim` equal to the transform's
#'   `dimAfter` and no other attributes.
#' @examples
#' tr <- extendTransform(dims = c(0, 1), indices = list(NULL, c(2, 1)),
#'                       dimAfter = c(3, 2))
#' extendArray(array(c(10L, 20L), 2), tr)
#' @seealso [collapseArray()]
#' @export
extendArray <- function(x, transform)
    .Call("extend_R", x, transform, PACKAGE = "quadrix")

## ---- cell lookups ---------------------------------------------------------

#' Map single cells across a collapse transform
#'
#' `cellAfter()` gives the position of the after cell that a before cell
#' feeds, or 0 for an excluded cell.  `cellsBefore()` gives the positions of
#' all before cells that feed an after cell.  `cellsShared()` gives the
#' positions of all before cells that feed the same after cell as a given
#' before cell, that cell included, or an empty vector for an excluded
#' cell.
#'
#' Before cells are listed with the first before-dimension turning
#' fastest, each dimension in the order of its `invIndices` vector
#' (increasing for a transform from [collapseTransform()]).
#'
#' @param position a single position (1-based, first subscript fastest):
#'   of a before cell for `cellAfter()` and `cellsShared()`, of an after
#'   cell for `cellsBefore()`.  Only the first element is used.
#' @param transform a collapse transform.
#' @return `cellAfter()`: an integer scalar.  `cellsBefore()`,
#'   `cellsShared()`: an integer vector of before positions.
#' @examples
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' cellAfter(14, tr)     # before margin (2, 1, 3) goes to after position 5
#' cellAfter(20, tr)     # excluded: 0
#' cellsBefore(5, tr)    # 13 14 16 17
#' cellsShared(13, tr)   # the same four cells
#' cellsShared(20, tr)   # integer(0)
#' @seealso [posToMar()], [transformedIndex()]
#' @export
cellAfter <- function(position, transform)
    .Call("getIAfter_R", asIntegerArg(position, "position"), transform,
             PACKAGE = "quadrix")

#' @rdname cellAfter
#' @export
cellsBefore <- function(position, transform)
    .Call("getIBefore_R", asIntegerArg(position, "position"), transform,
             PACKAGE = "quadrix")

#' @rdname cellAfter
#' @export
cellsShared <- function(position, transform)
    .Call("getIShared_R", asIntegerArg(position, "position"), transform,
             PACKAGE = "quadrix")

## ---- index queries --------------------------------------------------------

#' Subscript-level queries on a collapse transform
#'
#' `transformedIndex()` gives the after margin of a before cell.
#' `affectingIndices()` gives, per before-dimension, the subscripts whose
#' cells feed an after cell.  `relatedIndices()` gives, per
#' before-dimension, the subscripts whose cells go to the same after cell
#' as a given before cell.  The before cells concerned are all combinations
#' of the subscripts listed.
#'
#' `transformedIndex()` looks only at the before-dimensions that are kept:
#' a cell excluded only on a dropped dimension still gets its after margin.
#' `relatedIndices()` looks at all of them, and gives an excluded cell its
#' own subscripts.
#'
#' @param margin a margin (one 1-based subscript per dimension): of a before
#'   cell for `transformedIndex()` and `relatedIndices()`, of an after cell
#'   for `affectingIndices()`.
#' @param transform a collapse transform.
#' @return `transformedIndex()`: an integer vector with one entry per
#'   after-dimension, or `NULL` for a cell excluded on a kept dimension.
#'   The others: a list with one increasing integer vector per
#'   before-dimension.
#' @examples
#' tr <- collapseTransform(c(3, 2, 4), dims = c(1, 0, 2),
#'                         indices = list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
#' transformedIndex(c(2, 1, 3), tr)   # (1, 3)
#' transformedIndex(c(2, 1, 4), tr)   # NULL: excluded
#' affectingIndices(c(1, 3), tr)      # (1, 2), (1, 2), (3)
#' relatedIndices(c(2, 1, 3), tr)     # the same
#' relatedIndices(c(3, 2, 4), tr)     # excluded: (3), (2), (4)
#' @seealso [cellAfter()]
#' @export
transformedIndex <- function(margin, transform)
    .Call("get_transformed_index_R", asIntegerArg(margin, "margin"), transform,
             PACKAGE = "quadrix")

#' @rdname transformedIndex
#' @export
affectingIndices <- function(margin, transform)
    .Call("get_affecting_indices_R", asIntegerArg(margin, "margin"), transform,
             PACKAGE = "quadrix")

#' @rdname transformedIndex
#' @export
relatedIndices <- function(margin, transform)
    .Call("get_related_indices_R", asIntegerArg(margin, "margin"), transform,
             PACKAGE = "quadrix")

## ---- positions and margins ------------------------------------------------

#' Convert between positions and margins
#'
#' Arrays are stored with the first subscript varying fastest.
#' `posToMar()` gives the margin (one subscript per dimension) of the cell
#' at a position; `marToPos()` gives the position of the cell with a
#' margin, from the array's multiplier vector (entry 1 is 1, entry `i + 1`
#' is entry `i` times extent `i`).
#'
#' @param position a single position, at least 1.  Only the first element
#'   is used; a position beyond the last cell wraps around.
#' @param extents the extents of the array, each at least 1.
#' @param margin a margin with at least as many entries as `multipliers`.
#' @param multipliers the multiplier vector of the array.
#' @return `posToMar()`: an integer vector as long as `extents`.
#'   `marToPos()`: an integer scalar; 1 for empty `multipliers`.
#' @examples
#' posToMar(14, c(3, 2, 4))           # 2 1 3
#' marToPos(c(2, 1, 3), c(1, 3, 6))   # 14
#' @export
posToMar <- function(position, extents)
    .Call("posToMar_R", asIntegerArg(position, "position"),
          asIntegerArg(extents, "extents"), PACKAGE = "quadrix")

#' @rdname posToMar
#' @export
marToPos <- function(margin, multipliers)
    .Call("marToPos_R", asIntegerArg(margin, "margin"),
          asIntegerArg(multipliers, "multipliers"), PACKAGE = "quadrix")

## ---- margin mapping -------------------------------------------------------

#' Map margins across a collapse transform
#'
#' `marBeforeToMarAfter()` gives the after margin of a before cell, all
#' zeros for an excluded cell.  `marAfterToPosBefore()` gives the positions
#' of the before cells that feed the after cell with a margin, in the order
#' of [cellsBefore()].  They read the transform's `indices`, `dims` and
#' `dimAfter` (the first) or `dims`, `multiplierBefore` and `invIndices`
#' (the second).
#'
#' @param marBefore a before margin.
#' @param marAfter an after margin.
#' @param transform a collapse transform.
#' @return An integer vector: an after margin with one entry per
#'   after-dimension, or before positions.
#' @examples
#' tr <- collapseTransform(c(3, 2), dims = c(1, 2),
#'                         indices = list(c(1, 1, 2), c(1, 2)))
#' marBeforeToMarAfter(c(2, 2), tr)   # 1 2
#' marAfterToPosBefore(c(1, 2), tr)   # 4 5
#' @seealso [cellAfter()], [transformedIndex()]
#' @export
marBeforeToMarAfter <- function(marBefore, transform)
    .Call("marBeforeToMarAfter_R", asIntegerArg(marBefore, "marBefore"),
          methods::slot(transform, "indices"),
          methods::slot(transform, "dims"),
          methods::slot(transform, "dimAfter"), PACKAGE = "quadrix")

#' @rdname marBeforeToMarAfter
#' @export
marAfterToPosBefore <- function(marAfter, transform)
    .Call("marAfterToPosBefore_R", asIntegerArg(marAfter, "marAfter"),
          methods::slot(transform, "dims"),
          methods::slot(transform, "multiplierBefore"),
          methods::slot(transform, "invIndices"), PACKAGE = "quadrix")

## ---- redistribution -------------------------------------------------------

#' Redistribute after-array counts over before cells
#'
#' Spreads the count of each after cell over the before cells that a
#' collapse transform adds into it (its group), in proportion to their
#' weights.  `redistributeMeans()` gives each before cell its expected
#' share, count / (sum of the group's weights) * weight.
#' `redistributeDraws()` gives whole-number shares drawn from a multinomial
#' distribution with the same proportions, so that each group's shares add
#' up to its count; it uses R's random number generator.
#'
#' Counts below 1 and `NA` spread nothing, and the weights of their groups
#' are not read.  A count of 1 or more whose group's weights do not sum to
#' a positive number is an error.  Before cells outside every group stay 0.
#'
#' @param counts counts of the after cells, by after position; may be
#'   shorter than the after array.
#' @param weights weights of the before cells, by before position.
#' @param transform a collapse transform.
#' @return A vector as long as `weights`, without `dim`: real for
#'   `redistributeMeans()`, integer for `redistributeDraws()`.
#' @examples
#' tr <- collapseTransform(c(2, 3), dims = c(0, 1),
#'                         indices = list(c(1, 1), c(1, 1, 2)))
#' redistributeMeans(c(4, 10), c(2, 6, 1, 1, 3, 2), tr)
#' set.seed(1)
#' redistributeDraws(c(4, 10), c(2, 6, 1, 1, 3, 2), tr)
#' @seealso [collapseArray()]
#' @export
redistributeMeans <- function(counts, weights, transform)
    .Call("redistributeInnerMeans_R", asIntegerArg(counts, "counts"),
          asDoubleArg(weights), transform, PACKAGE = "quadrix")

#' @rdname redistributeMeans
#' @export
redistributeDraws <- function(counts, weights, transform)
    .Call("redistributeInnerDistn_R", asIntegerArg(counts, "counts"),
          asDoubleArg(weights), transform, PACKAGE = "quadrix")

## ---- Poisson pairs --------------------------------------------------------

#' Pairs of Poisson draws with a bounded difference
#'
#' For each element draws `y1 ~ Poisson(mean1)` and `y2 ~ Poisson(mean2)`
#' until `y1 - y2` is at least `lower`, making at most `maxAttempt` attempts.
#'
#' An element with a missing mean or bound gives three `NA`s and makes no
#' draw.  An element that no attempt accepts, or any element when
#' `maxAttempt` is below 1 or `NA`, gives `NA` for `y1` and `y2` and its
#' bound for `y3`.  A draw that cannot be held as an integer (a negative,
#' infinite or huge mean) gives `NA`s with a warning.
#'
#' @param mean1,mean2 means of the first and the second draw; `mean2` at
#'   least as long as `mean1`.
#' @param lower smallest accepted difference `y1 - y2`, at least as long
#'   as `mean1`.
#' @param maxAttempt the most attempts per element (a single number).
#' @return A list of three integer vectors as long as `mean1`: `y1`, `y2`
#'   and `y3` (the difference, or the bound where nothing was accepted).
#' @examples
#' set.seed(2)
#' rpoisDiffConstr(c(5, 5, 2), c(1, 3, 0), lower = c(2, 0, 1),
#'                 maxAttempt = 10)
#' @export
rpoisDiffConstr <- function(mean1, mean2, lower, maxAttempt)
    .Call("rpoisDiffConstr_R", asDoubleArg(mean1), asDoubleArg(mean2),
          asIntegerArg(lower, "lower"),
          asIntegerArg(maxAttempt, "maxAttempt"), PACKAGE = "quadrix")
