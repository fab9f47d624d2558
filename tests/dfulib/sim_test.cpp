// The simulated DFU device on its own, driven request by request through the
// simulator's backend as a host would.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "dfulib/device_path.h"
#include "dfulib/sim/sim_backend.h"

namespace dfulib::sim {
namespace {

// A host that speaks to one simulated device.
class Host {
public:
    // Throws when the configuration is refused, because gtest's ASSERT macros return from the
    // function and so cannot be used in a constructor. Otherwise it plugs the device in and opens
    // it, so a test starts with a live handle in usb and the interface path in path.
    explicit Host(SimConfig config, SimClock::Mode mode = SimClock::Mode::Instant)
        : clock(std::make_shared<SimClock>(mode)), bus(std::make_shared<SimBus>()), backend(bus, clock) {
        std::string why;
        device = SimDevice::Create(std::move(config), clock, &why);
        if (!device) throw std::runtime_error(why);
        path = bus->Plug(device);
        EXPECT_EQ(backend.Open(path, &usb), UsbStatus::Ok);
    }

    // 0x21 is a class request from host to device, addressed to an interface; the last field
    // selects interface 0. A stall is returned rather than expected away, so tests of refused
    // requests call this directly.
    UsbStatus Out(std::uint8_t request, std::uint16_t value, std::vector<std::uint8_t> data = {}) {
        return usb->ControlOut({0x21, request, value, 0}, data, kControlTimeoutMs);
    }
    UsbStatus Status(DfuStatus* status) {
        // The buffer starts zeroed and is copied out even when the request fails, so look at the
        // returned UsbStatus before trusting the fields. DfuStatus must not be larger than these
        // six bytes.
        std::array<std::uint8_t, 6> raw{};
        std::size_t got = 0;
        const UsbStatus s = usb->ControlIn({0xA1, kDfuGetStatus, 0, 0}, raw, &got, kControlTimeoutMs);
        std::memcpy(status, raw.data(), sizeof *status);
        return s;
    }
    // DNLOAD and its polls, waiting what the device asks; the final status.
    DfuStatus Download(std::uint16_t block, std::vector<std::uint8_t> data, std::uint32_t* firstPoll = nullptr) {
        // The DNLOAD itself has to be accepted here; a command or block the device refuses is
        // reported by the GETSTATUS that follows. A request that stalls at once belongs in Out
        // instead.
        EXPECT_EQ(Out(kDfuDnload, block, std::move(data)), UsbStatus::Ok);
        DfuStatus status{};
        EXPECT_EQ(Status(&status), UsbStatus::Ok);
        // The first answer carries the time asked for the operation itself. The loop below
        // overwrites status, so the value has to be taken now.
        if (firstPoll) *firstPoll = PollTimeoutMs(status);
        // Any other state ends the loop, dfuERROR included, so callers read failures from the
        // returned status. The wait comes before each new poll because a poll that comes too early
        // is stalled and turns a good download into an error.
        while (status.bState == kStateDnBusy) {
            // Nothing raises this signal, so the sleep can end only by its time being up. With a
            // Manual clock another thread would have to advance it.
            StopSignal never;
            clock->Sleep(PollTimeoutMs(status), never);
            EXPECT_EQ(Status(&status), UsbStatus::Ok);
        }
        return status;
    }
    // A command byte followed by the address, lowest byte first: Command(0x41, 0x08000400) gives
    // 41 00 04 00 08. The tests use 0x21 to set the address pointer and 0x41 to erase a sector;
    // both go out as block 0.
    static std::vector<std::uint8_t> Command(std::uint8_t command, std::uint32_t address) {
        return {command, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    }

    // The constructor builds backend from clock and bus, and members are initialised in the order
    // they are declared, so these two must stay above it.
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimBus> bus;
    SimBackend backend;
    std::shared_ptr<SimDevice> device;
    std::string path;
    std::unique_ptr<UsbDevice> usb;
};

// Four sectors of 1 KiB: two of type g from 0x08000000 that can be read, erased and written, one
// of type a at 0x08000800 that can only be read, and one of type e at 0x08000C00 that can be read
// and written but not erased.
SimConfig Small(const char* layout = "@Flash /0x08000000/02*001Kg,01*001Ka,01*001Ke") {
    SimConfig c;
    c.alternates = {{layout, std::nullopt}};
    // Small enough that tests can cross block and sector borders with little data: four full
    // blocks fill one sector.
    c.transferSize = 256;
    // Memory starts out programmed rather than erased, so a write fails until its sector is
    // erased. Tests that write without erasing first set fill to 0xFF.
    c.fill = 0x00;
    return c;
}

TEST(SimDevice, ADownloadIsBusyForItsPollTimeOutThenIdle) {
    SimConfig config = Small();
    config.timing.commandMs = 3;
    Host host(config);
    ASSERT_EQ(host.Out(kDfuDnload, 0, Host::Command(0x21, 0x08000000)), UsbStatus::Ok);
    // Taking the DNLOAD only moves the device to dfuDNLOAD-SYNC. The GETSTATUS below makes it busy
    // and tells the host how long to wait.
    EXPECT_EQ(host.device->State(), kStateDnloadSync);
    DfuStatus status{};
    ASSERT_EQ(host.Status(&status), UsbStatus::Ok);
    EXPECT_EQ(status.bState, kStateDnBusy);
    EXPECT_EQ(PollTimeoutMs(status), 3u);
    // Exactly the 3 ms asked for: a poll at the very end of the time-out already counts as in
    // time.
    host.clock->Advance(3);
    ASSERT_EQ(host.Status(&status), UsbStatus::Ok);
    EXPECT_EQ(status.bState, kStateDnloadIdle);
    EXPECT_EQ(status.bStatus, kStatusOk);
    ASSERT_EQ(host.Out(kDfuAbort, 0), UsbStatus::Ok);
    EXPECT_EQ(host.device->State(), kStateDfuIdle);
}

TEST(SimDevice, APollBeforeTheTimeOutIsStalledAndLeavesDfuError) {
    SimConfig config = Small();
    config.timing.commandMs = 3;
    Host host(config);
    ASSERT_EQ(host.Out(kDfuDnload, 0, Host::Command(0x21, 0x08000000)), UsbStatus::Ok);
    DfuStatus status{};
    ASSERT_EQ(host.Status(&status), UsbStatus::Ok);
    // 2 of the 3 ms have passed, so the next poll is one millisecond early.
    host.clock->Advance(2);
    EXPECT_EQ(host.Status(&status), UsbStatus::Stall);
    // The time-out is now over, so the next GETSTATUS is answered, and what it reports is the
    // error left by the early poll, not the result of the command.
    host.clock->Advance(1);
    ASSERT_EQ(host.Status(&status), UsbStatus::Ok);
    EXPECT_EQ(status.bState, kStateError);
    EXPECT_EQ(status.bStatus, kStatusErrStalledPkt);
    // CLRSTATUS is the way out of dfuERROR; it resets both the state and the status, as the next
    // GETSTATUS shows.
    ASSERT_EQ(host.Out(kDfuClrStatus, 0), UsbStatus::Ok);
    ASSERT_EQ(host.Status(&status), UsbStatus::Ok);
    EXPECT_EQ(status.bState, kStateDfuIdle);
    EXPECT_EQ(status.bStatus, kStatusOk);
}

TEST(SimDevice, RequestsTheStateDoesNotAllowAreStalled) {
    struct Case {
        const char* name;
        std::function<UsbStatus(Host&)> request;
    };
    const std::vector<Case> cases = {
        {"detach in DFU mode", [](Host& h) { return h.Out(0, 1000); }},
        {"clear status when sound", [](Host& h) { return h.Out(kDfuClrStatus, 0); }},
        {"empty download in dfuIDLE", [](Host& h) { return h.Out(kDfuDnload, 2); }},
        {"download above wTransferSize", [](Host& h) { return h.Out(kDfuDnload, 2, std::vector<std::uint8_t>(257)); }},
        {"abort in dfuDNLOAD-SYNC",
         [](Host& h) {
             // No GETSTATUS follows this download, so the device is still in dfuDNLOAD-SYNC when
             // the abort arrives.
             h.Out(kDfuDnload, 0, Host::Command(0x21, 0));
             return h.Out(kDfuAbort, 0);
         }},
        {"unknown command", [](Host& h) { return h.Out(kDfuDnload, 0, {0x55}); }},
        {"set address without an address", [](Host& h) { return h.Out(kDfuDnload, 0, {0x21}); }},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh device, because the stall it provokes leaves dfuERROR behind and
        // the next request would then be refused for that reason. The oversized block has 257
        // bytes, one more than the 256 that Small allows.
        Host host(Small());
        EXPECT_EQ(c.request(host), UsbStatus::Stall) << c.name;
        EXPECT_EQ(host.device->State(), kStateError) << c.name;
    }
}

TEST(SimDevice, FlashMustBeErasedBeforeItIsWritten) {
    Host host(Small());
    const std::vector<std::uint8_t> data(300, 0x42);
    EXPECT_EQ(host.Download(0, Host::Command(0x21, 0x08000000)).bStatus, kStatusOk);
    // The pointer is at 0x08000000, where memory still holds the 0x00 fill, so programming 0x42
    // over it is refused.
    DfuStatus refused = host.Download(2, {data.begin(), data.begin() + 256});
    EXPECT_EQ(refused.bStatus, kStatusErrProg);
    EXPECT_EQ(refused.bState, kStateError);
    EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 4), std::vector<std::uint8_t>(4, 0x00));  // nothing written

