/*
 * Simulates a USB device with a DFU interface in memory, with its state machine, flash, timing and
 * deliberate faults. Create checks the configuration and builds the memory, then PlugIn opens a
 * session whose number later calls must carry. ControlIn and ControlOut take mutex_ and hand the
 * request to Dfu; a DNLOAD merely notes work there, and the following GETSTATUS requests run it
 * and report the outcome by the simulated clock. Leaving the bus takes two steps: a plan is made
 * and taken under the lock, then the link's callbacks run outside it. Each departure carries an
 * epoch number as its ticket, so a return that has been overtaken by another plug event is
 * dropped.
 */
#include "dfulib/sim/sim_device.h"

#include "dfulib/ascii_text.h"
#include "dfulib/sim/sim_partitions.h"

#include <algorithm>
#include <utility>

namespace dfulib::sim {
namespace {

// Bounds each layout while it is parsed, and in Create the sum over the alternates of a unit.
constexpr std::uint64_t kMaxMemory = 64u << 20;

// A null why means the caller does not want the reason; the failure itself travels in the return
// value.
void Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// The -1 for other characters is what ends the digit loop in ParseLayout.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The simulator reads its own layouts with its own small parser, so that a
// fault in the library's parser cannot hide behind a shared one.
bool ParseLayout(std::string_view text, std::vector<SimDevice::Sector>* out, std::string* why) {
    // The fail lambda captures this by reference, so a message names the offset reached when it
    // was raised.
    std::size_t at = 0;
    auto fail = [&](const std::string& what) {
        Fail(why, "layout \"" + std::string(text) + "\": " + what + " at offset " + std::to_string(at));
        return false;
    };
    if (text.empty() || text[0] != '@') return fail("expected '@'");
    // The name runs from '@' to the first '/' and is skipped unread, so it may hold spaces but no
    // slash.
    at = text.find('/');
    if (at == std::string_view::npos) return fail("expected '/' after the name");
    std::uint64_t totalBytes = 0;
    std::vector<SimDevice::Sector> sectors;
    // Each pass reads one region, "/0xADDRESS/groups"; a layout may hold several, in any address
    // order.
    while (at < text.size() && text[at] == '/') {
        ++at;
        if (text.substr(at, 2) != "0x") return fail("expected 0x");
        at += 2;
        std::uint64_t address = 0;
        const std::size_t digits = at;
        // Eight digits at most keep the address within 32 bits. A ninth digit is left in place and
        // fails the test for '/' below.
        while (at < text.size() && HexDigit(text[at]) >= 0 && at - digits < 8)
            address = address * 16 + static_cast<std::uint64_t>(HexDigit(text[at++]));
        if (at == digits || at >= text.size() || text[at] != '/') return fail("expected an address and '/'");
        ++at;
        // Each pass reads one group. In "04*016Kg" the count is 4, the size 16 * 1024 = 16384
        // bytes and the type 'g', which gives four equal sectors one after another.
        for (;;) {
            std::uint64_t count = 0, size = 0;
            const std::size_t c0 = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - c0 < 4)
                count = count * 10 + static_cast<std::uint64_t>(text[at++] - '0');
            if (at == c0 || at >= text.size() || text[at] != '*') return fail("expected a count and '*'");
            ++at;
            const std::size_t s0 = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - s0 < 4)
                size = size * 10 + static_cast<std::uint64_t>(text[at++] - '0');
            // Makes sure that both the unit and the type letter exist before the two reads below
            // step over them. A size in bytes needs a space as its unit.
            if (at == s0 || at + 2 > text.size()) return fail("expected a size, a unit and a type");
            const char unit = text[at++];
            if (unit == 'K') size *= 1024;
            else if (unit == 'M') size *= 1024 * 1024;
            else if (unit != ' ') return fail("expected a unit ' ', 'K' or 'M'");
            const char type = text[at++];
            if (type < 'a' || type > 'g') return fail("expected a type letter a-g");
            if (size == 0 || count == 0) return fail("empty sector group");
            // The limits are tested before each sector is stored, so a huge count stops early
            // instead of filling the vector. From 0x08000000, four sectors of 16 KiB start at
            // 0x08000000, 0x08004000, 0x08008000 and 0x0800C000.
            for (std::uint64_t i = 0; i < count; ++i) {
                totalBytes += size;
                // The sum is 64 bits wide, so a sector may end exactly at 4 GiB without wrapping
                // to zero.
                if (address + size > 0x100000000ull || totalBytes > kMaxMemory)
                    return fail("memory past 4 GiB or over 64 MiB");
                SimDevice::Sector s;
                s.start = static_cast<std::uint32_t>(address);
                s.size = static_cast<std::uint32_t>(size);
                // The letters 'a' to 'g' become the bit masks 1 to 7, which are later tested
                // against the kSector flags. 'g' is 0x67 and gives 7, with all three bits set.
                s.flags = static_cast<std::uint8_t>(type - 0x60);
                sectors.push_back(std::move(s));
                address += size;
            }
            // After a comma the next group goes on at the address where the last one ended; only a
            // new '/' region sets a new address.
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            break;
        }
    }
    if (at != text.size()) return fail("unexpected text");
    // Once sorted by start, an overlap must show between neighbours, so one pass over the pairs
    // finds it.
    std::sort(sectors.begin(), sectors.end(),
              [](const SimDevice::Sector& a, const SimDevice::Sector& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < sectors.size(); ++i)
        if (sectors[i].start < std::uint64_t{sectors[i - 1].start} + sectors[i - 1].size)
            return fail("sectors overlap");
    *out = std::move(sectors);
    return true;
}

// USB descriptors carry 16-bit fields low byte first.
void PutLe16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// The first byte is the whole length and must fit in 8 bits: 126 characters give 2 + 252 = 254,
// and longer text is cut. Each char becomes a UTF-16 unit with a zero high byte, which is right
// for ASCII text.
std::vector<std::uint8_t> StringDescriptor(std::string_view text) {
    const std::size_t chars = std::min<std::size_t>(text.size(), 126);
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * chars), 0x03};
    for (std::size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<std::uint8_t>(text[i]));
        d.push_back(0);
    }
    return d;
}


// What a unit must be beyond its memory: a plain device's partitions, the
// faces it can show, a functional descriptor of a known length.
bool CheckUnit(const SimConfig& c, std::string* why) {
    if (c.startMode == SimMode::Absent) {
        Fail(why, "a unit is plugged in showing its DFU mode or its run-time mode");
        return false;
    }
    // A unit of another kind still uses SimMode::Dfu as its mode on the bus; there it just means
    // the main face from vid, pid and kind.
    if (c.kind != InterfaceKind::Dfu && (c.startMode != SimMode::Dfu || !c.partitions.empty())) {
        Fail(why, "only a DFU device has partitions or a run-time mode");
        return false;
    }
    if (c.functionalLength != 9 && c.functionalLength != 7 && c.functionalLength != 0) {
        Fail(why, "a functional descriptor has 9 or 7 bytes, or there is none");
        return false;
    }
    // Without partitions the memory comes from the alternates, which Create checks when it parses
    // their layouts.
    if (c.partitions.empty()) return true;
    if (!c.alternates.empty()) {
        Fail(why, "a plain device has partitions, not memory layouts: clear the alternates");
        return false;
    }
    if (c.partitions.size() > 255) {
        Fail(why, "a plain device has at most 255 partitions");
        return false;
    }
    // The limit is inclusive, so a capacity of exactly 4 GiB passes; it needs 33 bits, hence the
    // 64-bit constant.
    for (const SimPartition& p : c.partitions)
        if (p.capacity == 0 || p.capacity > (std::uint64_t{1} << 32)) {
            Fail(why, "partition \"" + p.name + "\" holds " + std::to_string(p.capacity) +
                          " bytes; a partition holds 1 byte to 4 GiB");
            return false;
        }
    return true;
}

}  // namespace

