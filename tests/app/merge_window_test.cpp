// The merge window driven as a user would, offscreen: start-up state, file
// picking, the job start's failure paths, a real merge, the run buttons and
// closing during a job. Dialogs are answered by a script instead of a person.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "app/AudioVideoMergerFrm.h"
#include "app/TimeLeft.h"
#include "merge/MergeInput.h"
#include "merge/MergeTexts.h"
#include "sync/SyncTestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Answers the window's dialogs from queues and records what it was asked.
struct TScriptedDialogs : TMergeDialogs {
  std::deque<QString> OpenAnswers, SaveAnswers;
  QStringList OpenFilters, OpenFolders, SaveProposals, Warnings;
  QList<QUrl> Opened;
  QString OpenFile(QWidget*, const QString& filter, const QString& folder) override {
    OpenFilters << filter;
    OpenFolders << folder;
    if (OpenAnswers.empty()) return {};
    QString a = OpenAnswers.front();
    OpenAnswers.pop_front();
    return a;
  }
  QString SaveFile(QWidget*, const QString&, const QString&, const QString& proposed) override {
    SaveProposals << proposed;
    if (SaveAnswers.empty()) return {};
    QString a = SaveAnswers.front();
    SaveAnswers.pop_front();
    return a;
  }
  void Warning(QWidget*, const QString&, const QString& text) override { Warnings << text; }
  std::deque<int> AskAnswers;
  QStringList Questions;
  int Ask(QWidget*, const QString&, const QString& text, const QStringList& choices) override {
    Questions << text + " [" + choices.join("|") + "]";
    if (AskAnswers.empty()) return -1;
    const int a = AskAnswers.front();
    AskAnswers.pop_front();
    return a;
  }
  void OpenUrl(const QUrl& url) override { Opened << url; }
  std::optional<TMergeSettings> Choices;  // the dialog's answer; none: cancelled
  bool MergeChoices(QWidget*, TMergeSettings& settings) override {
    if (!Choices) return false;
    settings.KeepOwnSound = Choices->KeepOwnSound;
    settings.AudioDelayMs = Choices->AudioDelayMs;
    settings.Length = Choices->Length;
    settings.Deinterlace = Choices->Deinterlace;
    settings.AutoSync = Choices->AutoSync;
    settings.Mix = Choices->Mix;
    settings.Duck = Choices->Duck;
    settings.MusicLevelDb = Choices->MusicLevelDb;
    settings.LoudnessLufs = Choices->LoudnessLufs;
    return true;
  }
};

using test::LongVideo;
using test::MakeTempDir;
using test::PreviewWindows;
using test::Capture;
using test::WaitFor;

class MergeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App("merge_window_test");
    auto scripted = std::make_unique<TScriptedDialogs>();
    dialogs = scripted.get();
    program = MakeTempDir("prog");
    fs::copy_file(test::MediaFile("watermark.png"), program / "watermark.png");
    TMergeWindowConfig config;
    config.ProgramFolder = QString::fromStdString(program.string());
    window = std::make_unique<TfrmAudioVideoMerger>(std::move(scripted), config);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    std::error_code ec;
    fs::remove_all(program, ec);
  }

  template <class T = QWidget>
  T* Get(const char* name) {
    T* w = window->findChild<T*>(name);
    if (w == nullptr) ADD_FAILURE() << "no control " << name;
    return w;
  }
  QString Text(const char* name) { return Get<QLabel>(name)->text(); }
  bool Enabled(const char* name) { return Get(name)->isEnabled(); }
  bool Shown(const char* name) { return !Get(name)->isHidden(); }
  void Click(const char* name) { QTest::mouseClick(Get(name), Qt::LeftButton); }
  QString LogText() { return Get<QPlainTextEdit>("mmoLog")->toPlainText(); }
  QString OutputFolder() { return QDir::homePath() + "/我的视频音频合并文件"; }

  void Pick(const std::string& video, const std::string& audio) {
    dialogs->OpenAnswers = {QString::fromStdString(video), QString::fromStdString(audio)};
    Click("btnVideo");
    Click("btnAudio");
  }
  // Pictures of the start, pause and stop pairs: true when the active one shows.
  void ExpectPictures(bool start, bool pause, bool stop) {
    const char* active[] = {"Image15", "Image16", "Image17"};
    const char* greyed[] = {"Image11", "Image12", "Image13"};
    const bool want[] = {start, pause, stop};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Shown(active[i]), want[i]) << active[i];
      EXPECT_EQ(Shown(greyed[i]), !want[i]) << greyed[i];
    }
  }
  void Screenshot(const char* name) {
    const QString path = QString(QV_SCREENSHOT_DIR) + "/" + name;
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
  }
  bool RunEnded() { return Enabled("btnVideo") && !Enabled("btnStop"); }

  TScriptedDialogs* dialogs = nullptr;
  fs::path program;
  std::unique_ptr<TfrmAudioVideoMerger> window;
};

TEST_F(MergeWindowTest, StartUpState) {
  EXPECT_EQ(window->size(), QSize(797, 509));
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(QFileInfo(OutputFolder()).isDir());
  EXPECT_EQ(Get<QLineEdit>("Edit1")->text(), OutputFolder());

  const struct {
    const char* name;
    const char* caption;
    bool enabled;
  } buttons[] = {{"btnOpen", "Output", false},   {"btnStart", "Start", false},  {"btnStop", "Stop", false},
                 {"btnPause", "Pause", false},   {"btnResume", "Resume", false}, {"btnWebSite", "Web Site", true},
                 {"btnVideo", "Video", true},    {"btnAudio", "Audio", true}};
  for (const auto& b : buttons) {
    EXPECT_EQ(Get<QPushButton>(b.name)->text(), b.caption) << b.name;
    EXPECT_EQ(Enabled(b.name), b.enabled) << b.name;
    EXPECT_TRUE(Shown(b.name)) << b.name;
  }
  const struct {
    const char* name;
    const char* text;
  } labels[] = {{"Label2", "添加视频"},   {"Label3", "添加音频"},     {"Label4", "开始合并"},
                {"Label5", "暂停合并"},   {"Label6", "停止合并"},     {"Label9", "视频保存路径"},
                {"Label10", "视频输出类型"}, {"Label11", "视频输出尺寸"}, {"Label16", "普清/高清"},
                {"Label17", "普屏/宽屏"}, {"Label18", "压缩帧速率"},  {"Label19", "音量设置"},
                {"Label20", "视频旋转"},  {"Label21", "添加Logo"},    {"lblStatus", "状态"},
                {"lbjdt", "0%"},          {"lblcaption", "Quorvane 2025版"}, {"Label14", "Built2025.06.03"},
                {"txtVideo", ""},         {"txtAudio", ""},           {"txtOutput", ""}};
  for (const auto& l : labels) EXPECT_EQ(Text(l.name), QString::fromUtf8(l.text)) << l.name;
  EXPECT_EQ(Get<QToolButton>("SpeedButton3")->text(), ">>");
  EXPECT_EQ(Get<QToolButton>("SpeedButton2")->text(), "打开视频文件夹");

  const struct {
    const char* name;
    int index, count;
    const char* text;
  } combos[] = {{"ComboBox1", 1, 6, "MP4 (适合手机、MP4播放器、PSP、车载设备、ipad,ipone)"},
                {"ComboBox2", 0, 4, "同原视频"}, {"ComboBox3", 0, 8, "普屏 4:3"},
                {"ComboBox4", 0, 11, "同原视频音量"}, {"ComboBox5", 0, 5, "保持原状"},
                {"ComboBox6", 0, 3, "不添加"}, {"cboFrameSize", 2, 26, "320x240"}};
  for (const auto& c : combos) {
    auto* box = Get<QComboBox>(c.name);
    EXPECT_EQ(box->currentIndex(), c.index) << c.name;
    EXPECT_EQ(box->count(), c.count) << c.name;
    EXPECT_EQ(box->currentText(), QString::fromUtf8(c.text)) << c.name;
  }
  EXPECT_TRUE(Get<QComboBox>("cboFrameSize")->isEditable());
  // The frame rate keeps the source's unless the user picks or types one.
  EXPECT_TRUE(Get<QComboBox>("Edit2")->isEditable());
  EXPECT_EQ(Get<QComboBox>("Edit2")->currentText(), "同原视频");
  EXPECT_EQ(Get<QComboBox>("Edit2")->findText("30"), 4);

  auto* list = Get<QTableWidget>("ListView1");
  EXPECT_EQ(list->rowCount(), 0);
  const char* headers[] = {"文件名称", "扩展名", "大小", "创建时间"};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(list->horizontalHeaderItem(c)->text(), QString::fromUtf8(headers[c]));
  EXPECT_EQ(list->columnWidth(0), 400);
  EXPECT_EQ(Get<QProgressBar>("ProgressBar1")->value(), 0);

  ExpectPictures(false, false, false);
  for (const char* active : {"Image15", "Image16", "Image17"}) {
    const std::string greyed = std::string("Image1") + char(active[6] - 4);
    EXPECT_EQ(Get(active)->geometry(), Get(greyed.c_str())->geometry()) << active;
  }
  EXPECT_TRUE(Shown("Image8"));
  EXPECT_TRUE(Shown("Image10"));
  EXPECT_FALSE(Shown("mmoLog"));
  EXPECT_FALSE(Shown("txtout1"));
  EXPECT_FALSE(Shown("chkPreview"));
  EXPECT_FALSE(Get<QCheckBox>("chkPreview")->isChecked());
  EXPECT_TRUE(LogText().startsWith(kDefaultWebAddress));
  EXPECT_EQ(Get("Image19")->toolTip(), "退出程序");

  // Controls of the window stay inside it and do not overlap one another.
  QList<QWidget*> placed;
  for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (!w->isHidden() && !w->isWindow()) placed << w;
  for (QWidget* a : placed) {
    EXPECT_TRUE(window->rect().contains(a->geometry())) << a->objectName().toStdString();
    for (QWidget* b : placed) {
      if (a < b) {
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << a->objectName().toStdString() << " / " << b->objectName().toStdString();
      }
    }
  }
  Screenshot("merge_window_startup.png");
}