    ASSERT_EQ(host.Out(kDfuClrStatus, 0), UsbStatus::Ok);
    // Both sectors the data will touch are erased, each by its own command, and the pointer is set
    // after them.
    EXPECT_EQ(host.Download(0, Host::Command(0x41, 0x08000000)).bStatus, kStatusOk);
    EXPECT_EQ(host.Download(0, Host::Command(0x41, 0x08000400)).bStatus, kStatusOk);
    // The pointer starts 0x300 into the first sector. Block 2 then fills 0x08000300 to 0x080003FF,
    // and the 44 bytes left for block 3 start at 0x08000400, in the second sector.
    EXPECT_EQ(host.Download(0, Host::Command(0x21, 0x08000300)).bStatus, kStatusOk);
    EXPECT_EQ(host.Download(2, {data.begin(), data.begin() + 256}).bStatus, kStatusOk);
    EXPECT_EQ(host.Download(3, {data.begin() + 256, data.end()}).bStatus, kStatusOk);  // across two sectors
    EXPECT_EQ(host.device->ReadFlash(0, 0x08000300, 300), data);
    // The byte just below the start is erased but not written, which shows that the first block
    // did not land too low.
    EXPECT_EQ(host.device->ReadFlash(0, 0x080002FF, 1), std::vector<std::uint8_t>{0xFF});
    // Sectors are listed by their start address in the order they were erased, and the refused
    // write adds none.
    EXPECT_EQ(host.device->ErasedSectors(), (std::vector<std::uint32_t>{0x08000000, 0x08000400}));
}

// Flash with ECC (SimConfig::programOnce) takes one write per byte between
// erases, even of 0xFF; other flash takes a write over bytes that read 0xFF.
TEST(SimDevice, ProgramOnceFlashRefusesASecondWriteUntilErased) {
    for (const bool once : {false, true}) {
        SCOPED_TRACE(once ? "program once" : "plain flash");
        SimConfig config = Small();
        config.fill = 0xFF;
        config.programOnce = once;
        Host host(config);
        const std::vector<std::uint8_t> data(256, 0x42);
        EXPECT_EQ(host.Download(0, Host::Command(0x21, 0x08000000)).bStatus, kStatusOk);
        // Writing 0xFF changes nothing that can be read back, so a later refusal can come only
        // from the device remembering that these bytes were written.
        EXPECT_EQ(host.Download(2, std::vector<std::uint8_t>(256, 0xFF)).bStatus, kStatusOk);
        // Moving the pointer back does not count as an erase: the program-once device still
        // refuses the block that follows.
        EXPECT_EQ(host.Download(0, Host::Command(0x21, 0x08000000)).bStatus, kStatusOk);
        const DfuStatus second = host.Download(2, data);
        EXPECT_EQ(second.bStatus, once ? kStatusErrProg : kStatusOk);
        if (once) {
            // The refused block leaves no trace, not even in part.
            EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 256), std::vector<std::uint8_t>(256, 0xFF));
            ASSERT_EQ(host.Out(kDfuClrStatus, 0), UsbStatus::Ok);
            EXPECT_EQ(host.Download(0, Host::Command(0x41, 0x08000000)).bStatus, kStatusOk);
            EXPECT_EQ(host.Download(0, Host::Command(0x21, 0x08000000)).bStatus, kStatusOk);
            EXPECT_EQ(host.Download(2, data).bStatus, kStatusOk);
        }
        // Both kinds of flash end with the same data; the program-once one just needed an erase in
        // between.
        EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 256), data);
    }
}

