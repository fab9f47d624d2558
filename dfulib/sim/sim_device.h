// A simulated USB device in DFU mode (or a plain HID device), faithful
// enough for the library to be tested against it end to end:
//
// - the DFU 1.1 state machine: a DNLOAD leaves the device in dfuDNLOAD-SYNC;
//   the first GETSTATUS starts the work and answers dfuDNBUSY with the poll
//   time-out of the timing model; a request that arrives before that time-out
//   has run out is stalled, as is any request the current state does not
//   allow; a stall leaves dfuERROR with errSTALLEDPKT until CLRSTATUS;
// - the extended commands of DFU 0x011A in DNLOAD block 0: 0x21 set address
//   pointer, 0x41 erase sector (with an address) or mass erase (without),
//   0x92 read unprotect (erases every memory, clears readProtected and then
//   resets: the GETSTATUS that would report it done finds the device gone,
//   and it comes back on the bus where it was, same serial); data blocks n >= 2 go to
//   pointer + (n - 2) x wTransferSize, whatever length the request carries,
//   as device firmware commonly places them (SimConfig::blockRule; the
//   lenient rule counts in the length of block 2 instead); UPLOAD reads back
//   the same way;
// - one alternate setting per memory, each with its memory-layout string,
//   and a DFU functional descriptor;
// - flash that must be erased (0xFF) before it is written. Status answers:
//   errADDRESS outside the alternate's memory, errERASE for a sector that
//   cannot be erased, errWRITE for one that cannot be written, errPROG for a
//   byte that is not erased, errTARGET for DNLOAD block 1; as an option
//   (SimConfig::programOnce) flash with ECC, which takes one write per byte
//   between erases: a byte programmed since its last erase answers errPROG,
//   whatever it holds, 0xFF included;
// - the request to leave DFU mode (a zero-length DNLOAD from dfuDNLOAD-IDLE,
//   then GETSTATUS: dfuMANIFEST) answered as SimConfig::leave says: the
//   device starts its firmware and goes from the bus, or stays in DFU mode
//   until a USB reset, or stays even then; a USB reset of a device that
//   stays brings it back to dfuIDLE on the same handle;
// - faults on demand (SimFaults), a request log, and readable flash.
//
// The device is driven by the simulated backend (sim_backend.h) from any
// thread; every member is guarded by one mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/records.h"
#include "dfulib/sim/sim_clock.h"
#include "dfulib/usb_backend.h"

namespace dfulib::sim {

// How long the device works; it asks for exactly this as bwPollTimeout and
// is done when it runs out.
struct SimTiming {
    std::uint32_t eraseBaseMs = 0;        // per sector erase, plus
    std::uint32_t eraseUsPerKib = 0;      // this for each KiB of the sector
    std::uint32_t massEraseMs = 0;        // mass erase, read unprotect
    std::uint32_t programMsPerBlock = 0;  // one DNLOAD data block
    std::uint32_t commandMs = 0;          // set address pointer
    // The bus's time for the data of a DNLOAD or UPLOAD: spent by the
    // request itself on the real-time and instant clocks, not on the manual
    // one (there the test moves time).
    std::uint32_t busUsPerKib = 0;
    // A device that underestimates its work: it asks for this poll time-out
    // instead of the work's length and answers dfuDNBUSY again until the
    // work is over (no stall for an early poll).
    std::optional<std::uint32_t> reportedPollMs;

