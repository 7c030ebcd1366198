/*
 * Qt versions of the merge window's dialogs: file pickers fed by "name|patterns" filter strings, a
 * warning box, a question box with caller-given choices, the merge choices form and opening a URL
 * on the desktop. MergeChoices builds its form from the settings it is given. It keeps OK from
 * closing while a track title or language is invalid, and it writes the fields back into settings
 * only after OK, so Cancel leaves them unchanged.
 */
#include "app/MergeDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QFormLayout>
#include <QSpinBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <algorithm>

#include "merge/MergeMix.h"
#include "merge/TrackNames.h"

namespace qv {

// Turns alternating name and pattern parts into Qt's form, e.g. "Video|*.MP4;*.MKV|All|*" gives
// "Video (*.MP4 *.MKV *.mp4 *.mkv);;All (*)". A string without '|' is returned unchanged, and a
// trailing name with no pattern part is dropped.
QString QtFilter(const QString& filter) {
  const QStringList parts = filter.split('|');
  if (parts.size() < 2) return filter;
  QStringList entries;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    // The lists are upper case; Linux file names are case-sensitive.
    const QStringList given = patterns;
    // Each pattern gains its lower- and upper-case forms. removeDuplicates keeps first
    // occurrences, so the given patterns come first, e.g. "*.MP4" adds only "*.mp4".
    for (const QString& p : given) patterns << p.toLower() << p.toUpper();
    patterns.removeDuplicates();
    entries << parts[i] + " (" + patterns.join(' ') + ")";
  }
  return entries.join(";;");
}

// Returns the chosen existing file, or an empty string when the dialog is cancelled. An empty
// folder leaves the dialog's own start directory.
QString TQtMergeDialogs::OpenFile(QWidget* parent, const QString& filter, const QString& folder) {
  QFileDialog dialog(parent);
  if (!folder.isEmpty()) dialog.setDirectory(folder);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter(QtFilter(filter));
  dialog.setOption(QFileDialog::ReadOnly, false);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

// Returns the chosen path, or empty when cancelled. The dialog adds defaultSuffix to a typed name
// that has none, and it preselects proposedName.
QString TQtMergeDialogs::SaveFile(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                                  const QString& proposedName) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QtFilter(filter));
  dialog.setDefaultSuffix(defaultSuffix);
  dialog.selectFile(proposedName);
  // Start asks about an existing output, under the name the container gives it.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

void TQtMergeDialogs::Warning(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox::warning(parent, caption, text);
}

// Returns the clicked choice's index in choices. The added Cancel button, which is also the Escape
// button, is not in the list, so cancelling gives -1.
int TQtMergeDialogs::Ask(QWidget* parent, const QString& caption, const QString& text, const QStringList& choices) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, parent);
  QList<QAbstractButton*> buttons;
  for (const QString& choice : choices) buttons << box.addButton(choice, QMessageBox::AcceptRole);
  box.setEscapeButton(box.addButton("取消", QMessageBox::RejectRole));
  box.exec();
  return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

