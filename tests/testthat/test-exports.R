# Registration and export audit: R reaches exactly the registered .Call
# routines, and native code that links against quadrix finds exactly the
# specified routines and symbol globals, under plain (unmangled) names.

test_that("the registered .Call routines and their argument counts", {
  reg <- getDLLRegisteredRoutines("quadrix")$.Call
  counts <- vapply(reg, function(r) as.integer(r$numParameters), 1L)
  expect_setequal(routine_counts(counts), routine_counts(call_routines))
  # the registered symbol objects and the names reach the same routine
  ns <- asNamespace("quadrix")
  for (r in names(call_routines))
    expect_true(inherits(get(paste0("C_", r), envir = ns),
                         "NativeSymbolInfo"), info = r)
  expect_identical(.Call(get("C_doStuff_R", envir = ns), 1, 2),
                   .Call("doStuff_R", 1, 2, PACKAGE = "quadrix"))
  # dynamic lookup is off: exported but unregistered routines are not found
  expect_error(qcall("getIAfter", 1L, list()))
  expect_error(qcall("printIntArray", 1L, 1L))
  # R checks the argument count before the routine runs
  expect_error(qcall("doStuff_R", 1), "expecting 2")
  expect_identical(qcall("doStuff_R", NULL, "anything"), 0L)
})

test_that("the shared object exports exactly the specified names", {
  # covr builds unoptimised with gcov's runtime linked in, whose symbols and
  # the out-of-line library templates are then exported too (make coverage
  # keeps them hidden)
  skip_on_covr()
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
  # names reserved to the implementation (a sanitizer's instrumentation of
  # the globals, say) are not the library's
  keep <- !startsWith(name, "__")
  type <- type[keep]
  name <- name[keep]
  expect_setequal(name[type == "T"], exported_functions())
  expect_setequal(name[type %in% c("B", "D")], exported_globals())
  expect_setequal(name, c(exported_functions(), exported_globals()))
})
