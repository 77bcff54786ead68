// Placeholder until the engine lands.
#include "engine/rake_weights.h"

namespace tarvo {

RakeResult empty_rake_result() { return RakeResult{}; }

Expected<RakeResult> rake_weights(const ColumnCodes&, const TargetList&, const RakeOptions&) {
    return empty_rake_result();
}

}  // namespace tarvo
