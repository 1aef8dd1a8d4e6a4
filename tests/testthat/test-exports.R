# Export audit: native code that links against quadrix finds every routine
# and symbol global in the shared object's dynamic symbol table, under its
# plain (unmangled) name.

call_routines <- c("collapse_R", "extend_R", "get_transformed_index_R",
                   "get_affecting_indices_R", "get_related_indices_R",
                   "rpoisDiffConstr_R", "posToMar_R", "marToPos_R",
                   "marBeforeToMarAfter_R", "marAfterToPosBefore_R",
                   "getIAfter_R", "getIBefore_R", "getIShared_R",
                   "redistributeInnerMeans_R", "redistributeInnerDistn_R",
                   "doStuff_R")
other_routines <- c("getIAfter", "getIBefore", "getIShared",
                    "getPosToMar", "getMarToPos", "getCoordFromPos",
                    "marBeforeToMarAfter", "marAfterToPosBefore",
                    "redistributeInnerMeans", "redistributeInnerMeans_Internal",
                    "redistributeInnerDistn", "redistributeInnerDistn_Internal",
                    "rpoisDiffConstr", "printDblArray", "printIntArray",
                    "doStuff")
sym_globals <- paste0(c("indices", "dims", "dimBefore", "dimAfter",
                        "invIndices", "multiplierBefore", "multiplierAfter",
                        "map", "iTime", "iOrigin", "iDest", "iDirection",
                        "iAge", "iTriangle", "dUpper"), "_sym")

test_that("the .Call routines listed here are the registered ones", {
  reg <- getDLLRegisteredRoutines("quadrix")$.Call
  expect_setequal(names(reg), call_routines)
})

test_that("every routine and symbol global is exported unmangled", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  requireNamespace("quadrix", quietly = TRUE)
  so <- getLoadedDLLs()[["quadrix"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  # lines "<address> <type> <name>"
  hit <- regmatches(out, regexec("^[[:xdigit:]]+ ([[:alpha:]]) (\\S+)$", out))
  hit <- do.call(rbind, hit[lengths(hit) == 3])
  type <- hit[, 2]
  name <- sub("@.*$", "", hit[, 3])
  if (Sys.info()[["sysname"]] == "Darwin") name <- sub("^_", "", name)
  functions <- name[type == "T"]
  globals <- name[type %in% c("B", "D")]
  expect_identical(setdiff(c("R_init_quadrix", call_routines, other_routines),
                           functions), character(0))
  expect_identical(setdiff(sym_globals, globals), character(0))
})
