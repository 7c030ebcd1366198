/*
 * Builds and drives the merge window, a frameless fixed-size form whose picture buttons and text
 * buttons let the user pick one video file and one audio file, set output options and run a merge
 * on the encoder member. Files come from the pickers, from drops or from the command line, and
 * each choice refreshes the file table, the output name and the buttons. Start checks the settings
 * and the output path and probes the inputs. It then either starts the encoder task directly or
 * first runs sync analysis and loudness measurement on a worker thread, which posts its result
 * back to AlignmentEnded. FRunState (idle, aligning, running, paused, stopping) is the state every
 * handler reads, and ShowRunState turns it into which controls are enabled and which pictures
 * show.
 */
#include "app/AudioVideoMergerFrm.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTableWidget>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <filesystem>

#include "app/Previewer.h"
#include "app/Skin.h"
#include "app/TimeLeft.h"
#include "merge/AutoSync.h"
#include "merge/MergeInput.h"
#include "merge/MergeJob.h"
#include "merge/MergeMix.h"
#include "merge/MergePlan.h"
#include "merge/MergeTexts.h"
#include "probe/FFDecoder.h"

namespace qv {

using skin::TSkinPicture;

// A picture used as a button: runs OnClick when clicked with the left button.
class TPictureControl : public QLabel {
 public:
  // The control is sized to its pixmap, so its clickable rect matches the picture; only active
  // pictures get the hand cursor.
  TPictureControl(QWidget* parent, const char* name, const QPixmap& picture, bool hand) : QLabel(parent) {
    setObjectName(name);
    setPixmap(picture);
    resize(picture.size());
    if (hand) setCursor(Qt::PointingHandCursor);
  }
  // Left empty on greyed pictures. With no OnClick set, presses pass on to the window, which
  // starts a move.
  std::function<void()> OnClick;

 protected:
  // With a handler set, the press is swallowed here so the window does not start a drag, and the
  // click fires on release.
  void mousePressEvent(QMouseEvent* event) override {
    if (!OnClick) QLabel::mousePressEvent(event);  // a greyed picture drags the window
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Fires only if the release is still inside the picture, so dragging off it before letting go
    // cancels the click.
    if (OnClick && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) OnClick();
  }
};

namespace {

// Converts by explicit length, so the view need not be null-terminated.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string S(const QString& text) { return text.toStdString(); }

// An empty path counts as missing without asking the file system; a directory also fails.
bool FileExists(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

// Adds the entries in order, so a box's item index equals the entry's position in its list, which
// Settings stores as the chosen value.
template <class Entries>
void Fill(QComboBox* box, const Entries& entries) {
  for (std::string_view e : entries) box->addItem(Q(e));
}

// The system locale's group and decimal separators, used to format file sizes in the table.
TNumberSeparators WindowSeparators() {
  const QLocale locale = QLocale::system();
  return {S(locale.groupSeparator()), S(locale.decimalPoint())};
}

}  // namespace

// Blank config fields get defaults before any control is built: the program's own folder, the
// default output folder, and a stored web address that falls back to the built-in one.
TfrmAudioVideoMerger::TfrmAudioVideoMerger(std::unique_ptr<TMergeDialogs> dialogs, TMergeWindowConfig config,
                                           QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint), FDialogs(std::move(dialogs)), FConfig(std::move(config)) {
  if (FConfig.ProgramFolder.isEmpty()) FConfig.ProgramFolder = QCoreApplication::applicationDirPath();
  if (FConfig.OutputFolder.isEmpty()) FConfig.OutputFolder = Q(DefaultOutputFolder());
  if (FConfig.WebAddress.isEmpty())
    FConfig.WebAddress = QSettings("Quorvane", "Quorvane").value("WebAddress", kDefaultWebAddress).toString();
  CreateControls();
  setProperty(kPreviewAvoidProperty, true);
  // The callbacks capture this; FormCloseQuery clears them before the window is torn down.
  FFEncoder_.SetOnProgress([this](TFFEncoder& s, const TProgressInfo& i) { FFEncoderProgress(s, i); });
  FFEncoder_.SetOnTerminate([this](TFFEncoder& s, const TTerminateInfo& i) { FFEncoderTerminate(s, i); });
  FFEncoder_.SetPreviewerFactory(&TQtPreviewer::Create);
  FormCreate();
}

// Runs the same shutdown as closing, so the alignment thread is joined and the encoder stopped
// even when closeEvent never ran.
TfrmAudioVideoMerger::~TfrmAudioVideoMerger() {
  FormCloseQuery();
  delete FPreviewNotice;  // a window of its own, not a child
}

// Every control sits at a fixed pixel position in a 797x509 window. The lambdas below set each
// control's name and geometry the same way and, for buttons, connect the click handler.
void TfrmAudioVideoMerger::CreateControls() {
  setObjectName("frmAudioVideoMerger");
  setWindowTitle(Q(kApplicationTitle));
  setFixedSize(797, 509);
  // Drops are allowed on the whole window; dragEnterEvent and dropEvent decide what is taken.
  setAcceptDrops(true);
  QFont font = this->font();
  font.setFamilies({"Noto Sans CJK SC", "Noto Sans", "DejaVu Sans"});
  font.setPixelSize(13);
  setFont(font);
  auto label = [this](const char* name, const QString& text, QRect geometry) {
    auto* l = new QLabel(text, this);
    l->setObjectName(name);
    l->setGeometry(geometry);
    return l;
  };
  auto button = [this](const char* name, const char* text, QRect geometry, void (TfrmAudioVideoMerger::*handler)()) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    b->setGeometry(geometry);
    connect(b, &QPushButton::clicked, this, handler);
    return b;
  };
  // Active pictures get the hand cursor. Greyed ones get no OnClick, so presses on them move the
  // window.
  auto picture = [this](const char* name, TSkinPicture kind, bool active, QPoint at) {
    auto* p = new TPictureControl(this, name, skin::Picture(kind, active), active);
    p->move(at);
    return p;
  };

  // Title band.
  lblcaption = label("lblcaption", "Quorvane 2025版", {14, 7, 200, 20});
  lblcaption->setStyleSheet("color: white; font-size: 15px; font-weight: bold;");
  Label14 = label("Label14", "Built2025.06.03", {220, 11, 140, 16});
  Label14->setStyleSheet("color: #cfe0f5; font-size: 11px;");
  // The close picture at the top right closes the window through closeEvent, which may ask first.
  Image19 = picture("Image19", TSkinPicture::spClose, true, {766, 6});
  Image19->setToolTip("退出程序");
  Image19->OnClick = [this] { Image19Click(); };