TEST_F(MergeWindowTest, PickingFilesFillsTheListAndEnablesStart) {
  const std::string video = test::MediaFile("video_audio.mp4"), audio = test::MediaFile("audio.mp3");
  dialogs->OpenAnswers = {QString::fromStdString(video)};
  Click("btnVideo");
  EXPECT_EQ(dialogs->OpenFilters.value(0).left(5), "视频文件|");
  EXPECT_EQ(Get<QTableWidget>("ListView1")->rowCount(), 1);
  EXPECT_EQ(Text("txtout1"), OutputFolder() + "/video_audio+");
  EXPECT_FALSE(Enabled("btnOpen"));
  EXPECT_FALSE(Enabled("btnStart"));
  ExpectPictures(false, false, false);

  dialogs->OpenAnswers = {QString::fromStdString(audio)};
  Click("Image10");  // the picture picks like the button
  EXPECT_EQ(dialogs->OpenFilters.value(1).left(5), "音频文件|");
  auto* list = Get<QTableWidget>("ListView1");
  ASSERT_EQ(list->rowCount(), 2);
  const QLocale locale = QLocale::system();
  const TNumberSeparators seps{locale.groupSeparator().toStdString(), locale.decimalPoint().toStdString()};
  const std::string files[] = {video, audio};
  const char* extensions[] = {".mp4", ".mp3"};
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(list->item(row, 0)->text().toStdString(), files[row]);
    EXPECT_EQ(list->item(row, 1)->text(), extensions[row]);
    EXPECT_EQ(list->item(row, 2)->text().toStdString(),
              FileSizeText(static_cast<std::int64_t>(fs::file_size(files[row])), seps));
    EXPECT_EQ(list->item(row, 3)->text().toStdString(), FileCreationTimeText(files[row]));
  }
  EXPECT_TRUE(Enabled("btnOpen"));
  EXPECT_TRUE(Enabled("btnStart"));
  ExpectPictures(true, false, false);
  EXPECT_EQ(Text("txtOutput"), OutputFolder() + "/video_audio+audio.mp4");

  // A cancelled dialog changes no choice but still refreshes the names.
  Get<QLineEdit>("Edit1")->setText("/elsewhere");
  Click("btnVideo");
  EXPECT_EQ(Text("txtVideo").toStdString(), video);
  EXPECT_EQ(Text("txtOutput"), "/elsewhere/video_audio+audio.mp4");
  EXPECT_EQ(list->rowCount(), 2);

  // The Output button takes a name; a vanished file disables it.
  dialogs->SaveAnswers = {"/tmp/chosen.mp4"};
  Click("btnOpen");
  EXPECT_EQ(Text("txtOutput"), "/tmp/chosen.mp4");
  EXPECT_TRUE(Enabled("btnStart"));
  dialogs->OpenAnswers = {"/no/such/file.mp4"};
  Click("btnVideo");
  EXPECT_FALSE(Enabled("btnOpen"));
}

