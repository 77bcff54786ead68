# Remakes bounds_eusilc.csv.gz (before gzip) and bounds_targets.csv: R's survey::calibrate with
# calfun = "raking" and bounds on the adjustments g = w / d, for the tests that hold bounded
# raking (the bounds parameter) against it. Run it through make_bounds_reference.sh.
#
#   eusilc  the laeken package's synthetic EU-SILC sample (14,827 people), from its design weight
#           rb050, which sums to the population (8,182,222), calibrated to population counts of
#           sex (rb090), region (db040) and age band (five bands of age) that sum to that same
#           population, with bounds (0.893, 1.069); then with bounds (0.99, 1.01), which the
#           counts cannot meet: R fails to converge there, and the output says so.
suppressPackageStartupMessages({
    library(survey)
    library(laeken)
})

args <- commandArgs(trailingOnly = TRUE)
folder <- if (length(args) > 0) args[1] else "."

# Every float with 17 significant digits, which reads back as the same double.
exact <- function(x) sprintf("%.17g", x)
largest_relative_difference <- function(x, y) max(abs(x - y) / abs(y))

data(eusilc)
frame <- data.frame(
    sex = factor(as.integer(eusilc$rb090), levels = 1:2),
    region = factor(as.integer(eusilc$db040), levels = 1:9),
    age_band = factor(as.integer(cut(eusilc$age, c(-Inf, 17, 34, 49, 64, Inf))), levels = 1:5),
    design_weight = eusilc$rb050
)
N <- sum(frame$design_weight)
stopifnot(N == 8182222)
# Population shares of the category codes 1, 2, ..., a few percent from rb050's own (sex 0.4864
# and 0.5136; region 0.0318, 0.0689, 0.1901, 0.0654, 0.1426, 0.0858, 0.1737, 0.1954, 0.0461;
# age band 0.1996, 0.2151, 0.2463, 0.1756, 0.1633), made into counts that sum to N in every
# column: each rounded, the last one taking what is left.
shares <- list(
    sex = c(0.488, 0.512),
    region = c(0.029, 0.070, 0.19, 0.066, 0.142, 0.086, 0.170, 0.200, 0.047),
    age_band = c(0.205, 0.212, 0.242, 0.184, 0.157)
)
counts <- lapply(shares, function(share) {
    out <- round(share * N)
    out[length(out)] <- N - sum(out[-length(out)])
    setNames(out, seq_along(share))
})
stopifnot(all(sapply(counts, sum) == N))
# calibrate's population: the totals of the model matrix of ~sex + region + age_band, the
# intercept (N) and every category but each column's first.
population <- c(N, counts$sex[-1], counts$region[-1], counts$age_band[-1])
names(population) <- c("(Intercept)", paste0("sex", 2), paste0("region", 2:9), paste0("age_band", 2:5))
design <- svydesign(ids = ~1, weights = ~design_weight, data = frame)
calibrate_within <- function(bounds) {
    calibrate(design, ~sex + region + age_band, population = population, calfun = "raking", bounds = bounds,
              maxit = 1000, epsilon = 1e-13)
}
margin_gap <- function(weights) {
    max(sapply(names(counts), function(name) {
        sums <- tapply(weights, frame[[name]], sum)
        largest_relative_difference(as.numeric(sums), as.numeric(counts[[name]]))
    }))
}

unbounded <- weights(calibrate(design, ~sex + region + age_band, population = population, calfun = "raking",
                               maxit = 1000, epsilon = 1e-13)) / frame$design_weight
cat(sprintf("eusilc: raked without bounds, g from %.6g to %.6g\n", min(unbounded), max(unbounded)))
bounds <- c(0.893, 1.069)
calibrated <- calibrate_within(bounds)
weights <- as.numeric(weights(calibrated))
g <- weights / frame$design_weight
cat(sprintf(paste("eusilc: %d rows, rb050 sums to %.17g; calibrated within (%g, %g): weights sum to %.17g,",
                  "largest margin gap %.3g, g from %.17g to %.17g, %d rows at a bound\n"),
            nrow(frame), N, bounds[1], bounds[2], sum(weights), margin_gap(weights), min(g), max(g),
            sum(g <= bounds[1] * (1 + 1e-12) | g >= bounds[2] * (1 - 1e-12))))
stopifnot(margin_gap(weights) < 1e-10, min(g) >= bounds[1] * (1 - 1e-12), max(g) <= bounds[2] * (1 + 1e-12))
# The bounds must bind, or the case would not test them.
stopifnot(min(g) < bounds[1] * (1 + 1e-9), max(g) > bounds[2] * (1 - 1e-9))

# Bounds that the counts cannot meet: calibrate fails.
tight <- c(0.99, 1.01)
outcome <- tryCatch(
    withCallingHandlers(
        {
            calibrate_within(tight)
            "converged"
        },
        warning = function(w) {
            cat(sprintf("  within (%g, %g): warning: %s\n", tight[1], tight[2], conditionMessage(w)))
            invokeRestart("muffleWarning")
        }
    ),
    error = function(e) paste("error:", conditionMessage(e))
)
cat(sprintf("  within (%g, %g): %s\n", tight[1], tight[2], outcome))
stopifnot(outcome != "converged")

out <- data.frame(
    sex = as.integer(frame$sex), region = as.integer(frame$region), age_band = as.integer(frame$age_band),
    design_weight = exact(frame$design_weight), calibrated = exact(weights)
)
# Rows in order of region, design weight, sex and age band (ties in eusilc's order): rows of the
# same start weight and cell share their weights close together, where gzip finds them.
by_cell <- order(frame$region, frame$design_weight, frame$sex, frame$age_band)
write.csv(out[by_cell, ], file.path(folder, "bounds_eusilc.csv"), row.names = FALSE, quote = FALSE)
targets <- do.call(rbind, lapply(names(counts), function(name) {
    data.frame(column = name, category = names(counts[[name]]), count = sprintf("%d", counts[[name]]))
}))
write.csv(targets, file.path(folder, "bounds_targets.csv"), row.names = FALSE, quote = FALSE)