    // Figures of a 32-bit microcontroller's ROM loader: a sector erase of
    // about 250 ms for 16 KiB, 575 ms for 64 KiB and 1 s for 128 KiB
    // (140 ms + 6.8 ms per KiB), a mass erase of 10 s, the 100 ms poll
    // time-out per 2 KiB block that such loaders report, and a full-speed
    // bus moving about 1 MB/s of control-transfer data.
    static SimTiming Realistic();
};

enum class GarbageDescriptor : std::uint8_t {
    None,
    Device,      // an 18-byte device descriptor that says it has 5 bytes
    Config,      // wTotalLength beyond what is sent, a descriptor of length 0
    Functional,  // a DFU functional descriptor of 3 bytes
};

// NoDriver: what Windows gives a device that has no WinUSB driver bound.
enum class OpenFault : std::uint8_t { None, NoPermission, Busy, NoDriver };

// Where data block n (n >= 2) of a DNLOAD or UPLOAD goes.
enum class BlockRule : std::uint8_t {
    Strict,   // pointer + (n - 2) x wTransferSize, whatever the request's length
    Lenient,  // pointer + (n - 2) x the length of block 2 since the pointer was set
};

// Counts run from the moment the device is plugged in; 0 means never.
struct SimFaults {
    std::uint32_t stallAtRequest = 0;     // the n-th DFU class request stalls
    std::uint32_t errorAtBlock = 0;       // the n-th data block fails with errorStatus
    std::uint8_t errorStatus = kStatusErrProg;
    std::uint32_t disconnectAtBlock = 0;  // the device vanishes at the n-th data DNLOAD
    bool stayBusy = false;                // work never ends: dfuDNBUSY forever
    // A weak cell: the byte at this address of the selected alternate
    // programs with bit 0 flipped, while the status says OK, the first
    // `weakCellFailures` times it is programmed.
    std::uint32_t weakCell = 0;
    std::uint32_t weakCellFailures = 0;
    bool readProtected = false;           // UPLOAD of memory stalls
    bool unprotectRefused = false;        // 0x92 fails with errorStatus; the device keeps its protection
    // A read path that lags behind an erase: after a sector erase, UPLOAD
    // answers the sector's old bytes until something is programmed into
    // that sector. A host that trusts a read between erase and write skips
    // blocks that only look written.
    bool staleReadAfterErase = false;
    // A loader that erases a page at its first write after it starts (or
    // programs by read-modify-write of a page): the first data block
    // programmed into the sector holding `disturbAddress` also sets
    // `disturbBytes` bytes from that address to 0xFF, before the block
    // itself is programmed; once.
    std::uint32_t disturbAddress = 0;
    std::uint32_t disturbBytes = 0;
    // A read stalled for another cause than protection: an UPLOAD of memory
    // with a byte at or past `readStallFrom` stalls and leaves dfuERROR with
    // this bStatus instead of errSTALLEDPKT (errADDRESS: an address outside
    // what it reads); with readStallOnce only the first such UPLOAD, after
    // which the device answers again. kStatusOk: no such stall.
    std::uint8_t readStallStatus = kStatusOk;
    std::uint32_t readStallFrom = 0;
    bool readStallOnce = false;
    // The n-th sector erase is cut (a cable pulled, the power lost): the
    // device leaves the bus at the status request that starts the erase,
    // and the sector reads 0xFF with cells of too little margin (Sector::
    // weak) until it is erased again: at each power-up (PlugIn) the first
    // byte programmed into it since that is not 0x00 loses its lowest set
    // bit.
    std::uint32_t cutEraseAt = 0;
    GarbageDescriptor garbage = GarbageDescriptor::None;
    OpenFault openFault = OpenFault::None;
};

struct SimAlternate {
    // The memory this alternate setting has, written as a layout string.
    std::string layout;
    // What the device sends as the interface string instead of `layout`:
    // a test hands the host garbage while the memory stays sound.
    std::optional<std::string> reported;
};

// What the device does once asked to leave DFU mode. Its firmware has no
// DFU-mode interface, so a device that starts it goes from the bus.
enum class SimLeave : std::uint8_t {
    AtOnce,      // starts its firmware right after the status answer
    AfterReset,  // stays in DFU mode until a USB reset, then starts it
    Stays,       // stays in DFU mode; a USB reset brings it back to dfuIDLE
};

struct SimConfig {
    InterfaceKind kind = InterfaceKind::Dfu;
    std::uint16_t vid = 0x1209;
    std::uint16_t pid = 0x2F00;
    std::uint16_t bcdDevice = 0x2200;
    std::string manufacturer = "kvx simulator";
    std::string product = "DFU in FS Mode";
    std::string serial = "000000000001";
    std::uint16_t bcdDfu = 0x011A;
    std::uint16_t transferSize = 2048;
    BlockRule blockRule = BlockRule::Strict;
    std::uint16_t detachTimeout = 255;
    std::uint8_t attributes = kAttrCanDnload | kAttrCanUpload | kAttrWillDetach;
    std::uint8_t interfaceNumber = 0;
    bool extendedCommands = true;  // false: block 0 is stalled
    std::uint8_t fill = 0x00;      // flash content at power-up
    SimLeave leave = SimLeave::AtOnce;
    // A byte programmed since its last erase refuses the next write
    // (errPROG) whatever it holds, until erased. The power-up content
    // counts as never programmed, what LoadFlash puts as programmed.
    bool programOnce = false;
    std::vector<SimAlternate> alternates;
    SimTiming timing;
    SimFaults faults;

