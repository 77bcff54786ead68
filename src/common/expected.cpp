// Writing a failure to a stream.
#include "common/expected.h"

#include <ostream>

namespace tarvo {

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.message;
}

}  // namespace tarvo
