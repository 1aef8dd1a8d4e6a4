# A short demonstration: population counts by age x sex x region, collapsed
# to five-year age groups and two regions, rates spread back to single
# years, and counts by group redistributed over the single-year cells.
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

# ages 0..100 to 21 five-year groups (100+ its own), regions merged into two,
# sex first
groups <- cut(ages, c(seq(0, 100, 5), Inf), right = FALSE,
              labels = c(sprintf("%d-%d", 0:19 * 5, 0:19 * 5 + 4), "100+"))
toGroups <- collapseTransform(pop, age = groups,
                              region = c("North", "North", "South", "South"),
                              .order = c("sex", "age", "region"))
cat("\nThe transform:\n")
print(toGroups)
grouped <- collapseArray(pop, toGroups)
cat("\nThe oldest groups:\n")
print(grouped[, c("90-94", "95-99", "100+"), ])
stopifnot(sum(grouped) == sum(pop))

# rates by group and sex spread back to single years, for three projection
# years (a new dimension)
rates <- array(0.0001 * exp(0.085 * seq(2.5, 102.5, 5)), c(21, 2),
               dimnames = list(age = levels(groups), sex = c("F", "M")))
toSingle <- extendTransform(rates, list(age = ages, sex = c("F", "M"),
                                        year = 2024:2026),
                            age = groups)
single <- extendArray(rates, toSingle)
cat("\nRates copied to single years: dim", dim(single), "; age 37 copies",
    "the group 35-39:", single["37", "M", "2025"] == rates["35-39", "M"], "\n")

# where does a cell go?  The 37-year-old men of the West:
before <- marToPos(c(38, 2, 4), dim(pop))
after <- cellAfter(before, toGroups)
at <- posToMar(after, dim(grouped))
cat("\nBefore cell", before, "(age 37, M, West) feeds the after cell",
    paste(mapply(function(l, i) l[i], dimnames(grouped), at), collapse = ", "),
    "\nwhich is fed by", length(cellsBefore(after, toGroups)), "before cells\n")

# and back: spread the grouped counts over the single-year cells in
# proportion to the original counts, as expected values and as draws
back <- redistributeMeans(grouped, pop, toGroups)
stopifnot(isTRUE(all.equal(back, pop + 0)))
drawn <- redistributeDraws(grouped, pop, toGroups)
stopifnot(identical(collapseArray(drawn, toGroups), grouped))
cat("Redistributing the grouped counts by the original counts gives the",
    "original table back,\nand multinomial draws add up to every group's count\n")

# the guides, as the installed package lists them
guides <- vignette(package = "quadrix", lib.loc = if (nzchar(lib)) lib)$results
if (NROW(guides)) {
  cat("\nThe guides:", paste0('vignette("', guides[, "Item"], '", package = "quadrix"',
                              if (nzchar(lib)) sprintf(', lib.loc = "%s"', lib), ")"),
      sep = "\n  ")
}
