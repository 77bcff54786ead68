// The rake engine: iterative proportional fitting of row weights to category targets.
// Pure computation: no Python, no Arrow, no shared state; safe to run on any thread.
#pragma once

#include "common/expected.h"
#include "common/share_out_jobs.h"
#include "common/stop_request.h"
#include "engine/category_codes.h"
#include "engine/rake_result.h"
#include "engine/target_list.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tarvo {

// Bounds on each row's adjustment g, the factor its start weight is multiplied by:
// 0 < low < 1 < high, both finite (the caller checks them).
struct RakeBounds {
    double low = 0.0;
    double high = 0.0;
};

// The engine's share of the options of one rake.
struct RakeOptions {
    std::optional<double> min_cap = std::nullopt;
    std::optional<double> max_cap = std::nullopt;
    // With bounds the rake is bounded (see rake_bounded.h) and the caps are absent.
    std::optional<RakeBounds> bounds = std::nullopt;
    std::uint64_t max_iterations = 1000;
    double convergence_threshold = 0.01;
    bool cap_correction = true;
    // How the target values are read as shares.
    TargetScale target_scale = TargetScale::automatic;
    // Asked after every iteration that does not end the rake; null when nothing can stop it.
    StopRequest* stop = nullptr;
    // Where the final weights are written, one per row, when given: the caller's output, which
    // the rake then writes once, leaving the returned record's weights empty.
    std::span<double> weights_into = {};
    // Shares out the final spread of the weights and their sums among threads, when given
    // (each sum still one running sum in row order); none: all on the calling thread.
    const JobRunner* jobs = nullptr;
};

// Rakes the rows of `codes` to `targets`. A category number at or past its column's `category_count`
// counts as absent. The inputs are borrowed for the call and left unchanged; the returned
// record owns its weights. Fails only with "Target column '{}' not found in data" when
// `targets` names a column `codes` lacks (and there is at least one row), or with
// `Failure::stopped()` when `options.stop` asks the rake to stop after an iteration. Identical
// inputs give bit-identical weights. With `options.weights_into` (as many slots as rows) the
// weights are written there instead, every slot, whenever the record would hold them.
//
// `base_weights` is either empty, and every row starts at 1.0, or holds one start weight d
// per row (the caller's design weights, positive and finite). From design weights the rake
// runs on their mean-1 scale (see design_scale.h) and returns the weights, their range, sum
// and category totals on the design weights' own: a target share p stands for p x D, D being
// the sum of the d; the gaps, the floor on target counts and the caps are measured on the
// mean-1 scale, so that design weights c x d give c times the weights of d (to rounding) with
// the same iterations; the caps bound each row's adjustment w / d, their rescaling restoring a
// d-weighted mean adjustment of 1.0; and a weight that ends at 0.0 becomes d. Weights whose
// mean is 1.0, such as 1.0 everywhere, give the same bits as none. The figures are not checked:
// targets or design weights out of range may give weights that are not finite numbers, and a
// design weight too small to be a number on the mean-1 scale gives its row weight 0.
//
// Where the rows form few combinations of categories and start weight, the engine holds one
// weight per combination rather than one per row; both layouts give the same bits. With
// `options.bounds` the rake is bounded instead (rake_bounded.h), one weight per row, and the
// caps are not read.
Expected<RakeResult> rake_weights(const ColumnCodes& codes, const TargetList& targets, const RakeOptions& options,
                                  std::span<const double> base_weights = {});

// `rake_weights` holding one weight per row whatever the rows: the layout that the one by
// combination must match bit for bit.
Expected<RakeResult> rake_weights_by_row(const ColumnCodes& codes, const TargetList& targets,
                                         const RakeOptions& options, std::span<const double> base_weights = {});

}  // namespace tarvo