  // Picture buttons with their captions; the active ones lie exactly over the greyed ones.
  const int top = 44;
  // Add-video and add-audio have only an active picture. Start, Pause and Stop each have a greyed
  // picture (Image11-13) and an active twin (Image15-17), and ShowPictures shows exactly one
  // picture of each pair.
  Image8 = picture("Image8", TSkinPicture::spAddVideo, true, {24, top});
  Image10 = picture("Image10", TSkinPicture::spAddAudio, true, {114, top});
  Image11 = picture("Image11", TSkinPicture::spStart, false, {204, top});
  Image12 = picture("Image12", TSkinPicture::spPause, false, {294, top});
  Image13 = picture("Image13", TSkinPicture::spStop, false, {384, top});
  // Placed at 0,0 for now; FormCreate moves each one onto its greyed twin.
  Image15 = picture("Image15", TSkinPicture::spStart, true, {0, 0});
  Image16 = picture("Image16", TSkinPicture::spPause, true, {0, 0});
  Image17 = picture("Image17", TSkinPicture::spStop, true, {0, 0});
  Image8->OnClick = [this] { btnVideoClick(); };
  Image10->OnClick = [this] { btnAudioClick(); };
  Image15->OnClick = [this] { btnStartClick(); };
  Image16->OnClick = [this] { btnPauseClick(); };
  Image17->OnClick = [this] { btnStopClick(); };
  Image8->setToolTip("添加视频");
  Image10->setToolTip("添加音频");
  // Captions start at x = 14 + 90·i while the pictures start at 24 + 90·i, so each 84-pixel
  // caption sits under its picture column.
  QLabel** captions[] = {&Label2, &Label3, &Label4, &Label5, &Label6};
  const char* captionNames[] = {"Label2", "Label3", "Label4", "Label5", "Label6"};
  const char* captionTexts[] = {"添加视频", "添加音频", "开始合并", "暂停合并", "停止合并"};
  for (int i = 0; i < 5; ++i) {
    *captions[i] = label(captionNames[i], captionTexts[i], {14 + 90 * i, top + 68, 84, 18});
    (*captions[i])->setAlignment(Qt::AlignCenter);
  }

  // Text buttons, two rows on the right.
  const int bx = 486, bw = 70, step = 76;
  // Four columns at x = 486 + 76·k. The first row holds files, output and web site, the second the
  // run controls. Each run button calls the same handler as its picture twin.
  btnVideo = button("btnVideo", "Video", {bx, 46, bw, 28}, &TfrmAudioVideoMerger::btnVideoClick);
  btnAudio = button("btnAudio", "Audio", {bx + step, 46, bw, 28}, &TfrmAudioVideoMerger::btnAudioClick);
  btnOpen = button("btnOpen", "Output", {bx + 2 * step, 46, bw, 28}, &TfrmAudioVideoMerger::btnOpenClick);
  btnWebSite = button("btnWebSite", "Web Site", {bx + 3 * step, 46, bw, 28}, &TfrmAudioVideoMerger::btnWebSiteClick);
  btnStart = button("btnStart", "Start", {bx, 82, bw, 28}, &TfrmAudioVideoMerger::btnStartClick);
  btnPause = button("btnPause", "Pause", {bx + step, 82, bw, 28}, &TfrmAudioVideoMerger::btnPauseClick);
  btnResume = button("btnResume", "Resume", {bx + 2 * step, 82, bw, 28}, &TfrmAudioVideoMerger::btnResumeClick);
  btnStop = button("btnStop", "Stop", {bx + 3 * step, 82, bw, 28}, &TfrmAudioVideoMerger::btnStopClick);

  // The chosen files and the output.
  const char* pathCaptions[] = {"视频文件:", "音频文件:", "输出文件:"};
  // Three caption and value rows, 19 pixels apart. The value labels can be selected with the
  // mouse, so a path can be copied.
  QLabel** paths[] = {&txtVideo, &txtAudio, &txtOutput};
  const char* pathNames[] = {"txtVideo", "txtAudio", "txtOutput"};
  for (int i = 0; i < 3; ++i) {
    label("", pathCaptions[i], {14, 136 + 19 * i, 64, 18});
    *paths[i] = label(pathNames[i], "-", {80, 136 + 19 * i, 702, 18});
    (*paths[i])->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  // A hidden label holding the output path without extension. SetVideoParams and Start write it,
  // and Start reads it back to build the output path.
  txtout1 = label("txtout1", "", {0, 0, 0, 0});
  txtout1->hide();

  // The file table. AddLV adds one row per chosen file, so SetVideoParams and FFEncoderTerminate
  // read two rows as both files chosen.
  ListView1 = new QTableWidget(0, 4, this);
  ListView1->setObjectName("ListView1");
  ListView1->setGeometry(12, 196, 773, 102);
  ListView1->setHorizontalHeaderLabels({"文件名称", "扩展名", "大小", "创建时间"});
  const int widths[] = {400, 80, 80, 200};
  for (int c = 0; c < 4; ++c) ListView1->setColumnWidth(c, widths[c]);
  ListView1->horizontalHeader()->setStretchLastSection(true);
  ListView1->verticalHeader()->hide();
  ListView1->verticalHeader()->setDefaultSectionSize(22);
  ListView1->setShowGrid(true);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);

  // Settings: four rows of caption and field.
  const int r1 = 308, r2 = 340, r3 = 372, r4 = 404, h = 26;
  // Output folder row: Edit1 holds the folder, SpeedButton3 picks it, SpeedButton2 opens it, and
  // btnChoices edits the extra merge choices kept in FChoices.
  Label9 = label("Label9", "视频保存路径", {14, r1, 88, h});
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(104, r1, 440, h);
  SpeedButton3 = new QToolButton(this);
  SpeedButton3->setObjectName("SpeedButton3");
  SpeedButton3->setText(">>");
  SpeedButton3->setAutoRaise(true);
  SpeedButton3->setGeometry(548, r1, 36, h);
  connect(SpeedButton3, &QToolButton::clicked, this, &TfrmAudioVideoMerger::SpeedButton3Click);
  SpeedButton2 = new QToolButton(this);
  SpeedButton2->setObjectName("SpeedButton2");
  SpeedButton2->setText("打开视频文件夹");
  SpeedButton2->setAutoRaise(true);
  SpeedButton2->setGeometry(588, r1, 120, h);
  connect(SpeedButton2, &QToolButton::clicked, this, &TfrmAudioVideoMerger::SpeedButton2Click);
  btnChoices = new QToolButton(this);
  btnChoices->setObjectName("btnChoices");
  btnChoices->setText("合并选项…");
  btnChoices->setToolTip("原视频声音、音频延迟、输出长度、去隔行");
  btnChoices->setAutoRaise(true);
  btnChoices->setGeometry(708, r1, 78, h);
  connect(btnChoices, &QToolButton::clicked, this, &TfrmAudioVideoMerger::ChoicesClick);

  auto combo = [this](const char* name, QRect geometry) {
    auto* c = new QComboBox(this);
    c->setObjectName(name);
    c->setGeometry(geometry);
    return c;
  };
  Label10 = label("Label10", "视频输出类型", {14, r2, 88, h});
  ComboBox1 = combo("ComboBox1", {104, r2, 392, h});
  // Settings stores the combo indices, so the order of each entry list is part of what a setting
  // means.
  Fill(ComboBox1, kContainerEntries);
  Label11 = label("Label11", "视频输出尺寸", {504, r2, 82, h});
  cboFrameSize = combo("cboFrameSize", {588, r2, 120, h});
  // Frame size and rate are editable. Their text, not an index, goes into the settings, and
  // SettingsProblem checks it.
  cboFrameSize->setEditable(true);
  Fill(cboFrameSize, kFrameSizeEntries);

