# The native interface, written once for the registration, export and
# client tests: the .Call routines with their argument counts, the other
# exported routines, the cross-package routines and the installed symbols.

call_routines <- c(
  collapse_R = 2L, extend_R = 2L, get_transformed_index_R = 2L,
  get_affecting_indices_R = 2L, get_related_indices_R = 2L,
  rpoisDiffConstr_R = 4L, posToMar_R = 2L, marToPos_R = 2L,
  marBeforeToMarAfter_R = 4L, marAfterToPosBefore_R = 4L, getIAfter_R = 2L,
  getIBefore_R = 2L, getIShared_R = 2L, redistributeInnerMeans_R = 3L,
  redistributeInnerDistn_R = 3L, doStuff_R = 2L)

plain_routines <- c("getPosToMar", "getMarToPos", "getCoordFromPos",
                    "marBeforeToMarAfter", "marAfterToPosBefore",
                    "redistributeInnerMeans", "redistributeInnerMeans_Internal",
                    "redistributeInnerDistn", "redistributeInnerDistn_Internal",
                    "rpoisDiffConstr", "printDblArray", "printIntArray",
                    "doStuff")

cross_routines <- c("collapse_R", "extend_R", "getIAfter", "getIBefore",
                    "getIShared")

slot_symbols <- c("indices", "dims", "dimBefore", "dimAfter", "invIndices",
                  "multiplierBefore", "multiplierAfter", "map", "iTime",
                  "iOrigin", "iDest", "iDirection", "iAge", "iTriangle",
                  "dUpper")

# Every name the shared object exports: functions and symbol globals.
exported_functions <- function()
  unique(c("R_init_quadrix", names(call_routines), cross_routines,
           plain_routines))
exported_globals <- function() paste0(slot_symbols, "_sym")

# "name/count" for a set comparison of routines and their argument counts.
routine_counts <- function(counts) paste0(names(counts), "/", counts)
