// Every refused call leaves its own sentence as the caller's last failure, so
// a front end never shows an earlier, unrelated reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "dfulib/file_fixtures.h"
#include "dfulib/sim_rig.h"

namespace dfulib {
namespace {

using simtest::SimRig;

struct Refused {
    const char* call;
    // Receives the rig's library and device path; the first case is the one that needs the path,
    // to get past that argument to the null handle.
    std::function<DfuResult(Library&, const std::string& path)> make;
    const char* says;  // part of the sentence
};

TEST(LastFailure, EveryRefusalReplacesTheOneBeforeWithItsOwnSentence) {
    const Refused cases[] = {
        {"open without a handle", [](Library& l, const std::string& p) { return l.DFU_Open(p.c_str(), nullptr); },
         "DFU_Open: a null argument"},
        {"close twice",
         [](Library& l, const std::string&) {
             // DFU_Close takes the handle by address, so the case needs a variable even for a
             // made-up value.
             DeviceHandle h = 0xDE00FFFF;
             return l.DFU_Close(&h);
         },
         "no such device handle"},
        {"release an unknown image",
         [](Library& l, const std::string&) {
             ImageHandle h = 0x1D00FFFF;
             return l.DFUFILES_DestroyImage(&h);
         },
         "no image with handle 0x1D00FFFF"},
        {"close an unknown file", [](Library& l, const std::string&) { return l.DFUFILES_CloseDFUFile(0xF1000077); },
         "no open DFU file with handle 0xF1000077"},
        {"status of an unknown operation",
         [](Library& l, const std::string&) {
             OperationContext c{};
             return l.DFUPRT_GetOperationStatus(0x0B000099, &c);
         },
         "no operation with handle 0x0B000099"},
        {"stop an unknown operation",
         [](Library& l, const std::string&) { return l.DFUPRT_StopOperation(0x0B000099, nullptr); },
         "no operation with handle 0x0B000099"},
        {"end an unknown operation",
         [](Library& l, const std::string&) {
             bool ended = false;
             return l.DFUPRT_EndAfterRequest(0x0B000099, &ended);
         },
         "no operation with handle 0x0B000099"},
        {"launch without a record",
         [](Library& l, const std::string&) {
             OperationHandle h = 0;
             return l.DFUPRT_LaunchOperation(nullptr, &h);
         },
         "DFUPRT_LaunchOperation: a null argument"},
        {"destroy a map twice",
         [](Library& l, const std::string&) {
             // The entry lives on the stack and did not come from the library. The call has to
             // recognise that and refuse, because freeing it would corrupt memory.
             MemoryMap entry{};
             MemoryMap* map = &entry;
             return l.DFUPRT_DestroyMapping(&map);
         },
         "not a memory map of this library"},
    };
    // One rig serves the whole table, so what a case leaves behind is still there for the next;
    // the planted failure below separates them.
    SimRig rig;
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.call);
        // Plants a failure of another kind before the call. If the refusal forgot to record its
        // own, the Busy kind would still be there and the check for Other would fail.
        rig.library->RememberFailure({FailureKind::Busy, "an earlier failure"});
        EXPECT_EQ(c.make(*rig.library, rig.path), kResultBadParameter);
        const Failure failure = rig.library->LastFailure();
        EXPECT_EQ(failure.kind, FailureKind::Other);
        EXPECT_NE(failure.sentence.find(c.says), std::string::npos) << failure.sentence;
        // The same sentence must also reach the diagnostics, so the log and the front end give one
        // reason.
        EXPECT_TRUE(rig.Diagnosed(failure.sentence));
    }
}

TEST(LastFailure, BelongsToTheThreadThatMadeTheCall) {
    SimRig rig;
    rig.library->RememberFailure({FailureKind::Busy, "mine"});
    // The new thread starts with no failure although this one has just recorded "mine". Its own
    // refused close then leaves a failure there, which must not replace the one held here.
    std::thread other([&] {
        EXPECT_EQ(rig.library->LastFailure().kind, FailureKind::None);
        EXPECT_EQ(rig.library->DFUFILES_CloseDFUFile(1), kResultBadParameter);
    });
    // The lambda captures the rig by reference, so the thread has to end before the rig goes;
    // joining first also puts its refusal before the final check.
    other.join();
    EXPECT_EQ(rig.library->LastFailure().sentence, "mine");
}

}  // namespace
}  // namespace dfulib
