// Seams of the segment layout for tests (not part of the library's interface).
#pragma once

namespace ipc {

// Called by SegmentView::read once it has copied a block's bytes, before it checks that they
// were not taken back meanwhile, so that a test can take them back there. Null removes it.
void setReadCopiedHookForTest(void (*hook)(void* context), void* context);

}  // namespace ipc