// With these numbers StartWork takes 140 + 6800 * 128 / 1000 = 1010 ms to erase a 128 KiB sector,
// and 140 + 108 = 248 ms for one of 16 KiB.
SimTiming SimTiming::Realistic() {
    SimTiming t;
    t.eraseBaseMs = 140;
    t.eraseUsPerKib = 6800;
    t.massEraseMs = 10000;
    t.programMsPerBlock = 100;
    t.commandMs = 2;
    t.busUsPerKib = 1000;
    return t;
}

// Fields not set here keep their SimTiming defaults.
SimTiming SimTiming::PlainFlash() {
    SimTiming t;
    t.eraseBaseMs = 10;
    t.eraseUsPerKib = 20;
    t.programMsPerBlock = 4;
    t.busUsPerKib = 1000;
    return t;
}

// The place in the list is the alternate setting's number. The first layout adds up to 4 * 16 + 64
// + 7 * 128 = 1024 KiB, the second to 256 KiB and the third to 512 KiB, well under the limit for a
// unit.
SimConfig SimConfig::Ostrel() {
    SimConfig c;
    c.alternates = {
        {"@ostrel   /0x08000000/04*016Kg,01*064Kg,07*128Kg", std::nullopt},
        {"@Data Flash  /0x90000000/64*004Kg", std::nullopt},
        {"@File System /0x90100000/128*004Kg", std::nullopt},
    };
    c.timing = SimTiming::Realistic();
    return c;
}

// Sets partitions and no layouts, since CheckUnit refuses a unit that has both. The partitions
// become alternates 0, 1 and 2 in this order.
SimConfig SimConfig::Plain() {
    SimConfig c;
    c.product = "USB download gadget";
    c.bcdDfu = 0x0110;
    c.transferSize = 4096;
    c.attributes = kAttrCanDnload | kAttrCanUpload | kAttrManifestationTolerant;
    c.partitions = {{"u-boot", 1u << 20}, {"kernel", 8u << 20}, {"rootfs", 32u << 20}};
    c.timing = SimTiming::PlainFlash();
    return c;
}

// Leaves out kAttrManifestationTolerant, unlike Plain, and picks its own manifest behaviour
// through plain.manifest.
SimConfig SimConfig::Zephyr() {
    SimConfig c;
    c.product = "Zephyr DFU";
    c.bcdDfu = 0x0110;
    c.transferSize = 1024;
    c.attributes = kAttrCanDnload | kAttrCanUpload;
    c.partitions = {{"image_0", 256u << 10, true, false}, {"image_1", 256u << 10}};
    c.plain.manifest = SimManifest::BusyThenIdle;
    c.timing = SimTiming::PlainFlash();
    return c;
}

// Serves as a device that is not DFU: it answers descriptors, while Dfu stalls its control
// requests because the kind differs.
SimConfig SimConfig::Hid(std::uint16_t vid, std::uint16_t pid) {
    SimConfig c;
    c.kind = InterfaceKind::Hid;
    c.vid = vid;
    c.pid = pid;
    c.product = "HID device";
    return c;
}

std::string Describe(const SimRequest& r) {
    std::string s;
    // Bits 5 and 6 of bmRequestType hold the request type; 0x20 there means a class request, for
    // either direction.
    const bool dfu = (r.bmRequestType & 0x60) == 0x20;
    if (r.reset) {
        s = "RESET";
    } else if (dfu) {
        switch (r.bRequest) {
        case kDfuDetach: s = "DETACH " + std::to_string(r.wValue); break;
        case kDfuDnload:
            // Block 0 with data is shown as a command: its code, then the address if the head
            // holds all five bytes. Bytes 21 00 00 00 08 give command 0x21 and address 0x08000000.
            if (r.wValue == 0 && !r.head.empty()) {
                s = "DNLOAD 0 cmd " + ascii::Hex(r.head[0], 2);
                if (r.head.size() >= 5)
                    s += " " + ascii::Hex(static_cast<std::uint32_t>(r.head[1] | (r.head[2] << 8) | (r.head[3] << 16)) |
                                       (static_cast<std::uint32_t>(r.head[4]) << 24),
                                   8);
            } else {
                s = "DNLOAD " + std::to_string(r.wValue) + " len " + std::to_string(r.wLength);
            }
            break;
        case kDfuUpload: s = "UPLOAD " + std::to_string(r.wValue) + " len " + std::to_string(r.wLength); break;
        case kDfuGetStatus: s = "GETSTATUS"; break;
        case kDfuClrStatus: s = "CLRSTATUS"; break;
        case kDfuGetState: s = "GETSTATE"; break;
        case kDfuAbort: s = "ABORT"; break;
        default: s = "DFU request " + std::to_string(r.bRequest); break;
        }
    } else if (r.bRequest == 11) {
        s = "SET_INTERFACE " + std::to_string(r.wIndex) + " alt " + std::to_string(r.wValue);
    } else if (r.bRequest == 6) {
        // wValue holds the descriptor type in its high byte and the index in its low byte, so
        // 0x0302 is string 2.
        const int type = r.wValue >> 8;
        s = type == 1 ? "GET_DESCRIPTOR device"
            : type == 2 ? "GET_DESCRIPTOR config"
                        : "GET_DESCRIPTOR string " + std::to_string(r.wValue & 0xFF);
    } else {
        s = "request " + std::to_string(r.bRequest);
    }
    if (r.outcome != UsbStatus::Ok) s += std::string(" -> ") + UsbStatusText(r.outcome);
    return s;
}

// Returns null on any refusal, with the reason in why if it is given. The cheap checks come first,
// and memory is set aside just for a configuration that has passed them.
std::shared_ptr<SimDevice> SimDevice::Create(SimConfig config, std::shared_ptr<SimClock> clock,
                                             std::string* why) {
    if (!clock) {
        Fail(why, "no clock");
        return nullptr;
    }
    if (!CheckUnit(config, why)) return nullptr;
    std::unique_ptr<PartitionStore> partitions;
    if (!config.partitions.empty()) {
        partitions = PartitionStore::Create(config.partitions, config.fill, why);
        if (!partitions) return nullptr;
    }
    std::vector<std::vector<Sector>> memory;
    std::uint64_t total = 0;
    // Plain devices keep their data in the PartitionStore and other kinds have none, so for both
    // memory_ stays empty.
    if (config.kind == InterfaceKind::Dfu && !partitions) {
        if (config.alternates.empty() || config.alternates.size() > 255) {
            Fail(why, "a DFU device needs 1 to 255 alternate settings");
            return nullptr;
        }
        for (const SimAlternate& alt : config.alternates) {
            std::vector<Sector> sectors;
            if (!ParseLayout(alt.layout, &sectors, why)) return nullptr;
            for (Sector& s : sectors) {
                // ParseLayout bounds one layout; this running total bounds the alternates
                // together, before the bytes of the next sector are allocated.
                total += s.size;
                if (total > kMaxMemory) {
                    Fail(why, "more than 64 MiB of simulated memory");
                    return nullptr;
                }
                // Programming demands bytes of 0xFF, so with any other fill a sector must be
                // erased before its first block is accepted.
                s.bytes.assign(s.size, config.fill);
                s.programmed.assign(s.size, false);
            }
            memory.push_back(std::move(sectors));
        }
    }
    // Leave calls weak_from_this, which needs the device to be owned by a shared_ptr.
    return std::shared_ptr<SimDevice>(
        new SimDevice(std::move(config), std::move(clock), std::move(memory), std::move(partitions)));
}