    // The demo device: target "ostrel" (alternate 0, 1 MiB of flash at
    // 0x08000000), "Data Flash" and "File System" (alternates 1 and 2, 4 KiB
    // sectors), wTransferSize 2048, DFU 0x011A, the ids of a ROM loader and
    // its timing (SimTiming::Realistic).
    static SimConfig Ostrel();
    static SimConfig Hid(std::uint16_t vid, std::uint16_t pid);
};

// The text form of a SimConfig, one setting per line, '#' to the end of a
// line is a comment, numbers decimal or 0x-hexadecimal, strings in double
// quotes (\" \\ and \xHH escapes). Settings not given keep their defaults;
// `preset ostrel` first loads the demo device (its alternates included).
//
//   preset ostrel
//   kind dfu                      # or hid
//   vid 0x1209
//   pid 0x2f00
//   bcd_device 0x2200
//   manufacturer "kvx simulator"
//   product "DFU in FS Mode"
//   serial "000000000001"
//   bcd_dfu 0x011a
//   transfer_size 2048
//   block_rule strict             # or lenient: blocks spaced by the length of block 2
//   detach_timeout 255
//   attributes 0x0b               # bit 0 can download, 1 upload, 2 tolerant, 3 detach
//   interface 0
//   commands on                   # off: extended commands are stalled
//   fill 0x00
//   leave at_once                 # or after_reset, stays (SimLeave)
//   program_once on               # off: a byte that reads 0xFF takes a write
//   clear_alternates              # forget the preset's alternates
//   alt "@ostrel   /0x08000000/04*016Kg,01*064Kg,07*128Kg"
//   alt "@Data /0x90000000/64*004Kg" reports "@@garbage\xff"
//   timing realistic              # SimTiming::Realistic(); `timing zero`: no latency
//   timing erase_base_ms 140      # also erase_us_per_kib, mass_erase_ms,
//                                 # program_ms_per_block, command_ms,
//                                 # bus_us_per_kib, reported_poll_ms
//   fault stall_at_request 17
//   fault error_at_block 3 6      # block, then bStatus (default 6, errPROG)
//   fault disconnect_at_block 5
//   fault stay_busy
//   fault weak_cell 0x08004123 1  # address, then how many times it fails
//   fault read_protected
//   fault unprotect_refused       # 0x92 answered with errorStatus (default errPROG)
//   fault stale_read_after_erase
//   fault disturb_at_first_write 0x08000000 1024  # address, then how many bytes it erases
//   fault read_stall 0x08000000 8 # from address, then bStatus; `once` after them: stalls once
//   fault cut_erase 1             # the n-th sector erase is cut
//   fault garbage config          # or device, functional
//   fault open busy               # or no_permission, no_driver
bool ParseSimConfig(std::string_view text, SimConfig* out, std::string* why);

// One request the device received.
struct SimRequest {
    std::uint64_t atUs = 0;
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    std::vector<std::uint8_t> head;  // the first bytes (up to 5) of DNLOAD data
    UsbStatus outcome = UsbStatus::Ok;
    bool reset = false;  // a USB port reset, not a control request
};

// "GETSTATUS", "DNLOAD 0 cmd 41 08004000", "DNLOAD 2 len 2048",
// "SET_INTERFACE 0 alt 1", "GET_DESCRIPTOR config", "RESET", ... with
// " -> stalled" or " -> gone" appended when the request failed.
std::string Describe(const SimRequest& request);

struct SimStats {
    std::uint64_t dfuRequests = 0;   // DFU class requests since plug-in
    std::uint64_t dataBlocks = 0;    // data DNLOADs since plug-in
    std::uint64_t erases = 0;        // sector and mass erases since plug-in
    std::uint64_t uploadBytes = 0;   // memory read through UPLOAD since plug-in
    std::uint64_t pollTimeoutMs = 0; // sum of the bwPollTimeout values asked for
    std::uint64_t busUs = 0;         // bus time spent on data

