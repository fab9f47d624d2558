#include "app/qt_platform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/text_codec.h"

QtPlatform::QtPlatform() { uptime_.start(); }

int QtPlatform::MessageBox(const std::string& text) {
    const QString caption = QFileInfo(QString::fromStdString(ModuleFileName())).completeBaseName();
    QMessageBox box(QMessageBox::Warning, caption, ToQt(text), QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok ? kIdOk : 0;
}

std::uint32_t QtPlatform::TickCount() {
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
    return QFileInfo(QString::fromStdString(path)).isFile();
}

void QtPlatform::PostQuitMessage(int exitCode) { QCoreApplication::exit(exitCode); }

void QtPlatform::ExitProcess(int exitCode) {
    std::fflush(stderr);
    std::_Exit(exitCode);
}
