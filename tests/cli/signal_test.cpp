// The signals that end a run (on Windows the console's control events), each
// in each phase of one, through the real relay (a signal sent to its thread,
// an event to the handler; no sleeps: the sim's manual clock holds the device
// where the signal must land); and output nobody can read any more, which
// must not stop a write.
#include <gmock/gmock.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "cli/stop_signals.h"
#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;

enum class Phase { Erase, Write, Waiting };

const char* NameOf(Phase phase) {
    return phase == Phase::Erase ? "MidErase" : phase == Phase::Write ? "MidWrite" : "WaitingForDevices";
}
void PrintTo(Phase phase, std::ostream* os) { *os << NameOf(phase); }

class FlashSignal : public ::testing::TestWithParam<std::tuple<int, Phase>> {};

TEST_P(FlashSignal, EndsTheRunAfterTheRequestInHandWithTheDeviceInDfuIdle) {
    const auto [signal, phase] = GetParam();
    FlashRig rig(SimClock::Mode::Manual);
    StopSignals relay(rig.env.wakeup);
    const std::string json = rig.dir.Path("report.json");
    // Four 16 KiB sectors: the erase pass has requests to stop between.
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4 * 16 * 1024, 8}}));

    if (phase == Phase::Waiting) {
        rig.env.rescanPeriod = std::chrono::hours(1);  // only the signal can end the wait
        auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--wait", "--json", json, file}); });
        // The run's first report is out before it starts waiting.
        while (!std::filesystem::exists(json)) std::this_thread::yield();
        relay.Deliver(signal);
        EXPECT_EQ(run.get(), 0);
        EXPECT_THAT(rig.out.str(), HasSubstr("0 devices: 0 written, 0 verified, 0 started, 0 failed, 0 unverified"));
        EXPECT_EQ(FlashRig::ReadJson(json)["interrupted"], true);
        return;
    }

    auto device = rig.Plug(Device("SN-S"), 1);
    auto run = std::async(std::launch::async, [&] { return rig.Run({"write", "--json", json, file}); });
    std::uint64_t sleeps = 0;
    const auto reached = [&] {
        return phase == Phase::Erase ? device->Stats().erases >= 1 : device->Stats().dataBlocks >= 4;
    };
    while (!reached()) {
        ASSERT_TRUE(rig.clock->WaitForSleeps(++sleeps));
        rig.clock->Advance(5000);
    }
    // A signal arrives when it will: the clock stands still until the
    // relay has passed it on and the pass has heard it (its own listener
    // came first, when it started).
    std::promise<void> heard;
    const int listener = rig.env.wakeup->AddInterruptListener([&heard](int) { heard.set_value(); });
    relay.Deliver(signal);
    heard.get_future().wait();
    rig.env.wakeup->RemoveInterruptListener(listener);
    // The request in hand still needs its poll time-outs to pass.
    while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (rig.clock->WaitForSleeps(sleeps + 1, std::chrono::milliseconds(5))) {
            ++sleeps;
            rig.clock->Advance(5000);
        }
    }
    EXPECT_EQ(run.get(), 1);
    EXPECT_EQ(device->State(), dfulib::kStateDfuIdle);
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-S interrupted"));
    // Whatever the pass it lands in, nothing further is written.
    EXPECT_LT(device->Stats().dataBlocks, 32u);
    const nlohmann::json report = FlashRig::ReadJson(json);
    EXPECT_EQ(report["interrupted"], true);
    EXPECT_EQ(report["devices"][0]["result"], "interrupted");
}

// What ends a run on this system, as StopSignals::Deliver takes it. Windows'
// closing console, which holds the handler until the run is over, has its
// own test (console_control_test.cpp).
#ifdef _WIN32
const auto kStopEvents = ::testing::Values(CTRL_C_EVENT, CTRL_BREAK_EVENT);
std::string EventName(int event) { return event == CTRL_C_EVENT ? "CtrlC" : "CtrlBreak"; }
#else
const auto kStopEvents = ::testing::Values(SIGINT, SIGTERM, SIGHUP);
std::string EventName(int signal) { return signal == SIGINT ? "Int" : signal == SIGTERM ? "Term" : "Hup"; }
#endif

std::string SignalCaseName(const ::testing::TestParamInfo<std::tuple<int, Phase>>& info) {
    const auto [signal, phase] = info.param;
    return EventName(signal) + NameOf(phase);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashSignal,
                         ::testing::Combine(kStopEvents, ::testing::Values(Phase::Erase, Phase::Write, Phase::Waiting)),
                         SignalCaseName);

// An ostream over a file descriptor, as std::cout is over 1.
class FdBuffer : public std::streambuf {
public:
    explicit FdBuffer(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return ::write(fd_, &ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto written = ::write(fd_, s, static_cast<unsigned>(n));
        return written < 0 ? 0 : written;
    }

private:
    int fd_;
};

// Refuses every byte.
class FullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
};

struct DeafCase {
    const char* name;
    bool throws;    // the streams throw on failure rather than only failing
    bool terminal;  // bars, redrawn in place
    bool weak;      // the device fails mid-write
    int status;
};

class FlashDeafOutput : public ::testing::TestWithParam<DeafCase> {};

TEST_P(FlashDeafOutput, StillWritesAndTheStatusAndFilesTellTheResult) {
    FlashRig rig;
    // As in the program: SIGPIPE would otherwise end the test process here
    // (Windows has none: the write fails).
    StopSignals relay(rig.env.wakeup);
    int pipe[2];
#ifdef _WIN32
    ASSERT_EQ(::_pipe(pipe, 4096, _O_BINARY), 0);
#else
    ASSERT_EQ(::pipe(pipe), 0);
#endif
    ::close(pipe[0]);  // the reader has gone, as `kvx-flash ... | head -1` leaves it
    FdBuffer pipeBuffer(pipe[1]);
    FullBuffer fullBuffer;
    std::ostream out(GetParam().throws ? static_cast<std::streambuf*>(&fullBuffer) : &pipeBuffer);
    std::ostream err(GetParam().throws ? static_cast<std::streambuf*>(&fullBuffer) : &pipeBuffer);
    if (GetParam().throws) {
        out.exceptions(std::ios::badbit | std::ios::failbit);
        err.exceptions(std::ios::badbit | std::ios::failbit);
    }
    rig.env.out = &out;
    rig.env.err = &err;
    rig.env.outIsTerminal = GetParam().terminal;
    SimConfig config = Device("SN-D");
    if (GetParam().weak) config.faults.errorAtBlock = 2;
    auto device = rig.Plug(config, 1);
    const std::string json = rig.dir.Path("r.json");
    const std::string log = rig.dir.Path("r.log");
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 8192, 2}}));

    EXPECT_EQ(rig.Run({"write", "--json", json, "--log", log, file}), GetParam().status);
    ::close(pipe[1]);
    EXPECT_EQ(Holds(*device, 0, kFlash, 8192, 2), !GetParam().weak);
    EXPECT_EQ(FlashRig::ReadJson(json)["exit_status"], GetParam().status);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(nlohmann::json::parse(line)["result"], GetParam().weak ? "failed" : "ok");
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashDeafOutput,
                         ::testing::Values(DeafCase{"ClosedPipe", false, false, false, 0},
                                           DeafCase{"ClosedPipeFailingDevice", false, false, true, 1},
                                           DeafCase{"ThrowingStreams", true, false, false, 0},
                                           DeafCase{"ThrowingStreamsWithBars", true, true, false, 0},
                                           DeafCase{"ThrowingStreamsFailingDevice", true, true, true, 1}),
                         CaseName());

}  // namespace
}  // namespace kvxflash::testing
