// A main dialog built from its template with a fake platform, a scripted
// library and a fake interface list, ready for handlers to be called directly.
#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/kvx_downloader_dlg.h"
#include "support/lang_ini.h"
#include "support/fake_lister.h"
#include "support/fake_platform.h"
#include "support/scripted_library.h"

class DialogTest : public ::testing::Test {
protected:
    DialogTest() { dlg = std::make_unique<Ckvx_downloaderDlg>(services()); }

    DialogServices services() { return DialogServices{&platform, &library, &lister, nullptr}; }

    // The window exists with its controls bound, as after the framework's
    // own initialisation; OnInitDialog has not run.
    void Create() {
        dlg->CreateFromTemplate();
        dlg->UpdateData(false);
    }

    // The window's texts and pause from a lang.ini of `content`, read as the
    // window reads its own (LoadLanguageTexts): an entry the file lacks has
    // its built-in text, one it leaves empty is empty.
    // `window` is the fixture's own unless a test made another.
    void UseLangIni(const std::string& content, Ckvx_downloaderDlg* window = nullptr) {
        ASSERT_TRUE(langDir.isValid());
        if (!window) window = dlg.get();
        DialogFiles files;
        files.langFile = WriteLangIni(langDir.path(), content);
        window->UseFiles(files);
        window->LoadLanguageTexts();
    }

    QTemporaryDir langDir;
    FakePlatform platform;
    ScriptedLibrary library;
    FakeLister lister;
    std::unique_ptr<Ckvx_downloaderDlg> dlg;
};