TEST_F(MergeWindowTest, DroppedFilesAreTakenByTheirKind) {
  const auto drop = [&](const QStringList& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    QDropEvent event(QPointF(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &event);
    return event.isAccepted();
  };
  // Nothing of use: no choice changes.
  EXPECT_FALSE(drop({"/tmp/notes.txt"}));
  EXPECT_EQ(Text("txtVideo"), "");
  EXPECT_EQ(Get<QTableWidget>("ListView1")->rowCount(), 0);

  const QString video = QString::fromStdString(test::MediaFile("video_audio.mp4"));
  const QString audio = QString::fromStdString(test::MediaFile("audio.mp3"));
  EXPECT_TRUE(drop({"/tmp/notes.txt", audio, video}));
  EXPECT_EQ(Text("txtVideo"), video);
  EXPECT_EQ(Text("txtAudio"), audio);
  auto* list = Get<QTableWidget>("ListView1");
  ASSERT_EQ(list->rowCount(), 2);
  EXPECT_EQ(list->item(0, 0)->text(), video);
  EXPECT_EQ(list->item(1, 0)->text(), audio);
  EXPECT_TRUE(Enabled("btnStart"));
  EXPECT_EQ(Text("txtOutput"), OutputFolder() + "/video_audio+audio.mp4");
}

TEST_F(MergeWindowTest, ProbeFailuresAreLoggedAndBuildNoTask) {
  const struct {
    const char* video;
    const char* audio;
    const char* line;
    int infoTexts;
  } cases[] = {
      {"audio.mp3", "audio.mp3", "***No video stream", 1},
      {"video_audio.mp4", "video_only.mp4", "***No audio stream", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Pick(test::MediaFile(c.video), test::MediaFile(c.audio));
    const QString before = LogText();
    Click("btnStart");
    const QString added = LogText().mid(before.size());
    EXPECT_TRUE(added.endsWith(QString("\n\n") + c.line + "\n")) << added.toStdString();
    EXPECT_EQ(added.count("File Name: "), c.infoTexts) << added.toStdString();
    EXPECT_EQ(window->FFEncoder().TasksCount(), 0);
    EXPECT_TRUE(Enabled("btnStart"));
    EXPECT_FALSE(Enabled("btnStop"));
    EXPECT_TRUE(dialogs->Warnings.isEmpty());
  }
}

// A folder where no file can be made, even by root.
constexpr const char* kUnwritableFolder = "/proc";

TEST_F(MergeWindowTest, OutputThatCannotBeOpenedRemovesTheTask) {
  Pick(test::MediaFile("video_audio.mp4"), test::MediaFile("audio.mp3"));
  Get<QLineEdit>("Edit1")->setText(kUnwritableFolder);
  Click("btnStart");
  EXPECT_TRUE(LogText().contains("\n\n***Cannot do convert, error: ")) << LogText().toStdString();
  EXPECT_EQ(window->FFEncoder().TasksCount(), 0);
  EXPECT_EQ(Text("txtOutput"), "/proc/video_audio+audio.MP4");
  EXPECT_TRUE(Enabled("btnStart"));
  EXPECT_TRUE(Enabled("btnVideo"));
}

// The output is checked before anything is opened: never one of the inputs,
// replaced or renamed only as the user answers, its folder made or the reason told.
TEST_F(MergeWindowTest, OutputIsCheckedBeforeTheJob) {
  const fs::path root = MakeTempDir("out");
  const fs::path video = root / "clip.MP4", audio = test::MediaFile("audio.mp3");
  fs::copy_file(test::MediaFile("video_audio.mp4"), video);
  fs::create_hard_link(video, root / "link.MP4");
  std::ofstream(root / "taken.MP4") << "keep me";
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string videoBytes = bytes(video);
  const struct {
    const char* name;
    std::string chosen;  // the Output dialog's answer; empty: the folder in Edit1
    std::string folder;
    std::deque<int> answers;  // to "exists: replace / free name"
    const char* warning;      // empty: no warning
    std::string written;      // the merge's output; empty: no job
  } cases[] = {
      {"the video itself", video.string(), "", {}, "就是所选的视频文件", ""},
      {"a hard link to it", (root / "link.MP4").string(), "", {}, "就是所选的视频文件", ""},
      {"another path to it", (root / "sub/../clip.MP4").string(), "", {}, "就是所选的视频文件", ""},
      {"exists, dismissed", (root / "taken.MP4").string(), "", {-1}, "", ""},
      {"exists, free name", (root / "taken.MP4").string(), "", {1}, "", (root / "taken(2).MP4").string()},
      {"missing folder", "", (root / "new/deeper").string(), {}, "", (root / "new/deeper/clip+audio.MP4").string()},
      {"folder under a file", "", "/dev/null/x", {}, "Not a directory", ""},
  };
  fs::create_directories(root / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pick(video.string(), audio.string());
    if (!c.chosen.empty()) {
      dialogs->SaveAnswers = {QString::fromStdString(c.chosen)};
      Click("btnOpen");
    } else {
      Get<QLineEdit>("Edit1")->setText(QString::fromStdString(c.folder));
    }
    dialogs->Warnings.clear();
    dialogs->Questions.clear();
    dialogs->AskAnswers = c.answers;
    const QString before = LogText();
    Click("btnStart");
    EXPECT_EQ(dialogs->Questions.size(), c.answers.size()) << dialogs->Questions.join("\n").toStdString();
    if (*c.warning) {
      ASSERT_EQ(dialogs->Warnings.size(), 1);
      EXPECT_TRUE(dialogs->Warnings[0].contains(QString::fromUtf8(c.warning))) << dialogs->Warnings[0].toStdString();
    } else {
      EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
    }
    if (c.written.empty()) {
      EXPECT_FALSE(LogText().mid(before.size()).contains("***Can do convert.")) << LogText().toStdString();
    } else {
      ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 60000));
      EXPECT_EQ(Text("txtOutput").toStdString(), c.written);
      EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + c.written + "'"),
                "video\naudio\naudio\n");
    }
    EXPECT_EQ(bytes(video), videoBytes);
    EXPECT_EQ(bytes(root / "taken.MP4"), "keep me");
  }
  fs::remove_all(root);
}

TEST_F(MergeWindowTest, BadSizeOrRateIsRefusedBeforeAnythingRuns) {
  Pick(test::MediaFile("video_audio.mp4"), test::MediaFile("audio.mp3"));
  const struct {
    int quality;
    const char* size;
    const char* rate;
    const char* complaint;  // empty: accepted
  } cases[] = {
      {0, "320x240", "", "压缩帧速率"},     {0, "320x240", "0", "压缩帧速率"},  {0, "320x240", "abc", "压缩帧速率"},
      {1, "", "30", "视频输出尺寸"},        {1, "321x240", "30", "偶数"},       {1, "320*240", "30", "视频输出尺寸"},
      {0, "", " 29.97 ", ""},               {1, "640x480", "30000/1001", ""}, {1, "640x480", "同原视频", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " / " + c.rate);
    Get<QComboBox>("ComboBox2")->setCurrentIndex(c.quality);
    Get<QComboBox>("cboFrameSize")->setEditText(c.size);
    Get<QComboBox>("Edit2")->setEditText(QString::fromUtf8(c.rate));
    // Nothing may be built: an unusable output makes a passing check fail at SetOutput.
    Get<QLineEdit>("Edit1")->setText(kUnwritableFolder);
    dialogs->Warnings.clear();
    const QString before = LogText();
    Click("btnStart");
    if (*c.complaint) {
      ASSERT_EQ(dialogs->Warnings.size(), 1);
      EXPECT_TRUE(dialogs->Warnings[0].contains(QString::fromUtf8(c.complaint))) << dialogs->Warnings[0].toStdString();
      EXPECT_EQ(LogText(), before);
    } else {
      EXPECT_TRUE(dialogs->Warnings.isEmpty());
      EXPECT_TRUE(LogText().mid(before.size()).contains("***Cannot do convert"));
    }
  }
}

TEST_F(MergeWindowTest, MergesFromStartToTheEndOfTheRun) {
  Pick(test::MediaFile("video_audio.mp4"), test::MediaFile("audio.mp3"));
  Click("Image15");
  EXPECT_TRUE(LogText().contains("\n\n***Can do convert.\n")) << LogText().toStdString();
  EXPECT_FALSE(Enabled("btnStart"));
  EXPECT_FALSE(Enabled("btnVideo"));
  EXPECT_TRUE(Enabled("btnStop"));
  EXPECT_TRUE(Enabled("btnPause"));
  ExpectPictures(false, true, true);

  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000)) << LogText().toStdString();
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
  EXPECT_EQ(Get<QProgressBar>("ProgressBar1")->value(), 100);
  EXPECT_EQ(Text("lbjdt"), "进度 100 %");
  EXPECT_TRUE(Text("lblStatus").startsWith("帧数: ")) << Text("lblStatus").toStdString();
  // The pair stays chosen: Start merges it again.
  EXPECT_TRUE(Enabled("btnStart"));
  EXPECT_TRUE(Shown("Image15"));
  EXPECT_FALSE(Enabled("btnPause"));
  EXPECT_FALSE(Enabled("btnResume"));
  EXPECT_TRUE(Enabled("btnAudio"));
  EXPECT_FALSE(Shown("Image16"));
  EXPECT_FALSE(Shown("Image17"));
  EXPECT_FALSE(window->PausedFlag());

  const std::string out = (OutputFolder() + "/video_audio+audio.MP4").toStdString();
  ASSERT_EQ(Text("txtOutput").toStdString(), out);
  ASSERT_TRUE(fs::exists(out));
  // Picture, the audio file's sound, then the video's own sound.
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_type,sample_rate -of csv=p=0 '" + out + "'"),
            "video\naudio,44100\naudio,22050\n");
  // How it ended, on the bar and in the job log.
  EXPECT_TRUE(Get<QProgressBar>("ProgressBar1")->text().startsWith("完成，用时 ")) << Get<QProgressBar>("ProgressBar1")->text().toStdString();
  EXPECT_TRUE(LogText().contains(QString::fromStdString("\n***Finished: " + out + " ("))) << LogText().toStdString();
  Screenshot("merge_window_finished.png");
}

// What both rows of run controls show in each state of a job.
enum class TJobState { jsRunning, jsPaused, jsEnded };

struct TClickStep {
  const char* click;  // a control's name, or "close" for the window's close
  TJobState expect;
  const char* screenshot = nullptr;  // saved in the build folder after the step
};

struct TClickSequence {
  const char* name;
  std::vector<TClickStep> steps;
};

void PrintTo(const TClickSequence& c, std::ostream* os) { *os << c.name; }

