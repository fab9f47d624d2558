/*
 * Serves the window's boxes, clocks, log output, path and exit through Qt and the C library. The
 * question box is built from the warning box, so both share one caption and show their text as
 * plain text. AskYesNo keeps its box in openQuestion_ while its nested event loop runs, and
 * CloseQuestion, called from an event inside that loop, ends the box through it.
 */
#include "app/qt_platform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/text_codec.h"

QtPlatform::QtPlatform() { uptime_.start(); }

std::unique_ptr<QMessageBox> QtPlatform::MakeMessageBox(const std::string& text) {
    const QString caption = QFileInfo(QString::fromStdString(ModuleFileName())).completeBaseName();
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, caption, QString(), QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setText(ToQt(text));
    return box;
}

std::unique_ptr<QMessageBox> QtPlatform::MakeQuestionBox(const std::string& text, const std::string& yes,
                                                         const std::string& no) {
    std::unique_ptr<QMessageBox> box = MakeMessageBox(text);
    box->setIcon(QMessageBox::Question);
    // Replaces the OK button; must precede the button() calls below, which return null for a
    // button the box lacks.
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->button(QMessageBox::Yes)->setText(ToQt(yes));
    box->button(QMessageBox::No)->setText(ToQt(no));
    // Enter on a box that pops up under a busy hand must not stop a run.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box;
}

int QtPlatform::MessageBox(const std::string& text) {
    return MakeMessageBox(text)->exec() == QMessageBox::Ok ? kIdOk : 0;
}

bool QtPlatform::AskYesNo(const std::string& text, const std::string& yes, const std::string& no) {
    const std::unique_ptr<QMessageBox> box = MakeQuestionBox(text, yes, no);
    // A question asked inside another's loop replaces it here; the outer one
    // is closed by hand if at all.
    const QPointer<QMessageBox> outer = openQuestion_;
    openQuestion_ = box.get();
    const bool answer = box->exec() == QMessageBox::Yes;
    openQuestion_ = outer;
    return answer;
}

void QtPlatform::CloseQuestion() {
    // Makes the pending exec() return No, so AskYesNo itself restores openQuestion_ and answers
    // false.
    if (QMessageBox* box = openQuestion_.data()) box->done(QMessageBox::No);
}

std::uint32_t QtPlatform::TickCount() {
    // The cast keeps the low 32 bits: 4294967301 ms elapsed reads as 5.
    return static_cast<std::uint32_t>(uptime_.elapsed());
}

std::int64_t QtPlatform::TimeSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void QtPlatform::DebugOutput(const std::string& piece) {
    std::fwrite(piece.data(), 1, piece.size(), stderr);
    std::fflush(stderr);
}

std::string QtPlatform::ModuleFileName() {
    return QCoreApplication::applicationFilePath().toStdString();
}

bool QtPlatform::FileExists(const std::string& path) {
    // A folder of that name counts as absent.
    return QFileInfo(QString::fromStdString(path)).isFile();
}

void QtPlatform::PostQuitMessage(int exitCode) { QCoreApplication::exit(exitCode); }

void QtPlatform::ExitProcess(int exitCode) {
    // _Exit runs no destructors or atexit handlers and need not flush streams.
    std::fflush(stderr);
    std::_Exit(exitCode);
}
