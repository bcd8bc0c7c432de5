// A program that links the engine library but names only the frame's
// exports still has the engine: the unit that registers it is kept by the
// link (roam_engine's link option), not only when something else happens
// to name the engine's class. Nothing of the engine is named here.
#include <gtest/gtest.h>

#include "frame/roam_engine.h"

namespace {

TEST(EngineRegistrationTest, LinkingTheEngineRegistersIt) { EXPECT_TRUE(IsRoamEngineRegistered()); }

}  // namespace
