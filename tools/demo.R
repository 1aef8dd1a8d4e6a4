# A short demonstration: population counts by age x sex x region, collapsed
# to five-year age groups and national totals, then extended back along a
# new dimension.
lib <- Sys.getenv("QX_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(quadrix)
q <- function(name, ...) .Call(name, ..., PACKAGE = "quadrix")
mult <- function(ext) as.integer(cumprod(c(1, ext))[seq_along(ext)])

set.seed(1)
ages <- 0:100
regions <- c("North", "East", "South", "West")
pop <- array(as.integer(round(rgamma(101 * 2 * 4, 5, 1 / 400))),
             c(101, 2, 4), dimnames = list(age = ages, sex = c("F", "M"),
                                           region = regions))
cat("Population by single year of age, sex and region:", sum(pop), "people in",
    length(pop), "cells\n")

# ages 0..100 to 21 five-year groups (100+ its own), regions summed over
group <- pmin(ages %/% 5, 20) + 1L
indices <- list(as.integer(group), 1:2, rep(1L, 4))
dims <- c(1L, 2L, 0L)
dimAfter <- c(21L, 2L)
invIndices <- list(lapply(1:21, function(g) which(group == g)),
                   list(1L, 2L), list(1:4))
collapse <- structure(list(), indices = indices, dims = dims,
                      dimBefore = dim(pop), dimAfter = dimAfter,
                      invIndices = invIndices,
                      multiplierBefore = mult(dim(pop)),
                      multiplierAfter = mult(dimAfter))
national <- q("collapse_R", unclass(pop), collapse)
dimnames(national) <- list(age = c(sprintf("%d-%d", 0:19 * 5, 0:19 * 5 + 4), "100+"),
                           sex = c("F", "M"))
cat("\nNational totals by five-year age group and sex:\n")
print(national)
stopifnot(sum(national) == sum(pop))

# extend back: the national table repeated along a new dimension of three
# projection years
extend <- structure(list(), indices = list(1:21, 1:2, integer(0)),
                    dims = c(1L, 2L, 0L), dimAfter = c(21L, 2L, 3L))
years <- q("extend_R", national, extend)
cat("\nExtended along a new dimension of 3 years: dim", dim(years), "\n")
stopifnot(all(years[, , 3] == national))

# where does a cell go?  The 37-year-old men of the West are in after cell:
before <- 1L + sum((c(38L, 2L, 4L) - 1L) * mult(dim(pop)))
after <- q("getIAfter_R", before, collapse)
cat("\nBefore cell", before, "(age 37, M, West) feeds after cell", after,
    "(", rownames(national)[(after - 1) %% 21 + 1], ", M )\n")
cat("which is fed by", length(q("getIBefore_R", after, collapse)), "before cells\n")