  Label16 = label("Label16", "普清/高清", {14, r3, 88, h});
  ComboBox2 = combo("ComboBox2", {104, r3, 120, h});
  Fill(ComboBox2, kQualityEntries);
  // Choosing the lossless quality disables the frame size box and the rate box.
  connect(ComboBox2, &QComboBox::currentIndexChanged, this, &TfrmAudioVideoMerger::QualityChanged);
  Label17 = label("Label17", "普屏/宽屏", {236, r3, 70, h});
  ComboBox3 = combo("ComboBox3", {308, r3, 188, h});
  Fill(ComboBox3, kAspectEntries);
  Label18 = label("Label18", "压缩帧速率", {504, r3, 82, h});
  Edit2 = combo("Edit2", {588, r3, 120, h});
  Edit2->setEditable(true);
  Fill(Edit2, kFrameRateEntries);

  Label19 = label("Label19", "音量设置", {14, r4, 88, h});
  ComboBox4 = combo("ComboBox4", {104, r4, 120, h});
  Fill(ComboBox4, kVolumeEntries);
  Label20 = label("Label20", "视频旋转", {236, r4, 70, h});
  ComboBox5 = combo("ComboBox5", {308, r4, 188, h});
  Fill(ComboBox5, kRotationEntries);
  Label21 = label("Label21", "添加Logo", {504, r4, 82, h});
  ComboBox6 = combo("ComboBox6", {588, r4, 120, h});
  Fill(ComboBox6, kLogoEntries);

  // Progress display.
  lblStatus = label("lblStatus", "", {14, 442, 420, 22});
  // The bar runs from 0 to 100. Its text stays hidden until ShowBarText gives it some.
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(440, 444, 260, 18);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  // Shows the percentage beside the bar.
  lbjdt = label("lbjdt", "", {708, 442, 78, 22});
  // The automatic alignment's outcome, kept in sight while the merge runs.
  lblSync = label("lblSync", "", {14, 464, 772, 15});
  {
    // Drawn at 85% of the window font, so a long result fits the 15-pixel-high line.
    QFont small = lblSync->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    lblSync->setFont(small);
  }

  // Footer.
  Label7 = label("Label7", "Quorvane 工作室  ·  联系: support@quorvane.example.org", {3, 509 - skin::kFooterHeight, 791, skin::kFooterHeight});
  Label7->setAlignment(Qt::AlignCenter);
  Label7->setStyleSheet("color: white;");
  Label7->setCursor(Qt::PointingHandCursor);
  // The window filters the footer's events: entering and leaving recolour it, and a release opens
  // the web address.
  Label7->installEventFilter(this);

  // Not shown in the window: the job log lives in a window of its own.
  mmoLog = new QPlainTextEdit(this);
  mmoLog->setObjectName("mmoLog");
  // Qt::Window makes this child a top-level window of its own. It is not drawn inside the form,
  // yet it is still destroyed with it.
  mmoLog->setWindowFlags(Qt::Window);
  mmoLog->setWindowTitle("日志 - " + Q(kApplicationTitle));
  mmoLog->setReadOnly(true);
  mmoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->resize(640, 420);
  mmoLog->hide();
  // A hidden box that only holds the preview switch; F11 and the context menu toggle it.
  chkPreview = new QCheckBox("Preview", this);
  chkPreview->setObjectName("chkPreview");
  chkPreview->setChecked(false);
  chkPreview->hide();

  // Nothing can run until files are chosen. The active Start, Pause and Stop pictures stay hidden,
  // so the greyed ones show.
  for (QPushButton* b : {btnOpen, btnStart, btnStop, btnPause, btnResume}) b->setEnabled(false);
  for (TPictureControl* p : {Image15, Image16, Image17}) p->hide();
}

// Finishes setup once the controls exist: places the active pictures, creates the output folder,
// sets the starting choices and centres the window.
void TfrmAudioVideoMerger::FormCreate() {
  // The log starts with the web address.
  mmoLog->setPlainText(FConfig.WebAddress + "\n\n");
  btnWebSite->setToolTip(FConfig.WebAddress);
  Label7->setToolTip(FConfig.WebAddress);

  // From here on, each active picture lies exactly over its greyed twin.
  Image15->move(Image11->pos());
  Image16->move(Image12->pos());
  Image17->move(Image13->pos());

  txtVideo->clear();
  txtAudio->clear();
  txtOutput->clear();

  // The output folder is created up front; mkpath also succeeds when the folder already exists.
  QDir().mkpath(FConfig.OutputFolder);
  Edit1->setText(FConfig.OutputFolder);
  // The output line follows the folder as it is typed, not only at Start.
  connect(Edit1, &QLineEdit::textChanged, this, [this] {
    // Only while idle and once a file is chosen, so a running job's output line is never changed
    // under it.
    if (FRunState == TRunState::rsIdle && (!txtVideo->text().isEmpty() || !txtAudio->text().isEmpty()))
      SetVideoParams();
  });

  lbjdt->setText("0%");
  lblStatus->setText("状态");
  Edit2->setCurrentIndex(0);  // the source's rate

  // The container starts at index 1 and the frame size at index 2; every other box starts at its
  // first entry.
  ComboBox1->setCurrentIndex(1);
  for (QComboBox* c : {ComboBox2, ComboBox3, ComboBox4, ComboBox5, ComboBox6}) c->setCurrentIndex(0);
  cboFrameSize->setCurrentIndex(2);

  // Centres the window on the primary screen's free area. Without a screen, the window stays where
  // Qt placed it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
}

// The frameless window paints its own skin over its whole rect.
void TfrmAudioVideoMerger::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  skin::PaintWindow(painter, rect());
}

// Lines build up in the hidden log window even while it is closed.
void TfrmAudioVideoMerger::Log(const QString& line) { mmoLog->appendPlainText(line); }

void TfrmAudioVideoMerger::ShowLog() {
  mmoLog->show();
  mmoLog->raise();
  // The newest lines are what the user opens it for.
  mmoLog->moveCursor(QTextCursor::End);
  mmoLog->ensureCursorVisible();
}

// Flips the switch by hand, because the box is hidden and only the menu and F11 reach it.
void TfrmAudioVideoMerger::chkPreviewClick() {
  chkPreview->setChecked(!chkPreview->isChecked());
  // A running merge follows the switch at once; Start hands it to the next one.
  if (JobExists())
    ApplyPreview();
  else if (!chkPreview->isChecked())
    delete FPreviewNotice;
}

// Called when the switch changes during a job and when StartMerge starts one.
void TfrmAudioVideoMerger::ApplyPreview() {
  const bool on = chkPreview->isChecked();
  // A copied picture is never decoded: the job has no picture to show, and
  // asking the engine for one would fail the job.
  FFEncoder_.SetPreview(on && !FJobCopiesPicture);
  if (on && FJobCopiesPicture) {
    // The notice is created on first need and has no parent, so the window deletes it itself:
    // here, when closing and in the destructor.
    if (!FPreviewNotice) FPreviewNotice = new TPreviewWindow(nullptr);
    FPreviewNotice->ShowNotice(Q(kNothingToPreview));
  } else {
    delete FPreviewNotice;
  }
}

// Each flag shows the active picture of a pair and hides its greyed twin.
void TfrmAudioVideoMerger::ShowPictures(bool start, bool pause, bool stop) {
  Image15->setVisible(start);
  Image11->setVisible(!start);
  Image16->setVisible(pause);
  Image12->setVisible(!pause);
  Image17->setVisible(stop);
  Image13->setVisible(!stop);
}