// faults_ is copied from the member config_, as the parameter has been moved from by then. For
// that, config_ must be declared before faults_ in the class. The copy lets faults change at run
// time without touching the configuration.
SimDevice::SimDevice(SimConfig config, std::shared_ptr<SimClock> clock,
                     std::vector<std::vector<Sector>> memory, std::unique_ptr<PartitionStore> partitions)
    : config_(std::move(config)), clock_(std::move(clock)), memory_(std::move(memory)),
      faults_(config_.faults), partitions_(std::move(partitions)) {}

// Defined here, where PartitionStore is a complete type, as unique_ptr needs in order to delete
// it.
SimDevice::~SimDevice() = default;

// Any mode but Runtime gives the main face, Absent included.
SimFace SimDevice::FaceOf(SimMode mode) const {
    if (mode == SimMode::Runtime) return {config_.runtime.vid, config_.runtime.pid, InterfaceKind::DfuRuntime};
    return {config_.vid, config_.pid, config_.kind};
}

// Models power coming on: the protocol state and the statistics start afresh, while flash, faults
// and the request log carry over. Returns the new session number, or 0 if the device is already
// plugged in.
std::uint64_t SimDevice::PlugIn(SimBusLink link, std::vector<std::uint8_t> ports) {
    std::lock_guard lock(mutex_);
    // link_ stays set while the device is briefly off the bus and due back, so such a unit cannot
    // be plugged in a second time.
    if (link_.left) return 0;
    link_ = std::move(link);
    ports_ = std::move(ports);
    // Makes the ticket of any earlier departure stale, so a return still waiting on the clock does
    // nothing.
    ++epoch_;
    mode_ = config_.startMode;
    ++session_;
    resetting_ = false;
    plan_.reset();
    claimedBy_ = 0;
    // Must follow the change of mode_, from which Restart picks the first state.
    Restart();
    stats_ = {};
    // Cells a cut erase left with too little margin lose charge while the
    // power is off: a bit of what was programmed over them drops.
    for (std::vector<Sector>& sectors : memory_)
        for (Sector& s : sectors) {
            if (!s.weak) continue;
            for (std::size_t i = 0; i < s.size; ++i)
                if (s.programmed[i] && s.bytes[i] != 0) {
                    // x & (x - 1) clears the lowest set bit: 0x6C becomes 0x68. One byte per weak
                    // sector is hit, and the mark stays, so each further PlugIn costs another bit
                    // until the sector is erased properly.
                    s.bytes[i] &= static_cast<std::uint8_t>(s.bytes[i] - 1);
                    break;
                }
        }
    appearedAtUs_ = clock_->NowUs();
    return session_;
}

// Completes a return that TakeDeparture planned. The ticket must still be the current epoch and
// the device still away, or it answers 0. Unlike PlugIn it keeps the statistics and lets no weak
// cells fade, since the power stayed on.
std::uint64_t SimDevice::Arrived(std::uint64_t ticket, SimMode mode, std::vector<std::uint8_t> ports) {
    std::lock_guard lock(mutex_);
    if (ticket != epoch_ || mode_ != SimMode::Absent || !link_.left || mode == SimMode::Absent) return 0;
    ++epoch_;
    mode_ = mode;
    ports_ = std::move(ports);
    ++session_;
    claimedBy_ = 0;
    Restart();
    appearedAtUs_ = clock_->NowUs();
    return session_;
}

// Resets what a running loader would hold in RAM; memory, faults, statistics and log stay. The
// caller holds mutex_ and has already set mode_.
void SimDevice::Restart() {
    state_ = mode_ == SimMode::Runtime ? kStateAppIdle : kStateDfuIdle;
    status_ = kStatusOk;
    alternate_ = 0;
    pointer_ = 0;
    blockSize_ = 0;
    work_ = Work::None;
    workStarted_ = false;
    manifestStep_ = 0;
    departing_ = false;
    leaveAsked_ = false;
    nextBlock_ = 0;
    offset_ = 0;
    manifesting_ = false;
    manifestPolls_ = 0;
    detachEndsUs_ = 0;
}

// Moving the epoch on cancels a return that is still scheduled. The memory stays, so a later
// PlugIn finds the same flash.
void SimDevice::PlugOut() {
    std::lock_guard lock(mutex_);
    mode_ = SimMode::Absent;
    link_ = {};
    ++epoch_;
}

bool SimDevice::Plugged() const {
    std::lock_guard lock(mutex_);
    return mode_ != SimMode::Absent;
}

// Notes the plan and nothing more; TakeDeparture carries it out at the end of the request. Without
// a time the device stays away, whatever mode was asked for.
void SimDevice::LeaveFor(SimMode backAs, std::optional<std::uint32_t> afterMs, std::vector<std::uint8_t> ports) {
    if (!afterMs) backAs = SimMode::Absent;
    plan_ = Plan{backAs, std::uint64_t{afterMs.value_or(0)} * 1000, std::move(ports)};
}

void SimDevice::StartFirmware() {
    switch (config_.start) {
    case SimStart::Gone: LeaveFor(SimMode::Absent, std::nullopt); return;
    case SimStart::Runtime: LeaveFor(SimMode::Runtime, config_.startMs); return;
    case SimStart::BackInDfu: LeaveFor(SimMode::Dfu, config_.startMs); return;
    }
}

// Turns what the request left behind into at most one departure; the caller holds mutex_. A
// pending reset comes before a start of the firmware, and that before a plain loss of the device.
// std::exchange clears the flag it reads, so one cause leads to one departure. If no flag is set,
// a plan made earlier in the request still counts.
std::optional<SimDevice::Departure> SimDevice::TakeDeparture(bool vanish) {
    if (std::exchange(resetting_, false))
        LeaveFor(SimMode::Dfu, 0);  // read unprotect: back at once where it was
    else if (std::exchange(departing_, false))
        StartFirmware();
    else if (vanish)
        LeaveFor(SimMode::Absent, std::nullopt);
    if (!plan_) return std::nullopt;
    const Plan plan = *std::exchange(plan_, std::nullopt);
    Departure d;
    d.link = link_;
    d.forGood = plan.backAs == SimMode::Absent;
    d.backAs = plan.backAs;
    d.atUs = clock_->NowUs() + plan.afterUs;
    // An empty list of ports means that the device comes back where it was.
    d.ports = plan.ports.empty() ? ports_ : plan.ports;
    mode_ = SimMode::Absent;
    // Going absent and taking the new epoch as the ticket happen under one lock, so any PlugIn,
    // PlugOut or Arrived from here on makes this ticket stale.
    d.ticket = ++epoch_;
    if (d.forGood) link_ = {};  // free to be plugged in again
    return d;
}

