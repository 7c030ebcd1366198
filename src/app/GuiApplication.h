// The window program's application object and command line.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <functional>

namespace qv {

// An exception that escapes an event handler is shown to the user instead of
// ending the program: the event is dropped and the loop goes on.
class TGuardedApplication : public QApplication {
 public:
  TGuardedApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  // Told of each escaped exception; by default a message box over the active window.
  std::function<void(const QString& what)> OnException;
};

// quorvane-gui [--help | --version] [VIDEO] [AUDIO]
struct TGuiCommandLine {
  bool Help = false;
  bool Version = false;
  QStringList Files;
  QString Error;  // an unknown option or too many files
};
TGuiCommandLine ParseGuiCommandLine(const QStringList& arguments);  // without the program name
QString GuiUsageText();
QString GuiVersionText();

// Qt's own dialog texts in the user's language, where Qt has the translation.
void InstallQtTranslations(QApplication& app);

}  // namespace qv
