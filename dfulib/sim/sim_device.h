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
//
// A plain DFU 1.1 device (SimConfig::partitions; sim_plain.cpp) has one
// named partition per alternate setting and no address commands: DNLOAD
// blocks numbered from 0 fill the selected partition in arrival order (the
// first may erase it), UPLOAD reads it from its start, and the zero-length
// DNLOAD's manifestation is answered as SimPlain::manifest says. Where real
// devices read the protocol two ways, the default is the stricter reading.
//
// A SimDevice is one physical unit with two faces (sim_runtime.cpp): while
// it runs its application it shows run-time ids, two vendor interfaces and
// a run-time DFU interface (protocol 1) that DETACH and a USB reset switch to
// DFU mode; in DFU mode it shows the face above. When it starts its
// firmware, detaches or resets itself it leaves the bus and, as configured,
// shows up again later on the sim clock (SimClock::RunAt), as a real unit
// re-enumerates: handles of the earlier appearance answer Gone.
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
    // A device that misjudges its work: it asks for this poll time-out
    // instead of the work's length. One that asks less answers dfuDNBUSY
    // again until the work is over; one that asks more (garbage, hours)
    // stalls a poll only while the work lasts, and answers once it is done.
    std::optional<std::uint32_t> reportedPollMs;

    // Figures of a 32-bit microcontroller's ROM loader: a sector erase of
    // about 250 ms for 16 KiB, 575 ms for 64 KiB and 1 s for 128 KiB
    // (140 ms + 6.8 ms per KiB), a mass erase of 10 s, the 100 ms poll
    // time-out per 2 KiB block that such loaders report, and a full-speed
    // bus moving about 1 MB/s of control-transfer data.
    static SimTiming Realistic();
    // Figures of a plain loader writing NAND or eMMC behind a full-speed
    // gadget: the partition's erase at the first block of a download,
    // 10 ms + 20 us per KiB (about 20 ms per MiB, 0.8 s for 40 MiB), 4 ms to
    // program a 4 KiB block, and the bus at about 1 MB/s.
    static SimTiming PlainFlash();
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
// DFU-mode interface, so a device that starts it goes from the bus (and
// shows up again as SimConfig::start says).
enum class SimLeave : std::uint8_t {
    AtOnce,      // starts its firmware right after the status answer
    AfterReset,  // stays in DFU mode until a USB reset, then starts it
    Stays,       // stays in DFU mode; a USB reset brings it back to dfuIDLE
};

// --- plain DFU 1.1 devices (SimConfig::partitions) ---------------------------

// Where an UPLOAD of a partition ends.
enum class PartitionEnd : std::uint8_t {
    Capacity,  // after `capacity` bytes: a raw partition
    Written,   // after the bytes last downloaded: a file, a slot keeping its length
};

struct SimPartition {
    std::string name;            // the alternate setting's interface string ("u-boot")
    std::uint64_t capacity = 0;  // bytes it holds; up to 4 GiB
    bool readable = true;        // false: UPLOAD stalls (a write-only slot)
    bool writable = true;        // false: the first data block's GETSTATUS answers dfuERROR, errWRITE
    PartitionEnd uploadEnd = PartitionEnd::Capacity;
};

// The UPLOAD after data that ends on a full block: answered with 0 bytes,
// or stalled (the other reading of a short frame).
enum class FullBlockEnd : std::uint8_t { ShortAnswer, Stall };

// The GETSTATUS answers after the zero-length DNLOAD that ends a download
// (in dfuMANIFEST-SYNC).
enum class SimManifest : std::uint8_t {
    Auto,          // Tolerant with attributes bit 2 (manifestation tolerant), else WaitReset
    Tolerant,      // dfuMANIFEST (manifestMs), then dfuIDLE: the device stays and can be read
    // dfuMANIFEST (manifestMs), then dfuMANIFEST-WAIT-RESET until a USB reset
    // starts the firmware; with attributes bit 3 (bitWillDetach) it leaves
    // by itself right after answering that. While it waits it answers
    // GETSTATUS and GETSTATE and stalls the rest without leaving the state.
    WaitReset,
    BusyThenIdle,  // dfuDNBUSY (manifestMs) manifestBusyPolls times, then dfuIDLE (as Zephyr answers)
    Error,         // dfuERROR with manifestStatus: the image rejected; CLRSTATUS back to dfuIDLE
    Vanish,        // the first GETSTATUS finds it gone: it left without a word and starts the firmware
    // dfuMANIFEST (manifestMs), then no answer at all (every GETSTATUS times
    // out) until a USB reset starts the firmware: DFU 1.1 lets a device that
    // cannot answer while it manifests do so.
    Silent,
};