TEST(SimDevice, RefusedCommandsAndBlocksAnswerTheirStatus) {
    struct Case {
        const char* name;
        std::uint16_t block;
        std::vector<std::uint8_t> data;
        std::uint8_t status;
    };
    const std::vector<Case> cases = {
        {"erase outside the memory", 0, Host::Command(0x41, 0x20000000), kStatusErrAddress},
        {"erase of a sector that cannot be erased", 0, Host::Command(0x41, 0x08000800), kStatusErrErase},
        {"write to a sector that cannot be written", 2, std::vector<std::uint8_t>(16, 1), kStatusErrWrite},
        {"block 1", 1, std::vector<std::uint8_t>(16, 1), kStatusErrTarget},
    };
    for (const Case& c : cases) {
        SimConfig config = Small();
        // With the memory reading as erased, the refused write can be put down to the sector's
        // type and not to missing erasure, which would answer errPROG.
        config.fill = 0xFF;
        Host host(config);
        // The write case carries no address of its own, so the pointer has to be on the read-only
        // sector beforehand. The other cases do not depend on it.
        host.Download(0, Host::Command(0x21, 0x08000800));  // the read-only sector
        ASSERT_EQ(host.Out(kDfuAbort, 0), UsbStatus::Ok);
        // Block 0 carries commands and data starts at block 2, which leaves block 1 without a
        // meaning; the device answers errTARGET for it.
        const DfuStatus s = host.Download(c.block, c.data);
        EXPECT_EQ(s.bStatus, c.status) << c.name;
        EXPECT_EQ(s.bState, kStateError) << c.name;
    }
}

TEST(SimDevice, PollTimeOutsFollowTheTimingModel) {
    // The sectors begin at 0x08000000, 0x08004000 (after 16 KiB) and 0x08014000 (after a further
    // 64 KiB), one of each size for the erases below.
    SimConfig config = Small("@Flash /0x08000000/01*016Kg,01*064Kg,01*128Kg");
    config.timing = SimTiming::Realistic();
    config.fill = 0xFF;
    Host host(config);
    std::uint32_t poll = 0;
    host.Download(0, Host::Command(0x41, 0x08000000), &poll);
    // A fixed 140 ms plus 6800 us for each KiB, rounded down: 16 x 6800 / 1000 is 108, which makes
    // 248 ms. The 64 KiB and 128 KiB sectors give 575 and 1010 ms in the same way.
    EXPECT_EQ(poll, 140u + 16u * 6800u / 1000u);
    host.Download(0, Host::Command(0x41, 0x08004000), &poll);
    EXPECT_EQ(poll, 140u + 64u * 6800u / 1000u);
    host.Download(0, Host::Command(0x41, 0x08014000), &poll);
    EXPECT_EQ(poll, 140u + 128u * 6800u / 1000u);
    host.Download(0, Host::Command(0x21, 0x08000000), &poll);
    EXPECT_EQ(poll, 2u);
    host.Download(2, std::vector<std::uint8_t>(256, 7), &poll);
    EXPECT_EQ(poll, 100u);
    // 0x41 without an address is a mass erase, with a time-out of its own that does not follow
    // from the sector sizes.
    host.Download(0, {0x41}, &poll);
    EXPECT_EQ(poll, 10000u);
    // The sum of the six time-outs above, 11935 ms. The GETSTATUS that ends each download adds
    // nothing to it.
    EXPECT_EQ(host.device->Stats().pollTimeoutMs, 248u + 575u + 1010u + 2u + 100u + 10000u);
}

TEST(SimDevice, MassEraseAndReadUnprotectEraseTheMemory) {
    SimConfig config = Small("@Flash /0x08000000/02*001Kg");
    config.alternates.push_back({"@Other /0x09000000/01*001Kg", std::nullopt});
    Host host(config);
    EXPECT_EQ(host.Download(0, {0x41}).bStatus, kStatusOk);
    EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 2048), std::vector<std::uint8_t>(2048, 0xFF));
    // The second alternate still has its 0x00 fill: a mass erase covers the memory of the selected
    // alternate alone.
    EXPECT_EQ(host.device->ReadFlash(1, 0x09000000, 1), std::vector<std::uint8_t>{0x00});  // another alternate
    // Read unprotect answers busy, then resets instead of reporting done,
    // and comes back on the bus where it was.
    const std::uint64_t session = host.device->Session();
    ASSERT_EQ(host.Out(kDfuDnload, 0, {0x92}), UsbStatus::Ok);
    DfuStatus status{};
    ASSERT_EQ(host.Status(&status), UsbStatus::Ok);
    EXPECT_EQ(status.bState, kStateDnBusy);
    EXPECT_EQ(host.Status(&status), UsbStatus::Gone);
    EXPECT_EQ(host.device->Session(), session + 1);
    // The path stays valid across the reset, but the open handle does not: the GETSTATUS above got
    // Gone through it.
    EXPECT_EQ(host.bus->Find(host.path), host.device);
    // Unlike the mass erase, read unprotect reaches the other alternate too.
    EXPECT_EQ(host.device->ReadFlash(1, 0x09000000, 1024), std::vector<std::uint8_t>(1024, 0xFF));
}