class MergeWindowClicks : public MergeWindowTest, public ::testing::WithParamInterface<TClickSequence> {
 protected:
  void ExpectState(TJobState state) {
    const bool running = state == TJobState::jsRunning, paused = state == TJobState::jsPaused;
    const bool ended = state == TJobState::jsEnded;
    const struct {
      const char* name;
      bool enabled;
    } controls[] = {{"btnStart", paused || ended}, {"btnPause", running},  {"btnResume", paused},
                    {"btnStop", running || paused},  {"btnVideo", ended},  {"btnAudio", ended},
                    {"btnOpen", ended},              {"Image8", ended},    {"Image10", ended}};
    for (const auto& c : controls) EXPECT_EQ(Enabled(c.name), c.enabled) << c.name;
    // After the job the pair stays chosen, ready for another merge.
    ExpectPictures(paused || ended, running, running || paused);
    if (ended) {
      EXPECT_EQ(Get<QTableWidget>("ListView1")->rowCount(), 2);
    }
    EXPECT_EQ(window->PausedFlag(), paused);
    EXPECT_EQ(window->FFEncoder().Paused(), paused);
  }
};

// Clicks a user may make during a job, also on controls that are off or
// hidden: none may end the program, both rows always agree, and what is left
// on disk is a readable file.
TEST_P(MergeWindowClicks, NoClickEndsTheProgramAndBothRowsAgree) {
  const QString output = OutputFolder() + "/gui_long+audio.MP4";
  QFile::remove(output);
  Pick(LongVideo(), test::MediaFile("audio.mp3"));
  Click("btnStart");
  // The first estimate of the time left: a progress event that carries one.
  ASSERT_TRUE(WaitFor([&] { return Get<QProgressBar>("ProgressBar1")->text().startsWith("剩余 "); }, 60000))
      << LogText().toStdString();
  ExpectState(TJobState::jsRunning);
  if (GetParam().steps.front().screenshot != nullptr) Screenshot("merge_window_running.png");
  for (const TClickStep& step : GetParam().steps) {
    SCOPED_TRACE(step.click);
    if (std::string(step.click) == "close") {
      dialogs->AskAnswers = {0};  // stop and close
      EXPECT_TRUE(window->close());
      EXPECT_EQ(dialogs->Questions.size(), 1);
      break;
    }
    // Whatever a picker would open: a merge may not change its files.
    dialogs->OpenAnswers = {QString::fromStdString(test::MediaFile("video_only.mp4"))};
    Click(step.click);
    if (step.expect == TJobState::jsEnded) {
      ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 30000));
    }
    ExpectState(step.expect);
    EXPECT_EQ(dialogs->OpenFilters.size(), 2) << "a picker opened during the job";
    if (step.screenshot != nullptr) Screenshot(step.screenshot);
  }
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
  window->FFEncoder().Stop(true);
  if (GetParam().steps.back().click != std::string("close")) {
    EXPECT_TRUE(Get<QProgressBar>("ProgressBar1")->text().startsWith("已停止，已保存 "));
    EXPECT_TRUE(LogText().contains("\n***Stopped: " + output + " keeps the first ")) << LogText().toStdString();
  }
  // Stopped or closed, the file keeps its picture and both tracks, readable to the end.
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + output.toStdString() + "'"),
            "video\naudio\naudio\n");
  EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i '" + output.toStdString() + "' -f null - 2>&1"), "");
}

using enum TJobState;
INSTANTIATE_TEST_SUITE_P(
    Sequences, MergeWindowClicks,
    ::testing::Values(
        TClickSequence{"PauseResumeThenStartPicture",
                       {{"Image16", jsPaused}, {"btnResume", jsRunning}, {"Image15", jsRunning}, {"btnStart", jsRunning},
                        {"btnStop", jsEnded}}},
        TClickSequence{"StartPictureResumesThenPickersDuringTheJob",
                       {{"btnPause", jsPaused}, {"Image15", jsRunning}, {"Image8", jsRunning}, {"btnVideo", jsRunning},
                        {"Image10", jsRunning}, {"btnOpen", jsRunning}, {"Image17", jsEnded}}},
        TClickSequence{"StopWhilePaused", {{"btnPause", jsPaused, "merge_window_paused.png"}, {"btnPause", jsPaused},
                                            {"btnStop", jsEnded, "merge_window_stopped.png"}, {"btnPause", jsEnded},
                                            {"Image16", jsEnded}}},
        TClickSequence{"StartTwiceThenClose", {{"btnStart", jsRunning}, {"Image15", jsRunning}, {"close", jsEnded}}},
        TClickSequence{"CloseWhilePaused", {{"Image16", jsPaused}, {"close", jsEnded}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Files dropped on the window during a job, running or paused, are refused
// with the pickers' warning.
TEST_F(MergeWindowTest, FilesDroppedDuringAJobAreRefused) {
  Pick(LongVideo(), test::MediaFile("audio.mp3"));
  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return Text("lblStatus") != "状态"; }, 30000));
  for (bool paused : {false, true}) {
    if (paused) Click("btnPause");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(test::MediaFile("video_only.mp4")))});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &enter);
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &drop);
    ASSERT_EQ(dialogs->Warnings.size(), paused ? 2 : 1);
    EXPECT_EQ(dialogs->Warnings.back(), "先停止合并，在进行视频音频合并！");
    EXPECT_EQ(Text("txtVideo").toStdString(), LongVideo());
  }
  Click("btnStop");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 10000));
  EXPECT_LT(Get<QProgressBar>("ProgressBar1")->value(), 100);
}

// Closing during a job asks first; going on leaves the job alone, stopping
// keeps the readable part as Stop does. After the job nothing is asked.
TEST_F(MergeWindowTest, ClosingDuringAJobAsksThenStopsItAndSilencesItsEvents) {
  const QString output = OutputFolder() + "/gui_long+audio.MP4";
  QFile::remove(output);
  Pick(LongVideo(), test::MediaFile("audio.mp3"));
  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return Text("lblStatus") != "状态"; }, 60000));
  EXPECT_TRUE(PreviewWindows().isEmpty());  // the preview is off unless asked for
  dialogs->AskAnswers = {1};
  EXPECT_FALSE(window->close());
  ASSERT_EQ(dialogs->Questions.size(), 1);
  EXPECT_EQ(dialogs->Questions[0], "正在合并“" + output + "”。\n关闭窗口会停止合并，已合并的部分保留在该文件中。 [停止合并并关闭|继续合并]");
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(Enabled("btnStop"));
  EXPECT_FALSE(window->FFEncoder().Terminated());
  dialogs->AskAnswers = {-1};  // the box closed: going on too
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->FFEncoder().Terminated());
  dialogs->AskAnswers = {0};
  EXPECT_TRUE(window->close());
  EXPECT_EQ(dialogs->Questions.size(), 3);
  EXPECT_TRUE(window->FFEncoder().Terminated());
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + output.toStdString() + "'"),
            "video\naudio\naudio\n");
  EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i '" + output.toStdString() + "' -f null - 2>&1"), "");
  const QString status = Text("lblStatus");
  const bool ended = Enabled("btnVideo");
  ASSERT_TRUE(test::ServePostedEvents());  // whatever the job had posted
  EXPECT_EQ(Text("lblStatus"), status);
  EXPECT_EQ(Enabled("btnVideo"), ended);  // no end-of-run handler after the close
  EXPECT_TRUE(dialogs->Warnings.isEmpty());
}

