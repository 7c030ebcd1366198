/*
 * Hooks the runtime's main-thread calls into Qt's event loop.
 */
#include "app/QtMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "runtime/MainThread.h"

namespace qv {

void InstallQtMainThreadHook() {
  // Binds the calling thread, so this must run on the main thread.
  MainThread::BindToCurrentThread();
  MainThread::SetWakeMainThread([] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { MainThread::CheckSynchronize(); },
                              Qt::QueuedConnection);
  });
}

void RemoveQtMainThreadHook() { MainThread::SetWakeMainThread(nullptr); }

}  // namespace qv
