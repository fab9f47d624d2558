// The production platform's boxes, shown for real (offscreen) and answered
// from within their own event loop.
#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/qt_platform.h"
#include "support/fake_platform.h"

namespace {

// Runs `answer` on the box once its modal loop is running.
void AnswerTheBox(std::function<void(QMessageBox&)> answer) {
    QTimer::singleShot(0, [answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            ADD_FAILURE() << "no box is open";
            return;
        }
        answer(*box);
    });
}

// The label of the box that shows `text`, or null.
QLabel* LabelShowing(const QMessageBox& box, const std::string& text) {
    for (QLabel* label : box.findChildren<QLabel*>())
        if (label->text().toStdString() == text) return label;
    return nullptr;
}

// Texts come from lang.ini: markup in them is shown as the characters it
// is made of, in a message box and in a question alike.
TEST(QtPlatform, BoxesShowMarkupLiterally) {
    QtPlatform platform;
    const std::string markup = "<h1>Big</h1><img src=\"/etc/logo.png\">";
    const auto message = platform.MakeMessageBox(markup);
    const auto question = platform.MakeQuestionBox(markup, "<b>yes</b>", "<i>no</i>");
    for (QMessageBox* box : {message.get(), question.get()}) {
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        QLabel* label = LabelShowing(*box, markup);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(question->button(QMessageBox::Yes)->text().toStdString(), "<b>yes</b>");
    EXPECT_EQ(question->button(QMessageBox::No)->text().toStdString(), "<i>no</i>");
}

TEST(QtPlatform, QuestionIsYesOnlyWhenItsYesButtonClosesIt) {
    QtPlatform platform;
    struct Case {
        const char* what;
        std::function<void(QMessageBox&)> answer;
        bool yes;
    };
    const Case cases[] = {
        {"yes button", [](QMessageBox& b) { b.button(QMessageBox::Yes)->click(); }, true},
        {"no button", [](QMessageBox& b) { b.button(QMessageBox::No)->click(); }, false},
        {"Escape",
         [](QMessageBox& b) {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&b, &press);
         },
         false},
        // Enter pressed by a hand still busy with the window takes the default.
        {"Enter",
         [](QMessageBox& b) {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QApplication::sendEvent(&b, &press);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string caption;
        AnswerTheBox([&](QMessageBox& box) {
            caption = box.windowTitle().toStdString();
            c.answer(box);
        });
        EXPECT_EQ(platform.AskYesNo("Stop?", "Stop", "Go on"), c.yes);
        EXPECT_EQ(caption, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString());
    }
}

// A question made moot inside its own loop is closed from there, as a no;
// with no question open, closing does nothing.
TEST(QtPlatform, CloseQuestionEndsTheOpenQuestionAsNo) {
    QtPlatform platform;
    platform.CloseQuestion();
    bool wasOpen = false;
    QTimer::singleShot(0, [&] {
        wasOpen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        platform.CloseQuestion();
    });
    EXPECT_FALSE(platform.AskYesNo("Stop?", "Stop", "Go on"));
    EXPECT_TRUE(wasOpen);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    platform.CloseQuestion();
}

}  // namespace

namespace {

// lang.ini and the package files are looked for in this folder.
TEST(Platform, TheModuleFolderIsThePathUpToItsLastSlash) {
    struct Case {
        const char* exe;
        const char* folder;
    };
    for (const Case& c : {Case{"/usr/lib/kvx_downloader/kvx_downloader", "/usr/lib/kvx_downloader"},
                          Case{"/kvx_downloader", ""}, Case{"kvx_downloader", "."},
                          Case{"/opt/a b/\xD0\xBF/kvx", "/opt/a b/\xD0\xBF"}}) {
        FakePlatform platform;
        platform.exePath = c.exe;
        EXPECT_EQ(platform.ModuleFolder(), c.folder) << c.exe;
    }
}

}  // namespace
