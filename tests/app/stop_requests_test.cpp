// What may end a run, and what may not: Enter never does; a stop question
// left open goes with the run that ended under it; SIGTERM and SIGHUP are
// the question's yes. Over the real library and a simulated device, so that
// "stopped" means the device is back in dfuIDLE.
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/dialog_template.h"
#include "app/signal_pipe.h"
#include "e2e/window_e2e.h"
#include "support/table_rows.h"

namespace {

using e2e::kDone;
using e2e::kDisconnected;

class StopRequests : public e2e::WindowE2E {
protected:
    // The timer's own slot, as the running window calls it.
    void TimerTick() {
        platform.tick += 300;
        dlg->OnTimerTick();
    }

    // Ticks (letting device time pass) until the run is over.
    bool TickThroughRun() {
        return TickUntil([&] { return Idle(); });
    }

    void ExpectStoppedSafely() {
        ASSERT_TRUE(TickUntil([&] { return !platform.quits.empty(); }));
        EXPECT_EQ(platform.quits, std::vector<int>{1});
        EXPECT_EQ(dlg->ExitStatus(), 1);
        EXPECT_FALSE(dlg->RunUnderWay());
        EXPECT_LT(log.LastIndexOf("DFUPRT_EndAfterRequest"), log.LastIndexOf("DFUPRT_StopOperation"));
        EXPECT_EQ(device->State(), dfulib::kStateDfuIdle);
    }
};

TEST_F(StopRequests, EnterDoesNothingDuringARunWhereverTheFocusIs) {
    dlg->show();
    StartAndReachWritePass();
    auto* quit = qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT));
    auto* upgrade = qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_UPGRADE));
    const std::vector<std::pair<const char*, QPushButton*>> focuses = {
        {"no focus", nullptr}, {"quit button", quit}, {"upgrade button", upgrade}};
    for (const auto& [name, focus] : focuses) {
        SCOPED_TRACE(name);
        if (focus) {
            // A disabled button cannot hold the focus; here it is forced to,
            // as a window manager's focus might leave it.
            focus->setEnabled(true);
            focus->setFocus();
        } else if (QWidget* w = dlg->focusWidget()) {
            w->clearFocus();
        }
        for (QPushButton* b : {quit, upgrade}) EXPECT_FALSE(b->isDefault());
        const std::size_t launches = log.launched.size();
        QWidget* target = dlg->focusWidget() ? dlg->focusWidget() : dlg.get();
        for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(target, &press);
        }
        EXPECT_TRUE(platform.questions.empty());
        EXPECT_TRUE(platform.quits.empty());
        EXPECT_EQ(dlg->result(), 0);
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_TRUE(dlg->RunUnderWay());
        EXPECT_EQ(log.launched.size(), launches);
        upgrade->setEnabled(false);
    }
    ASSERT_TRUE(TickThroughRun());
    EXPECT_EQ(dlg->m_strTitleMessage, kDone);
}

// The run ends while its stop question is open: the question closes as a
// no, and what the run left is on screen, not a quit.
class QuestionOfAnEndedRun;

struct EndCase {
    const char* name;
    std::function<void(QuestionOfAnEndedRun&)> endTheRun;
    std::string status;
    std::vector<std::string> boxes;
};

class QuestionOfAnEndedRun : public StopRequests, public ::testing::WithParamInterface<EndCase> {
public:
    using StopRequests::TickThroughRun;
    void PullTheDevice() {
        ASSERT_TRUE(bus->Unplug(devicePath));
        DeliverEvents();
    }
    void TickOnce() { TimerTick(); }
};

using table_rows::PrintTo;

TEST_P(QuestionOfAnEndedRun, ClosesAsNoAndLeavesTheResultOnScreen) {
    const EndCase& c = GetParam();
    dlg->show();
    StartAndReachWritePass();
    platform.answerYes = true;  // what a person would have answered later
    platform.onQuestion = [&](const std::string&) {
        c.endTheRun(*this);
        // The timer's slot notices the end even when the device event did.
        TickOnce();
    };

    qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();

    EXPECT_EQ(platform.questions.size(), 1u);
    EXPECT_EQ(platform.questionsClosed, 1);
    EXPECT_FALSE(dlg->RunUnderWay());
    EXPECT_TRUE(platform.quits.empty());
    EXPECT_EQ(dlg->ExitStatus(), 0);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->m_strTitleMessage, c.status);
    EXPECT_EQ(platform.boxes, c.boxes);
    // The next tick finds nothing left to close.
    TickOnce();
    EXPECT_EQ(platform.questionsClosed, 1);
}

const EndCase kEndCases[] = {
    {"Done", [](QuestionOfAnEndedRun& t) { ASSERT_TRUE(t.TickThroughRun()); }, kDone, {}},
    {"DeviceGone", [](QuestionOfAnEndedRun& t) { t.PullTheDevice(); }, e2e::kNoDevice, {kDisconnected}},
};

INSTANTIATE_TEST_SUITE_P(Ends, QuestionOfAnEndedRun, ::testing::ValuesIn(kEndCases),
                         table_rows::ByName());

TEST_F(StopRequests, IdleWindowQuitsAtOnceWithStatusZero) {
    dlg->OnStopRequest();
    EXPECT_EQ(platform.quits, std::vector<int>{0});
    EXPECT_EQ(dlg->ExitStatus(), 0);
    EXPECT_TRUE(platform.questions.empty());
}

TEST_F(StopRequests, DuringARunItIsTheQuestionsYes) {
    StartAndReachWritePass();
    WaitUntilThePassWaitsOnTheDevice();
    const std::size_t launches = log.launched.size();
    dlg->OnStopRequest();
    EXPECT_TRUE(platform.questions.empty());
    ExpectStoppedSafely();
    EXPECT_EQ(log.launched.size(), launches);
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(StopRequests, WhileTheQuestionIsOpenItAnswersYes) {
    StartAndReachWritePass();
    platform.answerYes = false;
    platform.onQuestion = [&](const std::string&) { dlg->OnStopRequest(); };
    qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_QUIT))->click();
    EXPECT_EQ(platform.questionsClosed, 1);
    ExpectStoppedSafely();
}

TEST_F(StopRequests, SigtermRaisedInTheProcessStopsTheRun) {
    SignalPipe pipe;
    std::vector<int> caught;
    std::string why;
    ASSERT_TRUE(pipe.Catch({SIGTERM, SIGHUP},
                           [&](int signal) {
                               caught.push_back(signal);
                               dlg->OnStopRequest();
                           },
                           &why))
        << why;
    // One catcher per signal: a second one for SIGTERM is refused, one for
    // another signal (the demo's) has its own pipe beside it.
    SignalPipe second;
    EXPECT_FALSE(second.Catch({SIGTERM}, [](int) {}, &why));
    SignalPipe other;
    std::vector<int> otherCaught;
    ASSERT_TRUE(other.Catch({SIGUSR1}, [&](int signal) { otherCaught.push_back(signal); }, &why)) << why;

    StartAndReachWritePass();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    // The byte is in the pipe once raise returns; the notifier hands it
    // over on the next pass of the event loop.
    for (int i = 0; i < 100 && caught.empty(); ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    ASSERT_EQ(caught, std::vector<int>{SIGTERM});
    ExpectStoppedSafely();
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    for (int i = 0; i < 100 && otherCaught.empty(); ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_EQ(otherCaught, std::vector<int>{SIGUSR1});
    EXPECT_EQ(caught, std::vector<int>{SIGTERM});
}

}  // namespace