TEST(SimDevice, UploadReadsWhatTheAddressPointerShows) {
    SimConfig config = Small();
    Host host(config);
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    // Puts the bytes into memory directly, without DFU requests, so the test depends on UPLOAD
    // alone. They need no erase, although the memory is filled with 0x00.
    ASSERT_TRUE(host.device->LoadFlash(0, 0x08000100, bytes));
    host.Download(0, Host::Command(0x21, 0x08000004));
    // Setting the pointer leaves the device in dfuDNLOAD-IDLE, where UPLOAD is not allowed; the
    // abort goes back to dfuIDLE and keeps the pointer.
    ASSERT_EQ(host.Out(kDfuAbort, 0), UsbStatus::Ok);

    std::vector<std::uint8_t> read(256);
    std::size_t got = 0;
    ASSERT_EQ(host.usb->ControlIn({0xA1, kDfuUpload, 2, 0}, read, &got, kControlTimeoutMs), UsbStatus::Ok);
    ASSERT_EQ(got, 256u);
    // The frame covers 0x08000004 to 0x08000103, so its last four bytes are the first four loaded
    // at 0x08000100. An offset of even one byte would show.
    EXPECT_EQ(std::vector<std::uint8_t>(read.begin() + 256 - 4, read.end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // The device filled the whole requested length, so it expects the upload to go on.
    EXPECT_EQ(host.device->State(), kStateUploadIdle);
    std::vector<std::uint8_t> commands(8);
    ASSERT_EQ(host.Out(kDfuAbort, 0), UsbStatus::Ok);
    // UPLOAD of block 0 returns the list of supported commands instead of memory. Eight bytes are
    // asked for and four come, so just the first got bytes are compared.
    ASSERT_EQ(host.usb->ControlIn({0xA1, kDfuUpload, 0, 0}, commands, &got, kControlTimeoutMs), UsbStatus::Ok);
    EXPECT_EQ(std::vector<std::uint8_t>(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(got)),
              (std::vector<std::uint8_t>{0x00, 0x21, 0x41, 0x92}));
    EXPECT_EQ(host.device->State(), kStateDfuIdle);  // a short frame ends the upload
}

// Stalls a host must tell apart: the protected one leaves errSTALLEDPKT,
// the others the status they were set to, and a passing one answers once
// cleared.
TEST(SimDevice, AReadStallLeavesDfuErrorWithItsStatus) {
    struct Case {
        const char* name;
        SimFaults faults;
        std::uint8_t status;  // after the first stall
        bool answersOnceCleared;
    };
    SimFaults address;
    address.readStallStatus = kStatusErrAddress;
    // The same address the pointer is set to below, so the first data block read already meets the
    // fault.
    address.readStallFrom = 0x08000000;
    // Copied from address to keep its readStallFrom; the status is then replaced and the fault
    // made to pass after one stall.
    SimFaults once = address;
    once.readStallStatus = kStatusErrStalledPkt;
    once.readStallOnce = true;
    SimFaults protectedRead;
    protectedRead.readProtected = true;
    for (const Case& c : {Case{"address error", address, kStatusErrAddress, false},
                          Case{"passing stall", once, kStatusErrStalledPkt, true},
                          Case{"read protection", protectedRead, kStatusErrStalledPkt, false}}) {
        SCOPED_TRACE(c.name);
        SimConfig config = Small();
        config.faults = c.faults;
        Host host(config);
        host.Download(0, Host::Command(0x21, 0x08000000));
        ASSERT_EQ(host.Out(kDfuAbort, 0), UsbStatus::Ok);
        std::vector<std::uint8_t> read(256);
        std::size_t got = 0;
        ASSERT_EQ(host.usb->ControlIn({0xA1, kDfuUpload, 2, 0}, read, &got, kControlTimeoutMs), UsbStatus::Stall);
        DfuStatus status{};
        ASSERT_EQ(host.Status(&status), UsbStatus::Ok);
        EXPECT_EQ(status.bState, kStateError);
        EXPECT_EQ(status.bStatus, c.status);
        ASSERT_EQ(host.Out(kDfuClrStatus, 0), UsbStatus::Ok);
        // The same read once more, with the error cleared: a lasting fault stalls again, while the
        // passing one is used up.
        EXPECT_EQ(host.usb->ControlIn({0xA1, kDfuUpload, 2, 0}, read, &got, kControlTimeoutMs),
                  c.answersOnceCleared ? UsbStatus::Ok : UsbStatus::Stall);
    }
}

// A cut erase: the device is gone at the status request that starts it, the
// sector reads erased, and what is programmed into it before another erase
// loses a bit at the next power-up.
TEST(SimDevice, ASectorWhoseEraseWasCutLosesABitOfItsDataAtTheNextPowerUp) {
    SimConfig config = Small("@Flash /0x08000000/02*001Kg");
    // Counts erases from 1, so the first erase sent below is the one cut.
    config.faults.cutEraseAt = 1;
    Host host(config);
    ASSERT_EQ(host.Out(kDfuDnload, 0, Host::Command(0x41, 0x08000000)), UsbStatus::Ok);
    DfuStatus status{};
    EXPECT_EQ(host.Status(&status), UsbStatus::Gone);
    // The device stays off the bus until the test plugs it in again, whereas a read unprotect
    // comes back by itself.
    EXPECT_FALSE(host.device->Plugged());
    EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 1024), std::vector<std::uint8_t>(1024, 0xFF));

    // Keeps the erase in the second pass from being cut. The damage to the sector belongs to the
    // memory, not to the fault settings, so it outlasts this call.
    host.device->SetFaults({});
    const std::vector<std::uint8_t> data = {0x00, 0x5A, 0xFF};
    // The order matters: a complete erase mends the sector, so the pass without one must come
    // first. Each pass ends with the device unplugged, ready for the Plug that opens the next.
    for (bool eraseFirst : {false, true}) {
        SCOPED_TRACE(eraseFirst ? "erased again" : "written as it reads");
        host.path = host.bus->Plug(host.device);
        // Handles do not survive a new plug-in, so the old one is replaced before any request is
        // sent.
        ASSERT_EQ(host.backend.Open(host.path, &host.usb), UsbStatus::Ok);
        if (eraseFirst) {
            ASSERT_EQ(host.Download(0, Host::Command(0x41, 0x08000000)).bStatus, kStatusOk);
        }
        ASSERT_EQ(host.Download(0, Host::Command(0x21, 0x08000000)).bStatus, kStatusOk);
        ASSERT_EQ(host.Download(2, data).bStatus, kStatusOk);
        // Reading back straight after the write finds nothing wrong; the loss shows after the next
        // power-up.
        EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 3), data);
        ASSERT_TRUE(host.bus->Unplug(host.path));
        // Unplugging and plugging in again is the power-up. No handle is opened, because ReadFlash
        // asks the device object and not the bus.
        host.bus->Plug(host.device);
        // Without a new erase 0x5A becomes 0x58: bit 1 is lost, while the bytes 0x00 and 0xFF
        // beside it stay as they were.
        EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 3),
                  eraseFirst ? data : std::vector<std::uint8_t>({0x00, 0x58, 0xFF}));
        ASSERT_TRUE(host.bus->Unplug(host.path));
    }
}

