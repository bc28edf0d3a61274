#include "fault.hpp"

namespace tovrel {

void internal_fault(std::string message) {
    throw InternalFault{std::move(message)};
}

}  // namespace tovrel