// What the unit does once it starts its firmware (an extended device's
// leave, a plain device's manifestation reset, will-detach or vanish, a
// reset of a plain device in dfuIDLE). Its DFU-mode face leaves the bus, then:
enum class SimStart : std::uint8_t {
    Gone,       // gone for good
    Runtime,    // shows up in run-time mode startMs later, at the same port
    BackInDfu,  // shows up in DFU mode again startMs later, same port, ids and serial
                // (a loader that rejected the image, a boot pin held)
};

struct SimPlain {
    // Strict: a DNLOAD (or UPLOAD) whose wValue is not the next number (from
    // 0 after dfuIDLE, wrapping 65535 -> 0) stalls. Off: any number is taken,
    // the data still goes in arrival order.
    bool checkBlockNumbers = true;
    // The first block of a download (the one that arrives in dfuIDLE) erases
    // the partition (0xFF) and empties it; off, the bytes after the new data
    // stay. Either way the written length starts again from 0.
    bool eraseAtFirstBlock = true;
    FullBlockEnd fullBlockEnd = FullBlockEnd::ShortAnswer;
    bool syncWhileBusy = false;  // answers dfuDNLOAD-SYNC instead of dfuDNBUSY while it writes a block
    SimManifest manifest = SimManifest::Auto;
    std::uint32_t manifestMs = 0;                      // bwPollTimeout asked during manifestation
    std::uint8_t manifestStatus = kStatusErrFirmware;  // SimManifest::Error's bStatus
    std::uint32_t manifestBusyPolls = 2;               // SimManifest::BusyThenIdle: dfuDNBUSY answers before dfuIDLE
};

// --- run-time mode -------------------------------------------------------------

// The unit while it runs its application: device descriptor with these ids,
// the same serial and strings, two vendor-class (0xFF) interfaces and the
// run-time DFU interface (FE/01/01, alternate 0, the same functional
// descriptor). Class requests to that interface: GETSTATUS answers {OK,
// poll 0, appIDLE or appDETACH, iString 0}; GETSTATE the state; DETACH
// (wValue: the host's time-out) appDETACH, after which, with bitWillDetach,
// it leaves the bus right after answering, else it waits min(wValue,
// wDetachTimeOut) ms of the sim clock for a USB reset, which takes it off the
// bus (UsbDevice::Reset answers Gone). A reset after that window, or without
// a DETACH, only restarts the application (it stays, the handle works). Any
// other request stalls (and ends appDETACH).
struct SimRuntime {
    std::uint16_t vid = 0x1209;
    std::uint16_t pid = 0x2F01;        // the DFU-mode ids are SimConfig::vid/pid
    std::uint8_t interfaceNumber = 2;  // after two vendor-class application interfaces
    bool statusStalls = false;         // GETSTATUS stalled (a host takes that as appIDLE)
    bool refusesDetach = false;        // DETACH stalled
    // After it detaches, in DFU mode again this much later on the sim clock;
    // nullopt: never comes back.
    std::optional<std::uint32_t> returnMs = 300;
    std::vector<std::uint8_t> returnPorts;  // empty: back at the same port; else at these ports of the same bus
};

// The face a unit shows: DFU mode, run-time mode, or none (off the bus).
enum class SimMode : std::uint8_t { Dfu, Runtime, Absent };

// What the bus lists for a face.
struct SimFace {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    InterfaceKind kind = InterfaceKind::Dfu;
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

    // A plain DFU 1.1 device when not empty (then `alternates` must be):
    // one alternate setting per partition. What a plain device does where
    // the protocol is read two ways is in `plain`.
    std::vector<SimPartition> partitions;
    SimPlain plain;
    SimRuntime runtime;
    SimMode startMode = SimMode::Dfu;  // the face it shows when plugged in (not Absent)
    SimStart start = SimStart::Gone;
    std::uint32_t startMs = 300;       // SimStart::Runtime and BackInDfu: how long the firmware takes to show up
    std::uint8_t dfuProtocol = 2;      // of the DFU-mode interface (some loaders report 0)
    // The functional descriptor's length: 9, 7 (DFU 1.0, no bcdDFUVersion),
    // or 0 (none at all).
    std::uint8_t functionalLength = 9;
    // The requests the log keeps, the first ones: a long run stops logging,
    // not working, and a benchmark of its memory keeps the log out of it.
    std::size_t logLimit = std::size_t{1} << 20;

