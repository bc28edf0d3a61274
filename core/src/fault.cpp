/*
 * Throws the two failure types by value, moving the message into each.
 */
#include "fault.hpp"

namespace tovrel {

void internal_fault(std::string message) { throw InternalFault{std::move(message)}; }

void load_failure(std::string message) { throw LoadError{std::move(message)}; }

}  // namespace tovrel
