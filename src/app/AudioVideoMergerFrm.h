// The merge window: pick a video and an audio file, choose the settings, and
// follow the merge job with its run buttons and progress display.
//
// Main thread only. The encoder's events arrive on the main thread through
// runtime/MainThread, which the Qt host pumps (InstallQtMainThreadHook).
#pragma once

#include <QString>
#include <QStringList>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/MergeDialogs.h"
#include "app/TimeLeft.h"
#include "encoder/FFEncode.h"
#include "merge/MergeInput.h"
#include "merge/MergeOptions.h"
#include "merge/Loudness.h"
#include "sync/SyncAnalysis.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace qv {

class TPictureControl;
class TPreviewWindow;

// Kinds the engine opens beyond the pickers' lists, and the pickers' entry for any file.
inline constexpr std::string_view kMoreVideoExtensions = "*.WEBM;*.M4V;*.MTS;*.M2TS;*.MXF;*.OGV;*.F4V;*.3G2;*.DIVX;";
inline constexpr std::string_view kMoreAudioExtensions = "*.OPUS;*.AIFF;*.AIF;*.AIFC;*.AMR;*.AU;*.CAF;*.W64;*.WV;*.SPX;*.OGA;*.M4B;";
inline constexpr std::string_view kAllFilesFilter = "|所有文件|*";
inline constexpr std::string_view kNothingToPreview =
    "无损合并直接复制画面，不解码，所以没有可预览的画面。合并照常进行。";

inline constexpr const char* kDefaultWebAddress = "https://quorvane.example.org";

struct TMergeWindowConfig {
  QString ProgramFolder;  // holds qvdll and watermark.png (see WatermarkFolder); empty: the executable's folder
  QString OutputFolder;   // empty: $HOME/我的视频音频合并文件
  QString WebAddress;     // empty: the "WebAddress" setting, else kDefaultWebAddress
};

class TfrmAudioVideoMerger : public QWidget {
  Q_OBJECT

 public:
  TfrmAudioVideoMerger(std::unique_ptr<TMergeDialogs> dialogs, TMergeWindowConfig config = {},
                       QWidget* parent = nullptr);
  ~TfrmAudioVideoMerger() override;

  TFFEncoder& FFEncoder() { return FFEncoder_; }
  // The window's paused flag: Pause sets it, Resume and the end of the job clear it.
  bool PausedFlag() const { return FRunState == TRunState::rsPaused; }
  // Shows the job log in a window of its own (also from the context menu and F12).
  void ShowLog();
  // Turns the live preview of the next job on or off (the context menu and F11);
  // the switch itself stays hidden.
  void chkPreviewClick();

