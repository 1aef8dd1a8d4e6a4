# A short demonstration: population counts by age x sex x region, collapsed
# to five-year age groups and national totals, then extended back along a
# new dimension.
lib <- Sys.getenv("QX_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(quadrix)

set.seed(1)
ages <- 0:100
regions <- c("North", "East", "South", "West")
pop <- array(as.integer(round(rgamma(101 * 2 * 4, 5, 1 / 400))),
             c(101, 2, 4), dimnames = list(age = ages, sex = c("F", "M"),
                                           region = regions))
cat("Population by single year of age, sex and region:", sum(pop), "people in",
    length(pop), "cells\n")

# ages 0..100 to 21 five-year groups (100+ its own), regions summed over
group <- pmin(ages %/% 5, 20) + 1
toNational <- collapseTransform(dim(pop), dims = c(1, 2, 0),
                                indices = list(group, 1:2, rep(1, 4)))
national <- collapseArray(pop, toNational)
dimnames(national) <- list(age = c(sprintf("%d-%d", 0:19 * 5, 0:19 * 5 + 4), "100+"),
                           sex = c("F", "M"))
cat("\nNational totals by five-year age group and sex:\n")
print(national)
stopifnot(sum(national) == sum(pop))

# extend back: the national table repeated along a new dimension of three
# projection years
toYears <- extendTransform(dims = c(1, 2, 0), indices = list(1:21, 1:2, NULL),
                           dimAfter = c(21, 2, 3))
years <- extendArray(national, toYears)
cat("\nExtended along a new dimension of 3 years: dim", dim(years), "\n")
stopifnot(all(years[, , 3] == national))

# where does a cell go?  The 37-year-old men of the West:
before <- marToPos(c(38, 2, 4), toNational@multiplierBefore)
after <- cellAfter(before, toNational)
cat("\nBefore cell", before, "(age 37, M, West) feeds after cell", after,
    "(", rownames(national)[posToMar(after, dim(national))[1]], ", M )\n")
cat("which is fed by", length(cellsBefore(after, toNational)), "before cells\n")

# and back: spread the national totals over the regions in proportion to
# the original counts
back <- redistributeMeans(national, pop, toNational)
stopifnot(isTRUE(all.equal(back, as.vector(pop))))
cat("Redistributing the national totals by the original counts gives the",
    "original table back\n")
