// Numbering texts by first appearance: the core of coding text columns and of group keys.
#include "numbering/number_texts.h"

#include <arrow/util/utf8.h>

namespace tarvo {

bool is_utf8(std::string_view text) {
    static const bool ready = (arrow::util::InitializeUTF8(), true);
    (void)ready;
    return arrow::util::ValidateUTF8(text);
}

}  // namespace tarvo