    // The demo device: target "ostrel" (alternate 0, 1 MiB of flash at
    // 0x08000000), "Data Flash" and "File System" (alternates 1 and 2, 4 KiB
    // sectors), wTransferSize 2048, DFU 0x011A, the ids of a ROM loader and
    // its timing (SimTiming::Realistic).
    static SimConfig Ostrel();
    static SimConfig Hid(std::uint16_t vid, std::uint16_t pid);
    // A U-Boot DFU gadget: DFU 0x0110, wTransferSize 4096, attributes
    // download | upload | manifestation tolerant (0x07), partitions "u-boot"
    // 1 MiB, "kernel" 8 MiB and "rootfs" 32 MiB read to their capacity,
    // SimTiming::PlainFlash, serial 000000000001, ids 0x1209/0x2F00.
    static SimConfig Plain();
    // A Zephyr (MCUboot) device: DFU 0x0110, wTransferSize 1024, not
    // manifestation tolerant, SimManifest::BusyThenIdle; "image_0" (256 KiB,
    // the running image: readable, not writable) and "image_1" (256 KiB, the
    // slot to write), read to their capacity.
    static SimConfig Zephyr();
};

// The text form of a SimConfig, one setting per line, '#' to the end of a
// line is a comment, numbers decimal or 0x-hexadecimal, strings in double
// quotes (\" \\ and \xHH escapes). Settings not given keep their defaults;
// `preset ostrel` first loads the demo device (its alternates included),
// `preset plain` SimConfig::Plain, `preset zephyr` SimConfig::Zephyr.
//
//   preset ostrel                 # or plain, zephyr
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
//   clear_partitions              # forget the preset's partitions
//   partition "u-boot" 1M         # sizes in bytes or with K, M, G (1024-based); then
//   partition "slot" 256K wo upload_to written   # ro, wo or rw (default), and
//                                 # upload_to capacity (default) or written
//   dfu_protocol 0                # of the DFU-mode interface (default 2)
//   functional 7                  # 9 (default), 7 (DFU 1.0), none
//   block_numbers any             # or check (default): a gap or a repeat stalls
//   erase_at_first_block off      # or on (default)
//   full_block_end stall          # or short (default): 0 bytes after a full last block
//   busy_answer sync              # or dnbusy (default), while it writes a block
//   manifest busy_then_idle       # or auto (default), tolerant, wait_reset, error, vanish, silent
//   manifest_ms 50
//   manifest_status 10            # SimManifest::Error's bStatus (default errFIRMWARE)
//   manifest_busy_polls 2
//   start runtime                 # or gone (default), dfu: once it starts its firmware
//   start_ms 300
//   mode runtime                  # or dfu (default): the face it shows when plugged in
//   runtime_ids 0x1209 0x2f01
//   runtime_interface 2
//   runtime_status stall          # or answer (default)
//   runtime_detach refuse         # or accept (default)
//   return_ms 300                 # or `return never`: after a detach, back in DFU mode
//   return_ports 3 1              # the ports it comes back at (default: where it was)
//   timing plain_flash            # SimTiming::PlainFlash()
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
// "SET_INTERFACE 0 alt 1", "GET_DESCRIPTOR config", "RESET", "DETACH 1000" (its
// wValue), ... with
// " -> stalled" or " -> gone" appended when the request failed.
std::string Describe(const SimRequest& request);

struct SimStats {
    std::uint64_t dfuRequests = 0;   // DFU class requests since plug-in
    std::uint64_t dataBlocks = 0;    // data DNLOADs since plug-in
    std::uint64_t erases = 0;        // sector and mass erases since plug-in
    std::uint64_t uploadBytes = 0;   // memory read through UPLOAD since plug-in
    std::uint64_t pollTimeoutMs = 0; // sum of the bwPollTimeout values asked for
    std::uint64_t busUs = 0;         // bus time spent on data
    // Since plug-in, across re-enumerations:
    std::uint64_t manifestations = 0;  // GETSTATUS answers that began a manifestation
    std::uint64_t detaches = 0;        // DETACH requests taken in run-time mode
    std::uint64_t resets = 0;          // USB port resets, in either mode

