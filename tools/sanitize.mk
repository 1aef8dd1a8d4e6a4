# Makevars for the sanitizer builds: make sanitize passes a file that
# includes this one as R_MAKEVARS_USER, so that the package and the test
# client are compiled and linked with AddressSanitizer and
# UndefinedBehaviorSanitizer.  The including file adds -DQX_NO_AVX2 for the
# build of the portable kernels; the other build keeps the AVX2 ones.
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined \
      -fno-omit-frame-pointer
CC = gcc $(SAN)
CXX = g++ $(SAN)
CXX11 = g++ $(SAN)
CXX14 = g++ $(SAN)
CXX17 = g++ $(SAN)
CFLAGS = -g -O1
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