// Call it without mutex_: the link's callbacks run here, and Return takes the mutex itself. The
// link hears of the departure before any return can be announced.
void SimDevice::Leave(Departure departure) {
    if (departure.link.left) departure.link.left(departure.forGood);
    if (departure.forGood || !departure.link.back) return;
    // The time was fixed before the caller spent the request's bus time, so it may have passed
    // already, as it has for a return after 0 ms.
    if (departure.atUs <= clock_->NowUs()) {
        Return(departure);
        return;
    }
    // Copied out first, because the call below moves departure into the lambda and the order in
    // which arguments are evaluated is not fixed.
    const std::uint64_t at = departure.atUs;
    // The timer holds a weak pointer, so a pending return does not keep the device alive, and it
    // does nothing once the device is destroyed.
    clock_->RunAt(at, [weak = weak_from_this(), departure = std::move(departure)] {
        if (auto self = weak.lock()) self->Return(departure);
    });
}

// The lock ends before the callback so that the callback may call Arrived. Things can change in
// that gap, which is why Arrived tests the ticket once more.
void SimDevice::Return(const Departure& departure) {
    {
        std::lock_guard lock(mutex_);
        if (departure.ticket != epoch_ || mode_ != SimMode::Absent) return;
    }
    departure.link.back(departure.backAs, departure.ports, departure.ticket);
}

SimMode SimDevice::Mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

std::uint64_t SimDevice::AppearedAtUs() const {
    std::lock_guard lock(mutex_);
    return appearedAtUs_;
}

std::uint64_t SimDevice::Session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void SimDevice::Record(const ControlSetup& setup, std::uint16_t length, std::span<const std::uint8_t> out,
                       UsbStatus outcome) {
    // A full log drops new requests and keeps the oldest ones.
    if (log_.size() >= config_.logLimit) return;
    SimRequest r;
    r.atUs = clock_->NowUs();
    r.bmRequestType = setup.bmRequestType;
    r.bRequest = setup.bRequest;
    r.wValue = setup.wValue;
    r.wIndex = setup.wIndex;
    r.wLength = length;
    // Five bytes hold a command code and its 32-bit address, which is as much as Describe decodes.
    r.head.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(out.size(), 5)));
    r.outcome = outcome;
    log_.push_back(std::move(r));
}

// Charges DFU data transfers alone: 2048 bytes at 1000 us per KiB cost 2000 us. It adds them to
// the statistics but does not advance the clock; the caller does that after unlocking.
std::uint64_t SimDevice::BusUs(const ControlSetup& setup, std::size_t bytes) {
    const bool data = (setup.bmRequestType & 0x60) == 0x20 && (setup.bRequest == kDfuDnload || setup.bRequest == kDfuUpload);
    if (!data) return 0;
    const std::uint64_t us = std::uint64_t{bytes} * config_.timing.busUsPerKib / 1024;
    stats_.busUs += us;
    return us;
}

// The request is handled, logged, timed and checked for a departure under one lock. Spending the
// time and leaving come after it, as Leave must not hold the mutex. A request from a session that
// is over gets Gone and is not logged.
UsbStatus SimDevice::ControlIn(std::uint64_t session, const ControlSetup& setup, std::span<std::uint8_t> data,
                               std::size_t* received) {
    *received = 0;
    UsbStatus s;
    std::uint64_t busUs = 0;
    std::optional<Departure> departure;
    {
        std::lock_guard lock(mutex_);
        if (!Live(session)) return UsbStatus::Gone;
        bool vanish = false;  // a cut erase
        s = Dfu(setup, true, data, {}, received, &vanish);
        Record(setup, static_cast<std::uint16_t>(data.size()), {}, s);
        busUs = BusUs(setup, *received);
        departure = TakeDeparture(vanish);
    }
    clock_->Spend(busUs);
    if (departure) Leave(std::move(*departure));
    return s;
}

// Works as ControlIn does, but charges bus time for all bytes sent, even when the device refuses
// them.
UsbStatus SimDevice::ControlOut(std::uint64_t session, const ControlSetup& setup,
                                std::span<const std::uint8_t> data) {
    bool vanish = false;
    UsbStatus s;
    std::optional<Departure> departure;
    std::uint64_t busUs = 0;
    {
        std::lock_guard lock(mutex_);
        if (!Live(session)) return UsbStatus::Gone;
        std::size_t none = 0;
        s = Dfu(setup, false, {}, data, &none, &vanish);
        Record(setup, static_cast<std::uint16_t>(data.size()), data, s);
        busUs = BusUs(setup, data.size());
        departure = TakeDeparture(vanish);
    }
    clock_->Spend(busUs);
    if (departure) Leave(std::move(*departure));
    return s;
}

// Refuses a request and enters dfuERROR, where the device stays until CLRSTATUS or a restart. Code
// that wants another status overwrites status_ after this call.
UsbStatus SimDevice::Stall() {
    state_ = kStateError;
    status_ = kStatusErrStalledPkt;
    return UsbStatus::Stall;
}

UsbStatus SimDevice::Dfu(const ControlSetup& setup, bool in, std::span<std::uint8_t> inData,
                         std::span<const std::uint8_t> outData, std::size_t* received, bool* vanish) {
    // Accepts 0x21 for OUT and 0xA1 for IN, which is a class request to an interface whose
    // direction bit agrees with the call.
    const bool classRequest = (setup.bmRequestType & 0x7F) == 0x21 && (setup.bmRequestType & 0x80) == (in ? 0x80 : 0);
    // Requests not meant for this interface get a bare stall, which leaves the DFU state and
    // status alone, unlike Stall().
    if (config_.kind != InterfaceKind::Dfu || !classRequest || setup.wIndex != FaceInterface())
        return UsbStatus::Stall;
    if (mode_ == SimMode::Runtime) return RuntimeRequest(setup, in, inData, received);
    ++stats_.dfuRequests;
    // Faults with a number count from 1, with 0 for off. dfuRequests is cleared by PlugIn and
    // leaves out run-time requests.
    if (faults_.stallAtRequest != 0 && stats_.dfuRequests == faults_.stallAtRequest) return Stall();

    if (partitions_) {
        if (const std::optional<UsbStatus> refused = PlainRefuses(setup, in)) return *refused;
    } else if (state_ == kStateDnBusy) {
        // Until its poll time-out has run out the device does not listen.
        if (clock_->NowUs() < busyUntilUs_) return Stall();
        // The busy time is over, so the request is judged as in dfuDNLOAD-SYNC. There GETSTATUS
        // goes on with the work, while ABORT or another DNLOAD stalls.
        state_ = kStateDnloadSync;
    }
    switch (setup.bRequest) {
    case kDfuDnload:
        if (in) return Stall();
        return partitions_ ? PlainDownload(setup.wValue, outData, vanish) : Download(setup.wValue, outData, vanish);
    case kDfuUpload:
        if (!in) return Stall();
        return partitions_ ? PlainUpload(setup.wValue, inData, received) : Upload(setup.wValue, inData, received);
    case kDfuGetStatus:
        if (!in) return Stall();
        if (partitions_) return PlainStatus(inData, received);
        // Read unprotect: once the erase is over the device resets rather
        // than answer, as the ROM loaders this models do.
        if (state_ == kStateDnloadSync && work_ == Work::Unprotect && workStarted_ && workResult_ == kStatusOk &&
            !faults_.stayBusy && clock_->NowUs() >= workEndsUs_) {
            // TakeDeparture turns this into a return in DFU mode without delay. The host gets Gone
            // instead of a status, though StartWork has erased the memory already.
            resetting_ = true;
            return UsbStatus::Gone;
        }
        // A cut erase: far enough that the sector reads erased, not far
        // enough to give its cells their margin.
        if (state_ == kStateDnloadSync && work_ == Work::EraseSector && !workStarted_ && faults_.cutEraseAt != 0 &&
            stats_.erases + 1 == faults_.cutEraseAt) {
            // Runs the erase in full, which also raises stats_.erases, so this fault does not
            // match again at the next erase.
            StartWork();
            // Has to come after StartWork, which clears the mark as a proper erase would. If the
            // erase was refused, the sector is left unmarked.
            if (Sector* s = FindSector(alternate_, workAddress_); s && workResult_ == kStatusOk) s->weak = true;
            *vanish = true;
            return UsbStatus::Gone;
        }
        GetStatus(inData, received);
        return UsbStatus::Ok;
    case kDfuClrStatus:
        // CLRSTATUS counts in dfuERROR alone; elsewhere it is an error itself. The address pointer
        // survives it, so a host may go on without setting it again.
        if (in || state_ != kStateError) return Stall();
        state_ = kStateDfuIdle;
        status_ = kStatusOk;
        manifesting_ = false;
        return UsbStatus::Ok;
    case kDfuGetState:
        if (!in || inData.empty()) return Stall();
        inData[0] = state_;
        *received = 1;
        return UsbStatus::Ok;
    case kDfuAbort:
        if (in) return Stall();
        if (state_ != kStateDfuIdle && state_ != kStateDnloadIdle && state_ != kStateUploadIdle) return Stall();
        state_ = kStateDfuIdle;
        // Drops the work but keeps pointer_, so after an ABORT an upload can start from the
        // address set before.
        work_ = Work::None;
        return UsbStatus::Ok;
    case kDfuDetach:  // only an application-mode device detaches
    default:
        return Stall();
    }
}

