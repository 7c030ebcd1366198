/*
 * Sets up the window program's Qt side. An application object catches exceptions that escape event
 * delivery and reports them through OnException. The command line is parsed into help, version,
 * files or an error, and the usage and version texts are built here. Qt's base translations are
 * loaded for the system locale.
 */
#include "app/GuiApplication.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>
#include <exception>

#include "merge/MergeInput.h"

namespace qv {

TGuardedApplication::TGuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {
  OnException = [](const QString& what) {
    QMessageBox::critical(QApplication::activeWindow(), QString::fromUtf8(kApplicationTitle.data()),
                          "操作未能完成：" + what);
  };
}

// Any exception thrown while Qt delivers the event is caught here. The event then counts as not
// handled, and OnException, when set, gets its message, or "unknown error" for a throw that is not
// a std::exception.
bool TGuardedApplication::notify(QObject* receiver, QEvent* event) {
  QString what;
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    what = QString::fromUtf8(e.what());
  } catch (...) {
    what = "unknown error";
  }
  if (OnException) OnException(what);
  return false;
}

TGuiCommandLine ParseGuiCommandLine(const QStringList& arguments) {
  TGuiCommandLine line;
  bool filesOnly = false;
  for (const QString& a : arguments) {
    // After "--" every argument is a file, even one starting with '-'. A lone "-" is also a file,
    // because the option test needs more than one character.
    if (!filesOnly && a == "--") {
      filesOnly = true;
    } else if (!filesOnly && (a == "-h" || a == "--help")) {
      line.Help = true;
    } else if (!filesOnly && (a == "-v" || a == "--version")) {
      line.Version = true;
    } else if (!filesOnly && a.startsWith('-') && a.size() > 1) {
      // A later unknown option replaces the earlier error. Parsing goes on, so Help and Version
      // are still seen.
      line.Error = "unknown option \"" + a + "\"";
    } else {
      line.Files << a;
    }
  }
  // The file count is checked only when no option was unknown, so the option error wins.
  if (line.Error.isEmpty() && line.Files.size() > 2) line.Error = "give at most one video file and one audio file";
  return line;
}

QString GuiUsageText() {
  return "usage: quorvane-gui [VIDEO] [AUDIO]\n"
         "  Opens the merge window, with the video and the audio file chosen when given\n"
         "  (each taken by its kind, as files dropped on the window are).\n"
         "  --help     this text\n"
         "  --version  the program's version\n"
         "The command line program `quorvane merge` does the same merge without a window.\n";
}

QString GuiVersionText() {
  return QString("quorvane-gui %1 (%2, Qt %3)\n").arg(QV_VERSION, QString::fromUtf8(kApplicationTitle.data()), qVersion());
}

void InstallQtTranslations(QApplication& app) {
  // The app owns the translator, which is deleted at once when no qtbase file matches the locale.
  auto* translator = new QTranslator(&app);
  if (translator->load(QLocale::system(), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(translator);
  else
    delete translator;
}

}  // namespace qv
