# Refusals: every error of an exported function is a quadrix_error of its
# subclass, reported under the very call the user made.

# The error of evaluating the quoted call 'cl' (warnings muffled), or NULL.
refusal_of <- function(cl, env = parent.frame()) {
  out <- tryCatch(withCallingHandlers(eval(cl, env), warning = function(w)
                                        invokeRestart("muffleWarning")),
                  error = function(e) e)
  if (inherits(out, "error")) out
}

# Expects the quoted call 'cl' to be refused with a condition of 'class'
# (a quadrix_error subclass) under 'cl' itself, its message containing
# 'message' (a regular expression where 'fixed' is FALSE).  The condition,
# invisibly.
expect_refusal <- function(cl, class, message = NULL, env = parent.frame(),
                           fixed = TRUE) {
  err <- refusal_of(cl, env)
  what <- deparse1(cl)
  expect_true(inherits(err, class) && inherits(err, "quadrix_error"),
              label = sprintf("%s refused with class %s (got %s)", what, class,
                              paste(class(err), collapse = "/")))
  if (is.null(err)) return(invisible())
  expect_identical(conditionCall(err), cl,
                   label = sprintf("the call of the refusal of %s", what))
  if (!is.null(message))
    expect_true(grepl(message, conditionMessage(err), fixed = fixed),
                label = sprintf("message of %s (\"%s\") contains \"%s\"",
                                what, conditionMessage(err), message))
  invisible(err)
}
