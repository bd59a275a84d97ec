# Compiler flags for the sanitizer build (./run sanitize passes this file as
# R_MAKEVARS_USER): gcc's AddressSanitizer and UndefinedBehaviorSanitizer,
# including float-to-integer casts out of range, with frame pointers so that
# reports show where in the package they happen.
SAN = -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 $(SAN)
CXXFLAGS = -g -O1 $(SAN)
CFLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