    // What happened between two readings: `later - earlier`.
    friend SimStats operator-(const SimStats& later, const SimStats& earlier) {
        return {later.dfuRequests - earlier.dfuRequests,       later.dataBlocks - earlier.dataBlocks,
                later.erases - earlier.erases,                 later.uploadBytes - earlier.uploadBytes,
                later.pollTimeoutMs - earlier.pollTimeoutMs,   later.busUs - earlier.busUs,
                later.manifestations - earlier.manifestations, later.detaches - earlier.detaches,
                later.resets - earlier.resets};
    }
};

class PartitionStore;

// How a bus reaches a unit it holds (sim_bus.h). The unit calls these
// outside its lock.
struct SimBusLink {
    // It left the bus by itself; for good, or to show up again through `back`.
    std::function<void(bool forGood)> left;
    // It shows up again as `mode` at `ports` of the same bus; the bus then
    // calls SimDevice::Arrived with the ticket.
    std::function<void(SimMode mode, const std::vector<std::uint8_t>& ports, std::uint64_t ticket)> back;
};

class SimDevice : public std::enable_shared_from_this<SimDevice> {
public:
    // Refuses with a reason a configuration whose layouts do not describe a
    // memory (or describe more than 64 MiB), a plain device with alternates
    // too, no partition or one that is empty or over 4 GiB, a start mode
    // that is no face, a functional length other than 9, 7 or 0. A plain
    // device whose partitions total more than 64 MiB keeps them in a
    // temporary file of its own (removed with it); refused when that file
    // cannot be made.
    static std::shared_ptr<SimDevice> Create(SimConfig config, std::shared_ptr<SimClock> clock,
                                             std::string* why);
    ~SimDevice();

    const SimConfig& config() const { return config_; }

    // --- the bus ---------------------------------------------------------
    // The ids and the interface class the bus lists for a face.
    SimFace FaceOf(SimMode mode) const;
    // A fresh plug-in at `ports`: it shows SimConfig::startMode, its state
    // machine starts again, stats and fault counts start again, handles of
    // an earlier plug-in stop working. The session; 0 (refused) while
    // another link holds it.
    std::uint64_t PlugIn(SimBusLink link, std::vector<std::uint8_t> ports);
    // It shows up again after leaving by itself: the new session, or 0 when
    // the ticket is stale (unplugged, plugged in again meanwhile).
    std::uint64_t Arrived(std::uint64_t ticket, SimMode mode, std::vector<std::uint8_t> ports);
    // Off the bus and its link; a return that was due is dropped.
    void PlugOut();
    // On the bus now, in either face.
    bool Plugged() const;
    // Counts each appearance on the bus.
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
    // (SimLeave::AfterReset, once asked to leave; a plain device in dfuIDLE
    // or dfuMANIFEST-WAIT-RESET) or switches to DFU mode (run-time mode,
    // within the detach window), else the state machine starts again (in
    // dfuIDLE, or appIDLE) and the handle keeps working.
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

    // The face it shows now (Absent while off the bus).
    SimMode Mode() const;
    // Sim-clock time it last showed up on the bus (plugged in or back).
    std::uint64_t AppearedAtUs() const;
    // A plain device's partition bytes; nothing when any lies past its capacity.
    std::optional<std::vector<std::uint8_t>> ReadPartition(std::uint8_t alternate, std::uint64_t offset,
                                                           std::size_t length) const;
    // Puts bytes as a host's download would have left them, without a
    // request, and extends the written length; false past the capacity.
    bool LoadPartition(std::uint8_t alternate, std::span<const std::uint8_t> bytes, std::uint64_t offset = 0);
    // The bytes last downloaded (or loaded) since the partition was emptied.
    std::uint64_t PartitionLength(std::uint8_t alternate) const;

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
    SimDevice(SimConfig config, std::shared_ptr<SimClock> clock, std::vector<std::vector<Sector>> memory,
              std::unique_ptr<PartitionStore> partitions);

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
    bool Live(std::uint64_t session) const { return mode_ != SimMode::Absent && session == session_; }
    void Record(const ControlSetup& setup, std::uint16_t length, std::span<const std::uint8_t> out,
                UsbStatus outcome);
    // The bus time of a request's data; the caller spends it outside the lock.
    std::uint64_t BusUs(const ControlSetup& setup, std::size_t bytes);

    const SimConfig config_;
    const std::shared_ptr<SimClock> clock_;