  // Handlers, named after the controls that call them.
  void btnVideoClick();
  void btnAudioClick();
  void btnOpenClick();
  void btnStartClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnStopClick();
  void btnWebSiteClick();
  void SpeedButton2Click();
  void SpeedButton3Click();
  void Label7Click();
  // The merge choices dialog (own sound, audio delay, length).
  void ChoicesClick();
  void QualityChanged();
  void Image19Click();
  void FFEncoderProgress(TFFEncoder& Sender, const TProgressInfo& AProgressInfo);
  void FFEncoderTerminate(TFFEncoder& Sender, const TTerminateInfo& ATerminateInfo);
  // The file list: the video's row, then the audio's, each when not empty.
  void AddLV(const QString& video, const QString& audio);
  // Loads the libraries when needed, forms the output names, enables Start
  // when both files are listed.
  void SetVideoParams();
  // Files named on the command line: each taken by its kind, as a drop is,
  // or by its place (video, then audio) when its kind is not known.
  void OpenFiles(const QStringList& paths);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Loads the media libraries on first use; false, logged, when they cannot be.
  bool LibrariesLoaded();
  void FormCreate();
  void FormCloseQuery();
  void FormMouseDown();
  void CreateControls();
  // After a file choice (picked, cancelled or dropped).
  // The pickers: refused while paused; a cancelled dialog still refreshes the names.
  void ChooseFile(QLabel* target, const QString& filter, const char* folderKey);
  // By extension: the pickers' lists and the further kinds the engine opens.
  static TMediaKind KnownKind(const QString& path);
  // By what the engine finds in the file; mkOther with the reason in problem.
  TMediaKind ProbedKind(const QString& path, QString& problem);
  bool HasAudio(const QString& path);
  // A new pair (or a new job): the last job's progress and result go.
  void NewPairChosen();
  // The preview switch applied to the job: pictures from the engine, or a
  // notice when the job copies the picture and has none to show.
  void ApplyPreview();
  // Where the user last picked a file of a kind (QSettings keys below).
  QString LastFolder(const char* key, const QString& fallback) const;
  void RememberFolder(const char* key, const QString& file);
  static constexpr const char* kLastVideoFolder = "LastVideoFolder";
  static constexpr const char* kLastAudioFolder = "LastAudioFolder";
  static constexpr const char* kLastOutputFolder = "LastOutputFolder";
  void FileChosen();
  // While a job exists (running or paused) no file may change: warns and says so.
  bool RefusedDuringJob();
  bool TakeFiles(const QStringList& paths, bool byPosition);
  void Log(const QString& line);
  TMergeSettings Settings() const;
  QString SettingsProblem() const;
  // The output may be written: not an input, replaced or renamed as the user
  // says when it exists, its folder there. Says why not otherwise.
  bool ConfirmOutput(std::string& output, const std::string& video, const std::string& audio);
  void ShowPictures(bool start, bool pause, bool stop);
  // One state drives both rows of run controls and the file pickers.
  // rsAligning: the automatic alignment runs before the job is built.
  enum class TRunState { rsIdle, rsAligning, rsRunning, rsPaused, rsStopping };
  // A job whose inputs are probed and output confirmed.
  struct TPendingMerge {
    std::string Video, Audio, Output;
    TMergeSettings Settings;
    TMergeStreams Streams;
  };
  // Builds and starts the job; false when it is not (the reason logged or answered).
  bool StartMerge(const TPendingMerge& job);
  // Runs the alignment and the level measurement (each when the settings ask
  // for it) off the main thread; their progress and results come back on it.
  void StartAlignment(TPendingMerge job);
  // `measured`: the measurement ran, with `levels` its result.
  void AlignmentEnded(const sync::TSyncResult& result, bool measured, const TLevelResult& levels);
  // Stops a running alignment and waits for its thread; its result is dropped.
  void EndAlignment();
  void ShowRunState();
  bool JobExists() const;
  // Time left while running, the result once ended; empty hides it.
  void ShowBarText(const QString& text);
  void OpenAddress(const QString& address);

  std::unique_ptr<TMergeDialogs> FDialogs;
  TMergeWindowConfig FConfig;
  TFFEncoder FFEncoder_;
  TRunState FRunState = TRunState::rsIdle;
  bool FStartReady = false;  // both files listed and named: Start is offered
  TMergeSettings FChoices;  // only its merge choices are used
  QString FJobOutput;
  std::int64_t FJobDone = 0;  // microseconds written so far
  QString FChosenOutput;  // a name given with the Output button, until the files change
  std::chrono::steady_clock::time_point FJobStarted;
  TTimeLeft FTimeLeft;
  bool FJobCopiesPicture = false;
  QPointer<TPreviewWindow> FPreviewNotice;
  std::thread FAlignThread;
  std::shared_ptr<std::atomic<bool>> FAlignStop;
  std::optional<TPendingMerge> FPending;  // waiting for its alignment

  TPictureControl *Image8, *Image10, *Image11, *Image12, *Image13, *Image15, *Image16, *Image17, *Image19;
  QLabel *Label2, *Label3, *Label4, *Label5, *Label6;
  QPushButton *btnOpen, *btnStart, *btnStop, *btnPause, *btnResume, *btnWebSite, *btnVideo, *btnAudio;
  QLabel *txtVideo, *txtAudio, *txtOutput, *txtout1;
  QTableWidget* ListView1;
  QLabel* Label9;
  QLineEdit* Edit1;
  QToolButton *SpeedButton3, *SpeedButton2, *btnChoices;
  QLabel *Label10, *Label11, *Label16, *Label17, *Label18, *Label19, *Label20, *Label21;
  QComboBox *ComboBox1, *cboFrameSize, *ComboBox2, *ComboBox3, *ComboBox4, *ComboBox5, *ComboBox6;
  QComboBox* Edit2;  // editable: an entry or a typed rate
  QLabel *lblStatus, *lbjdt, *lblSync;
  QProgressBar* ProgressBar1;
  QPlainTextEdit* mmoLog;
  QCheckBox* chkPreview;
  QLabel *lblcaption, *Label14, *Label7;
};

}  // namespace qv
