// The window's own command-line options. Anything else on the line is left
// alone: Qt's options (-platform, -style, ...) are Qt's, and the demo
// switch's value (--demo=FILE) is read by ParseDemoSwitch.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

struct WindowOptions {
    bool help = false;
    bool version = false;
    std::string langFile;       // --lang FILE: the texts instead of lang.ini beside the executable
    std::string packageFolder;  // --package DIR: the package files' only folder
    QString usageError;         // not empty: the line cannot be obeyed
    QString helpText;
};

// `arguments` as QCoreApplication::arguments() gives them, program first.
WindowOptions ParseWindowOptions(const QStringList& arguments);