TEST_F(MergeWindowTest, ContextMenuAndF11SwitchThePreview) {
  // The context menu is modal: answer it from the event loop.
  QStringList entries;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    for (QAction* a : menu->actions()) {
      entries << a->text() + (a->isCheckable() ? (a->isChecked() ? " [x]" : " [ ]") : "");
      if (a->text().startsWith("预览")) a->trigger();
    }
    menu->close();
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(400, 300), window->mapToGlobal(QPoint(400, 300)));
  QApplication::sendEvent(window.get(), &event);
  EXPECT_EQ(entries, QStringList({"显示日志\tF12", "合并选项…", "预览\tF11 [ ]"}));
  auto* preview = Get<QCheckBox>("chkPreview");
  EXPECT_TRUE(preview->isChecked());
  EXPECT_FALSE(Shown("chkPreview"));
  QTest::keyClick(window.get(), Qt::Key_F11);
  EXPECT_FALSE(preview->isChecked());
  QTest::keyClick(window.get(), Qt::Key_F11);
  ASSERT_TRUE(preview->isChecked());

  Pick(LongVideo(), test::MediaFile("audio.mp3"));
  Click("btnStart");
  ASSERT_TRUE(WaitFor([] { return PreviewWindows().size() == 1 && PreviewWindows()[0]->PicturesShown() > 0; }, 30000))
      << LogText().toStdString();
  TPreviewWindow* shown = PreviewWindows()[0];
  EXPECT_TRUE(shown->isVisible());
  EXPECT_EQ(shown->Picture().size(), QSize(320, 240));  // the chosen frame size
  // Beside the merge window, within the screen, the picture's shape kept: Stop stays reachable.
  EXPECT_FALSE(shown->frameGeometry().intersects(window->frameGeometry()));
  EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(shown->frameGeometry()));
  EXPECT_NEAR(static_cast<double>(shown->width()) / shown->height(), 4.0 / 3.0, 0.02);
  // The run buttons stay where they were; the preview is a window of its own.
  EXPECT_FALSE(window->isAncestorOf(shown));
  // Switched off and on again while the merge goes on.
  QTest::keyClick(window.get(), Qt::Key_F11);
  EXPECT_TRUE(WaitFor([] { return PreviewWindows().isEmpty(); }, 10000));
  EXPECT_FALSE(RunEnded());
  QTest::keyClick(window.get(), Qt::Key_F11);
  EXPECT_TRUE(WaitFor([] { return PreviewWindows().size() == 1 && PreviewWindows()[0]->PicturesShown() > 0; }, 10000));
  EXPECT_FALSE(RunEnded());
  Click("btnStop");
  EXPECT_TRUE(WaitFor([] { return PreviewWindows().isEmpty(); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return RunEnded(); }, 10000));
}

TEST_F(MergeWindowTest, WebPageLogAndFolderButtons) {
  Click("btnWebSite");
  Click("SpeedButton2");
  ASSERT_EQ(dialogs->Opened.size(), 2);
  EXPECT_TRUE(dialogs->Opened[0].toString().startsWith(QString(kDefaultWebAddress) + "/?from=exe_merge_window_test"))
      << dialogs->Opened[0].toString().toStdString();
  EXPECT_EQ(dialogs->Opened[1], QUrl::fromLocalFile(OutputFolder()));

  dialogs->SaveAnswers = {"/tmp/somewhere/x.mp4"};
  Click("SpeedButton3");
  EXPECT_EQ(Get<QLineEdit>("Edit1")->text(), "/tmp/somewhere/");

  QTest::keyClick(window.get(), Qt::Key_F12);
  EXPECT_TRUE(Get("mmoLog")->isVisible());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// An exception that escapes a handler is told to the user; the program and
// the window go on.
TEST_F(MergeWindowTest, AnExceptionFromAHandlerIsShownAndTheWindowGoesOn) {
  auto& app = static_cast<TGuardedApplication&>(*QApplication::instance());
  QStringList told;
  const auto saved = app.OnException;
  app.OnException = [&](const QString& what) { told << what; };
  QPushButton faulty("faulty", window.get());
  QObject::connect(&faulty, &QPushButton::clicked, [] { throw std::runtime_error("Cannot ClearTasks while working."); });
  faulty.show();
  QTest::mouseClick(&faulty, Qt::LeftButton);
  app.OnException = saved;
  EXPECT_EQ(told, QStringList{"Cannot ClearTasks while working."});
  Pick(test::MediaFile("video_audio.mp4"), test::MediaFile("audio.mp3"));
  EXPECT_TRUE(Enabled("btnStart"));
}

// Each picker opens where the last file of its kind was picked, also in the
// next session; the output folder button keeps a name typed into it.
TEST_F(MergeWindowTest, DialogsRememberTheirFoldersAndTheFolderButtonKeepsTheName) {
  const fs::path videos = MakeTempDir("videos"), songs = MakeTempDir("songs"), outs = MakeTempDir("outs");
  fs::copy_file(test::MediaFile("video_audio.mp4"), videos / "clip.mp4");
  fs::copy_file(test::MediaFile("audio.mp3"), songs / "song.mp3");
  Pick((videos / "clip.mp4").string(), (songs / "song.mp3").string());
  dialogs->SaveAnswers = {QString::fromStdString((outs / "mine.mp4").string())};
  Click("SpeedButton3");
  EXPECT_EQ(Get<QLineEdit>("Edit1")->text().toStdString(), outs.string() + "/");
  EXPECT_EQ(Text("txtOutput").toStdString(), (outs / "mine.mp4").string());
  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 60000)) << LogText().toStdString();
  EXPECT_TRUE(fs::exists(outs / "mine.MP4"));
  EXPECT_EQ(QtFilter(QString::fromStdString(std::string(kSaveFilter))), "MP4 format(*.mp4) (*.mp4 *.MP4)");

  // The next session.
  window.reset();
  auto scripted = std::make_unique<TScriptedDialogs>();
  dialogs = scripted.get();
  window = std::make_unique<TfrmAudioVideoMerger>(std::move(scripted));
  Click("btnVideo");
  Click("btnAudio");
  EXPECT_EQ(dialogs->OpenFolders, (QStringList{QString::fromStdString(videos.string()), QString::fromStdString(songs.string())}));
  Pick((videos / "clip.mp4").string(), (songs / "song.mp3").string());
  Click("btnOpen");
  ASSERT_EQ(dialogs->SaveProposals.size(), 1);
  EXPECT_EQ(dialogs->SaveProposals[0].toStdString(), outs.string() + "/clip+song.mp4");
  for (const fs::path& p : {videos, songs, outs}) fs::remove_all(p);
}

// quorvane-gui VIDEO AUDIO: each file by its kind, else by its place.
TEST_F(MergeWindowTest, FilesFromTheCommandLineAreChosen) {
  // Relative names are taken from the folder the program was started in.
  const QString video = QFileInfo(QString::fromStdString(test::MediaFile("video_audio.mp4"))).absoluteFilePath();
  const QString audio = QFileInfo(QString::fromStdString(test::MediaFile("audio.mp3"))).absoluteFilePath();
  window->OpenFiles({QString::fromStdString(test::MediaFile("audio.mp3")), video});
  EXPECT_EQ(Text("txtVideo"), video);
  EXPECT_EQ(Text("txtAudio"), audio);
  EXPECT_EQ(Get<QTableWidget>("ListView1")->rowCount(), 2);
  EXPECT_TRUE(Enabled("btnStart"));
  // Unknown kinds: the first is the video, the second the audio.
  const fs::path odd = MakeTempDir("odd");
  fs::copy_file(test::MediaFile("video_audio.mp4"), odd / "clip.video");
  fs::copy_file(test::MediaFile("audio.mp3"), odd / "song.sound");
  window->OpenFiles({QString::fromStdString((odd / "clip.video").string()), QString::fromStdString((odd / "song.sound").string())});
  EXPECT_TRUE(Text("txtVideo").endsWith("clip.video"));
  EXPECT_TRUE(Text("txtAudio").endsWith("song.sound"));
  fs::remove_all(odd);
}

