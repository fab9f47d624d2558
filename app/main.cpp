#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

#include <cstdio>
#include <optional>

#include "app/kvx_downloader_app.h"
#include "kvx_version.h"

namespace {

// --help and --version answer before the window's application object exists,
// because that one needs a display and these two must work without one (a
// terminal over ssh, scripts, packaging checks). A plain QCoreApplication
// decodes the arguments as Qt does. What this parser does not know is left
// alone for the window: Qt's own options (-platform, -style, ...) and the
// demo switch's value (--demo=FILE, read by ParseDemoSwitch).
std::optional<int> AnswerCommandLine(int& argc, char** argv) {
    const QCoreApplication probe(argc, argv);
    QCommandLineParser parser;
    // Qt's -reverse or -stylesheet must not read as -V or -h run together.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Writes firmware into a GPS device attached over USB in DFU mode.\n"
        "The package files (firm.dfu or firm2.dfu, fdata.dfu, file3.dfu) and lang.ini\n"
        "are read from the executable's folder. Qt's own options (-platform, -style, ...)\n"
        "are accepted too."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption demo(
        QStringLiteral("demo"),
        QStringLiteral("Work on a simulated device instead of USB. --demo=FILE reads the device from FILE "
                       "(the simulator's text format). KVX_DEMO=1 or KVX_DEMO=FILE in the environment does "
                       "the same."));
    parser.addOptions({help, version, demo});
    // Errors are the unknown options above, which are not ours to refuse.
    static_cast<void>(parser.parse(QCoreApplication::arguments()));

    QString text;
    if (parser.isSet(help)) {
        text = parser.helpText();
    } else if (parser.isSet(version)) {
        text = QStringLiteral("kvx_downloader %1\n").arg(QLatin1String(kvx::kVersion));
    } else {
        return std::nullopt;
    }
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationVersion(QLatin1String(kvx::kVersion));
    // The desktop shell matches the window to kvx_downloader.desktop by this
    // name (Wayland's app_id), and shows the entry's name and icon for it.
    QGuiApplication::setDesktopFileName(QStringLiteral("kvx_downloader"));
    if (const std::optional<int> status = AnswerCommandLine(argc, argv)) return *status;

    Ckvx_downloaderApp app(argc, argv);
    app.InitInstance();
    return app.exitCode();
}