// A device places block n at the pointer + (n - 2) x its own wTransferSize
// whatever length the request carries (strict), or counts in the length of
// block 2 (lenient); short blocks are accepted either way, and UPLOAD reads
// from where DNLOAD wrote.
TEST(SimDevice, BlocksShorterThanTheTransferSizeArePlacedByTheDevicesRule) {
    struct Case {
        BlockRule rule;
        std::uint32_t thirdAt;  // where block 3 of 100 bytes lands
    };
    // From the same pointer, block 3 lands at 0x08000100 when counted in the transfer size of 256,
    // and at 0x08000064 when counted in the 100 bytes of block 2.
    for (const Case& c : {Case{BlockRule::Strict, 0x08000000 + 256}, Case{BlockRule::Lenient, 0x08000000 + 100}}) {
        SCOPED_TRACE(c.rule == BlockRule::Strict ? "strict" : "lenient");
        SimConfig config = Small();
        config.fill = 0xFF;
        config.blockRule = c.rule;
        Host host(config);
        const std::vector<std::uint8_t> second(100, 0x22);
        const std::vector<std::uint8_t> third(100, 0x33);
        ASSERT_EQ(host.Download(0, Host::Command(0x21, 0x08000000)).bStatus, kStatusOk);
        ASSERT_EQ(host.Download(2, second).bStatus, kStatusOk);
        ASSERT_EQ(host.Download(3, third).bStatus, kStatusOk);
        // Block 2 is checked after block 3 has been written, so an overlap between them would show
        // here.
        EXPECT_EQ(host.device->ReadFlash(0, 0x08000000, 100), second);
        EXPECT_EQ(host.device->ReadFlash(0, c.thirdAt, 100), third);

        ASSERT_EQ(host.Out(kDfuAbort, 0), UsbStatus::Ok);
        std::vector<std::uint8_t> read(100);
        std::size_t got = 0;
        // Uploads go through blocks 2 and 3 with the same 100-byte length as the downloads. The
        // second read overwrites the first, so read ends up holding block 3.
        ASSERT_EQ(host.usb->ControlIn({0xA1, kDfuUpload, 2, 0}, read, &got, kControlTimeoutMs), UsbStatus::Ok);
        ASSERT_EQ(host.usb->ControlIn({0xA1, kDfuUpload, 3, 0}, read, &got, kControlTimeoutMs), UsbStatus::Ok);
        EXPECT_EQ(read, third);
    }
}

TEST(SimDevice, AnEmptyDownloadAfterDataStartsManifestation) {
    SimConfig config = Small();
    config.attributes |= kAttrManifestationTolerant;
    config.leave = SimLeave::Stays;  // a tolerant device that stays in DFU mode
    Host host(config);
    // An empty download is stalled in dfuIDLE. This command brings the device to dfuDNLOAD-IDLE,
    // where the empty download starts manifestation instead.
    host.Download(0, Host::Command(0x21, 0x08000000));
    ASSERT_EQ(host.Out(kDfuDnload, 0), UsbStatus::Ok);
    EXPECT_EQ(host.device->State(), kStateManifestSync);
    DfuStatus s{};
    // Each GETSTATUS moves the device one step: the first from dfuMANIFEST-SYNC to dfuMANIFEST,
    // the second back to dfuIDLE.
    host.Status(&s);
    EXPECT_EQ(s.bState, kStateManifest);
    host.Status(&s);
    EXPECT_EQ(s.bState, kStateDfuIdle);
    std::array<std::uint8_t, 1> state{};
    std::size_t got = 0;
    ASSERT_EQ(host.usb->ControlIn({0xA1, kDfuGetState, 0, 0}, state, &got, kControlTimeoutMs), UsbStatus::Ok);
    EXPECT_EQ(state[0], kStateDfuIdle);
}

TEST(SimDevice, TheLogDescribesEveryRequest) {
    Host host(Small());
    host.Download(0, Host::Command(0x41, 0x08000000));
    host.Download(2, std::vector<std::uint8_t>(16, 0));
    std::vector<std::uint8_t> raw;
    host.usb->ReadStringDescriptor(4, &raw);
    // Small has a single alternate, so setting 3 does not exist; the refused request is still
    // logged, with its outcome.
    host.usb->SetAltSetting(0, 3);
    std::vector<std::string> log;
    for (const SimRequest& r : host.device->Log()) log.push_back(Describe(r));
    // Each Download logs its DNLOAD and two GETSTATUS, one answered busy and one final. Nothing
    // comes before them, so plugging in and opening the device leave no entries.
    EXPECT_EQ(log, (std::vector<std::string>{"DNLOAD 0 cmd 41 08000000", "GETSTATUS", "GETSTATUS", "DNLOAD 2 len 16",
                                             "GETSTATUS", "GETSTATUS", "GET_DESCRIPTOR string 4",
                                             "SET_INTERFACE 0 alt 3 -> stalled"}));
}

