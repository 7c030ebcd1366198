// quorvane-gui: the merge window.
#include <QApplication>

#include "app/AudioVideoMergerFrm.h"
#include "app/MergeInput.h"
#include "app/QtMainThread.h"
#include "app/Skin.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(qv::kApplicationTitle.data()));
  QApplication::setWindowIcon(QPixmap::fromImage(qv::skin::AppIcon(64)));
  qv::InstallQtMainThreadHook();
  int result = 0;
  {
    qv::TfrmAudioVideoMerger window(std::make_unique<qv::TQtMergeDialogs>());
    window.show();
    result = QApplication::exec();
  }
  qv::RemoveQtMainThreadHook();
  return result;
}
