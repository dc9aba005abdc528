// The unit tests drive the library in-process: in their program, starting a built program fails the test
// (bin_path throws, naming the program), so that a test that needs one moves to tests/e2e/.
#include "testutil.h"

namespace {

[[maybe_unused]] const bool refused = (programs_refused = true);

} // namespace