// Checks and notes the work of one block; apart from a bad request, the outcome shows at
// GETSTATUS. Block 0 is a command, block 1 is refused later and blocks from 2 on are data.
UsbStatus SimDevice::Download(std::uint16_t block, std::span<const std::uint8_t> data, bool* vanish) {
    if (state_ != kStateDfuIdle && state_ != kStateDnloadIdle) return Stall();
    if ((config_.attributes & kAttrCanDnload) == 0) return Stall();
    // An empty block ends the download and asks the device to leave. It needs dfuDNLOAD-IDLE, so
    // at least one command or block must have finished before it.
    if (data.empty()) {
        if (state_ != kStateDnloadIdle) return Stall();
        state_ = kStateManifestSync;
        manifestStep_ = 0;
        leaveAsked_ = true;
        return UsbStatus::Ok;
    }
    if (data.size() > config_.transferSize) return Stall();
    work_ = Work::None;
    workData_.clear();
    if (block == 0) {
        if (!config_.extendedCommands) return Stall();
        // Reads bytes 1 to 4, low byte first, so the size must be tested before the call. The top
        // byte is widened to unsigned before its shift, as it could otherwise reach the sign bit
        // of an int.
        const auto address = [&] {
            return static_cast<std::uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)) |
                   (static_cast<std::uint32_t>(data[4]) << 24);
        };
        if (data[0] == 0x21 && data.size() == 5) {
            work_ = Work::SetAddress;
            workAddress_ = address();
        } else if (data[0] == 0x41 && data.size() == 5) {
            work_ = Work::EraseSector;
            workAddress_ = address();
        } else if (data[0] == 0x41 && data.size() == 1) {
            work_ = Work::MassErase;
        } else if (data[0] == 0x92 && data.size() == 1) {
            work_ = Work::Unprotect;
        } else {
            return Stall();
        }
    } else if (block == 1) {
        work_ = Work::BadBlock;
    } else {
        ++stats_.dataBlocks;
        // The device drops out before the block is noted, so nothing of it reaches the flash.
        if (faults_.disconnectAtBlock != 0 && stats_.dataBlocks == faults_.disconnectAtBlock) {
            *vanish = true;
            return UsbStatus::Gone;
        }
        work_ = Work::Program;
        // Worked out while the block arrives, since the rule may depend on this block's length.
        workAddress_ = BlockAddress(block, data.size());
        workData_.assign(data.begin(), data.end());
    }
    workStarted_ = false;
    state_ = kStateDnloadSync;
    return UsbStatus::Ok;
}

// Returns null for an unknown alternate and for a gap between sectors. Testing address - start
// against the size avoids start + size, which wraps to 0 for a sector that ends at 4 GiB.
SimDevice::Sector* SimDevice::FindSector(std::uint8_t alternate, std::uint32_t address) {
    if (alternate >= memory_.size()) return nullptr;
    for (Sector& s : memory_[alternate])
        if (address >= s.start && address - s.start < s.size) return &s;
    return nullptr;
}

// Borrows the search of the other overload, which changes nothing itself, and hands the result
// back as const.
const SimDevice::Sector* SimDevice::FindSector(std::uint8_t alternate, std::uint32_t address) const {
    return const_cast<SimDevice*>(this)->FindSector(alternate, address);
}

// Callers deal with blocks 0 and 1 first, since data starts at block 2. With a pointer of
// 0x08000000 and a size of 2048, block 5 lies at 0x08000000 + 3 * 2048 = 0x08001800. Under the
// lenient rule the length of block 2 sets the size: if it had 1024 bytes, block 3 lies 1024 above
// the pointer.
std::uint32_t SimDevice::BlockAddress(std::uint16_t block, std::size_t length) {
    if (config_.blockRule == BlockRule::Lenient && block == 2) blockSize_ = static_cast<std::uint32_t>(length);
    const std::uint32_t size = blockSize_ != 0 ? blockSize_ : config_.transferSize;
    return pointer_ + static_cast<std::uint32_t>(block - 2) * size;
}