// --- Choosing files ---

bool TfrmAudioVideoMerger::RefusedDuringJob() {
  // Warns and returns true while any job exists (aligning, running, paused, stopping or an encoder
  // still at work), so file changes never reach a job.
  if (!JobExists()) return false;
  FDialogs->Warning(this, "提示", "先停止合并，在进行视频音频合并！");
  return true;
}

void TfrmAudioVideoMerger::btnVideoClick() {
  // The filter lists the video kinds, the extra video extensions and all files. The last folder is
  // remembered under its own key.
  ChooseFile(txtVideo, Q(kVideoFilter) + Q(kMoreVideoExtensions) + Q(kAllFilesFilter), kLastVideoFolder);
}

void TfrmAudioVideoMerger::btnAudioClick() {
  ChooseFile(txtAudio, Q(kAudioFilter) + Q(kMoreAudioExtensions) + Q(kAllFilesFilter), kLastAudioFolder);
}

// Reads a remembered folder from the application settings, or returns fallback when none is
// stored.
QString TfrmAudioVideoMerger::LastFolder(const char* key, const QString& fallback) const {
  return QSettings("Quorvane", "Quorvane").value(key, fallback).toString();
}

void TfrmAudioVideoMerger::RememberFolder(const char* key, const QString& file) {
  // Stores the file's folder, not the file, so the next dialog opens there.
  QSettings("Quorvane", "Quorvane").setValue(key, QFileInfo(file).absolutePath());
}

void TfrmAudioVideoMerger::ChooseFile(QLabel* target, const QString& filter, const char* folderKey) {
  if (RefusedDuringJob()) return;
  const QString file = FDialogs->OpenFile(this, filter, LastFolder(folderKey, {}));
  if (!file.isEmpty()) {
    RememberFolder(folderKey, file);
    // A file of a kind the lists do not name ("所有文件") is taken when the
    // engine finds what the picker is for in it.
    const TMediaKind wanted = target == txtVideo ? TMediaKind::mkVideo : TMediaKind::mkAudio;
    QString problem;
    // Only a file whose extension names no kind is probed; a listed extension is taken at its
    // word.
    if (KnownKind(file) == TMediaKind::mkOther) {
      const TMediaKind found = ProbedKind(file, problem);
      // ProbedKind reports video first for a file that has both kinds, so an audio pick asks
      // HasAudio separately and takes a video file that carries sound.
      if (problem.isEmpty() && found != wanted && !(wanted == TMediaKind::mkAudio && HasAudio(file)))
        problem = wanted == TMediaKind::mkVideo ? "其中没有视频" : "其中没有音频";
    }
    if (problem.isEmpty()) {
      // The table is rebuilt from both labels, so the other file's row stays.
      target->setText(file);
      AddLV(txtVideo->text(), txtAudio->text());
      NewPairChosen();
    } else {
      FDialogs->Warning(this, Q(kApplicationTitle), QString("无法使用“%1”：%2。").arg(file, problem));
    }
  }
  // Runs even after a cancel or a refusal, so the buttons and the output line always match the
  // labels.
  FileChosen();
}

// Tries MediaKindOf first. Otherwise it looks for the upper-cased suffix as "*.EXT;" in the extra
// extension lists. The trailing ';' makes a suffix match only a whole entry, so "MP" does not
// match inside "*.MP4;".
TMediaKind TfrmAudioVideoMerger::KnownKind(const QString& path) {
  if (const TMediaKind kind = MediaKindOf(S(path)); kind != TMediaKind::mkOther) return kind;
  const QString suffix = QFileInfo(path).suffix().toUpper();
  if (suffix.isEmpty()) return TMediaKind::mkOther;
  const QString pattern = "*." + suffix + ";";
  if (Q(kMoreVideoExtensions).contains(pattern)) return TMediaKind::mkVideo;
  if (Q(kMoreAudioExtensions).contains(pattern)) return TMediaKind::mkAudio;
  return TMediaKind::mkOther;
}

// Opens the file with the encoder's shared decoder and closes it again; a file with both kinds
// counts as video. problem is empty exactly when the result is video or audio.
TMediaKind TfrmAudioVideoMerger::ProbedKind(const QString& path, QString& problem) {
  problem.clear();
  if (!LibrariesLoaded()) {
    problem = "无法载入媒体库";
    return TMediaKind::mkOther;
  }
  TFFDecoder& decoder = FFEncoder_.Decoder();
  if (!decoder.LoadFile(S(path), "")) {
    problem = QString("无法打开（%1）").arg(Q(decoder.LastErrMsg()));
    return TMediaKind::mkOther;
  }
  const bool video = decoder.FirstVideoStreamIndex() >= 0, audio = decoder.FirstAudioStreamIndex() >= 0;
  decoder.CloseFile();
  if (video) return TMediaKind::mkVideo;
  if (audio) return TMediaKind::mkAudio;
  problem = "其中没有视频或音频";
  return TMediaKind::mkOther;
}

// The same probe as ProbedKind, asking only for an audio stream; a library or open failure counts
// as no audio.
bool TfrmAudioVideoMerger::HasAudio(const QString& path) {
  TFFDecoder& decoder = FFEncoder_.Decoder();
  if (!LibrariesLoaded() || !decoder.LoadFile(S(path), "")) return false;
  const bool audio = decoder.FirstAudioStreamIndex() >= 0;
  decoder.CloseFile();
  return audio;
}

void TfrmAudioVideoMerger::NewPairChosen() {
  // What the bar and the labels said was about the last pair's job.
  ProgressBar1->setValue(0);
  lbjdt->setText("0%");
  lblStatus->setText("状态");
  lblSync->clear();
  // Hides the bar's text as well.
  ShowBarText("");
}

// Refreshes the buttons, then the output line. SetVideoParams may set FStartReady and refresh the
// buttons again.
void TfrmAudioVideoMerger::FileChosen() {
  ShowRunState();
  SetVideoParams();
}

// Rebuilds the table from scratch, video first, with one row per non-empty path, so it ends with
// 0, 1 or 2 rows.
void TfrmAudioVideoMerger::AddLV(const QString& video, const QString& audio) {
  ListView1->setRowCount(0);
  const TNumberSeparators seps = WindowSeparators();
  for (const QString& path : {video, audio}) {
    if (path.isEmpty()) continue;
    const std::string p = S(path);
    std::error_code ec;
    // The error_code overload does not throw; a size that cannot be read shows as 0.
    const auto size = std::filesystem::file_size(p, ec);
    const int row = ListView1->rowCount();
    ListView1->insertRow(row);
    ListView1->setItem(row, 0, new QTableWidgetItem(path));
    ListView1->setItem(row, 1, new QTableWidgetItem(Q(std::filesystem::path(p).extension().string())));
    ListView1->setItem(row, 2, new QTableWidgetItem(Q(FileSizeText(ec ? 0 : static_cast<std::int64_t>(size), seps))));
    ListView1->setItem(row, 3, new QTableWidgetItem(Q(FileCreationTimeText(p))));
  }
}