TEST(GuiCommandLineTest, HelpVersionAndWrongArguments) {
  const struct {
    const char* args;
    int exitCode;
    const char* output;  // start of stdout, or of stderr on failure
  } cases[] = {{"--help", 0, "usage: quorvane-gui [VIDEO] [AUDIO]"},
               {"--version", 0, "quorvane-gui "},
               {"--frobnicate", 2, "quorvane-gui: unknown option \"--frobnicate\""},
               {"a.mp4 b.mp3 c.mp3", 2, "quorvane-gui: give at most one video file and one audio file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = test::Capture(std::string("QT_QPA_PLATFORM=offscreen ") + QV_GUI_PATH + " " + c.args +
                                          " 2>&1; echo \"exit=$?\"");
    EXPECT_TRUE(out.starts_with(c.output)) << out;
    EXPECT_NE(out.find("exit=" + std::to_string(c.exitCode) + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The fourth quality copies; the choices dialog's answers reach the job; a
// lossless merge that must encode the picture asks first.
TEST_F(MergeWindowTest, LosslessMergeWithTheChoices) {
  const QString video = QString::fromStdString(test::MediaFile("video_audio.mp4"));
  Pick(video.toStdString(), test::MediaFile("audio.mp3"));
  Get<QComboBox>("ComboBox2")->setCurrentIndex(3);
  EXPECT_EQ(Get<QComboBox>("ComboBox2")->currentText(), "无损（不重新编码）");
  EXPECT_FALSE(Enabled("cboFrameSize"));  // a copied picture keeps its size and rate
  EXPECT_FALSE(Enabled("Edit2"));
  dialogs->Choices = TMergeSettings{.KeepOwnSound = false, .Length = TLength::lnVideo};
  Click("btnChoices");

  // With a logo the picture needs encoding: asked, and nothing runs when declined.
  Get<QComboBox>("ComboBox6")->setCurrentIndex(1);
  Click("btnStart");
  ASSERT_EQ(dialogs->Questions.size(), 1);
  EXPECT_TRUE(dialogs->Questions[0].contains("添加 Logo 需要重新编码")) << dialogs->Questions[0].toStdString();
  EXPECT_FALSE(LogText().contains("***Can do convert."));
  Get<QComboBox>("ComboBox6")->setCurrentIndex(0);
  // So does deinterlacing chosen in the choices dialog.
  dialogs->Choices->Deinterlace = TDeinterlace::diOn;
  Click("btnChoices");
  Click("btnStart");
  ASSERT_EQ(dialogs->Questions.size(), 2);
  EXPECT_TRUE(dialogs->Questions[1].contains("去隔行需要重新编码")) << dialogs->Questions[1].toStdString();
  dialogs->Choices->Deinterlace = TDeinterlace::diAuto;
  Click("btnChoices");

  Click("btnStart");
  EXPECT_EQ(dialogs->Questions.size(), 2);
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 60000)) << LogText().toStdString();
  EXPECT_TRUE(LogText().contains("***Streams: picture: copied")) << LogText().toStdString();
  const std::string out = (OutputFolder() + "/video_audio+audio.MP4").toStdString();
  // The picture's packets as they were; the video's own sound left out.
  auto hash = [](const std::string& path) {
    return Capture("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f streamhash -hash md5 - | cut -d, -f3");
  };
  EXPECT_EQ(hash(out), hash(video.toStdString()));
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + out + "'"), "video\naudio\n");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The pair stays for the next merge; a new pair clears what the last job
// left on the bar and labels; the output line follows the folder as typed.
TEST_F(MergeWindowTest, ThePairStaysAndANewPairStartsWithAFreshStatus) {
  const std::string video = test::MediaFile("video_audio.mp4"), audio = test::MediaFile("audio.mp3");
  Pick(video, audio);
  Get<QLineEdit>("Edit1")->setText("/typed/folder");
  EXPECT_EQ(Text("txtOutput"), "/typed/folder/video_audio+audio.mp4");
  const fs::path out = MakeTempDir("again");
  Get<QLineEdit>("Edit1")->setText(QString::fromStdString(out.string()));
  EXPECT_EQ(Text("txtOutput").toStdString(), (out / "video_audio+audio.mp4").string());

  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000)) << LogText().toStdString();
  EXPECT_EQ(Text("lbjdt"), "进度 100 %");
  // Again, without picking: the first output exists, the second takes a free name.
  ASSERT_TRUE(Enabled("btnStart"));
  dialogs->AskAnswers = {1};
  Click("Image15");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000)) << LogText().toStdString();
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
  EXPECT_TRUE(fs::exists(out / "video_audio+audio.MP4"));
  EXPECT_TRUE(fs::exists(out / "video_audio+audio(2).MP4"));
  EXPECT_TRUE(Get<QProgressBar>("ProgressBar1")->text().startsWith("完成，用时 "));

  dialogs->OpenAnswers = {QString::fromStdString(test::MediaFile("video_only.mp4"))};
  Click("btnVideo");
  EXPECT_EQ(Text("lbjdt"), "0%");
  EXPECT_EQ(Text("lblStatus"), "状态");
  EXPECT_EQ(Get<QProgressBar>("ProgressBar1")->value(), 0);
  EXPECT_FALSE(Get<QProgressBar>("ProgressBar1")->isTextVisible());
  fs::remove_all(out);
}

// A Pause clicked as the job ends, before its end reaches the window, holds
// nothing: the pickers work once the end is shown.
TEST_F(MergeWindowTest, APauseAsTheJobEndsLeavesThePickersFree) {
  // The click comes when the job has ended on its thread and its end is on
  // the way to the window, which still shows it running.
  TfrmAudioVideoMerger* w = window.get();
  int clicks = 0;
  window->FFEncoder().SetOnTerminate([&, w](TFFEncoder& sender, const TTerminateInfo& info) {
    if (info.TaskIndex < 0) {
      EXPECT_TRUE(sender.Terminated());
      EXPECT_TRUE(Enabled("btnPause"));
      ++clicks;
      w->btnPauseClick();
    }
    w->FFEncoderTerminate(sender, info);
  });
  Pick(test::MediaFile("video_audio.mp4"), test::MediaFile("audio.mp3"));
  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000));
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(window->FFEncoder().Paused());
  EXPECT_FALSE(window->PausedFlag());
  dialogs->OpenAnswers = {QString::fromStdString(test::MediaFile("video_only.mp4"))};
  Click("btnVideo");
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
  EXPECT_EQ(dialogs->OpenFilters.size(), 3);
  EXPECT_EQ(Text("txtVideo").toStdString(), test::MediaFile("video_only.mp4"));
}

// The time left is judged by the picture: a tail of music alone goes fast.
TEST(TimeLeftTest, ThePictureAndTheSoundOnlyTailAreTimedApart) {
  TTimeLeft left;
  // A 10 s video under 60 s of music: the picture takes 12 s, the tail 3 s.
  left.Start(0, 10'000'000);
  EXPECT_NEAR(left.Update(6, 5'000'000, 60'000'000), 6, 0.01);
  EXPECT_NEAR(left.Update(9, 7'500'000, 60'000'000), 3, 0.01);
  EXPECT_LT(left.Update(12, 10'000'000, 60'000'000), 0);  // the tail's pace is not known yet
  EXPECT_NEAR(left.Update(13.5, 35'000'000, 60'000'000), 1.5, 0.01);
  EXPECT_EQ(left.Update(15, 60'000'000, 60'000'000), 0);
  // Music shorter than the video, or no length known for it: the whole output alike.
  left.Start(100, 0);
  EXPECT_NEAR(left.Update(105, 10'000'000, 20'000'000), 5, 0.01);
  EXPECT_LT(left.Update(105, 0, 20'000'000), 0);
  EXPECT_LT(left.Update(105, 10, 0), 0);
  EXPECT_EQ(TimeLeftLabel(14.6), "剩余 0:15");
  EXPECT_EQ(TimeLeftLabel(3723), "剩余 1:02:03");
}

// The job log opens at its newest lines.
TEST_F(MergeWindowTest, TheLogOpensAtItsNewestLines) {
  for (int i = 0; i < 4; ++i) {
    Pick(test::MediaFile("audio.mp3"), test::MediaFile("audio.mp3"));  // a failing probe, logged
    Click("btnStart");
  }
  QTest::keyClick(window.get(), Qt::Key_F12);
  auto* log = Get<QPlainTextEdit>("mmoLog");
  ASSERT_TRUE(log->isVisible());
  QScrollBar* bar = log->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  log->close();
}

