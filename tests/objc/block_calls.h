// Counts the calls of the block runtime's _Block_copy and _Block_release made
// in this test program (which defines both and forwards them to the runtime).
#pragma once

namespace qftest {

struct BlockCalls {
    int copies;
    int releases;
};

// Starts counting afresh.
void resetBlockCalls();
BlockCalls blockCalls();

}  // namespace qftest
