# quadrix: make demo | test | check | check-src | bench | sanitize | valgrind | coverage
#   | route-test

R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.lib
PKG_VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := quadrix_$(PKG_VERSION).tar.gz

.PHONY: demo test check bench install clean

# make install [LIB=dir]: the package into LIB (default .lib in this tree)
install:
	@R=$(R) sh tools/install.sh $(LIB)
	@echo "quadrix installed in $(LIB); load it with library(quadrix, lib.loc = \"$(LIB)\")"

# make demo [LIB=dir]: the package into LIB with its guides built, so that
# vignette() finds them there, and the demonstration
demo:
	@sh tools/deps.sh knitr markdown
	@R=$(R) sh tools/install.sh --guide $(LIB)
	@echo "quadrix installed in $(LIB), with its guides; load it with library(quadrix, lib.loc = \"$(LIB)\")"
	QX_LIB=$(LIB) $(RSCRIPT) tools/demo.R

# The whole suite, then the tests of the kernels again on a build of the
# portable kernels only (-DQX_NO_AVX2), made while the suite runs.
KERNEL_TESTS = test-reshape.R test-routes.R test-runs.R test-redistribute.R
test:
	@sh tools/deps.sh testthat DBI dbplyr dplyr RSQLite RPostgreSQL
	@sh tools/deps.sh epitools wpp2019 || echo "epitools or wpp2019 missing: the tests that compare with them are skipped"
	@R=$(R) RSCRIPT=$(RSCRIPT) sh tools/test.sh "$(KERNEL_TESTS)"

# R CMD check --as-cran on a tarball built from a copy of the tree, in a
# temporary directory (tools/check.sh).
check:
	@sh tools/deps.sh testthat knitr markdown cmd:qpdf DBI dbplyr dplyr RSQLite RPostgreSQL
	@sh tools/deps.sh epitools wpp2019 || echo "epitools or wpp2019 missing"
	@R=$(R) sh tools/check.sh

# make bench [GROUP="large percall random"]: all groups rewrite bench/RESULTS.md,
# and then the R layer, weighted crosswalks, long data and alignment their
# sections of it (databases on SQLite and on a PostgreSQL server started
# for it)
bench: install
	@sh tools/deps.sh bench matrixStats collapse data.table
	@sh tools/deps.sh DBI dbplyr dplyr RSQLite RPostgreSQL
	QX_LIB=$(LIB) $(RSCRIPT) bench/bench.R $(GROUP)
	@if [ -z "$(GROUP)" ]; then \
	  . tools/postgres.sh && pg_start && trap pg_stop EXIT && \
	  for b in rlayer weighted long align rates cohorts graduate draws database; do \
	    QX_LIB=$(LIB) $(RSCRIPT) bench/$$b.R bench/RESULTS.md || exit 1; done; fi

clean:
	rm -rf $(LIB) quadrix.Rcheck $(TARBALL) src/*.o src/*.so

# The test suite and the fuzz script (FUZZ_CALLS calls) on two builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, with the AVX2 kernels and
# with the portable ones (SANITIZE_BUILDS); any report fails.
FUZZ_CALLS ?= 20000
SANITIZE_BUILDS ?= avx2 portable
.PHONY: sanitize valgrind coverage check-src
sanitize:
	@sh tools/deps.sh testthat
	@R=$(R) RSCRIPT=$(RSCRIPT) sh tools/sanitize.sh $(FUZZ_CALLS) "$(SANITIZE_BUILDS)"

# The test suite under valgrind, on a normal (-O2 -g) build; any error fails.
valgrind:
	@sh tools/deps.sh testthat
	@tmp=$$(mktemp -d) && trap 'rm -rf "$$tmp"' EXIT && \
	  R=$(R) sh tools/install.sh $$tmp && \
	  R=$(R) sh tests/clientpkg/install.sh $$tmp && \
	  QX_LIB=$$tmp $(R) -d "valgrind --error-exitcode=1" --no-echo \
	    -f tools/run-tests.R

# Line coverage of src/*.cpp by the test suite (gcov), per file and in all,
# of the AVX2 and the portable builds and of both merged.
coverage:
	@sh tools/deps.sh testthat
	@R=$(R) RSCRIPT=$(RSCRIPT) sh tools/coverage.sh

# The rule that no C++ object with a destructor lives across an R call that
# may long-jump: src/ compiles with -fno-exceptions, needs no unwinder and
# names no standard container, string or smart pointer.
check-src:
	@R=$(R) sh tools/check-src.sh

# The test suite on a build that reports the route of every collapse and
# extend (QX_ROUTE_TRACE), where tests/testthat/test-routes.R asserts that
# each generator reaches its route; the reports are kept in ROUTE_LOG when
# it is given.
.PHONY: route-test
route-test:
	@sh tools/deps.sh testthat
	@sh tools/deps.sh epitools wpp2019 || echo "epitools or wpp2019 missing: the tests that compare with them are skipped"
	@tmp=$$(mktemp -d) && trap 'rm -rf "$$tmp"' EXIT && \
	  printf 'CPPFLAGS = -DQX_ROUTE_TRACE\n' >$$tmp/route.mk && \
	  R_MAKEVARS_USER=$$tmp/route.mk R=$(R) sh tools/install.sh $$tmp/lib && \
	  R=$(R) sh tests/clientpkg/install.sh $$tmp/lib && \
	  QX_LIB=$$tmp/lib $(RSCRIPT) tools/run-tests.R >$$tmp/tests.log \
	    2>$$tmp/routes.log; status=$$?; \
	  grep -E '^test-routes|^  | [1-9][0-9]* failed|passed, ' $$tmp/tests.log; \
	  echo "$$(grep -c '^quadrix route: ' $$tmp/routes.log) route reports"; \
	  if [ -n "$(ROUTE_LOG)" ]; then cp $$tmp/routes.log "$(ROUTE_LOG)" && \
	    echo "route reports in $(ROUTE_LOG)"; fi; exit $$status
