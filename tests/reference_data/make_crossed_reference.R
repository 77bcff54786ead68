# Remakes crossed_eusilc.csv (before gzip) and crossed_targets.csv: R's survey::rake of laeken's
# synthetic EU-SILC sample (14,827 people) from its design weight rb050 to population counts of
# region (db040) and sex (rb090) jointly, one count per region and sex, and of the age band
# alone, as rake(design, list(~db040 + rb090, ~ageband), list(joint, ages)) takes them, for the
# test that holds a crossed column raked with target_scale="counts" against it. Run it through
# make_crossed_reference.sh.
suppressPackageStartupMessages({
    library(survey)
    library(laeken)
})

args <- commandArgs(trailingOnly = TRUE)
folder <- if (length(args) > 0) args[1] else "."

# Tight enough for the weights to settle to their last bits.
control <- list(maxit = 5000, epsilon = 1e-12)
# Every float with 17 significant digits, which reads back as the same double.
exact <- function(x) sprintf("%.17g", x)

data(eusilc)
frame <- data.frame(
    db040 = factor(as.character(eusilc$db040), levels = levels(eusilc$db040)),
    rb090 = factor(as.character(eusilc$rb090), levels = levels(eusilc$rb090)),
    ageband = factor(as.integer(cut(eusilc$age, c(-Inf, 17, 34, 49, 64, Inf))), levels = 1:5),
    rb050 = eusilc$rb050
)
stopifnot(!anyNA(frame), nlevels(frame$db040) == 9, nlevels(frame$rb090) == 2)

# Integer population counts summing to N in both margins: the regions' shares split between the
# sexes by a share of men that differs from region to region (so that the joint margin is no
# product of two single ones), each cell rounded and the last one taking what is left.
N <- 8300000
region_share <- c(0.034, 0.066, 0.19, 0.063, 0.14, 0.084, 0.168, 0.21, 0.045)
male_share <- c(0.47, 0.49, 0.485, 0.5, 0.48, 0.495, 0.475, 0.49, 0.505)
joint <- expand.grid(rb090 = levels(frame$rb090), db040 = levels(frame$db040))[, c("db040", "rb090")]
joint$Freq <- round(N * as.vector(rbind(region_share * male_share, region_share * (1 - male_share))))
joint$Freq[nrow(joint)] <- N - sum(joint$Freq[-nrow(joint)])
stopifnot(levels(frame$rb090)[1] == "male", all(joint$Freq > 0))
ages <- data.frame(ageband = factor(1:5), Freq = round(N * c(0.19, 0.21, 0.24, 0.19, 0.17)))
ages$Freq[5] <- N - sum(ages$Freq[-5])
stopifnot(sum(joint$Freq) == N, sum(ages$Freq) == N)

design <- svydesign(ids = ~1, weights = ~rb050, data = frame)
raked <- rake(design, list(~db040 + rb090, ~ageband), list(joint, ages), control = control)
weights <- as.numeric(weights(raked))
cells <- tapply(weights, list(frame$db040, frame$rb090), sum)
joint_gap <- max(abs(cells[cbind(as.character(joint$db040), as.character(joint$rb090))] - joint$Freq) / joint$Freq)
age_gap <- max(abs(tapply(weights, frame$ageband, sum) - ages$Freq) / ages$Freq)
cat(sprintf("eusilc: %d rows, rb050 sums to %.17g, raked weights to %.17g; largest gap %.3g (region x sex), %.3g (age band)\n",
            nrow(frame), sum(frame$rb050), sum(weights), joint_gap, age_gap))
stopifnot(joint_gap < 1e-10, age_gap < 1e-10)

out <- data.frame(region = frame$db040, sex = frame$rb090, age_band = as.integer(frame$ageband),
                  rb050 = exact(frame$rb050), raked = exact(weights))
# Rows by cell and design weight (ties in eusilc's order), where gzip finds their repeats.
write.csv(out[order(frame$db040, frame$rb090, frame$ageband, frame$rb050), ], file.path(folder, "crossed_eusilc.csv"),
          row.names = FALSE, quote = FALSE)
write.csv(rbind(data.frame(margin = "region_sex", region = joint$db040, sex = joint$rb090, age_band = "",
                           count = sprintf("%d", joint$Freq)),
                data.frame(margin = "age_band", region = "", sex = "", age_band = as.character(ages$ageband),
                           count = sprintf("%d", ages$Freq))),
          file.path(folder, "crossed_targets.csv"), row.names = FALSE, quote = FALSE)