TEST(SimDevice, LayoutsThatDescribeNoMemoryAreRefused) {
    // Among these, 0xFFFFFC00 with two 1 KiB sectors runs past the 32-bit address space, since the
    // first already ends at its top; q is no sector type; and the last layout describes the same
    // address twice.
    for (const char* layout : {"", "Flash/0x0/01*1Kg", "@F/0x08000000/01*001Kq", "@F/0xFFFFFC00/02*001Kg",
                               "@F/0x0/02*040Mg", "@F/0x0/01*001Kg/0x0/01*001Kg"}) {
        std::string why;
        EXPECT_EQ(SimDevice::Create(Small(layout), std::make_shared<SimClock>(), &why), nullptr) << layout;
        EXPECT_FALSE(why.empty()) << layout;
    }
}

TEST(SimBus, PlugAndUnplugReachTheListenersWithThePath) {
    auto clock = std::make_shared<SimClock>();
    SimBus bus;
    std::vector<SimBusEvent> events;
    const int id = bus.AddListener([&](const SimBusEvent& e) { events.push_back(e); });
    auto dfu = SimDevice::Create(SimConfig::Ostrel(), clock, nullptr);
    auto hid = SimDevice::Create(SimConfig::Hid(0xFFFF, 0xFFFF), clock, nullptr);

    // Bus 1, then port 4 of the root and port 2 of the hub behind it, which the path spells as
    // 1-4.2.
    const std::string dfuPath = bus.Plug(dfu, 1, {4, 2});
    EXPECT_EQ(dfuPath, "\\\\?\\usb#vid_1209&pid_2f00#1-4.2#{3fe809ab-fb91-4cb5-a643-69670d52366e}");
    const std::string hidPath = bus.Plug(hid, 2, {1});
    EXPECT_EQ(hidPath, MakeInterfacePath(0xFFFF, 0xFFFF, 2, std::vector<std::uint8_t>{1}, kHidInterfaceGuid));
    EXPECT_EQ(bus.Plug(SimDevice::Create(SimConfig::Ostrel(), clock, nullptr), 1, {4, 2}), "");  // taken
    EXPECT_EQ(bus.Plug(dfu, 3, {3}), "");  // plugged in already
    // The same path in capitals finds the device, so lookup ignores case.
    EXPECT_EQ(bus.Find("\\\\?\\USB#VID_1209&PID_2F00#1-4.2#{3FE809AB-FB91-4CB5-A643-69670D52366E}"), dfu);
    ASSERT_EQ(bus.Interfaces().size(), 2u);

    EXPECT_TRUE(bus.Unplug(dfuPath));
    EXPECT_FALSE(bus.Unplug(dfuPath));
    // Removed before the second unplug, so that change must not reach events.
    bus.RemoveListener(id);
    EXPECT_TRUE(bus.Unplug(hidPath));
    // Two arrivals and one removal. The two refused Plug calls and the repeated Unplug told the
    // listener nothing.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].arrived);
    EXPECT_EQ(events[0].kind, InterfaceKind::Dfu);
    EXPECT_EQ(events[1].path, hidPath);
    EXPECT_EQ(events[1].kind, InterfaceKind::Hid);
    EXPECT_FALSE(events[2].arrived);
    EXPECT_EQ(events[2].path, dfuPath);
    EXPECT_TRUE(bus.Interfaces().empty());
}

TEST(SimBackend, ItsChangeWatchHearsEachPlugAndUnplugUntilItIsEnded) {
    Host host(Small());
    std::vector<InterfaceChange> heard;
    // The watch reports changes from now on, not the device that Host has already plugged in. The
    // returned function ends it.
    const std::function<void()> end = host.backend.WatchChanges([&](const InterfaceChange& c) { heard.push_back(c); });
    ASSERT_TRUE(end);
    host.bus->Unplug(host.path);
    host.bus->Plug(host.device);
    end();
    // A real change after the watch has ended: hearing it would make a third entry.
    host.bus->Unplug(host.path);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_FALSE(heard[0].arrived);
    EXPECT_TRUE(heard[1].arrived);
    for (const InterfaceChange& change : heard) {
        // Plugging the device in again without naming a port gives it the same path as before.
        EXPECT_EQ(change.itf.path, host.path);
        EXPECT_EQ(change.itf.kind, InterfaceKind::Dfu);
    }
}

TEST(SimBus, AHandleOfAnEarlierPlugInIsGoneAndClaimsAreExclusive) {
    Host host(Small());
    std::unique_ptr<UsbDevice> second;
    ASSERT_EQ(host.backend.Open(host.path, &second), UsbStatus::Ok);
    EXPECT_EQ(host.usb->ClaimInterface(0), UsbStatus::Ok);
    EXPECT_EQ(second->ClaimInterface(0), UsbStatus::Busy);
    // Destroying a handle gives up its claim, so the other handle can take the interface without
    // an explicit release.
    host.usb.reset();
    EXPECT_EQ(second->ClaimInterface(0), UsbStatus::Ok);

    host.bus->Unplug(host.path);
    std::unique_ptr<UsbDevice> none;
    EXPECT_EQ(host.backend.Open(host.path, &none), UsbStatus::Gone);
    // The device is back at the same path, yet second belongs to the earlier plug-in and stays
    // dead. A handle is tied to one session, and a new Open is needed.
    host.bus->Plug(host.device);
    DfuStatus status{};
    std::array<std::uint8_t, 6> raw{};
    std::size_t got = 0;
    EXPECT_EQ(second->ControlIn({0xA1, kDfuGetStatus, 0, 0}, raw, &got, kControlTimeoutMs), UsbStatus::Gone);
    ASSERT_EQ(host.backend.Open(host.path, &host.usb), UsbStatus::Ok);
    EXPECT_EQ(host.Status(&status), UsbStatus::Ok);
}