// Loads the media libraries from the qvdll folder beside the program when they are not yet loaded.
// A failure is logged, and every caller then skips its work.
bool TfrmAudioVideoMerger::LibrariesLoaded() {
  if (TFFEncoder::AVLibLoaded() || FFEncoder_.LoadAVLib(S(FConfig.ProgramFolder) + "/qvdll")) return true;
  Log(Q(FFEncoder_.LastErrMsg()));
  return false;
}

// Builds the output stem from the folder in Edit1 and both inputs and shows it with ".mp4". It
// then drops any name picked with Output, so the folder decides the output again.
void TfrmAudioVideoMerger::SetVideoParams() {
  if (!LibrariesLoaded()) return;
  const std::string folder = S(Edit1->text().trimmed());
  const std::string stem = OutputStem(folder, S(txtVideo->text()), S(txtAudio->text()));
  txtout1->setText(Q(stem));
  txtOutput->setText(Q(stem + ".mp4"));
  FChosenOutput.clear();
  // Two rows mean both files are chosen, and only then is Start made ready.
  if (ListView1->rowCount() > 1) {
    FStartReady = true;
    ShowRunState();
  }
}

// Proposes a name joined from both base names with '+', in the last output folder or else in
// Edit1's folder. The chosen name overrides the folder-derived one until SetVideoParams clears it.
void TfrmAudioVideoMerger::btnOpenClick() {
  if (!LibrariesLoaded()) return;
  const QString proposed = Q(BaseName(S(txtVideo->text())) + "+" + BaseName(S(txtAudio->text())) + ".mp4");
  const QString chosen = FDialogs->SaveFile(this, Q(kSaveFilter), "mp4",
                                            LastFolder(kLastOutputFolder, Edit1->text().trimmed()) + "/" + proposed);
  if (chosen.isEmpty()) return;
  RememberFolder(kLastOutputFolder, chosen);
  txtOutput->setText(chosen);
  FChosenOutput = chosen;
  FStartReady = true;
  ShowRunState();
  btnStart->setFocus();
}

// --- Running ---

void TfrmAudioVideoMerger::ChoicesClick() {
  // Edits a copy, so a cancelled dialog leaves FChoices as it was.
  TMergeSettings choices = FChoices;
  if (FDialogs->MergeChoices(this, choices)) FChoices = choices;
}

void TfrmAudioVideoMerger::QualityChanged() {
  // A copied picture keeps its size and rate: the boxes do not apply.
  const bool lossless = ComboBox2->currentIndex() == kLosslessQuality;
  // The tooltip is set when the box is disabled and cleared when it is enabled again.
  for (QWidget* w : std::initializer_list<QWidget*>{cboFrameSize, Edit2}) {
    w->setEnabled(!lossless);
    w->setToolTip(lossless ? "无损合并复制画面，不使用此设置（需要重新编码时才使用）" : QString());
  }
}

// Starts from FChoices and lays the window's boxes over it: indices for the fixed lists, text for
// the editable size and rate.
TMergeSettings TfrmAudioVideoMerger::Settings() const {
  TMergeSettings s = FChoices;
  s.ComboBox1 = ComboBox1->currentIndex();
  s.ComboBox2 = ComboBox2->currentIndex();
  s.cboFrameSize = S(cboFrameSize->currentText());
  s.ComboBox3 = ComboBox3->currentIndex();
  s.Edit2 = S(Edit2->currentText());
  s.ComboBox4 = ComboBox4->currentIndex();
  s.ComboBox5 = ComboBox5->currentIndex();
  s.ComboBox6 = ComboBox6->currentIndex();
  return s;
}

// An empty result means the settings can be used.
QString TfrmAudioVideoMerger::SettingsProblem() const {
  const TMergeSettings s = Settings();
  // The frame size reaches the options only with the "普清" quality.
  if (s.ComboBox2 == 1)
    if (std::string problem = FrameSizeProblem(s.cboFrameSize); !problem.empty()) return Q(problem);
  return IsSourceFrameRate(s.Edit2) ? QString() : Q(FrameRateProblem(s.Edit2));
}