// Kinds the lists did not name are offered, an "all files" entry takes any
// file the engine can use, and what it cannot use is refused with the reason.
TEST_F(MergeWindowTest, FurtherKindsAndAnyFileTheEngineOpens) {
  const fs::path dir = MakeTempDir("kinds");
  const auto make = [&](const std::string& name, const std::string& inputs) {
    const std::string path = (dir / name).string();
    Capture("ffmpeg -nostdin -v error -y " + inputs + " '" + path + "'");
    EXPECT_TRUE(fs::exists(path)) << name;
    return QString::fromStdString(path);
  };
  const QString webm = make("clip.webm", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libvpx -b:v 100k");
  const QString opus = make("song.opus", "-f lavfi -i sine=duration=1 -c:a libopus");
  const QString aiff = make("song.aiff", "-f lavfi -i sine=duration=1");
  const QString oddVideo = make("clip.video", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v mpeg4 -f mp4");
  const QString oddSound = make("song.sound", "-f lavfi -i sine=duration=1 -f wav");
  std::ofstream(dir / "notes.txt") << "not media";

  // The pickers: the lists name the further kinds, and "所有文件" comes last.
  Click("btnVideo");
  Click("btnAudio");
  ASSERT_EQ(dialogs->OpenFilters.size(), 2);
  EXPECT_TRUE(dialogs->OpenFilters[0].contains("*.WEBM;*.M4V;*.MTS;")) << dialogs->OpenFilters[0].toStdString();
  EXPECT_TRUE(dialogs->OpenFilters[1].contains("*.OPUS;*.AIFF;")) << dialogs->OpenFilters[1].toStdString();
  EXPECT_TRUE(QtFilter(dialogs->OpenFilters[0]).endsWith(";;所有文件 (*)")) << QtFilter(dialogs->OpenFilters[0]).toStdString();
  EXPECT_TRUE(QtFilter(dialogs->OpenFilters[1]).contains(" *.opus ")) << QtFilter(dialogs->OpenFilters[1]).toStdString();

  const struct {
    const char* name;
    QString file;
    bool video;          // the picker
    const char* refusal;  // empty: taken
  } picks[] = {
      {"video without a listed kind", oddVideo, true, ""},
      {"sound without a listed kind", oddSound, false, ""},
      {"sound in the video picker", oddSound, true, "其中没有视频"},
      {"not media", QString::fromStdString((dir / "notes.txt").string()), false, "无法打开"},
      {"webm", webm, true, ""},
      {"opus", opus, false, ""},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.name);
    dialogs->Warnings.clear();
    const QString before = Text(p.video ? "txtVideo" : "txtAudio");
    dialogs->OpenAnswers = {p.file};
    Click(p.video ? "btnVideo" : "btnAudio");
    if (*p.refusal) {
      ASSERT_EQ(dialogs->Warnings.size(), 1);
      EXPECT_TRUE(dialogs->Warnings[0].startsWith("无法使用“" + p.file + "”：")) << dialogs->Warnings[0].toStdString();
      EXPECT_TRUE(dialogs->Warnings[0].contains(QString::fromUtf8(p.refusal))) << dialogs->Warnings[0].toStdString();
      EXPECT_EQ(Text(p.video ? "txtVideo" : "txtAudio"), before);
    } else {
      EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
      EXPECT_EQ(Text(p.video ? "txtVideo" : "txtAudio"), p.file);
    }
  }

  // Dropped: each by its kind or its content; the rest named with the reason.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(aiff), QUrl::fromLocalFile(oddVideo),
                QUrl::fromLocalFile(QString::fromStdString((dir / "notes.txt").string()))});
  QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window.get(), &enter);
  QDropEvent drop(QPointF(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  dialogs->Warnings.clear();
  QApplication::sendEvent(window.get(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(Text("txtVideo"), oddVideo);
  EXPECT_EQ(Text("txtAudio"), aiff);
  ASSERT_EQ(dialogs->Warnings.size(), 1);
  EXPECT_TRUE(dialogs->Warnings[0].contains("“notes.txt”：无法打开")) << dialogs->Warnings[0].toStdString();

  // And they merge.
  dialogs->OpenAnswers = {webm, opus};
  Click("btnVideo");
  Click("btnAudio");
  Get<QLineEdit>("Edit1")->setText(QString::fromStdString(dir.string()));
  dialogs->Warnings.clear();
  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000)) << LogText().toStdString();
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + (dir / "clip+song.MP4").string() + "'"),
            "video\naudio\n");
  fs::remove_all(dir);
}

// A lossless merge copies the picture, which is never decoded: with the
// preview on the job still runs, and the preview says there is nothing to show.
TEST_F(MergeWindowTest, ThePreviewOfALosslessMergeSaysThereIsNothingToShow) {
  const QString video = QString::fromStdString(test::MediaFile("video_audio.mp4"));
  Pick(video.toStdString(), test::MediaFile("audio.mp3"));
  Get<QComboBox>("ComboBox2")->setCurrentIndex(3);
  QTest::keyClick(window.get(), Qt::Key_F11);
  ASSERT_TRUE(Get<QCheckBox>("chkPreview")->isChecked());
  Click("btnStart");
  ASSERT_EQ(PreviewWindows().size(), 1);
  QPointer<TPreviewWindow> notice(PreviewWindows()[0]);
  EXPECT_EQ(notice->Notice(), QString::fromUtf8(kNothingToPreview.data(), kNothingToPreview.size()));
  EXPECT_TRUE(notice->isVisible());
  EXPECT_FALSE(notice->frameGeometry().intersects(window->frameGeometry()));
  // Switched off and on during the job: the notice goes and comes.
  QTest::keyClick(window.get(), Qt::Key_F11);
  EXPECT_TRUE(notice.isNull());
  QTest::keyClick(window.get(), Qt::Key_F11);
  ASSERT_EQ(PreviewWindows().size(), 1);
  notice = PreviewWindows()[0];
  // Closed by the user, it goes; the merge goes on.
  EXPECT_TRUE(notice->close());
  EXPECT_FALSE(notice->isVisible());
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 60000)) << LogText().toStdString();
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
  const std::string out = (OutputFolder() + "/video_audio+audio.MP4").toStdString();
  EXPECT_TRUE(LogText().contains(QString::fromStdString("\n***Finished: " + out + " ("))) << LogText().toStdString();
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + out + "'"),
            "video\naudio\naudio\n");

  // A copy takes a blink: the notice outlives the job, until the next job
  // that encodes the picture, or the switch, takes it away.
  dialogs->AskAnswers = {0};
  Click("btnStart");
  ASSERT_EQ(PreviewWindows().size(), 1);
  notice = PreviewWindows()[0];
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 60000));
  EXPECT_FALSE(notice.isNull());
  EXPECT_TRUE(notice->isVisible());
  QTest::keyClick(window.get(), Qt::Key_F11);
  EXPECT_TRUE(notice.isNull());
  QTest::keyClick(window.get(), Qt::Key_F11);
  Get<QComboBox>("ComboBox2")->setCurrentIndex(0);
  dialogs->AskAnswers = {0};
  Click("btnStart");
  EXPECT_TRUE(PreviewWindows().isEmpty());  // pictures come from the engine now
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000));
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// "自动对齐（按视频原声）": Start aligns first, on the bar and stoppable; the
// result is shown and the merge takes its delay; a refusal merges nothing.
TEST_F(MergeWindowTest, AutomaticAlignmentRunsBeforeTheMergeAndMayRefuse) {
  std::string error;
  const std::string speech = test::CleanSpeech(40, 5, error);
  const std::string unrelated = test::CleanSpeech(30, 8, error);
  ASSERT_EQ(error, "");
  const test::TSyncPair pair = test::MakePair("window_later", speech, 2.5, 30, "aac");
  ASSERT_EQ(pair.Error, "");
  dialogs->Choices = TMergeSettings{.AutoSync = true};
  Click("btnChoices");
  Pick(pair.Camera, pair.Recording);
  const std::string out = (OutputFolder() + "/window_later_camera+window_later_recording.MP4").toStdString();

  // Stopped while it aligns (the result is handled only by the event loop, after the click).
  Click("btnStart");
  EXPECT_EQ(Get<QProgressBar>("ProgressBar1")->text(), "正在对齐…");
  Screenshot("merge_window_aligning.png");
  EXPECT_TRUE(Enabled("btnStop"));
  EXPECT_FALSE(Enabled("btnPause"));
  EXPECT_FALSE(Enabled("btnVideo"));
  Click("btnStop");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 60000)) << LogText().toStdString();
  EXPECT_TRUE(LogText().contains("自动对齐已停止，未合并。")) << LogText().toStdString();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(Enabled("btnStart"));

  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000)) << LogText().toStdString();
  const QString found = "自动对齐：偏移 +2.500 秒，时钟漂移 +0.0 ppm（无需校正），可信度 ";
  EXPECT_TRUE(LogText().contains(found)) << LogText().toStdString();
  // Said before the merge was built.
  EXPECT_LT(LogText().indexOf(found), LogText().indexOf("***Streams:"));
  // Still in sight once the merge has run.
  EXPECT_TRUE(Get<QLabel>("lblSync")->text().startsWith(found)) << Get<QLabel>("lblSync")->text().toStdString();
  Screenshot("merge_window_aligned.png");
  ASSERT_TRUE(fs::exists(out));
  EXPECT_NEAR(std::atof(Capture("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 '" +
                                out + "'").c_str()),
              2.5, 0.03);
  EXPECT_TRUE(dialogs->Warnings.isEmpty()) << dialogs->Warnings.join("\n").toStdString();

  const qsizetype built = LogText().count("Can do convert");
  Pick(pair.Camera, unrelated);
  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return !dialogs->Warnings.isEmpty(); }, 60000)) << LogText().toStdString();
  // Worded in the window's language; the English reason goes to the log.
  EXPECT_TRUE(dialogs->Warnings[0].startsWith("无法自动对齐，未合并：找不到明确的匹配")) << dialogs->Warnings[0].toStdString();
  EXPECT_TRUE(LogText().contains("No clear match")) << LogText().toStdString();
  EXPECT_TRUE(Get<QLabel>("lblSync")->text().startsWith("无法自动对齐：找不到明确的匹配"));
  EXPECT_TRUE(dialogs->Warnings[0].contains("手动设置音频延迟"));
  EXPECT_TRUE(RunEnded());
  EXPECT_TRUE(Enabled("btnStart"));
  EXPECT_EQ(LogText().count("Can do convert"), built) << LogText().toStdString();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The real choices dialog: the alignment choice comes back, and a typed delay