TEST(SimClock, ManualSleepsEndWhenTimeComesOrOnStop) {
    SimClock clock(SimClock::Mode::Manual);
    StopSignal stop;
    bool reached = false;
    std::thread sleeper([&] { reached = clock.Sleep(50, stop); });
    // Waits until the thread is really asleep. If the clock moved before that, the 50 ms would
    // count from a later time and the join below would not return.
    ASSERT_TRUE(clock.WaitForSleeps(1));
    // One millisecond short of the sleep's end; the next step reaches it exactly, so time adds up
    // over several advances and the end itself counts as reached.
    clock.Advance(49);
    clock.Advance(1);
    sleeper.join();
    // Read after the join, which makes the other thread's write to reached visible without a lock.
    EXPECT_TRUE(reached);

    std::thread stopped([&] { reached = clock.Sleep(50, stop); });
    // The count covers sleeps since the clock was made, so the second sleep is number 2 although
    // the first has ended.
    ASSERT_TRUE(clock.WaitForSleeps(2));
    stop.Raise();
    stopped.join();
    EXPECT_FALSE(reached);
    // The stopped sleep did not move the clock, which shows just the 50 ms advanced by hand.
    // RequestedMs counts what was asked for, so it includes both sleeps in full.
    EXPECT_EQ(clock.NowUs(), 50000u);
    EXPECT_EQ(clock.RequestedMs(), 100u);
}

TEST(SimConfigText, ReadsEverySetting) {
    const char* text = R"(# a device with everything set
preset ostrel
vid 0x1209
pid 65535
bcd_device 0x0100
product "Boot \"loader\""
bcd_dfu 0x0110
transfer_size 1024
block_rule lenient
attributes 0x05
interface 1
commands off
fill 0xAA
leave after_reset
program_once on
alt "@Extra /0xA0000000/01*004Kg" reports "@\xff"   # garbage for the host
timing realistic
timing command_ms 7
fault stall_at_request 17
fault error_at_block 3 7
fault disconnect_at_block 9
fault stay_busy
fault disturb_at_first_write 0x08000400 1024
fault read_stall 0x90000000 8 once
fault cut_erase 2
fault garbage functional
fault open busy
)";
    SimConfig c;
    std::string why;
    ASSERT_TRUE(ParseSimConfig(text, &c, &why)) << why;
    EXPECT_EQ(c.vid, 0x1209);
    EXPECT_EQ(c.pid, 65535);
    EXPECT_EQ(c.bcdDevice, 0x0100);
    EXPECT_EQ(c.product, "Boot \"loader\"");
    EXPECT_EQ(c.bcdDfu, 0x0110);
    EXPECT_EQ(c.transferSize, 1024);
    EXPECT_EQ(c.blockRule, BlockRule::Lenient);
    EXPECT_EQ(c.attributes, 0x05);
    EXPECT_EQ(c.interfaceNumber, 1);
    EXPECT_FALSE(c.extendedCommands);
    EXPECT_EQ(c.fill, 0xAA);
    EXPECT_EQ(c.leave, SimLeave::AfterReset);
    EXPECT_TRUE(c.programOnce);
    // An alt line adds to the alternates of the preset and does not replace them.
    ASSERT_EQ(c.alternates.size(), 4u);  // the preset's three and one more
    EXPECT_EQ(c.alternates[0].layout, "@ostrel   /0x08000000/04*016Kg,01*064Kg,07*128Kg");
    EXPECT_EQ(c.alternates[3].reported, std::string("@\xff"));
    // The realistic timing sets every value it knows, and the timing line after it changes
    // commandMs alone, so a preset or a named timing has to come before its exceptions.
    EXPECT_EQ(c.timing.eraseBaseMs, 140u);
    EXPECT_EQ(c.timing.commandMs, 7u);
    EXPECT_EQ(c.faults.stallAtRequest, 17u);
    EXPECT_EQ(c.faults.errorAtBlock, 3u);
    EXPECT_EQ(c.faults.errorStatus, 7);
    EXPECT_EQ(c.faults.disconnectAtBlock, 9u);
    EXPECT_TRUE(c.faults.stayBusy);
    EXPECT_EQ(c.faults.disturbAddress, 0x08000400u);
    EXPECT_EQ(c.faults.disturbBytes, 1024u);
    EXPECT_EQ(c.faults.readStallFrom, 0x90000000u);
    // The number in the text is the DFU status code itself: 8 is errADDRESS, and the 15 read
    // further down is errSTALLEDPKT.
    EXPECT_EQ(c.faults.readStallStatus, kStatusErrAddress);
    EXPECT_TRUE(c.faults.readStallOnce);
    EXPECT_EQ(c.faults.cutEraseAt, 2u);
    EXPECT_EQ(c.faults.garbage, GarbageDescriptor::Functional);
    EXPECT_EQ(c.faults.openFault, OpenFault::Busy);
    // c still holds the first text's settings. That readStallOnce is false again, and that three
    // alternates are counted below, shows they do not leak into the next parse.
    ASSERT_TRUE(ParseSimConfig("preset ostrel\nfault open no_driver\nfault read_stall 0 15\n", &c, &why)) << why;
    EXPECT_EQ(c.faults.openFault, OpenFault::NoDriver);
    EXPECT_EQ(c.faults.readStallStatus, kStatusErrStalledPkt);
    EXPECT_FALSE(c.faults.readStallOnce);

    ASSERT_TRUE(ParseSimConfig("preset ostrel\ntiming zero\n", &c, &why)) << why;
    EXPECT_EQ(c.blockRule, BlockRule::Strict);  // as real firmware places blocks
    EXPECT_EQ(c.timing.eraseBaseMs, 0u);
    EXPECT_EQ(c.timing.programMsPerBlock, 0u);
    ASSERT_EQ(c.alternates.size(), 3u);

    const char* plain = R"(preset plain
