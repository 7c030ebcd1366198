// Lets worker threads reach the Qt main thread: each queued call wakes the
// event loop, which then runs MainThread::CheckSynchronize().
#pragma once

namespace qv {

// Call on the main thread once the QApplication exists; undo with RemoveQtMainThreadHook.
void InstallQtMainThreadHook();
void RemoveQtMainThreadHook();

}  // namespace qv