// Does the work of the DNLOAD in dfuDNLOAD-SYNC and decides how long it takes.
void SimDevice::StartWork() {
    const SimTiming& t = config_.timing;
    // Memory changes at once, but the result waits here until GetStatus finds the time in workMs_
    // used up.
    workResult_ = kStatusOk;
    workMs_ = 0;
    switch (work_) {
    case Work::None:
        break;
    case Work::SetAddress:
        // Any address is taken without a check; a wrong one shows when a block is programmed or
        // read there. Clearing blockSize_ lets the next block 2 set the size anew.
        pointer_ = workAddress_;
        blockSize_ = 0;
        workMs_ = t.commandMs;
        break;
    case Work::EraseSector: {
        Sector* s = FindSector(alternate_, workAddress_);
        if (!s) {
            workResult_ = kStatusErrAddress;
        } else if ((s->flags & kSectorErasable) == 0) {
            workResult_ = kStatusErrErase;
        } else {
            // Lagging read path: reads keep answering what was there.
            if (faults_.staleReadAfterErase) s->stale = s->bytes;
            std::fill(s->bytes.begin(), s->bytes.end(), std::uint8_t{0xFF});
            std::fill(s->programmed.begin(), s->programmed.end(), false);
            s->weak = false;
            erased_.push_back(s->start);
            ++stats_.erases;
            // The product is made in 64 bits and divided last, so small sectors keep their share:
            // 6800 * 16 / 1000 is 108 ms.
            workMs_ = t.eraseBaseMs +
                      static_cast<std::uint32_t>(std::uint64_t{t.eraseUsPerKib} * (s->size / 1024) / 1000);
        }
        break;
    }
    // A mass erase covers the current alternate and passes over sectors that are not erasable.
    // Unprotect wipes the sectors of all alternates, whatever their flags. Each counts as one
    // erase and adds nothing to erased_.
    case Work::MassErase:
    case Work::Unprotect:
        if (work_ == Work::Unprotect && faults_.unprotectRefused) {
            workResult_ = faults_.errorStatus;
            break;
        }
        if (work_ == Work::Unprotect) faults_.readProtected = false;  // and it stays off across the reset
        for (std::size_t a = 0; a < memory_.size(); ++a) {
            if (work_ == Work::MassErase && a != alternate_) continue;
            for (Sector& s : memory_[a])
                if (work_ == Work::Unprotect || (s.flags & kSectorErasable) != 0) {
                    std::fill(s.bytes.begin(), s.bytes.end(), std::uint8_t{0xFF});
                    std::fill(s.programmed.begin(), s.programmed.end(), false);
                    s.weak = false;
                }
        }
        workMs_ = t.massEraseMs;
        ++stats_.erases;
        break;
    case Work::Program: {
        workMs_ = t.programMsPerBlock;
        // dataBlocks was raised by Download for this very block, so the number means the n-th data
        // block since PlugIn, not the block number on the wire.
        if (faults_.errorAtBlock != 0 && stats_.dataBlocks == faults_.errorAtBlock) {
            workResult_ = faults_.errorStatus;
            break;
        }
        // Check every byte first: a refused block writes nothing.
        struct Span {
            Sector* sector;
            std::size_t offset, length, from;
        };
        // One block may cross sectors: 2048 bytes that start 1024 before the end of a sector
        // become two spans of 1024, and from is where each begins in workData_.
        std::vector<Span> spans;
        for (std::size_t done = 0; done < workData_.size();) {
            const std::uint64_t address = std::uint64_t{workAddress_} + done;
            // The 64-bit address keeps a block that runs past 4 GiB from wrapping round to address
            // 0.
            Sector* s = address <= 0xFFFFFFFFu ? FindSector(alternate_, static_cast<std::uint32_t>(address)) : nullptr;
            if (!s) {
                workResult_ = kStatusErrAddress;
                break;
            }
            if ((s->flags & kSectorWritable) == 0) {
                workResult_ = kStatusErrWrite;
                break;
            }
            const std::size_t offset = static_cast<std::size_t>(address - s->start);
            const std::size_t length = std::min<std::size_t>(workData_.size() - done, s->size - offset);
            const auto first = s->bytes.begin() + static_cast<std::ptrdiff_t>(offset);
            const auto last = first + static_cast<std::ptrdiff_t>(length);
            const auto once = s->programmed.begin() + static_cast<std::ptrdiff_t>(offset);
            const auto onceLast = once + static_cast<std::ptrdiff_t>(length);
            // Flash can be written just where it reads 0xFF. With programOnce a byte also counts
            // as used after 0xFF was written to it, which its value alone would not show.
            if (std::any_of(first, last, [](std::uint8_t b) { return b != 0xFF; }) ||
                (config_.programOnce && std::find(once, onceLast, true) != onceLast)) {
                workResult_ = kStatusErrProg;
                break;
            }
            spans.push_back({s, offset, length, done});
            done += length;
        }
        // Leaves the switch before anything is written; the time for programming still applies.
        if (workResult_ != kStatusOk) break;
        // Wipes a stretch of bytes, once, when a block lands in the same sector. It runs before
        // the copy below, so the new data survives where the two overlap. The length is cut at the
        // end of the sector.
        if (faults_.disturbBytes > 0) {
            Sector* page = FindSector(alternate_, faults_.disturbAddress);
            if (page && std::any_of(spans.begin(), spans.end(), [&](const Span& span) { return span.sector == page; })) {
                const std::size_t from = faults_.disturbAddress - page->start;
                const std::size_t n = std::min<std::size_t>(faults_.disturbBytes, page->size - from);
                std::fill_n(page->bytes.begin() + static_cast<std::ptrdiff_t>(from), n, std::uint8_t{0xFF});
                std::fill_n(page->programmed.begin() + static_cast<std::ptrdiff_t>(from), n, false);
                faults_.disturbBytes = 0;
            }
        }
        for (const Span& span : spans) {
            span.sector->stale.clear();  // the lagging read path catches up
            std::copy_n(workData_.begin() + static_cast<std::ptrdiff_t>(span.from), span.length,
                        span.sector->bytes.begin() + static_cast<std::ptrdiff_t>(span.offset));
            std::fill_n(span.sector->programmed.begin() + static_cast<std::ptrdiff_t>(span.offset), span.length, true);
            const std::uint64_t first = std::uint64_t{span.sector->start} + span.offset;
            // Flips the lowest bit of one byte just written, so 0x12 reads back as 0x13. Each hit
            // uses up one failure, and after the last one a new attempt holds.
            if (faults_.weakCellFailures > 0 && faults_.weakCell >= first && faults_.weakCell - first < span.length) {
                span.sector->bytes[faults_.weakCell - span.sector->start] ^= 0x01;
                --faults_.weakCellFailures;
            }
        }
        break;
    }
    case Work::BadBlock:
        workResult_ = kStatusErrTarget;
        break;
    }
    // GETSTATUS has three bytes for the poll time-out, so the time must fit in 24 bits.
    workMs_ = std::min<std::uint32_t>(workMs_, 0xFFFFFF);
    workStarted_ = true;
}

void SimDevice::GetStatus(std::span<std::uint8_t> answer, std::size_t* received) {
    std::uint8_t bStatus = status_;
    std::uint32_t pollMs = 0;
    if (state_ == kStateDnloadSync) {
        // The first status request starts the work and answers dfuDNBUSY;
        // the next, once the work is over, reports the outcome. A device
        // that stays busy answers dfuDNBUSY again and again.
        const std::uint64_t now = clock_->NowUs();
        // A host can arrive here early if the reported time was shorter than the work; it then
        // takes the other branch and is told dfuDNBUSY again.
        if (workStarted_ && !faults_.stayBusy && now >= workEndsUs_) {
            status_ = workResult_;
            state_ = workResult_ == kStatusOk ? kStateDnloadIdle : kStateError;
            work_ = Work::None;
            bStatus = status_;
        } else {
            if (!workStarted_) {
                StartWork();
                workEndsUs_ = now + std::uint64_t{workMs_} * 1000;
            }
            pollMs = config_.timing.reportedPollMs.value_or(workMs_);
            state_ = kStateDnBusy;
            // Takes the smaller of the reported and the real time, so a host that waits as told is
            // not stalled. With 1010 ms of work and 100 ms reported, a poll after 100 ms gets
            // another busy answer, and the result is there from 1010 ms on.
            busyUntilUs_ = now + std::uint64_t{std::min(pollMs, workMs_)} * 1000;
            stats_.pollTimeoutMs += pollMs;
        }
    } else if (state_ == kStateManifestSync) {
        state_ = kStateManifest;
        ++stats_.manifestations;
        // The host still gets this answer; ControlIn takes the departure once the reply is made.
        departing_ = config_.leave == SimLeave::AtOnce;
    } else if (state_ == kStateManifest) {
        // A tolerant device is ready for a new download, while the other kind waits for a bus
        // reset.
        state_ = (config_.attributes & kAttrManifestationTolerant) != 0 ? kStateDfuIdle : kStateManifestWaitReset;
    }
    // Built last, so it shows the state after the change above. The time-out goes low byte first:
    // 1010 ms is F2 03 00.
    const std::uint8_t raw[6] = {bStatus, static_cast<std::uint8_t>(pollMs), static_cast<std::uint8_t>(pollMs >> 8),
                                 static_cast<std::uint8_t>(pollMs >> 16), state_, 0};
    // A short buffer gets the first bytes of the answer and no error.
    const std::size_t n = std::min<std::size_t>(answer.size(), sizeof raw);
    std::copy(raw, raw + n, answer.begin());
    *received = n;
}

