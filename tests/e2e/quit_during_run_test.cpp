// Enter, Escape, the quit button and the caption's close button while a run
// is under way, on the window as the program runs it (window_e2e.h): a key
// pressed by chance must never leave the device half-written. Enter does
// nothing; the others ask, and the run goes on after "no"; after "yes" the
// pass ends once its request is done, the device is back in dfuIDLE and the
// program quits with status 1.
#include <QApplication>
#include <QKeyEvent>

#include <ostream>

#include "e2e/window_e2e.h"

using namespace e2e;

namespace {

enum class Way { Enter, Escape, Quit, Close };
enum class Phase { Erase, Write, Pause };

struct Case {
    Way way;
    Phase phase;
    bool yes;
};

const char* Name(Way w) {
    switch (w) {
        case Way::Enter: return "Enter";
        case Way::Escape: return "Escape";
        case Way::Quit: return "Quit";
        case Way::Close: return "Close";
    }
    return "?";
}

const char* Name(Phase p) {
    switch (p) {
        case Phase::Erase: return "ErasePass";
        case Phase::Write: return "WritePass";
        case Phase::Pause: return "Pause";
    }
    return "?";
}

std::string Name(const Case& c) {
    return std::string(Name(c.way)) + "During" + Name(c.phase) + (c.way == Way::Enter ? "" : c.yes ? "Yes" : "No");
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Phase phase : {Phase::Erase, Phase::Write, Phase::Pause}) {
        cases.push_back({Way::Enter, phase, false});
        for (const Way way : {Way::Escape, Way::Quit, Way::Close})
            for (const bool yes : {false, true}) cases.push_back({way, phase, yes});
    }
    return cases;
}

class QuitDuringRunE2E : public WindowE2E, public ::testing::WithParamInterface<Case> {
protected:
    // Each pass is caught blocked on the device in the middle of a request.
    void Reach(Phase phase) {
        dlg->show();
        switch (phase) {
            case Phase::Erase:
                dlg->OnBnClickedUpgrade();
                ASSERT_EQ(LastLaunched(), kOperationErase);
                WaitUntilThePassWaitsOnTheDevice();
                break;
            case Phase::Write:
                StartAndReachWritePass();
                WaitUntilThePassWaitsOnTheDevice();
                break;
            case Phase::Pause:
                StartAndReachWritePass();
                ASSERT_TRUE(TickUntil([&] { return dlg->Run().Pausing() != FALSE; }));
                break;
        }
    }

    void Key(int key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dlg.get(), &press);
    }

    void Act(Way way) {
        switch (way) {
            case Way::Enter:
                ASSERT_EQ(dlg->focusWidget(), nullptr);
                Key(Qt::Key_Return);
                break;
            case Way::Escape:
                Key(Qt::Key_Escape);
                break;
            case Way::Quit:
                qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();
                break;
            case Way::Close:
                dlg->close();
                break;
        }
    }
};

TEST_P(QuitDuringRunE2E, TheRunGoesOnOrEndsCleanlyOnTheAnswer) {
    const Case c = GetParam();
    Reach(c.phase);
    const std::size_t launches = log.launched.size();
    platform.answerYes = c.yes;

    Act(c.way);

    if (c.way == Way::Enter) {
        EXPECT_TRUE(platform.questions.empty());
    } else {
        ASSERT_EQ(platform.questions.size(), 1u);
        EXPECT_FALSE(dlg->m_strMsgConfirmStop.empty());
        EXPECT_EQ(platform.questions[0].text, dlg->m_strMsgConfirmStop);
        EXPECT_EQ(platform.questions[0].yes, dlg->m_strMsgYes);
        EXPECT_EQ(platform.questions[0].no, dlg->m_strMsgNo);
    }
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), 0);

    if (!c.yes || c.way == Way::Enter) {
        // Nothing was abandoned: the run goes on to its end.
        EXPECT_TRUE(dlg->RunUnderWay());
        ASSERT_TRUE(TickUntil([&] { return Idle(); }));
        EXPECT_EQ(dlg->m_strTitleMessage, kDone);
        for (const Package& p : packages) EXPECT_EQ(device->ReadFlash(p.alternate, p.address, p.data.size()), p.data);
        EXPECT_TRUE(platform.quits.empty());
        EXPECT_EQ(dlg->ExitStatus(), 0);
        EXPECT_TRUE(platform.boxes.empty());
        return;
    }

    ASSERT_TRUE(TickUntil([&] { return !platform.quits.empty(); }));
    EXPECT_EQ(platform.quits, std::vector<int>{1});
    EXPECT_EQ(dlg->ExitStatus(), 1);
    EXPECT_FALSE(dlg->RunUnderWay());
    // The pass was let finish its request and stopped afterwards; nothing
    // new was started.
    EXPECT_EQ(log.launched.size(), launches);
    EXPECT_LT(log.LastIndexOf("DFUPRT_EndAfterRequest"), log.LastIndexOf("DFUPRT_StopOperation"));
    EXPECT_EQ(device->State(), kStateDfuIdle);
    EXPECT_TRUE(platform.boxes.empty());
    // Ticks after the quit was posted do nothing more.
    const std::size_t calls = log.calls.size();
    Tick();
    EXPECT_EQ(log.calls.size(), calls);
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitDuringRunE2E, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return Name(p.param); });

}  // namespace
