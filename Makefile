# quadrix: make demo | test | check | bench | sanitize | valgrind

R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.lib
PKG_VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := quadrix_$(PKG_VERSION).tar.gz

.PHONY: demo test check bench install clean

install:
	@R=$(R) sh tools/install.sh $(LIB)

demo: install
	QX_LIB=$(LIB) $(RSCRIPT) tools/demo.R

test:
	@sh tools/deps.sh testthat
	@tmp=$$(mktemp -d) && $(MAKE) --no-print-directory install LIB=$$tmp && \
	  R=$(R) sh tests/clientpkg/install.sh $$tmp && \
	  QX_LIB=$$tmp $(RSCRIPT) tools/run-tests.R

check:
	@sh tools/deps.sh testthat
	rm -rf quadrix.Rcheck $(TARBALL)
	$(R) CMD build .
	$(R) CMD check --as-cran --no-manual $(TARBALL)
	@status=$$(sed -n 's/^Status: //p' quadrix.Rcheck/00check.log); \
	  echo "R CMD check: $$status"; \
	  case "$$status" in *ERROR*|*WARNING*) exit 1;; esac

bench: install
	@sh tools/deps.sh bench matrixStats collapse
	QX_LIB=$(LIB) $(RSCRIPT) bench/bench.R

clean:
	rm -rf $(LIB) quadrix.Rcheck $(TARBALL) src/*.o src/*.so