    mutable std::mutex mutex_;
    std::vector<std::vector<Sector>> memory_;  // per alternate, ascending
    SimFaults faults_;
    std::uint64_t session_ = 0;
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

    // --- leaving the bus and showing up again (sim_device.cpp) ---------------
    // Where the unit goes once the request in hand is answered.
    struct Plan {
        SimMode backAs = SimMode::Absent;  // Absent: gone for good
        std::uint64_t afterUs = 0;
        std::vector<std::uint8_t> ports;   // empty: where it is now
    };
    struct Departure {
        SimBusLink link;
        bool forGood = true;
        SimMode backAs = SimMode::Absent;
        std::uint64_t atUs = 0;
        std::vector<std::uint8_t> ports;
        std::uint64_t ticket = 0;
    };
    void LeaveFor(SimMode backAs, std::optional<std::uint32_t> afterMs, std::vector<std::uint8_t> ports = {});
    // SimConfig::start, once it starts its firmware.
    void StartFirmware();
    // Under the lock, after a request: off the bus now, if it leaves.
    std::optional<Departure> TakeDeparture(bool vanish);
    // Outside the lock: tells the bus, and plans the return.
    void Leave(Departure departure);
    void Return(const Departure& departure);
    // The interface number of the face shown now.
    std::uint8_t FaceInterface() const;
    // A GETSTATUS answer, cut to what the host asked for.
    static void PutStatus(std::span<std::uint8_t> answer, std::size_t* received, std::uint8_t bStatus,
                          std::uint32_t pollMs, std::uint8_t state);
    // The DFU functional descriptor, as long as SimConfig::functionalLength.
    void AppendFunctional(std::vector<std::uint8_t>& d) const;

    // --- plain DFU 1.1 (sim_plain.cpp) ---------------------------------------
    // What a plain device stalls whatever the request is (busy, waiting for
    // its reset); nothing when the request goes on to be answered.
    std::optional<UsbStatus> PlainRefuses(const ControlSetup& setup, bool in);
    UsbStatus PlainDownload(std::uint16_t block, std::span<const std::uint8_t> data, bool* vanish);
    UsbStatus PlainUpload(std::uint16_t block, std::span<std::uint8_t> data, std::size_t* received);
    // The GETSTATUS answer; Gone when the device vanishes instead.
    UsbStatus PlainStatus(std::span<std::uint8_t> answer, std::size_t* received);
    // Checks the block in dfuDNLOAD-SYNC: the refusal it answers at once, or
    // OK and the work done, its result and length set.
    std::uint8_t PlainStartWork();
    SimManifest Manifest() const;
    // Takes the next block number, or refuses it (strict reading).
    bool NextBlock(std::uint16_t block, bool first);
    // Under the lock: starts the firmware or restarts the state machine.
    void PlainReset();

    // --- run-time mode (sim_runtime.cpp) -------------------------------------
    UsbStatus RuntimeRequest(const ControlSetup& setup, bool in, std::span<std::uint8_t> inData,
                             std::size_t* received);
    // Under the lock: leaves for DFU mode within the detach window, else
    // restarts the application.
    void RuntimeReset();
    bool RuntimeHasInterface(std::uint8_t number) const;
    // The application's interfaces, after the configuration's header.
    void AppendRuntimeInterfaces(std::vector<std::uint8_t>& d) const;
    // appDETACH ends when its window has run out.
    void EndDetachWindow();

    std::unique_ptr<PartitionStore> partitions_;  // a plain device's
    SimBusLink link_;                              // while a bus holds it
    std::vector<std::uint8_t> ports_;              // where it is (or was last)
    SimMode mode_ = SimMode::Absent;
    std::uint64_t epoch_ = 0;                      // a departure's ticket while unchanged
    std::uint64_t appearedAtUs_ = 0;
    std::optional<Plan> plan_;                     // set by the request in hand
    std::uint16_t nextBlock_ = 0;                  // plain: the number a strict device takes next
    std::uint64_t offset_ = 0;                     // plain: where the next block goes in the partition
    std::uint64_t workOffset_ = 0;
    bool workErases_ = false;                      // plain: the first block of a download
    bool manifesting_ = false;                     // plain: between the zero-length DNLOAD and its end
    std::uint32_t manifestPolls_ = 0;
    std::uint64_t detachEndsUs_ = 0;               // run-time: the detach window
};

}  // namespace dfulib::sim
