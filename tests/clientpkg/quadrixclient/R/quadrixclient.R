# R wrappers of the client's native routines.  The cross-package routines
# come through quadrix's public header; the others are looked up in
# quadrix's loaded shared object, attached when this package loads.

.onLoad <- function(libname, pkgname) {
  qc_attach()
  invisible()
}

qc_attach <- function()
  .Call(C_qc_attach, getLoadedDLLs()[["quadrix"]][["path"]])

# Which of quadrix's exported routines the client found by name.
qc_symbols <- function() qc_attach()

qc_sym_global <- function(name) .Call(C_qc_sym_global, name)

qc_callable_identity <- function(names = c("collapse_R", "extend_R",
                                           "getIAfter", "getIBefore",
                                           "getIShared"))
  .Call(C_qc_callable_identity, names)

qc_collapse <- function(x, transform) .Call(C_qc_collapse, x, transform)
qc_extend <- function(x, transform) .Call(C_qc_extend, x, transform)
qc_collapse_cxx <- function(x, transform)
  .Call(C_qc_collapse_cxx, x, transform)

qc_getIAfter <- function(pos, transform)
  .Call(C_qc_getIAfter, as.integer(pos), transform)
qc_getIAfter_cxx <- function(pos, transform)
  .Call(C_qc_getIAfter_cxx, as.integer(pos), transform)
qc_getIBefore <- function(pos, transform)
  .Call(C_qc_getIBefore, as.integer(pos), transform)
qc_getIShared <- function(pos, transform)
  .Call(C_qc_getIShared, as.integer(pos), transform)
# The groups of getIBefore (getIShared), each in reverse order.
qc_groups <- function(pos, transform, shared = FALSE)
  .Call(C_qc_groups, as.integer(pos), transform, shared)

qc_getPosToMar <- function(pos, ext)
  .Call(C_qc_getPosToMar, as.integer(pos), as.integer(ext))
qc_getMarToPos <- function(mar, mult)
  .Call(C_qc_getMarToPos, as.integer(mar), as.integer(mult))
qc_getCoordFromPos <- function(pos, mult)
  .Call(C_qc_getCoordFromPos, as.integer(pos), as.integer(mult))
qc_marBeforeToMarAfter <- function(marBefore, indices, dims, nAfter)
  .Call(C_qc_marBeforeToMarAfter, as.integer(marBefore), indices,
        as.integer(dims), as.integer(nAfter))
qc_marAfterToPosBefore <- function(dims, marAfter, multBefore, invIndices)
  .Call(C_qc_marAfterToPosBefore, as.integer(dims), as.integer(marAfter),
        as.integer(multBefore), invIndices)

qc_redistribute <- function(counts, weights, transform,
                            version = c("means", "distn"),
                            layer = c("middle", "internal")) {
  version <- match.arg(version)
  layer <- match.arg(layer)
  .Call(C_qc_redistribute, counts, weights, transform,
        version == "distn", layer == "internal")
}

qc_rpoisDiffConstr <- function(mean1, mean2, lower, maxAttempt)
  .Call(C_qc_rpoisDiffConstr, mean1, mean2, lower, maxAttempt)

qc_printDblArray <- function(x) invisible(.Call(C_qc_printDblArray, x))
qc_printIntArray <- function(x) invisible(.Call(C_qc_printIntArray, x))
qc_doStuff <- function() invisible(.Call(C_qc_doStuff))

# TRUE if one call through a route leaves R_alloc scratch behind.
qc_scratch_kept <- function(which, a, b, c = NULL)
  .Call(C_qc_scratch_kept, as.integer(which), a, b, c)

# QUADRIX_API_VERSION as the C and the C++ code saw it.
qc_api_version <- function()
  setNames(.Call(C_qc_api_version), c("C", "Cxx"))