// May change output to a free name. Returns false, after telling the user, when the output is one
// of the inputs, when the user cancels, or when its folders cannot be made.
bool TfrmAudioVideoMerger::ConfirmOutput(std::string& output, const std::string& video, const std::string& audio) {
  const QString caption = Q(kApplicationTitle);
  if (const TOutputClash clash = OutputClash(output, video, audio); clash != TOutputClash::ocNone) {
    const QString text = QString("输出文件“%1”就是所选的%2文件，合并会毁掉它。请换一个输出文件名。")
                             .arg(Q(output), clash == TOutputClash::ocVideo ? "视频" : "音频");
    Log(text);
    FDialogs->Warning(this, caption, text);
    return false;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as an
  // existing output.
  if (std::filesystem::exists(std::filesystem::symlink_status(output, ec))) {
    const std::string free = FreeOutputName(output);
    const int choice = FDialogs->Ask(this, caption, QString("输出文件“%1”已经存在。").arg(Q(output)),
                                     {"替换", QString("另存为“%1”").arg(QFileInfo(Q(free)).fileName())});
    // Answer 0 replaces, answer 1 takes the free name, and a negative answer cancels Start.
    if (choice < 0) return false;
    if (choice == 1) output = free;
  }
  // Creates any missing folders on the output's path; Failed names the folder that could not be
  // made.
  TOutputFolders folders;
  if (const std::string problem = folders.Make(output); !problem.empty()) {
    const QString text = QString("无法创建输出文件夹“%1”：%2").arg(Q(folders.Failed()), Q(problem));
    Log(text);
    FDialogs->Warning(this, caption, text);
    return false;
  }
  return true;
}

void TfrmAudioVideoMerger::btnStartClick() {
  // While paused, Start resumes, matching the Start picture ShowRunState shows in that state.
  if (FRunState == TRunState::rsPaused) {
    btnResumeClick();
    return;
  }
  // Both rows offer Start only without a job; a click that slips through
  // (a queued event) must not touch the running one.
  if (JobExists()) return;
  if (const QString problem = SettingsProblem(); !problem.isEmpty()) {
    FDialogs->Warning(this, Q(kApplicationTitle), problem);
    return;
  }
  const std::string video = S(txtVideo->text()), audio = S(txtAudio->text());
  const TMergeSettings settings = Settings();
  // The output follows the folder in Edit1, or keeps a name given with Output.
  std::string output;
  if (!FChosenOutput.isEmpty()) {
    output = ChosenOutputPath(S(FChosenOutput), settings.ComboBox1);
  } else {
    // The stem is worked out again from the current Edit1 text, so a folder typed just before
    // Start is used.
    txtout1->setText(Q(OutputStem(S(Edit1->text().trimmed()), video, audio)));
    output = MergeOutputPath(S(txtout1->text()), settings.ComboBox1, S(txtOutput->text()));
  }
  if (!ConfirmOutput(output, video, audio)) return;
  txtOutput->setText(Q(output));

  // Earlier tasks are cleared before probing; BuildMergeTask adds the new one.
  FFEncoder_.ClearTasks();
  const TMergeLog log = [this](const std::string& line) { Log(Q(line)); };
  const std::optional<TMergeStreams> streams = ProbeMergeInputs(FFEncoder_.Decoder(), video, audio, log);
  // A failed probe ends Start here; ProbeMergeInputs writes its reason through log.
  if (!streams) return;
  TPendingMerge job{video, audio, output, settings, *streams};
  // Sync or loudness work runs first on a thread, and the job waits in FPending until
  // AlignmentEnded starts it.
  if (settings.AutoSync || NeedsLevels(settings, *streams)) {
    StartAlignment(std::move(job));
    return;
  }
  StartMerge(job);
}

// Returns false without changing the run state when the user refuses re-encoding or the task
// cannot be built, so callers refresh the buttons themselves.
bool TfrmAudioVideoMerger::StartMerge(const TPendingMerge& job) {
  const TMergeSettings& settings = job.Settings;
  const TMergeLog log = [this](const std::string& line) { Log(Q(line)); };
  const TMergeRecipe recipe = BuildMergeRecipe(settings, job.Streams, S(FConfig.ProgramFolder));
  // A lossless merge that must encode the picture says so before it runs.
  if (settings.ComboBox2 == kLosslessQuality && !recipe.Plan.Picture.Copy &&
      FDialogs->Ask(this, Q(kApplicationTitle),
                    Q("无损合并：画面需要重新编码（" + ReasonTextZh(recipe.Plan.Picture.Reason) + "）。"),
                    {"重新编码画面"}) != 0)
    return false;
  // The mix and stream plan are logged before building, so the log holds them even when building
  // fails.
  if (const std::string mix = MixTextZh(settings, job.Streams); !mix.empty()) Log(Q(mix));
  Log(Q("***Streams: " + PlanText(recipe.Plan)));
  Log(Q("***Tracks: " + recipe.Tracks));
  if (!recipe.Music.empty()) Log(Q("***Music: " + recipe.Music));
  if (BuildMergeTask(FFEncoder_, job.Video, job.Audio, job.Output, recipe.Options, log, recipe.AudioOptions) < 0)
    return false;

  // The state turns to running before ApplyPreview and the encoder start, so JobExists is already
  // true while they run.
  FRunState = TRunState::rsRunning;
  ShowRunState();
  FJobCopiesPicture = recipe.Plan.Picture.Copy;
  ApplyPreview();
  FJobStarted = std::chrono::steady_clock::now();
  // Past the video's end, an output as long as the music is sound alone.
  FTimeLeft.Start(0, settings.Length == TLength::lnLonger ? job.Streams.VDurationUs : 0);
  FJobOutput = Q(job.Output);
  // Holds the largest duration reported, for the end line.
  FJobDone = 0;
  // The alignment's result stays in sight while the job runs.
  const QString aligned = lblSync->text();
  // NewPairChosen resets the bar and clears lblSync. The alignment text saved above is put back
  // only when sync ran.
  NewPairChosen();
  if (settings.AutoSync) lblSync->setText(aligned);
  // Progress and the end arrive through the callbacks set in the constructor.
  FFEncoder_.Start(1);
  return true;
}

// FPending keeps the job on the window, and the thread works from its own copies.
void TfrmAudioVideoMerger::StartAlignment(TPendingMerge job) {
  NewPairChosen();
  FRunState = TRunState::rsAligning;
  ShowRunState();
  if (job.Settings.AutoSync) {
    ShowBarText("正在对齐…");
    Log("自动对齐（按视频原声）…");
  } else {
    ShowBarText("正在测量响度…");
    Log("测量响度…");
  }
  // A new flag for each run. The thread holds its own shared pointer, so its flag stays valid even
  // when a later run replaces FAlignStop.
  FAlignStop = std::make_shared<std::atomic<bool>>(false);
  FPending = std::move(job);
  // The thread gets copies: it never touches the window, only posts to it.
  FAlignThread = std::thread([this, stop = FAlignStop, video = FPending->Video, audio = FPending->Audio,
                              settings = FPending->Settings, streams = FPending->Streams] {
    // Progress is posted to the GUI thread and dropped once the window has left the aligning
    // state, for example after Stop.
    const auto progress = [this](double fraction) {
      QMetaObject::invokeMethod(
          this,
          [this, fraction] {
            if (FRunState == TRunState::rsAligning) ProgressBar1->setValue(static_cast<int>(fraction * 100));
          },
          Qt::QueuedConnection);
    };
    const auto stopped = [stop] { return stop->load(); };
    sync::TSyncResult result;
    // Starts as accepted, so a loudness-only run without sync passes the check below.
    result.Accepted = true;
    if (settings.AutoSync) result = AnalyzeMergePair(video, audio, streams, stopped, progress);
    TLevelResult levels;
    // Measuring is skipped after a refused sync or a stop request.
    const bool measure = NeedsLevels(settings, streams) && result.Accepted && !stop->load();
    if (measure) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (FRunState != TRunState::rsAligning) return;
            ShowBarText("正在测量响度…");
            ProgressBar1->setValue(0);
          },
          Qt::QueuedConnection);
      TMergeSettings aligned = settings;
      // Levels are measured with the sync result applied, so they match the offset the merge will
      // use.
      if (settings.AutoSync) ApplySyncResult(result, aligned);
      levels = MeasureMergeLevels(video, audio, aligned, streams, stopped, progress);
    }
    // The results are copied into a queued call. Posting it is the thread's last step, so
    // AlignmentEnded's join waits only for the return.
    QMetaObject::invokeMethod(this, [this, result, measure, levels] { AlignmentEnded(result, measure, levels); },
                              Qt::QueuedConnection);
  });
}

void TfrmAudioVideoMerger::AlignmentEnded(const sync::TSyncResult& result, bool measured, const TLevelResult& levels) {
  if (FAlignThread.joinable()) FAlignThread.join();
  // Dropped by EndAlignment (closing): nothing waits for it.
  if (!FPending) return;
  TPendingMerge job = std::move(*FPending);
  FPending.reset();
  // Back to idle before any outcome, so every early return leaves the window ready for a new
  // Start.
  FRunState = TRunState::rsIdle;
  ProgressBar1->setValue(0);
  const bool aligning = job.Settings.AutoSync;
  // A stop from either stage, or the flag set by Stop, drops the job without merging.
  if (result.Stopped || levels.Stopped || FAlignStop->load()) {
    // The message names sync only when sync ran and the measuring never began.
    Log(aligning && !measured ? "自动对齐已停止，未合并。" : "响度测量已停止，未合并。");
    ShowBarText("已停止");
    ShowRunState();
    return;
  }
  // A refused sync is reported in the log, on the sync line and in a dialog, and the job is
  // dropped.
  if (aligning && !result.Accepted) {
    const QString text = "无法自动对齐，未合并：" + Q(SyncRefusalTextZh(result)) +
                         "\n请在“合并选项…”中选择手动设置音频延迟。";
    Log("***" + text);
    Log(Q("***(" + result.Reason + ")"));
    lblSync->setText("无法自动对齐：" + Q(SyncRefusalTextZh(result)));
    ShowBarText("");
    ShowRunState();
    FDialogs->Warning(this, Q(kApplicationTitle), text);
    return;
  }
  if (aligning) {
    // The accepted sync is written into the job's settings before StartMerge builds the recipe
    // from them.
    ApplySyncResult(result, job.Settings);
    const QString said = Q("自动对齐：" + SyncResultTextZh(result));
    Log(said);
    lblSync->setText(said);
  }
  if (measured && !levels.Error.empty()) {
    const QString text = "无法测量响度，未合并：" + Q(levels.Error);
    Log("***" + text);
    ShowBarText("");
    ShowRunState();
    FDialogs->Warning(this, Q(kApplicationTitle), text);
    return;
  }
  if (measured) {
    // The measured levels go into the stream data that BuildMergeRecipe reads.
    job.Streams.Levels = levels.Levels;
    Log(Q("响度：" + LevelTextZh(levels, job.Settings)));
  }
  ShowBarText("");
  // When StartMerge declines, the state is already idle and only the buttons need refreshing.
  if (!StartMerge(job)) ShowRunState();
}

