/*
 * Puts questions on the screen with Qt and turns the answers into the program's own types. Message
 * boxes and file dialogs lift the wait cursor through a NormalCursor that lives as long as the
 * call, sit over the active window and block in exec until the user answers. ChooseFile hands its
 * dialog to RunDialog, which is virtual, so a subclass can drive the real dialog itself. The free
 * functions prepare filters and texts for these questions and write the log to standard error.
 */
#include "app/window/prompter.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <QRegularExpression>

namespace tabulon::window {

// Parts 0 and 1 make the first filter, parts 2 and 3 the second. A label left at the end without a
// pattern is dropped, and an empty text gives an empty list.
QStringList NameFilters(std::string_view filter) {
  QStringList out;
  const QStringList parts = QString::fromUtf8(filter.data(), static_cast<qsizetype>(filter.size()))
                                .split(QLatin1Char('|'));
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    // "*.*" means every file, names without a full stop included.
    QString pattern = parts[i + 1].trimmed();
    if (pattern == QStringLiteral("*.*")) pattern = QStringLiteral("*");
    out << parts[i].trimmed() + QStringLiteral(" (") + pattern + QStringLiteral(")");
  }
  return out;
}

bool WindowLogOn() {
  // The environment is read once, at the first call; setting or clearing the variable later in the
  // process changes nothing.
  static const bool on = std::getenv("TABULON_TEST_WINDOW_LOG") != nullptr;
  return on;
}

void WindowLog(const std::string& text) {
  if (!WindowLogOn()) return;
  std::string line;
  // Line breaks are written as the two characters \n and carriage returns dropped, so that one
  // message stays one line of the log.
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c != '\r') {
      line += c;
    }
  }
  std::fprintf(stderr, "window: %s\n", line.c_str());
  std::fflush(stderr);
}

namespace {

// The arguments of a command line for a POSIX shell: split at blanks outside
// single quotes.
QStringList ShellWords(const QString& line) {
  QStringList words;
  QString word;
  bool quoted = false;
  for (QChar c : line) {
    // The quote itself stays in the word, so the pieces can be pasted back unchanged: to='/a
    // b/c.xls' DRV=TXT gives two words, the first with its blank and both quotes.
    if (c == QLatin1Char('\'')) quoted = !quoted;
    if (c == QLatin1Char(' ') && !quoted) {
      if (!word.isEmpty()) words << word;
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.isEmpty()) words << word;
  return words;
}

}  // namespace

QString MessageText(const std::string& text) {
  constexpr qsizetype kWidth = 64;  // characters a line of the box shows unbroken
  const QStringList lines =
      QString::fromStdString(text).remove(QLatin1Char('\r')).split(QLatin1Char('\n'));
  QStringList out;
  for (const QString& line : lines) {
    if (line.size() <= kWidth || !line.trimmed().endsWith(QStringLiteral("/Auto"))) {
      out << line;
      continue;
    }
    // A shell reads the lines back as one command: each but the last ends in
    // a backslash.
    QString current;
    for (const QString& word : ShellWords(line)) {
      // The width counts the blank before the word but not the " \" added at a break. A word
      // longer than the width gets a line of its own, uncut.
      if (!current.isEmpty() && current.size() + 1 + word.size() > kWidth) {
        out << current + QStringLiteral(" \\");
        current = QStringLiteral("  ");
      }
      // After a break the line holds just its two-blank indent, which needs no further blank
      // before the first word.
      if (!current.trimmed().isEmpty()) current += QLatin1Char(' ');
      current += word;
    }
    out << current;
  }
  return out.join(QLatin1Char('\n'));
}

NormalCursor::NormalCursor() {
  // The arrow is pushed on Qt's stack of override cursors only if one is set, and the destructor
  // pops just what was pushed. Nested uses, as ChooseFile calling RunDialog, therefore unwind to
  // the wait cursor.
  if (QApplication::overrideCursor() != nullptr) {
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    pushed_ = true;
  }
}

NormalCursor::~NormalCursor() {
  if (pushed_) QApplication::restoreOverrideCursor();
}

platform::Answer QtPrompter::MessageBox(const std::string& caption, const std::string& text,
                                        platform::Icon icon, platform::Buttons buttons) {
  NormalCursor cursor;
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(QString::fromStdString(caption));
  // Plain text keeps Qt from reading a path or message with "<" in it as markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(MessageText(text));
  // The text can be copied, the command line of a run for one.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  WindowLog("message: " + text);
  switch (icon) {
    case platform::Icon::kInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case platform::Icon::kWarning:
      box.setIcon(QMessageBox::Warning);
      break;
    case platform::Icon::kError:
      box.setIcon(QMessageBox::Critical);
      break;
    case platform::Icon::kQuestion:
      box.setIcon(QMessageBox::Question);
      break;
  }
  switch (buttons) {
    case platform::Buttons::kOk:
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case platform::Buttons::kOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case platform::Buttons::kYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case platform::Buttons::kAbortIgnore:
      box.setStandardButtons(QMessageBox::Abort | QMessageBox::Ignore);
      box.setDefaultButton(QMessageBox::Abort);
      break;
  }
  switch (box.exec()) {
    case QMessageBox::Cancel:
      return platform::Answer::kCancel;
    case QMessageBox::Yes:
      return platform::Answer::kYes;
    case QMessageBox::No:
      return platform::Answer::kNo;
    case QMessageBox::Abort:
      return platform::Answer::kAbort;
    case QMessageBox::Ignore:
      return platform::Answer::kIgnore;
    default:
      return platform::Answer::kOk;
  }
}

void QtPrompter::SetClipboardText(const std::string& text) {
  QApplication::clipboard()->setText(QString::fromStdString(text));
}

std::string QtPrompter::ClipboardText() { return QApplication::clipboard()->text().toStdString(); }

bool QtPrompter::ChooseFile(const FileQuestion& question, std::string* chosen) {
  NormalCursor cursor;
  QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(question.title),
                     QDir::currentPath());
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilters(NameFilters(question.filter));
  if (question.save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (question.add_extension) {
      auto suffix = [&dialog](const QString& filter) {
        // "Excel files (*.XLS *.xlsx)" gives "xls".
        const qsizetype star = filter.indexOf(QStringLiteral("*."));
        QString ext = star < 0 ? QString() : filter.mid(star + 2);
        ext = ext.left(ext.indexOf(QRegularExpression(QStringLiteral("[ )]")))).toLower();
        dialog.setDefaultSuffix(ext == QStringLiteral("*") ? QString() : ext);
      };
      // Set once for the filter shown first, then again whenever the user picks another. "Text
      // files (*.Txt)" gives "txt"; "All files (*)" has no "*." and so leaves typed names without
      // a suffix.
      suffix(dialog.selectedNameFilter());
      QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, suffix);
    }
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  const QString current = QString::fromStdString(question.current).trimmed();
  if (!current.isEmpty()) dialog.selectFile(current);
  // On a cancelled dialog the caller's string is left as it was.
  if (RunDialog(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  *chosen = dialog.selectedFiles().first().toStdString();
  return true;
}

int QtPrompter::RunDialog(QDialog* dialog) {
  NormalCursor cursor;
  return dialog->exec();
}

}  // namespace tabulon::window
