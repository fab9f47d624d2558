/*
 * Turns the argument list into a WindowOptions value using a local Qt parser. The options are
 * declared first, the line is parsed once, and the results are then copied out. Problems with a
 * value are reported in usageError, so acting on them, and on help or version, is left to the
 * caller.
 */
#include "app/window_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

WindowOptions ParseWindowOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    // Qt's -reverse or -stylesheet must not read as -v or -h run together.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Writes firmware into a GPS device attached over USB in DFU mode.\n"
        "The package files (firm.dfu or firm2.dfu, fdata.dfu, file3.dfu) and lang.ini\n"
        "are read from the executable's folder; an installed program also reads the\n"
        "package files from $XDG_DATA_HOME/kvx_downloader (~/.local/share/kvx_downloader)\n"
        "when its folder holds none of them. Qt's own options (-platform, -style, ...)\n"
        "are accepted too."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // Declared without a value name, so a bare --demo does not swallow the next argument. It is
    // not read back below; declaring it puts it in the help text.
    const QCommandLineOption demo(
        QStringLiteral("demo"),
        QStringLiteral("Work on a simulated device instead of USB. --demo=FILE reads the device from FILE "
                       "(the simulator's text format). KVX_DEMO=1 or KVX_DEMO=FILE in the environment does "
                       "the same."));
    const QCommandLineOption lang(QStringLiteral("lang"),
                                  QStringLiteral("Read the window's texts from FILE instead of lang.ini beside the "
                                                 "executable (lang.en.ini there is the English one)."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption package(QStringLiteral("package"),
                                     QStringLiteral("Read the package files from DIR only."), QStringLiteral("DIR"));
    // This has to come before parse() and helpText(), which know only the options added so far.
    parser.addOptions({help, version, demo, lang, package});
    // Errors are the unknown options above, which are not ours to refuse,
    // and a missing value, which the checks below find.
    static_cast<void>(parser.parse(arguments));

    WindowOptions options;
    // parse() only records what it found, whereas process() would end the program on an unknown
    // option, Qt's own included.
    options.help = parser.isSet(help);
    options.version = parser.isSet(version);
    options.helpText = parser.helpText();
    // An option given without its value is set with an empty one.
    if (parser.isSet(lang)) {
        // When the option is repeated, value() returns the last one given.
        options.langFile = parser.value(lang).toStdString();
        if (options.langFile.empty()) options.usageError = QStringLiteral("--lang needs a file name");
    }
    if (parser.isSet(package)) {
        options.packageFolder = parser.value(package).toStdString();
        // If both values are empty, this message replaces the one for --lang, as usageError holds
        // a single text.
        if (options.packageFolder.empty()) options.usageError = QStringLiteral("--package needs a folder");
    }
    return options;
}
