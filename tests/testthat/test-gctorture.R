# One small call of every .Call routine under gctorture, where every
# allocation runs the garbage collector: an object left unprotected across
# an allocation is freed and its memory handed out again, and a PROTECT
# without its UNPROTECT shows as R's "stack imbalance" message.  Each result
# must be identical to the one of a normal call.

tortured <- function(name, ..., seed = NULL) {
  call <- as.call(c(list(quote(.Call), name), list(...), PACKAGE = "quadrix"))
  run <- function() {
    if (!is.null(seed)) set.seed(seed)
    eval(call)
  }
  normal <- run()
  value <- NULL
  msgs <- utils::capture.output(type = "message", {
    gctorture(TRUE)
    value <- tryCatch(run(), finally = gctorture(FALSE))
  })
  expect_false(any(grepl("imbalance", msgs)), label = paste(name, "balance"))
  expect_identical(value, normal, label = paste(name, "under gctorture"))
}

test_that("every routine keeps its results protected and balanced", {
  tr <- make_collapse(c(3, 2, 4), c(1, 0, 2),
                      list(c(1, 1, 2), c(1, 1), c(1, 2, 3, 0)))
  et <- make_extend(c(3, 2), c(0, 1), list(integer(0), c(2, 1)))
  for (x in list(array(1:24, c(3, 2, 4)), array(as.double(1:24), c(3, 2, 4))))
    tortured("collapse_R", x, tr)
  for (x in list(array(c(10L, 20L), 2), array(c(1.5, 2.5), 2)))
    tortured("extend_R", x, et)
  tortured("get_transformed_index_R", c(2L, 1L, 3L), tr)
  tortured("get_affecting_indices_R", c(1L, 3L), tr)
  tortured("get_related_indices_R", c(2L, 1L, 3L), tr)
  tortured("get_related_indices_R", c(3L, 2L, 4L), tr)
  tortured("rpoisDiffConstr_R", c(5, 1, NA), c(1, 2, 3), c(0L, 1L, 0L), 10L,
           seed = 1)
  tortured("posToMar_R", 14L, c(3L, 2L, 4L))
  tortured("marToPos_R", c(2L, 1L, 3L), c(1L, 3L, 6L))
  tortured("marBeforeToMarAfter_R", c(2L, 1L, 3L), slot_of(tr, "indices"),
           slot_of(tr, "dims"), slot_of(tr, "dimAfter"))
  tortured("marAfterToPosBefore_R", c(1L, 3L), slot_of(tr, "dims"),
           slot_of(tr, "multiplierBefore"), slot_of(tr, "invIndices"))
  tortured("getIAfter_R", 14L, tr)
  tortured("getIBefore_R", 5L, tr)
  tortured("getIShared_R", 14L, tr)
  tortured("getIShared_R", 20L, tr)
  tortured("redistributeInnerMeans_R", c(3L, 0L, 2L, 1L, 4L, 5L),
           as.double(1:24), tr)
  tortured("redistributeInnerDistn_R", c(3L, 0L, 2L, 1L, 4L, 5L),
           as.double(1:24), tr, seed = 1)
  tortured("doStuff_R", NULL, NULL)
})