// Sets the stop flag, waits for the thread and drops the job, so the AlignmentEnded call it posted
// finds no FPending and returns. A stopping state becomes idle only once the encoder is no longer
// working.
void TfrmAudioVideoMerger::EndAlignment() {
  if (FAlignStop) FAlignStop->store(true);
  if (FAlignThread.joinable()) FAlignThread.join();
  FPending.reset();
  if (FRunState == TRunState::rsAligning || (FRunState == TRunState::rsStopping && !FFEncoder_.Working()))
    FRunState = TRunState::rsIdle;
}

void TfrmAudioVideoMerger::btnPauseClick() {
  // The job may have ended with its end not yet on the screen: nothing to pause.
  if (FRunState != TRunState::rsRunning || FFEncoder_.Terminated()) return;
  FFEncoder_.Pause();
  FRunState = TRunState::rsPaused;
  ShowRunState();
}

void TfrmAudioVideoMerger::btnResumeClick() {
  // Ignored unless paused, so a stray click never restarts anything.
  if (FRunState != TRunState::rsPaused) return;
  FFEncoder_.Resume();
  FRunState = TRunState::rsRunning;
  ShowRunState();
}

void TfrmAudioVideoMerger::btnStopClick() {
  if (FRunState == TRunState::rsAligning) {
    // The analysis ends at its next check; its result then frees the window.
    FAlignStop->store(true);
    FRunState = TRunState::rsStopping;
    ShowRunState();
    return;
  }
  if (FFEncoder_.Paused()) {
    FFEncoder_.Resume();
    FFEncoder_.Stop(true);
  }
  // Stop is disabled at once, before the stop request.
  btnStop->setEnabled(false);
  FFEncoder_.Stop(true);
  // The pair stays chosen: merging it again with other settings needs no new picking.
  // The run's end may have come during the wait; until then it is still stopping.
  if (FRunState != TRunState::rsIdle) FRunState = TRunState::rsStopping;
  ShowRunState();
}

bool TfrmAudioVideoMerger::JobExists() const {
  // Also true while FRunState is idle if the encoder is still working and has not terminated.
  return FRunState != TRunState::rsIdle || (FFEncoder_.Working() && !FFEncoder_.Terminated());
}

// Maps FRunState and FStartReady onto the buttons and pictures. For example, when paused, Start
// and Resume are enabled, Pause is off and Stop is on, and the active Start and Stop pictures
// show.
void TfrmAudioVideoMerger::ShowRunState() {
  const bool running = FRunState == TRunState::rsRunning, paused = FRunState == TRunState::rsPaused;
  const bool idle = FRunState == TRunState::rsIdle, aligning = FRunState == TRunState::rsAligning;
  // Start, or resume while paused: the button and the picture agree.
  const bool start = (idle && FStartReady) || paused;
  btnStart->setEnabled(start);
  btnPause->setEnabled(running);
  btnResume->setEnabled(paused);
  btnStop->setEnabled(running || paused || aligning);
  ShowPictures(start, running, running || paused || aligning);
  // Nothing that changes the job's files while one exists.
  for (QWidget* w : std::initializer_list<QWidget*>{btnVideo, btnAudio, Image8, Image10}) w->setEnabled(idle);
  // Output needs both inputs to exist as files, checked again on every refresh.
  btnOpen->setEnabled(idle && FileExists(txtVideo->text()) && FileExists(txtAudio->text()));
}

// Elapsed time runs from FJobStarted, which StartMerge sets; the status line and the time-left
// estimate both use it.
void TfrmAudioVideoMerger::FFEncoderProgress(TFFEncoder&, const TProgressInfo& AProgressInfo) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - FJobStarted);
  lblStatus->setText(Q(ProgressStatusText(AProgressInfo.FrameNumber, AProgressInfo.FPS, AProgressInfo.CurrentSize,
                                          elapsed.count())));
  // Keeps the largest duration seen, so a later, smaller report cannot lower it.
  FJobDone = std::max<std::int64_t>(FJobDone, AProgressInfo.CurrentDuration);
  // Without a percentage, the bar, the label and the time left keep their last values.
  if (const std::optional<int> percent = ProgressPercent(AProgressInfo.CurrentDuration, AProgressInfo.TotalDuration)) {
    ProgressBar1->setValue(*percent);
    lbjdt->setText(Q(ProgressPercentText(*percent)));
    const double left = FTimeLeft.Update(static_cast<double>(elapsed.count()) / 1e6, AProgressInfo.CurrentDuration,
                                         AProgressInfo.TotalDuration);
    // A negative estimate means there is none yet, and the bar keeps its text.
    if (left >= 0) ShowBarText(Q(TimeLeftLabel(left)));
  }
}

// An empty text also hides the bar's text area.
void TfrmAudioVideoMerger::ShowBarText(const QString& text) {
  ProgressBar1->setFormat(text);
  ProgressBar1->setTextVisible(!text.isEmpty());
}

// A negative TaskIndex resets the window after the whole run; any other index reports one task's
// outcome in the bar and the log.
void TfrmAudioVideoMerger::FFEncoderTerminate(TFFEncoder&, const TTerminateInfo& ATerminateInfo) {
  if (ATerminateInfo.TaskIndex < 0) {
    // A new Start begins a new job; nothing is left to pause or stop. A Pause
    // that came as the job ended holds nothing, and must not hold the next.
    if (FFEncoder_.Paused()) FFEncoder_.Resume();
    FRunState = TRunState::rsIdle;
    FJobCopiesPicture = false;
    // A notice stays after the job (a copy may take a blink) until the
    // preview is switched off or the next job starts.
    // The pair stays ready for another merge.
    FStartReady = ListView1->rowCount() > 1;
    ShowRunState();
  } else {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FJobStarted).count();
    // An exception outranks Finished; a task with neither counts as stopped.
    const TJobResult result = ATerminateInfo.Exception  ? TJobResult::jrFailed
                              : ATerminateInfo.Finished ? TJobResult::jrFinished
                                                        : TJobResult::jrStopped;
    if (result == TJobResult::jrFinished) {
      ProgressBar1->setValue(100);
      lbjdt->setText(Q(ProgressPercentText(100)));
    }
    ShowBarText(Q(JobResultText(result, seconds, FJobDone)));
    Log(Q(JobResultLogLine(result, S(FJobOutput), seconds, FJobDone, ATerminateInfo.ExceptionMsg)));
  }
  // Errors and warnings reach a dialog on both kinds of call.
  if (ATerminateInfo.Exception) {
    FDialogs->Warning(this, Q(kApplicationTitle), Q(ATerminateInfo.ExceptionMsg));
  } else if (!ATerminateInfo.Warning.empty()) {
    // The file is complete, but shorter than its input promised.
    Log(Q("***" + ATerminateInfo.Warning));
    FDialogs->Warning(this, Q(kApplicationTitle), Q(ATerminateInfo.Warning));
  }
}