UsbStatus SimDevice::Upload(std::uint16_t block, std::span<std::uint8_t> data, std::size_t* received) {
    if ((config_.attributes & kAttrCanUpload) == 0) return Stall();
    if (state_ != kStateDfuIdle && state_ != kStateUploadIdle) return Stall();
    // Block 0 lists the command codes: 0x00 for this list itself, then the three that Download
    // accepts.
    if (block == 0) {
        const std::uint8_t commands[4] = {0x00, 0x21, 0x41, 0x92};
        const std::size_t n = std::min<std::size_t>(data.size(), sizeof commands);
        std::copy(commands, commands + n, data.begin());
        *received = n;
    } else if (block == 1) {
        return Stall();
    } else {
        if (faults_.readProtected) return Stall();
        const std::size_t length = std::min<std::size_t>(data.size(), config_.transferSize);
        const std::uint32_t base = BlockAddress(block, length);
        // Fires when the block reaches beyond readStallFrom, even if it starts below it. Stall
        // sets the general status first, and the configured one replaces it.
        if (faults_.readStallStatus != kStatusOk && std::uint64_t{base} + length > faults_.readStallFrom) {
            Stall();
            status_ = faults_.readStallStatus;
            if (faults_.readStallOnce) faults_.readStallStatus = kStatusOk;
            return UsbStatus::Stall;
        }
        for (std::size_t i = 0; i < length; ++i) {
            const Sector* s = FindSector(alternate_, static_cast<std::uint32_t>(base + i));
            // A gap or an unreadable sector fails the whole block; received stays 0, since it is
            // set after the loop.
            if (!s || (s->flags & kSectorReadable) == 0) return Stall();
            // After an erase with the lagging read path, the host sees the old bytes until a block
            // is programmed into that sector.
            const std::vector<std::uint8_t>& seen = s->stale.empty() ? s->bytes : s->stale;
            data[i] = seen[static_cast<std::uint32_t>(base + i) - s->start];
        }
        *received = length;
        stats_.uploadBytes += length;
    }
    // An answer shorter than asked for ends the upload, as DFU has it. A host that asks for 64
    // bytes of block 0 gets 4, and the device is idle again.
    state_ = *received < data.size() ? kStateDfuIdle : kStateUploadIdle;
    return UsbStatus::Ok;
}

// An empty result means that there is no such descriptor, and Descriptor turns it into a stall.
// Garbage faults are worked in here, so the host meets them where it would read the real bytes.
std::vector<std::uint8_t> SimDevice::BuildDescriptor(std::uint8_t type, std::uint8_t index) const {
    const SimConfig& c = config_;
    std::vector<std::uint8_t> d;
    if (type == 1) {
        const SimFace face = FaceOf(mode_);
        d = {18, 1};
        PutLe16(d, 0x0200);
        d.insert(d.end(), {0, 0, 0, 64});
        PutLe16(d, face.vid);
        PutLe16(d, face.pid);
        PutLe16(d, c.bcdDevice);
        // String indexes of manufacturer, product and serial, matched in the string branch below,
        // then the number of configurations.
        d.insert(d.end(), {1, 2, 3, 1});
        if (faults_.garbage == GarbageDescriptor::Device) d[0] = 5;
        return d;
    }
    if (type == 2) {
        // Bytes 2 and 3, the total length, stay zero until the interfaces have been added and the
        // size is known.
        d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        if (mode_ == SimMode::Runtime) {
            AppendRuntimeInterfaces(d);
        } else if (c.kind == InterfaceKind::Hid) {
            d.insert(d.end(), {9, 4, 0, 0, 1, 0x03, 0x00, 0x00, 0});
            d.insert(d.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x20, 0});  // HID descriptor, also type 0x21
            d.insert(d.end(), {7, 5, 0x81, 0x03, 8, 0, 10});
        } else {
            const std::size_t count = partitions_ ? partitions_->Count() : c.alternates.size();
            // One interface descriptor per alternate, with DFU's class 0xFE and subclass 0x01. Its
            // string index is 4 + k, so alternate 2 is named by string 6; the string branch takes
            // the 4 off again.
            for (std::size_t k = 0; k < count; ++k)
                d.insert(d.end(), {9, 4, c.interfaceNumber, static_cast<std::uint8_t>(k), 0, 0xFE, 0x01,
                                   c.dfuProtocol, static_cast<std::uint8_t>(4 + k)});
            AppendFunctional(d);
        }
        const auto total = static_cast<std::uint16_t>(d.size());
        d[2] = static_cast<std::uint8_t>(total);
        d[3] = static_cast<std::uint8_t>(total >> 8);
        // Claims 40 bytes more than there were and ends in a descriptor of length 0, on which a
        // parser that steps by length would not move on.
        if (faults_.garbage == GarbageDescriptor::Config) {
            d[2] = static_cast<std::uint8_t>(total + 40);
            d[3] = static_cast<std::uint8_t>((total + 40) >> 8);
            d.insert(d.end(), {0, 0x04, 0});
        }
        return d;
    }
    if (type == 3) {
        // String 0 is the list of languages, here just 0x0409, US English.
        if (index == 0) return {4, 3, 0x09, 0x04};
        if (index == 1) return StringDescriptor(c.manufacturer);
        if (index == 2) return StringDescriptor(c.product);
        if (index == 3) return StringDescriptor(c.serial);
        const std::size_t k = index - 4u;
        if (mode_ == SimMode::Runtime) return {};  // its interfaces have no strings
        if (k < c.partitions.size()) return StringDescriptor(c.partitions[k].name);
        if (c.kind == InterfaceKind::Dfu && k < c.alternates.size()) {
            const SimAlternate& alt = c.alternates[k];
            // What the host reads may differ on purpose from the layout that the memory was built
            // from.
            return StringDescriptor(alt.reported.value_or(alt.layout));
        }
    }
    return {};
}

// Length 0 leaves the descriptor out, 7 ends it before the DFU version and 9 includes it. The
// garbage form breaks off after the attributes.
void SimDevice::AppendFunctional(std::vector<std::uint8_t>& d) const {
    const SimConfig& c = config_;
    if (faults_.garbage == GarbageDescriptor::Functional) {
        d.insert(d.end(), {3, 0x21, c.attributes});
        return;
    }
    if (c.functionalLength == 0) return;
    d.insert(d.end(), {c.functionalLength, 0x21, c.attributes});
    PutLe16(d, c.detachTimeout);
    PutLe16(d, c.transferSize);
    if (c.functionalLength == 9) PutLe16(d, c.bcdDfu);
}

