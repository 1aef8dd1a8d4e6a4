# Makevars for the sanitizer build: make sanitize passes this file as
# R_MAKEVARS_USER, so that the package and the test client are compiled and
# linked with AddressSanitizer and UndefinedBehaviorSanitizer.  QX_NO_AVX2
# leaves the AVX2 kernels out, so that the portable ones run here while
# make test runs the AVX2 ones on a processor that has them.
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined \
      -fno-omit-frame-pointer
CC = gcc $(SAN)
CXX = g++ $(SAN)
CXX11 = g++ $(SAN)
CXX14 = g++ $(SAN)
CXX17 = g++ $(SAN)
CPPFLAGS = -DQX_NO_AVX2
CFLAGS = -g -O1
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
