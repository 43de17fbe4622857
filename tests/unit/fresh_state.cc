// Every unit test, fixture or not, starts from the loader's start state, so that no test
// depends on what an earlier one in the same process left behind.
#include <gtest/gtest.h>

#include "env/host_reset.h"

namespace
{

class Fresh_state : public ::testing::EmptyTestEventListener
{
  void OnTestStart(::testing::TestInfo const&) override { reset_loader_state(); }
};

bool const registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Fresh_state);
  return true;
}();

} // namespace