bool TQtMergeDialogs::MergeChoices(QWidget* parent, TMergeSettings& settings) {
  QDialog dialog(parent);
  dialog.setWindowTitle("合并选项");
  auto* form = new QFormLayout(&dialog);
  auto* keep = new QCheckBox("保留原视频的声音（作为第二音轨）", &dialog);
  keep->setChecked(settings.KeepOwnSound);
  form->addRow(keep);
  auto* extra = new QCheckBox("保留原视频的其他音轨和字幕", &dialog);
  extra->setChecked(settings.KeepExtraTracks);
  form->addRow(extra);
  // The mix: players that play only the first track then play both sounds.
  auto* mix = new QCheckBox("混合为一条音轨", &dialog);
  mix->setObjectName("mix");
  mix->setChecked(settings.Mix);
  mix->setToolTip("第一音轨为视频原声，音乐在其下（多数播放器只播放第一音轨）；视频没有声音时第一音轨只有音乐");
  form->addRow(mix);
  auto* duck = new QCheckBox("有人声时压低音乐", &dialog);
  duck->setObjectName("duck");
  duck->setChecked(settings.Duck);
  form->addRow(duck);
  auto* level = new QDoubleSpinBox(&dialog);
  level->setObjectName("musicLevel");
  level->setRange(-60, 20);
  level->setDecimals(1);
  level->setSuffix(" LU");
  level->setValue(settings.MusicLevelDb);
  level->setToolTip("音乐的响度相对于视频原声（按 EBU R128 测量）");
  form->addRow("音乐音量（相对原声）", level);
  // Ducking and the music level apply only to a mix, so their boxes follow the mix box: they are
  // set once from the settings, then again on each toggle.
  const auto mixChosen = [duck, level](bool on) {
    duck->setEnabled(on);
    level->setEnabled(on);
  };
  mixChosen(settings.Mix);
  QObject::connect(mix, &QCheckBox::toggled, &dialog, mixChosen);
  auto* loudness = new QComboBox(&dialog);
  loudness->setObjectName("loudness");
  for (std::string_view entry : kLoudnessEntries)
    loudness->addItem(QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size())));
  // The loudness target is found by exact value in kLoudnessTargets, and the same index selects
  // the entry in kLoudnessEntries. A value not in the table shows entry 0, so OK then stores
  // kLoudnessTargets[0].
  const auto target = std::find(kLoudnessTargets.begin(), kLoudnessTargets.end(), settings.LoudnessLufs);
  loudness->setCurrentIndex(target == kLoudnessTargets.end() ? 0 : static_cast<int>(target - kLoudnessTargets.begin()));
  loudness->setToolTip("每条音轨先测量再调整到所选响度，峰值不超过 -1 dBTP；无损合并时音轨因此重新编码");
  form->addRow("响度", loudness);
  auto* align = new QComboBox(&dialog);
  align->setObjectName("align");
  align->addItems({"手动（按音频延迟）", "自动对齐（按视频原声）"});
  align->setCurrentIndex(settings.AutoSync ? 1 : 0);
  align->setToolTip("自动对齐：开始时先比对音频文件和视频原声，求出延迟和时钟漂移再合并；对不上时不合并并说明原因");
  form->addRow("对齐方式", align);
  auto* delay = new QSpinBox(&dialog);
  delay->setObjectName("delay");
  // The delay may be up to 3600000 ms, one hour, either way, in 100 ms steps.
  delay->setRange(-3600000, 3600000);
  delay->setSingleStep(100);
  delay->setSuffix(" 毫秒");
  delay->setValue(settings.AudioDelayMs);
  delay->setToolTip("正数：音频晚开始；负数：跳过音频的开头");
  form->addRow("音频延迟", delay);
  // The found delay replaces a typed one.
  delay->setEnabled(!settings.AutoSync);
  // Index 0 is the manual choice; picking the automatic one disables the delay box.
  QObject::connect(align, &QComboBox::currentIndexChanged, delay, [delay](int index) { delay->setEnabled(index == 0); });
  auto* length = new QComboBox(&dialog);
  length->addItems({"与较长的文件相同", "与视频相同", "循环音频直到视频结束"});
  // The entry order must follow TLength's values, because the index is cast to and from it. The
  // same holds for the deinterlace list and TDeinterlace.
  length->setCurrentIndex(static_cast<int>(settings.Length));
  form->addRow("输出长度", length);
  auto* deinterlace = new QComboBox(&dialog);
  deinterlace->setObjectName("deinterlace");
  for (std::string_view entry : kDeinterlaceEntries) deinterlace->addItem(QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size())));
  deinterlace->setCurrentIndex(static_cast<int>(settings.Deinterlace));
  deinterlace->setToolTip("重新编码画面时去隔行；无损合并复制画面时保持原样，选“总是去隔行”则重新编码");
  form->addRow("去隔行", deinterlace);
  // Each fade box covers 0 to 3600 s in 0.5 s steps. At 0 it shows its special text instead of a
  // number.
  const auto fade = [&](const char* name, double seconds, const QString& tip) {
    auto* box = new QDoubleSpinBox(&dialog);
    box->setObjectName(name);
    box->setRange(0, 3600);
    box->setDecimals(1);
    box->setSingleStep(0.5);
    box->setSuffix(" 秒");
    box->setSpecialValueText("不淡化");
    box->setValue(seconds);
    box->setToolTip(tip);
    return box;
  };
  auto* fadeIn = fade("fadeIn", settings.FadeInSec, "音频文件的声音从开始处逐渐变大");
  form->addRow("音乐淡入（秒）", fadeIn);
  auto* fadeOut = fade("fadeOut", settings.FadeOutSec,
                       "音频文件的声音在结束处逐渐变小；输出长度与视频相同或循环时，在视频最后一帧处淡出完毕");
  form->addRow("音乐淡出（秒）", fadeOut);
  // Titles and languages of the first two audio tracks; empty keeps the default.
  struct TTrackFields {
    QLineEdit* Title;
    QComboBox* Language;
  };
  // Track 1 shows kMusicTitle as its placeholder and track 2 shows kOwnSoundTitle. The placeholder
  // is visible only while the field is empty.
  TTrackFields tracks[2];
  const std::string_view defaults[2] = {kMusicTitle, kOwnSoundTitle};
  for (int i = 0; i < 2; ++i) {
    const int number = i + 1;
    auto* title = new QLineEdit(QString::fromStdString(TrackTitle(settings, number)), &dialog);
    title->setObjectName(QString("title%1").arg(number));
    title->setPlaceholderText(QString::fromUtf8(defaults[i].data(), static_cast<qsizetype>(defaults[i].size())));
    auto* language = new QComboBox(&dialog);
    language->setObjectName(QString("lang%1").arg(number));
    language->setEditable(true);
    // The language box is editable, so a typed code is also accepted if it passes the check on OK.
    // Its empty first entry leaves the field blank.
    language->addItems({"", "und", "zho", "eng", "jpn", "kor", "fra", "deu", "spa", "rus", "ita", "por"});
    language->setEditText(QString::fromStdString(TrackLanguage(settings, number)));
    language->setToolTip("ISO 639-2 语言代码（三个字母）；留空则沿用来源的语言，没有则为 und");
    auto* row = new QHBoxLayout;
    row->addWidget(title, 1);
    row->addWidget(language);
    form->addRow(QString("音轨 %1 标题和语言").arg(number), row);
    tracks[i] = {title, language};
  }
  auto* problem = new QLabel(&dialog);
  problem->setObjectName("problem");
  problem->setStyleSheet("color: #c00000");
  problem->hide();
  form->addRow(problem);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  // The dialog stays open until every title and language can be written.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
    for (int i = 0; i < 2; ++i) {
      const QString title = tracks[i].Title->text().trimmed();
      const QString language = tracks[i].Language->currentText().trimmed();
      QString why;
      if (!title.isEmpty() && !TitleProblem(title.toStdString()).empty())
        why = QString("音轨 %1 的标题不能含控制字符，且最长 %2 字节").arg(i + 1).arg(kMaxTitleBytes);
      else if (!language.isEmpty() && LanguageCode(language.toStdString()).empty())
        why = QString("音轨 %1 的语言“%2”不是 ISO 639-2 代码（三个字母，如 zho、eng、und）").arg(i + 1).arg(language);
      if (!why.isEmpty()) {
        problem->setText(why);
        problem->show();
        return;
      }
    }
    dialog.accept();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  // Nothing below runs on cancel, so the caller's settings keep their old values.
  if (dialog.exec() != QDialog::Accepted) return false;
  settings.FadeInSec = fadeIn->value();
  settings.FadeOutSec = fadeOut->value();
  for (int i = 0; i < 2; ++i) {
    SetTrackTitle(settings, i + 1, tracks[i].Title->text().trimmed().toStdString());
    // Titles are stored trimmed. Languages are stored as LanguageCode returns them, after the OK
    // check has refused any non-empty code it rejects.
    SetTrackLanguage(settings, i + 1, LanguageCode(tracks[i].Language->currentText().trimmed().toStdString()));
  }
  settings.KeepOwnSound = keep->isChecked();
  settings.KeepExtraTracks = extra->isChecked();
  settings.Mix = mix->isChecked();
  settings.Duck = duck->isChecked();
  settings.MusicLevelDb = level->value();
  // std::max turns an index of -1, which a combo with no current item gives, into 0 before it is
  // used as a table index.
  settings.LoudnessLufs = kLoudnessTargets[static_cast<std::size_t>(std::max(loudness->currentIndex(), 0))];
  settings.AudioDelayMs = delay->value();
  settings.AutoSync = align->currentIndex() == 1;
  settings.Length = static_cast<TLength>(length->currentIndex());
  settings.Deinterlace = static_cast<TDeinterlace>(deinterlace->currentIndex());
  return true;
}

void TQtMergeDialogs::OpenUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace qv