    // What happened between two readings: `later - earlier`.
    friend SimStats operator-(const SimStats& later, const SimStats& earlier) {
        return {later.dfuRequests - earlier.dfuRequests,     later.dataBlocks - earlier.dataBlocks,
                later.erases - earlier.erases,               later.uploadBytes - earlier.uploadBytes,
                later.pollTimeoutMs - earlier.pollTimeoutMs, later.busUs - earlier.busUs};
    }
};

class SimDevice {
public:
    // Refuses a configuration whose layouts do not describe a memory (or
    // describe more than 64 MiB) with a reason.
    static std::shared_ptr<SimDevice> Create(SimConfig config, std::shared_ptr<SimClock> clock,
                                             std::string* why);

    const SimConfig& config() const { return config_; }

    // --- the bus ---------------------------------------------------------
    // A fresh plug-in: the DFU state machine starts in dfuIDLE, fault counts
    // start again, handles of an earlier plug-in stop working. onVanish is
    // called (outside the device's lock) when a fault unplugs the device,
    // onReset when the device resets itself (after 0x92) and re-enumerates
    // (onVanish when there is none).
    std::uint64_t PlugIn(std::function<void()> onVanish, std::function<void()> onReset = {});
    void PlugOut();
    bool Plugged() const;
    std::uint64_t Session() const;

    // --- the host, through the backend -----------------------------------
    UsbStatus ControlIn(std::uint64_t session, const ControlSetup& setup, std::span<std::uint8_t> data,
                        std::size_t* received);
    UsbStatus ControlOut(std::uint64_t session, const ControlSetup& setup,
                         std::span<const std::uint8_t> data);
    // type 1 device, 2 configuration, 3 string
    UsbStatus Descriptor(std::uint64_t session, std::uint8_t type, std::uint8_t index,
                         std::vector<std::uint8_t>* raw);
    UsbStatus Claim(std::uint64_t session, std::uint64_t handle, std::uint8_t interfaceNumber);
    void Release(std::uint64_t handle);
    UsbStatus SetAltSetting(std::uint64_t session, std::uint8_t interfaceNumber, std::uint8_t alternate);
    // A USB port reset: Gone when the device starts its firmware on it
    // (SimLeave::AfterReset, once asked to leave), else the DFU state
    // machine starts again in dfuIDLE and the handle keeps working.
    UsbStatus Reset(std::uint64_t session);

    // --- the test ----------------------------------------------------------
    // Bytes of an alternate's memory; nothing when any of them lies outside.
    std::optional<std::vector<std::uint8_t>> ReadFlash(std::uint8_t alternate, std::uint32_t address,
                                                       std::size_t length) const;
    // Puts bytes as a host's writes would have left them (programmed, for
    // SimConfig::programOnce), without a request; false when any of them
    // lies outside.
    bool LoadFlash(std::uint8_t alternate, std::uint32_t address, std::span<const std::uint8_t> bytes);
    std::vector<SimRequest> Log() const;
    void ClearLog();
    // Start addresses of the sectors erased by sector-erase commands, in order.
    std::vector<std::uint32_t> ErasedSectors() const;
    SimStats Stats() const;
    std::uint8_t State() const;
    void SetFaults(const SimFaults& faults);
    SimFaults Faults() const;

