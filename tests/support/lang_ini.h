// A lang.ini for the window's tests: the file the window reads its texts
// and its pause from, written where a test wants it.
#pragma once

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <string>

// Writes `content` (sections and entries as the file has them) as
// `folder`/lang.ini and returns its path.
inline std::string WriteLangIni(const QString& folder, const std::string& content) {
    const QString path = QDir(folder).filePath(QStringLiteral("lang.ini"));
    QFile ini(path);
    EXPECT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(content.data(), static_cast<qint64>(content.size()));
    return path.toStdString();
}