// --- Closing, dragging and the rest ---

void TfrmAudioVideoMerger::FormCloseQuery() {
  // Shared by closing and the destructor. The callbacks are cleared before Stop, so the encoder no
  // longer calls into the window, and the logger's callback is cleared too.
  EndAlignment();
  FFEncoder_.SetOnProgress(nullptr);
  FFEncoder_.SetOnTerminate(nullptr);
  FFEncoder_.Stop(true);
  FFLogger().SetOnLog(nullptr);
}

void TfrmAudioVideoMerger::closeEvent(QCloseEvent* event) {
  // Closing ends the job as Stop does, keeping what was written: only when the user says so.
  // An alignment has written nothing: it just stops.
  if (!FPending && JobExists() && !FFEncoder_.Terminated() &&
      FDialogs->Ask(this, Q(kApplicationTitle),
                    QString("正在合并“%1”。\n关闭窗口会停止合并，已合并的部分保留在该文件中。").arg(FJobOutput),
                    {"停止合并并关闭", "继续合并"}) != 0) {
    // Any answer other than the first keeps the window open and the merge going.
    event->ignore();
    return;
  }
  FormCloseQuery();
  // The log is a separate top-level window, so it is closed explicitly.
  mmoLog->close();
  delete FPreviewNotice;
  event->accept();
}

void TfrmAudioVideoMerger::Image19Click() { close(); }

// Hands the move to the window system, which drags the frameless window; without a native window
// nothing happens.
void TfrmAudioVideoMerger::FormMouseDown() {
  if (QWindow* window = windowHandle()) window->startSystemMove();
}

// Any press no child control takes starts a window drag.
void TfrmAudioVideoMerger::mousePressEvent(QMouseEvent* event) {
  FormMouseDown();
  event->accept();
}

// Offers the same actions as F12, the choices button and F11; the preview entry shows the switch's
// current state.
void TfrmAudioVideoMerger::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction("显示日志\tF12", this, &TfrmAudioVideoMerger::ShowLog);
  menu.addAction("合并选项…", this, &TfrmAudioVideoMerger::ChoicesClick);
  QAction* preview = menu.addAction("预览\tF11", this, &TfrmAudioVideoMerger::chkPreviewClick);
  preview->setCheckable(true);
  preview->setChecked(chkPreview->isChecked());
  menu.exec(event->globalPos());
}

void TfrmAudioVideoMerger::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F12) {
    ShowLog();
    return;
  }
  if (event->key() == Qt::Key_F11) {
    chkPreviewClick();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmAudioVideoMerger::dragEnterEvent(QDragEnterEvent* event) {
  // Accepts any drag that carries URLs; the files are judged on drop.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TfrmAudioVideoMerger::dropEvent(QDropEvent* event) {
  if (RefusedDuringJob()) return;
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) paths << url.toLocalFile();
  // The drop is accepted only when at least one file was taken.
  if (TakeFiles(paths, false)) event->acceptProposedAction();
}

// Files named at start-up: a file of unknown kind is taken as video when it comes first and as
// audio otherwise.
void TfrmAudioVideoMerger::OpenFiles(const QStringList& paths) {
  if (RefusedDuringJob()) return;
  TakeFiles(paths, true);
}

// Each accepted path replaces the video or the audio label by its kind, so with several of one
// kind the last one wins. Refused files are listed together in one warning.
bool TfrmAudioVideoMerger::TakeFiles(const QStringList& paths, bool byPosition) {
  bool any = false;
  QStringList refused;
  for (qsizetype i = 0; i < paths.size(); ++i) {
    // Command-line paths may be relative, so they are made absolute against the current folder.
    const QString path = byPosition ? QFileInfo(paths[i]).absoluteFilePath() : paths[i];
    TMediaKind kind = KnownKind(path);
    // Named on a command line, a file of no listed kind is taken by its place.
    if (kind == TMediaKind::mkOther && byPosition) kind = i == 0 ? TMediaKind::mkVideo : TMediaKind::mkAudio;
    // Dropped, it is taken by what the engine finds in it, or the user is told why not.
    QString problem;
    if (kind == TMediaKind::mkOther) kind = ProbedKind(path, problem);
    if (kind == TMediaKind::mkOther) {
      refused << QString("“%1”：%2").arg(QFileInfo(path).fileName(), problem);
      continue;
    }
    (kind == TMediaKind::mkVideo ? txtVideo : txtAudio)->setText(path);
    any = true;
  }
  if (!refused.isEmpty())
    FDialogs->Warning(this, Q(kApplicationTitle), "无法使用这些文件：\n" + refused.join("\n"));
  // When nothing was taken, the labels and the table stay as they were.
  if (!any) return false;
  AddLV(txtVideo->text(), txtAudio->text());
  NewPairChosen();
  FileChosen();
  return true;
}

void TfrmAudioVideoMerger::OpenAddress(const QString& address) { FDialogs->OpenUrl(QUrl(address)); }

void TfrmAudioVideoMerger::btnWebSiteClick() {
  // The program's file name without its extension goes into the site address.
  const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
  OpenAddress(Q(WebSiteAddress(S(FConfig.WebAddress), S(exe))));
}

// The footer opens the configured address in lower case.
void TfrmAudioVideoMerger::Label7Click() { OpenAddress(FConfig.WebAddress.toLower()); }

void TfrmAudioVideoMerger::SpeedButton2Click() {
  // Opens the folder typed in Edit1 as a local file URL.
  FDialogs->OpenUrl(QUrl::fromLocalFile(Edit1->text().trimmed()));
}

// Picks the output folder through a save dialog, and the chosen file's folder goes into Edit1 with
// a trailing '/'.
void TfrmAudioVideoMerger::SpeedButton3Click() {
  const QString chosen =
      FDialogs->SaveFile(this, Q(kSaveFilter), "mp4", LastFolder(kLastOutputFolder, Edit1->text().trimmed()) + "/");
  if (chosen.isEmpty()) return;
  RememberFolder(kLastOutputFolder, chosen);
  // Setting the text also fires the textChanged handler connected in FormCreate.
  Edit1->setText(QFileInfo(chosen).absolutePath() + "/");
  if (!txtVideo->text().isEmpty() || !txtAudio->text().isEmpty()) SetVideoParams();
  // A name typed in the dialog is the output's, as with the Output button.
  if (!QFileInfo(chosen).fileName().isEmpty()) {
    // Set after SetVideoParams, which clears FChosenOutput, so the typed name survives.
    txtOutput->setText(chosen);
    FChosenOutput = chosen;
  }
}

// Only the footer is filtered. Its release is consumed, and every other event goes on to the
// default filter.
bool TfrmAudioVideoMerger::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label7) {
    switch (event->type()) {
      case QEvent::Enter:
        Label7->setStyleSheet("color: rgb(192, 220, 192);");
        break;
      case QEvent::Leave:
        Label7->setStyleSheet("color: white;");
        break;
      case QEvent::MouseButtonRelease:
        Label7Click();
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace qv
