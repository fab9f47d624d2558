// The application object: starts the one main dialog and ends the process
// when it closes.
#pragma once

#include <QApplication>

class Ckvx_downloaderApp {
public:
    Ckvx_downloaderApp(int& argc, char** argv);
    // Runs the main dialog modally; returns false so that the process ends
    // when the dialog has ended.
    bool InitInstance();
    int exitCode() const { return exitCode_; }

private:
    QApplication app_;
    int exitCode_ = 0;
};
