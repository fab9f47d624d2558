// The window's command line: --lang and --package with their values, Qt's
// own options and the demo switch left alone.
#include <gtest/gtest.h>

#include <string>

#include "app/window_options.h"

namespace {

TEST(WindowOptions, LangAndPackageTakeAValueAndRefuseAnEmptyOne) {
    struct Case {
        QStringList args;
        const char* lang;
        const char* package;
        // Set when the parse must leave a message in usageError; the wording itself is not
        // compared.
        bool usageError;
    };
    // A relative path comes back as typed, and one dash works like two: "-package /srv/pkg" gives
    // "/srv/pkg". An empty value, after "=" or as its own argument, is refused just like a missing
    // one, and both fields then stay empty.
    const Case cases[] = {
        {{}, "", "", false},
        {{"--lang", "/x/lang.en.ini"}, "/x/lang.en.ini", "", false},
        {{"--lang=lang.en.ini", "--package", "/srv/pkg"}, "lang.en.ini", "/srv/pkg", false},
        {{"-package", "/srv/pkg", "-platform", "offscreen", "--demo=/tmp/d.sim"}, "", "/srv/pkg", false},
        {{"--package="}, "", "", true},
        {{"--package", ""}, "", "", true},
        {{"--package"}, "", "", true},
        {{"--lang"}, "", "", true},
    };
    for (const Case& c : cases) {
        // The program name goes first, as in argv, so the row without arguments still passes a
        // list of one.
        const QStringList args = QStringList{QStringLiteral("kvx_downloader")} + c.args;
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const WindowOptions options = ParseWindowOptions(args);
        EXPECT_EQ(options.langFile, c.lang);
        EXPECT_EQ(options.packageFolder, c.package);
        EXPECT_EQ(!options.usageError.isEmpty(), c.usageError) << options.usageError.toStdString();
        EXPECT_FALSE(options.help);
    }
}

TEST(WindowOptions, HelpNamesTheNewOptions) {
    const WindowOptions options = ParseWindowOptions({QStringLiteral("kvx_downloader"), QStringLiteral("--help")});
    EXPECT_TRUE(options.help);
    // Matched as substrings, so the help's layout may change, but the spelling of each placeholder
    // such as <FILE> may not.
    for (const char* word : {"--lang <FILE>", "--package <DIR>", "--demo", "XDG_DATA_HOME"})
        EXPECT_TRUE(options.helpText.contains(QLatin1String(word))) << word;
}

}  // namespace
