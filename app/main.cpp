#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

#include <cstdio>
#include <optional>

#include "app/kvx_downloader_app.h"
#include "app/window_options.h"
#include "kvx_version.h"

namespace {

// --help and --version answer before the window's application object exists,
// because that one needs a display and these two must work without one (a
// terminal over ssh, scripts, packaging checks); so does a usage error. A
// plain QCoreApplication decodes the arguments as Qt does.
std::optional<int> AnswerCommandLine(int& argc, char** argv) {
    const QCoreApplication probe(argc, argv);
    const WindowOptions options = ParseWindowOptions(QCoreApplication::arguments());

    QString text;
    if (options.help) {
        text = options.helpText;
    } else if (options.version) {
        text = QStringLiteral("kvx_downloader %1\n").arg(QLatin1String(kvx::kVersion));
    } else if (!options.usageError.isEmpty()) {
        std::fprintf(stderr, "kvx_downloader: %s (see --help)\n", options.usageError.toLocal8Bit().constData());
        return 2;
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