    struct Sector {
        std::uint32_t start = 0;
        std::uint32_t size = 0;
        std::uint8_t flags = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> stale;  // what UPLOAD answers instead, while not empty
        std::vector<bool> programmed;     // since the last erase (SimConfig::programOnce)
        bool weak = false;                // its last erase was cut (SimFaults::cutEraseAt)
    };
    enum class Work : std::uint8_t { None, SetAddress, EraseSector, MassErase, Unprotect, Program, BadBlock };

private:
    SimDevice(SimConfig config, std::shared_ptr<SimClock> clock, std::vector<std::vector<Sector>> memory);

    UsbStatus Dfu(const ControlSetup& setup, bool in, std::span<std::uint8_t> inData,
                  std::span<const std::uint8_t> outData, std::size_t* received, bool* vanish);
    UsbStatus Stall();
    UsbStatus Download(std::uint16_t block, std::span<const std::uint8_t> data, bool* vanish);
    void GetStatus(std::span<std::uint8_t> answer, std::size_t* received);
    UsbStatus Upload(std::uint16_t block, std::span<std::uint8_t> data, std::size_t* received);
    void StartWork();
    // The DFU state machine as at power-up: dfuIDLE, alternate 0, no pointer.
    void Restart();
    // Where data block `block` (>= 2) of `length` bytes starts.
    std::uint32_t BlockAddress(std::uint16_t block, std::size_t length);
    Sector* FindSector(std::uint8_t alternate, std::uint32_t address);
    const Sector* FindSector(std::uint8_t alternate, std::uint32_t address) const;
    std::vector<std::uint8_t> BuildDescriptor(std::uint8_t type, std::uint8_t index) const;
    bool Live(std::uint64_t session) const { return plugged_ && session == session_; }
    void Record(const ControlSetup& setup, std::uint16_t length, std::span<const std::uint8_t> out,
                UsbStatus outcome);
    // The bus time of a request's data; the caller spends it outside the lock.
    std::uint64_t BusUs(const ControlSetup& setup, std::size_t bytes);

    const SimConfig config_;
    const std::shared_ptr<SimClock> clock_;

    mutable std::mutex mutex_;
    std::vector<std::vector<Sector>> memory_;  // per alternate, ascending
    SimFaults faults_;
    bool plugged_ = false;
    std::uint64_t session_ = 0;
    std::function<void()> onVanish_;
    std::function<void()> onReset_;
    bool resetting_ = false;  // the request in hand found the device resetting
    bool departing_ = false;  // the request in hand was the last before it starts its firmware
    bool leaveAsked_ = false; // the zero-length DNLOAD that asks it to leave DFU mode came
    std::uint64_t claimedBy_ = 0;

    std::uint8_t state_ = kStateDfuIdle;
    std::uint8_t status_ = kStatusOk;
    std::uint8_t alternate_ = 0;
    std::uint32_t pointer_ = 0;
    std::uint32_t blockSize_ = 0;  // lenient rule: of the blocks after the pointer; 0: wTransferSize
    // The DNLOAD waiting in dfuDNLOAD-SYNC, and the work it started.
    Work work_ = Work::None;
    std::uint32_t workAddress_ = 0;
    std::vector<std::uint8_t> workData_;
    bool workStarted_ = false;
    std::uint8_t workResult_ = kStatusOk;
    std::uint32_t workMs_ = 0;
    std::uint64_t busyUntilUs_ = 0;
    std::uint64_t workEndsUs_ = 0;
    std::uint8_t manifestStep_ = 0;

    std::vector<SimRequest> log_;
    std::vector<std::uint32_t> erased_;
    SimStats stats_;
};

}  // namespace dfulib::sim