// Uses the same six bytes as GetStatus, but takes the state from the caller instead of reading
// state_.
void SimDevice::PutStatus(std::span<std::uint8_t> answer, std::size_t* received, std::uint8_t bStatus,
                          std::uint32_t pollMs, std::uint8_t state) {
    const std::uint8_t raw[6] = {bStatus, static_cast<std::uint8_t>(pollMs), static_cast<std::uint8_t>(pollMs >> 8),
                                 static_cast<std::uint8_t>(pollMs >> 16), state, 0};
    const std::size_t n = std::min<std::size_t>(answer.size(), sizeof raw);
    std::copy(raw, raw + n, answer.begin());
    *received = n;
}

std::uint8_t SimDevice::FaceInterface() const {
    return mode_ == SimMode::Runtime ? config_.runtime.interfaceNumber : config_.interfaceNumber;
}

// Builds the matching standard request for the log alone. The DFU state is left untouched, even
// when the descriptor does not exist.
UsbStatus SimDevice::Descriptor(std::uint64_t session, std::uint8_t type, std::uint8_t index,
                                std::vector<std::uint8_t>* raw) {
    std::lock_guard lock(mutex_);
    if (!Live(session)) return UsbStatus::Gone;
    *raw = BuildDescriptor(type, index);
    const ControlSetup setup{0x80, 6, static_cast<std::uint16_t>((type << 8) | index), 0};
    const UsbStatus s = raw->empty() ? UsbStatus::Stall : UsbStatus::Ok;
    Record(setup, 255, {}, s);
    return s;
}

UsbStatus SimDevice::Claim(std::uint64_t session, std::uint64_t handle, std::uint8_t interfaceNumber) {
    std::lock_guard lock(mutex_);
    if (!Live(session)) return UsbStatus::Gone;
    if (mode_ == SimMode::Runtime ? !RuntimeHasInterface(interfaceNumber) : interfaceNumber != config_.interfaceNumber)
        return UsbStatus::Failed;
    // The same handle may claim again. 0 means nobody, so handles must not be 0.
    if (claimedBy_ != 0 && claimedBy_ != handle) return UsbStatus::Busy;
    claimedBy_ = handle;
    return UsbStatus::Ok;
}

// Ignores a handle that is not the holder, so a late release cannot take the claim from another.
void SimDevice::Release(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (claimedBy_ == handle) claimedBy_ = 0;
}

UsbStatus SimDevice::SetAltSetting(std::uint64_t session, std::uint8_t interfaceNumber, std::uint8_t alternate) {
    std::lock_guard lock(mutex_);
    if (!Live(session)) return UsbStatus::Gone;
    const ControlSetup setup{0x01, 11, alternate, interfaceNumber};
    UsbStatus s = UsbStatus::Ok;
    if (mode_ == SimMode::Runtime) {
        // A run-time interface has alternate 0 and no other.
        if (!RuntimeHasInterface(interfaceNumber) || alternate != 0) s = UsbStatus::Stall;
    } else if (interfaceNumber != config_.interfaceNumber ||
               alternate >= (partitions_ ? partitions_->Count() : memory_.size())) {
        s = UsbStatus::Stall;
    } else {
        // Stored after the range check, since later requests use it to pick the memory or the
        // partition.
        alternate_ = alternate;
    }
    Record(setup, 0, {}, s);
    return s;
}

UsbStatus SimDevice::Reset(std::uint64_t session) {
    std::optional<Departure> departure;
    {
        std::lock_guard lock(mutex_);
        if (!Live(session)) return UsbStatus::Gone;
        ++stats_.resets;
        if (mode_ == SimMode::Runtime)
            RuntimeReset();
        else if (partitions_)
            PlainReset();
        else if (leaveAsked_ && config_.leave == SimLeave::AfterReset)
            StartFirmware();
        else
            Restart();
        SimRequest r;
        r.atUs = clock_->NowUs();
        r.reset = true;
        // Must be read before TakeDeparture, which empties plan_.
        r.outcome = plan_ ? UsbStatus::Gone : UsbStatus::Ok;
        if (log_.size() < config_.logLimit) log_.push_back(std::move(r));
        departure = TakeDeparture(false);
    }
    if (!departure) return UsbStatus::Ok;
    Leave(std::move(*departure));
    return UsbStatus::Gone;
}

// Shows what the cells really hold: it passes over sector flags, read protection and the lagging
// read path. One byte outside the sectors makes the whole answer empty.
std::optional<std::vector<std::uint8_t>> SimDevice::ReadFlash(std::uint8_t alternate, std::uint32_t address,
                                                              std::size_t length) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t a = std::uint64_t{address} + i;
        const Sector* s = a <= 0xFFFFFFFFu ? FindSector(alternate, static_cast<std::uint32_t>(a)) : nullptr;
        if (!s) return std::nullopt;
        out.push_back(s->bytes[static_cast<std::uint32_t>(a) - s->start]);
    }
    return out;
}

// Writes past the rules of flash, with no look at flags or at old contents, and marks the bytes as
// programmed. If it returns false, the bytes before the gap have been written.
bool SimDevice::LoadFlash(std::uint8_t alternate, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint64_t a = std::uint64_t{address} + i;
        Sector* s = a <= 0xFFFFFFFFu ? FindSector(alternate, static_cast<std::uint32_t>(a)) : nullptr;
        if (!s) return false;
        s->bytes[static_cast<std::uint32_t>(a) - s->start] = bytes[i];
        s->programmed[static_cast<std::uint32_t>(a) - s->start] = true;
    }
    return true;
}

std::vector<SimRequest> SimDevice::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Empties the list of erased sectors too, but leaves the statistics.
void SimDevice::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
    erased_.clear();
}

// Start addresses in the order of the erases, with repeats.
std::vector<std::uint32_t> SimDevice::ErasedSectors() const {
    std::lock_guard lock(mutex_);
    return erased_;
}

SimStats SimDevice::Stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// Gives the current faults, in which those that fire a set number of times have already been
// counted down.
SimFaults SimDevice::Faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::uint8_t SimDevice::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Replaces the whole set, including read protection and the remaining counts, so start from
// Faults() to change one field. Faults tied to a request or block number still count from the last
// PlugIn.
void SimDevice::SetFaults(const SimFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

// Empty for a device without partitions, an unknown alternate or a read that the store refuses.
std::optional<std::vector<std::uint8_t>> SimDevice::ReadPartition(std::uint8_t alternate, std::uint64_t offset,
                                                                  std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (!partitions_ || alternate >= partitions_->Count()) return std::nullopt;
    std::vector<std::uint8_t> out(length);
    if (!partitions_->Read(alternate, offset, out)) return std::nullopt;
    return out;
}

bool SimDevice::LoadPartition(std::uint8_t alternate, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    return partitions_ && alternate < partitions_->Count() && partitions_->Write(alternate, offset, bytes);
}

// The answer 0 also stands for no partitions or an unknown alternate, so it does not prove that an
// empty partition exists.
std::uint64_t SimDevice::PartitionLength(std::uint8_t alternate) const {
    std::lock_guard lock(mutex_);
    return partitions_ && alternate < partitions_->Count() ? partitions_->Length(alternate) : 0;
}

}  // namespace dfulib::sim
