// quorvane-gui: the merge window.
#include <QApplication>
#include <cstdio>

#include "app/AudioVideoMergerFrm.h"
#include "app/GuiApplication.h"
#include "app/QtMainThread.h"
#include "app/Skin.h"
#include "merge/MergeInput.h"

int main(int argc, char** argv) {
  // Answered before any display is needed.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const qv::TGuiCommandLine line = qv::ParseGuiCommandLine(arguments);
  // A parse error prints the usage on stderr and exits 2 before any application object or window
  // exists.
  if (!line.Error.isEmpty()) {
    std::fprintf(stderr, "quorvane-gui: %s\n%s", line.Error.toUtf8().constData(), qv::GuiUsageText().toUtf8().constData());
    return 2;
  }
  // When both are given, help wins over version.
  if (line.Help || line.Version) {
    std::fputs((line.Help ? qv::GuiUsageText() : qv::GuiVersionText()).toUtf8().constData(), stdout);
    return 0;
  }

  qv::TGuardedApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(qv::kApplicationTitle.data()));
  QApplication::setWindowIcon(QPixmap::fromImage(qv::skin::AppIcon(64)));
  qv::InstallQtTranslations(app);
  qv::InstallQtMainThreadHook();
  int result = 0;
  {
    // The window lives in its own scope, so it is destroyed before the main-thread hook is
    // removed.
    qv::TfrmAudioVideoMerger window(std::make_unique<qv::TQtMergeDialogs>());
    window.show();
    // Files named on the command line are opened only after the window is shown.
    if (!line.Files.isEmpty()) window.OpenFiles(line.Files);
    result = QApplication::exec();
  }
  qv::RemoveQtMainThreadHook();
  return result;
}