clear_partitions
partition "u-boot" 1M
partition "slot" 256K wo upload_to written
partition "env" 0x2000 upload_to capacity ro
partition "big" 4G
dfu_protocol 0
functional 7
block_numbers any
erase_at_first_block off
full_block_end stall
busy_answer sync
manifest busy_then_idle
manifest_ms 50
manifest_status 7
manifest_busy_polls 3
start dfu
start_ms 1200
mode runtime
runtime_ids 0xffff 0x2f05
runtime_interface 1
runtime_status stall
runtime_detach refuse
return_ms 2500
return_ports 3 1
timing plain_flash
)";
    ASSERT_TRUE(ParseSimConfig(plain, &c, &why)) << why;
    EXPECT_EQ(c.bcdDfu, 0x0110);  // the preset's
    EXPECT_EQ(c.transferSize, 4096);
    EXPECT_TRUE(c.alternates.empty());
    // clear_partitions drops those of the preset, so just the four listed here count.
    ASSERT_EQ(c.partitions.size(), 4u);
    EXPECT_EQ(c.partitions[0].name, "u-boot");
    EXPECT_EQ(c.partitions[0].capacity, 1u << 20);
    // Without further words a partition can be read and written, and an upload runs to its
    // capacity. In the text the access word may stand before or after upload_to.
    EXPECT_TRUE(c.partitions[0].readable && c.partitions[0].writable);
    EXPECT_EQ(c.partitions[0].uploadEnd, PartitionEnd::Capacity);
    EXPECT_EQ(c.partitions[1].capacity, 256u << 10);
    EXPECT_FALSE(c.partitions[1].readable);
    EXPECT_EQ(c.partitions[1].uploadEnd, PartitionEnd::Written);
    EXPECT_EQ(c.partitions[2].capacity, 0x2000u);
    EXPECT_FALSE(c.partitions[2].writable);
    // 4G is 2 to the power 32, one more than 32 bits can hold; the shifted value has to be 64 bits
    // wide here as well.
    EXPECT_EQ(c.partitions[3].capacity, std::uint64_t{4} << 30);
    EXPECT_EQ(c.dfuProtocol, 0);
    EXPECT_EQ(c.functionalLength, 7);
    EXPECT_FALSE(c.plain.checkBlockNumbers);
    EXPECT_FALSE(c.plain.eraseAtFirstBlock);
    EXPECT_EQ(c.plain.fullBlockEnd, FullBlockEnd::Stall);
    EXPECT_TRUE(c.plain.syncWhileBusy);
    EXPECT_EQ(c.plain.manifest, SimManifest::BusyThenIdle);
    EXPECT_EQ(c.plain.manifestMs, 50u);
    EXPECT_EQ(c.plain.manifestStatus, kStatusErrVerify);
    EXPECT_EQ(c.plain.manifestBusyPolls, 3u);
    EXPECT_EQ(c.start, SimStart::BackInDfu);
    EXPECT_EQ(c.startMs, 1200u);
    EXPECT_EQ(c.startMode, SimMode::Runtime);
    EXPECT_EQ(c.runtime.vid, 0xFFFF);
    EXPECT_EQ(c.runtime.pid, 0x2F05);
    EXPECT_EQ(c.runtime.interfaceNumber, 1);
    EXPECT_TRUE(c.runtime.statusStalls);
    EXPECT_TRUE(c.runtime.refusesDetach);
    EXPECT_EQ(c.runtime.returnMs, 2500u);
    EXPECT_EQ(c.runtime.returnPorts, (std::vector<std::uint8_t>{3, 1}));
    // Compared with the named timing's own value, so retuning that timing does not break this
    // test.
    EXPECT_EQ(c.timing.programMsPerBlock, SimTiming::PlainFlash().programMsPerBlock);

    ASSERT_TRUE(ParseSimConfig("preset zephyr\nfunctional none\nreturn never\nmanifest wait_reset\nstart runtime\n", &c,
                               &why))
        << why;
    EXPECT_EQ(c.partitions.size(), 2u);
    EXPECT_EQ(c.plain.manifest, SimManifest::WaitReset);
    EXPECT_EQ(c.functionalLength, 0);
    // An empty optional means the device does not come back by itself. It is written as return
    // never; return_ms takes a number and refuses the word.
    EXPECT_EQ(c.runtime.returnMs, std::nullopt);
    EXPECT_EQ(c.start, SimStart::Runtime);
}

TEST(SimConfigText, RefusesWhatItCannotReadWithTheLine) {
    for (const char* text : {"vid 0x10000", "vid", "colour blue", "alt @bare", "product \"open", "fill 0xZZ",
                             "fault error_at_block", "kind usb", "block_rule loose", "leave later", "program_once",
                             "fault read_stall 0 8 twice", "fault cut_erase",
                             "alt \"x\" reports", "alt \"\\q\"", "\n\ntransfer_size -1"}) {
        SimConfig c;
        std::string why;
        EXPECT_FALSE(ParseSimConfig(text, &c, &why)) << text;
        // rfind with position 0 tests for a prefix: the message has to begin with the line that
        // could not be read.
        EXPECT_EQ(why.rfind("line ", 0), 0u) << text;
    }
    // The settings of plain devices and of the run-time face.
    for (const char* text :
         {"preset uboot", "partition u-boot 1M", "partition \"a\"", "partition \"a\" 1T", "partition \"a\" 5G",
          "partition \"a\" 1M rx", "partition \"a\" 1M ro rw", "partition \"a\" 1M upload_to end",
          "clear_partitions now", "dfu_protocol 256", "functional 8", "block_numbers strict", "erase_at_first_block",
          "full_block_end long", "busy_answer idle", "manifest later", "manifest_ms -1", "manifest_status 0x100",
          "start app", "start_ms", "mode absent", "runtime_ids 0x1209", "runtime_interface 256",
          "runtime_status quiet", "runtime_detach maybe", "return_ms never", "return soon", "return_ports",
          "return_ports 0", "return_ports 1 2 3 4 5 6 7 8", "timing plain"}) {
        // A new configuration for each text, so that nothing read from one can affect how the next
        // is judged. Several texts sit just past a limit: 256 for a byte, or 5G where 4G was
        // accepted above.
        SimConfig c;
        std::string why;
        EXPECT_FALSE(ParseSimConfig(text, &c, &why)) << text;
        EXPECT_EQ(why.rfind("line 1: ", 0), 0u) << text;
    }
    std::string why;
    SimConfig c;
    EXPECT_FALSE(ParseSimConfig("\n\ntransfer_size -1", &c, &why));
    // Blank lines are counted, so the number matches what an editor shows for the text.
    EXPECT_EQ(why.rfind("line 3:", 0), 0u) << why;
}

}  // namespace
}  // namespace dfulib::sim
