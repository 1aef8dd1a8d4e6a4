# Makevars for the coverage builds: make coverage passes a file that
# includes this one (and adds -DQX_NO_AVX2 for the portable build) as
# R_MAKEVARS_USER, so that the package is compiled unoptimised with gcov's
# line counters and linked with its runtime.  The runtime's symbols and the
# library templates that -O0 leaves out of line stay hidden, so that the
# export audit still sees only the package's own.
COV = -g -O0 --coverage -fvisibility-inlines-hidden
CXXFLAGS = $(COV)
CXX11FLAGS = $(COV)
CXX14FLAGS = $(COV)
CXX17FLAGS = $(COV)
PKG_LIBS = --coverage -Wl,--exclude-libs,ALL