// is greyed while the delay is found automatically.
TEST(MergeChoicesDialogTest, TheAlignmentChoiceComesBackAndGreysTheDelay) {
  test::App("merge_window_test");
  for (const bool chooseAuto : {true, false}) {
    SCOPED_TRACE(chooseAuto);
    TMergeSettings settings{.AudioDelayMs = 300, .AutoSync = !chooseAuto};
    bool delayEnabledAfter = false, seen = false;
    // The dialog is modal: answer it from the event loop once it shows.
    QTimer::singleShot(0, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (dialog == nullptr) return;
      auto* align = dialog->findChild<QComboBox*>("align");
      auto* delay = dialog->findChild<QWidget*>("delay");
      if (align == nullptr || delay == nullptr) return;
      seen = align->currentIndex() == (chooseAuto ? 0 : 1) && delay->isEnabled() == chooseAuto;
      EXPECT_EQ(align->itemText(1), "自动对齐（按视频原声）");
      align->setCurrentIndex(chooseAuto ? 1 : 0);
      delayEnabledAfter = delay->isEnabled();
      qobject_cast<QDialog*>(dialog)->accept();
    });
    TQtMergeDialogs dialogs;
    ASSERT_TRUE(dialogs.MergeChoices(nullptr, settings));
    EXPECT_TRUE(seen);
    EXPECT_EQ(settings.AutoSync, chooseAuto);
    EXPECT_EQ(delayEnabledAfter, !chooseAuto);
    EXPECT_EQ(settings.AudioDelayMs, 300);
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The mix and the loudness target: Start measures first, on the bar and
// stoppable, then merges with the measured gains; the log says what track 1 holds.
TEST_F(MergeWindowTest, AMixMeasuresTheLevelsFirstAndSaysWhatTrackOneHolds) {
  dialogs->Choices = TMergeSettings{.Mix = true, .LoudnessLufs = -16};
  Click("btnChoices");
  const std::string video = test::MediaFile("video_audio.mp4"), audio = test::MediaFile("audio.mp3");
  Pick(video, audio);
  const std::string out = (OutputFolder() + "/video_audio+audio.MP4").toStdString();
  std::error_code ec;
  fs::remove(out, ec);

  Click("btnStart");
  EXPECT_EQ(Get<QProgressBar>("ProgressBar1")->text(), "正在测量响度…");
  EXPECT_TRUE(Enabled("btnStop"));
  Click("btnStop");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 60000)) << LogText().toStdString();
  EXPECT_TRUE(LogText().contains("响度测量已停止，未合并。")) << LogText().toStdString();
  EXPECT_FALSE(fs::exists(out));

  Click("btnStart");
  ASSERT_TRUE(WaitFor([&] { return RunEnded(); }, 120000)) << LogText().toStdString();
  const QString log = LogText();
  EXPECT_TRUE(log.contains("响度：原声 ")) << log.toStdString();
  EXPECT_TRUE(log.contains("第一音轨为视频原声，音乐在其下 -12.0 LU，有人声时音乐自动压低")) << log.toStdString();
  EXPECT_LT(log.indexOf("响度："), log.indexOf("***Streams:"));
  ASSERT_TRUE(fs::exists(out));
  const std::string meter = Capture("ffmpeg -nostdin -nostats -hide_banner -i '" + out +
                                    "' -map 0:a:0 -af ebur128 -f null - 2>&1");
  const std::size_t at = meter.find("I:", meter.rfind("Summary:"));
  ASSERT_NE(at, std::string::npos) << meter;
  EXPECT_NEAR(std::atof(meter.c_str() + at + 2), -16, 0.5);
  fs::remove(out, ec);
}

// The real choices dialog: the mix, its ducking and level, and the loudness
// list reach the settings; ducking and level are greyed without the mix.
TEST(MergeChoicesDialogTest, TheMixAndLoudnessChoicesComeBack) {
  test::App("merge_window_test");
  TMergeSettings settings;
  bool greyedFirst = false, enabledAfter = false;
  QStringList entries;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) return;
    auto* mix = dialog->findChild<QCheckBox*>("mix");
    auto* duck = dialog->findChild<QCheckBox*>("duck");
    auto* level = dialog->findChild<QDoubleSpinBox*>("musicLevel");
    auto* loudness = dialog->findChild<QComboBox*>("loudness");
    if (mix == nullptr || duck == nullptr || level == nullptr || loudness == nullptr) return;
    greyedFirst = !duck->isEnabled() && !level->isEnabled() && !mix->isChecked() && level->value() == -12;
    mix->setChecked(true);
    enabledAfter = duck->isEnabled() && level->isEnabled();
    duck->setChecked(false);
    level->setValue(-18);
    for (int i = 0; i < loudness->count(); ++i) entries << loudness->itemText(i);
    loudness->setCurrentIndex(3);
    qobject_cast<QDialog*>(dialog)->accept();
  });
  TQtMergeDialogs dialogs;
  ASSERT_TRUE(dialogs.MergeChoices(nullptr, settings));
  EXPECT_TRUE(greyedFirst);
  EXPECT_TRUE(enabledAfter);
  EXPECT_EQ(entries, QStringList({"不调整", "-14 LUFS（网络视频）", "-16 LUFS", "-23 LUFS（广播）"}));
  EXPECT_TRUE(settings.Mix);
  EXPECT_FALSE(settings.Duck);
  EXPECT_EQ(settings.MusicLevelDb, -18);
  EXPECT_EQ(settings.LoudnessLufs, -23);
}

}  // namespace
}  // namespace qv
