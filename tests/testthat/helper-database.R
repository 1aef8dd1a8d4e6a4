# Database connections for the tests of database tables: SQLite in memory
# (RSQLite), and PostgreSQL where a server was started for the tests
# (QX_PG_HOST, QX_PG_PORT, QX_PG_USER, QX_PG_DB, as .ci/run sets them).

# The engines to test, each a function giving a new connection, or the
# reason why it cannot be had.
db_engines <- function() {
  have <- function(p) requireNamespace(p, quietly = TRUE)
  if (!all(vapply(c("DBI", "dbplyr", "dplyr"), have, NA)))
    return(list())
  out <- list()
  out$sqlite <- if (have("RSQLite"))
    function() DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  else "RSQLite is not installed"
  host <- Sys.getenv("QX_PG_HOST")
  out$postgresql <- if (!nzchar(host))
    "no PostgreSQL server was started for the tests (QX_PG_HOST is not set)"
  else if (!have("RPostgreSQL"))
    "RPostgreSQL is not installed"
  else function() DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = host,
                                 port = as.integer(Sys.getenv("QX_PG_PORT", "5432")),
                                 user = Sys.getenv("QX_PG_USER", "postgres"),
                                 dbname = Sys.getenv("QX_PG_DB", "postgres"))
  out
}

# The engines the tests run on: SQLite always, PostgreSQL too (skipped by
# db_connect() where it could not be started).
db_names <- c("sqlite", "postgresql")

# A fresh connection to 'engine', closed when the test ends; a skip that
# says why where the engine cannot be had.
db_connect <- function(engine, env = parent.frame()) {
  connect <- db_engines()[[engine]]
  if (is.null(connect))
    testthat::skip("DBI, dbplyr or dplyr is not installed")
  if (is.character(connect))
    testthat::skip(sprintf("%s: %s", engine, connect))
  con <- tryCatch(connect(), error = function(e) e)
  if (inherits(con, "error"))
    testthat::skip(sprintf("%s cannot be reached: %s", engine, conditionMessage(con)))
  withr::defer(DBI::dbDisconnect(con), envir = env)
  con
}

# A lazy table of 'data' written to 'con' under 'name'.
db_table <- function(con, name, data) {
  if (DBI::dbExistsTable(con, name))
    DBI::dbRemoveTable(con, name)
  DBI::dbWriteTable(con, name, data, row.names = FALSE)
  suppressWarnings(dplyr::tbl(con, name))
}
