/*
 * Checks both ways of reporting trouble: check throws InternalFault when its condition is false,
 * and Loaded holds either a value or a LoadError, which ok must tell apart before one is read.
 */
#include <gtest/gtest.h>

#include "fault.hpp"

namespace tovrel {
namespace {

TEST(Fault, InternalFaultCarriesItsMessage) {
    try {
        check(false, "x has 3 values, expected 4");
        FAIL() << "check(false) returned";
    } catch (const InternalFault& f) {
        EXPECT_EQ(f.message, "x has 3 values, expected 4");
    }
    EXPECT_NO_THROW(check(true, "unused"));
}

TEST(Fault, LoadedHoldsValueOrError) {
    Loaded<int> good(7);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 7);
    Loaded<int> bad(LoadError{"buffer too short"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "buffer too short");
}

}  // namespace
}  // namespace tovrel
