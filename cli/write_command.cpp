#include "cli/write_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/console.h"
#include "cli/device_job.h"
#include "cli/device_listing.h"
#include "cli/image_source.h"
#include "cli/report_json.h"
#include "dfulib/device_info.h"
#include "dfulib/interface_diff.h"
#include "dfulib/library.h"
#include "dfulib/usb_backend.h"

namespace kvxflash {
namespace {

using Clock = std::chrono::steady_clock;

// How often an arrival that cannot be opened yet is tried again.
constexpr std::chrono::milliseconds kArrivalRetry{100};

// A DFU interface present now, and what reading it told.
struct Candidate {
    std::string path;
    std::optional<dfulib::DeviceInfo> info;
    dfulib::Failure failure;  // when info is empty
    dfulib::InterfacePathParts parts;
};

Candidate ReadCandidate(dfulib::UsbBackend& backend, const std::string& path) {
    Candidate c;
    c.path = path;
    if (auto parts = dfulib::SplitInterfacePath(path)) c.parts = *parts;
    dfulib::DeviceInfo info;
    if (dfulib::ReadDeviceInfo(backend, path, &info, &c.failure)) c.info = std::move(info);
    return c;
}

std::vector<std::string> DfuPaths(dfulib::UsbBackend& backend) {
    std::vector<std::string> paths;
    for (const dfulib::PresentInterface& itf : backend.ListInterfaces())
        if (itf.kind == dfulib::InterfaceKind::Dfu) paths.push_back(itf.path);
    return paths;
}

bool AtDevice(const Options& o, const Candidate& c) {
    return dfulib::SameInterfacePath(c.path, o.device) || (!c.parts.location.empty() && c.parts.location == o.device);
}

// "  1-2  000000000001  \\?\usb#..." for the lists that go with a refusal.
std::string ListLines(const std::vector<Candidate>& candidates) {
    std::string text;
    for (const Candidate& c : candidates) {
        const std::string serial = c.info ? (c.info->serial.empty() ? "-" : c.info->serial) : "(cannot be read)";
        text += "  " + c.parts.location + "  " + serial + "  " + c.path + "\n";
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// Collects the devices' reports, keeps the --json file up to date and
// works out the exit status.
class Ledger {
public:
    Ledger(const Options& options, Console& console) : options_(options), console_(console) {}

    // Writes the report of a run that has just begun: false, with the
    // reason, when the --json file cannot be written.
    bool Open(std::string* why) {
        std::lock_guard lock(mutex_);
        return options_.jsonPath.empty() || WriteReportFile(options_.jsonPath, ReportJson(reports_, facts_), why);
    }

    void Add(DeviceReport report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        SaveLocked();
    }

    // The run's end: its exit status, and the report's last version.
    int Close(int status, const std::string& error, bool interrupted) {
        std::lock_guard lock(mutex_);
        facts_.exitStatus = status;
        facts_.error = error;
        facts_.interrupted = interrupted;
        SaveLocked();
        return status;
    }

    int StatusFromReports(bool interruptedCounts, bool interrupted) const {
        std::lock_guard lock(mutex_);
        // Files that cannot go together are the caller's fault, as a file
        // that cannot be read is.
        if (std::any_of(reports_.begin(), reports_.end(), [](const DeviceReport& r) { return r.planRefused; }))
            return kExitUsage;
        const bool allOk = std::all_of(reports_.begin(), reports_.end(),
                                       [](const DeviceReport& r) { return r.result == DeviceResult::Ok; });
        return allOk && !(interruptedCounts && interrupted) ? kExitOk : kExitFailed;
    }

private:
    void SaveLocked() {
        if (options_.jsonPath.empty()) return;
        std::string why;
        if (!WriteReportFile(options_.jsonPath, ReportJson(reports_, facts_), &why) && !saveFailed_) {
            saveFailed_ = true;  // once is enough
            console_.Error("kvx-flash: " + why);
        }
    }

    const Options& options_;
    Console& console_;
    mutable std::mutex mutex_;
    std::vector<DeviceReport> reports_;
    RunFacts facts_{options_.verify, std::nullopt, false, {}};
    bool saveFailed_ = false;
};

// One thread per device being written.
class Workers {
public:
    Workers(Environment& env, dfulib::Library& library, Console& console, Ledger& ledger)
        : env_(env), library_(library), console_(console), ledger_(ledger) {}
    ~Workers() { JoinAll(); }

    void Start(DeviceJob job) {
        auto worker = std::make_unique<Worker>();
        worker->path = job.path;
        Worker* w = worker.get();
        workers_.push_back(std::move(worker));
        w->thread = std::thread([this, w, job = std::move(job)] {
            DeviceReport report = FlashDevice(library_, job, console_, *env_.wakeup, env_.statusPeriod);
            console_.Result(job.path, ResultLine(report));
            ledger_.Add(report);
            if (env_.onDeviceDone) env_.onDeviceDone(report);
            w->done.store(true, std::memory_order_release);
            env_.wakeup->Ring();
        });
    }

    bool Running(const std::string& path) const {
        return std::any_of(workers_.begin(), workers_.end(),
                           [&](const auto& w) { return dfulib::SameInterfacePath(w->path, path); });
    }

    // Joins the threads that have ended.
    void Reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done.load(std::memory_order_acquire)) {
                (*it)->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void JoinAll() {
        for (auto& w : workers_) w->thread.join();
        workers_.clear();
    }

private:
    struct Worker {
        std::string path;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    Environment& env_;
    dfulib::Library& library_;
    Console& console_;
    Ledger& ledger_;
    std::list<std::unique_ptr<Worker>> workers_;
};

class WriteRun {
public:
    WriteRun(const Options& options, Environment& env, dfulib::Library& library, dfulib::UsbBackend& backend,
             Console& console)
        : options_(options), env_(env), library_(library), backend_(backend), console_(console),
          ledger_(options, console) {}

    int Run() {
        library_.SetPassOptions(dfulib::PassOptions{true, options_.verify});
        std::string why;
        if (!ledger_.Open(&why)) {
            console_.Error("kvx-flash: " + why);
            return kExitUsage;  // nothing was written, and no report can say so
        }
        source_ = options_.packageDir.empty() ? ImageSource::FromFiles(library_, options_.files, &why)
                                              : ImageSource::FromPackage(library_, options_.packageDir, &why);
        if (!source_) return Refuse(kExitUsage, why);
        return options_.wait ? RunWaiting() : RunPresent();
    }

private:
    int Refuse(int status, const std::string& sentence, const std::string& list = {}) {
        console_.Error("kvx-flash: " + sentence + (list.empty() ? "" : ":\n" + list));
        return ledger_.Close(status, sentence, false);
    }

    // The job of one device, or why the run must end with 2.
    std::optional<DeviceJob> Plan(const Candidate& c, std::string* badFile) {
        DeviceJob job;
        job.path = c.path;
        job.location = c.parts.location;
        job.vid = c.info ? c.info->device.idVendor : c.parts.vid;
        job.pid = c.info ? c.info->device.idProduct : c.parts.pid;
        job.verify = options_.verify;
        if (!c.info) {
            const std::string hint = FailureHint(c.failure.kind);
            job.refusal = c.failure.sentence + (hint.empty() ? "" : " (" + hint + ")");
            return job;
        }
        job.serial = c.info->serial;
        // The package rule goes by the name of memory-map entry 0: the
        // lowest alternate setting's.
        std::string target;
        if (!c.info->alternates.empty() && c.info->alternates.front().layout)
            target = c.info->alternates.front().layout->name;
        std::string why;
        switch (source_->ImagesFor(target, &job.images, &why)) {
        case ImageSource::Outcome::Ok: break;
        case ImageSource::Outcome::NoImages: job.refusal = why; break;
        case ImageSource::Outcome::BadFile: *badFile = why; return std::nullopt;
        }
        return job;
    }

    int RunPresent() {
        std::vector<Candidate> present;
        for (const std::string& path : DfuPaths(backend_)) present.push_back(ReadCandidate(backend_, path));
        if (present.empty()) return Refuse(kExitFailed, "no DFU-mode device is attached");

        std::vector<Candidate> chosen;
        if (!options_.device.empty()) {
            for (const Candidate& c : present)
                if (AtDevice(options_, c)) chosen.push_back(c);
            if (chosen.empty())
                return Refuse(kExitFailed, "no DFU-mode device is at " + options_.device, ListLines(present));
        } else if (!options_.serial.empty()) {
            for (const Candidate& c : present)
                if (c.info && c.info->serial == options_.serial) chosen.push_back(c);
            if (chosen.empty())
                return Refuse(kExitFailed, "no DFU-mode device has serial " + options_.serial, ListLines(present));
            if (chosen.size() > 1)
                return Refuse(kExitUsage,
                              std::to_string(chosen.size()) + " devices have serial " + options_.serial +
                                  "; choose one with --device",
                              ListLines(chosen));
        } else if (options_.all || present.size() == 1) {
            chosen = present;
        } else {
            return Refuse(kExitUsage,
                          std::to_string(present.size()) +
                              " DFU-mode devices are attached; choose one with --device or --serial, or write "
                              "them all with --all",
                          ListLines(present));
        }

        std::vector<DeviceJob> jobs;
        for (const Candidate& c : chosen) {
            std::string badFile;
            std::optional<DeviceJob> job = Plan(c, &badFile);
            if (!job) return Refuse(kExitUsage, badFile);
            jobs.push_back(std::move(*job));
        }
        {
            Workers workers(env_, library_, console_, ledger_);
            for (DeviceJob& job : jobs) workers.Start(std::move(job));
        }
        const bool interrupted = env_.wakeup->Now().interrupts > 0;
        return ledger_.Close(ledger_.StatusFromReports(true, interrupted), {}, interrupted);
    }

    int RunWaiting() {
        // Removals the watch reports are applied before the next listing, so
        // a device pulled out and plugged back between two listings still
        // counts as an arrival.
        // Shared with the listener: the bus may call a copy of it even after
        // it has been removed.
        struct Removals {
            std::mutex mutex;
            std::vector<std::string> paths;
        };
        auto removals = std::make_shared<Removals>();
        std::function<void()> unsubscribe;
        if (env_.watchChanges) {
            std::shared_ptr<Wakeup> wakeup = env_.wakeup;
            unsubscribe = env_.watchChanges([removals, wakeup](const dfulib::InterfaceChange& change) {
                if (!change.arrived) {
                    std::lock_guard lock(removals->mutex);
                    removals->paths.push_back(change.itf.path);
                }
                wakeup->Ring();
            });
        }
        console_.Error("kvx-flash: writing each DFU-mode device as it arrives; Ctrl-C ends");
        {
            Workers workers(env_, library_, console_, ledger_);
            std::vector<dfulib::PresentInterface> known;
            struct Arrival {
                std::string path;
                Clock::time_point since;
            };
            std::vector<Arrival> pending;
            const auto forget = [&](const std::string& path) {
                std::erase_if(known, [&](const auto& itf) { return dfulib::SameInterfacePath(itf.path, path); });
                std::erase_if(pending, [&](const Arrival& a) { return dfulib::SameInterfacePath(a.path, path); });
            };
            for (;;) {
                const Wakeup::Count seen = env_.wakeup->Now();
                if (seen.interrupts > 0) break;
                {
                    std::lock_guard lock(removals->mutex);
                    for (const std::string& path : removals->paths) forget(path);
                    removals->paths.clear();
                }
                std::vector<dfulib::PresentInterface> now;
                for (const std::string& path : DfuPaths(backend_)) now.push_back({path, dfulib::InterfaceKind::Dfu});
                for (const dfulib::InterfaceChange& change : dfulib::DiffInterfaces(known, now)) {
                    std::erase_if(pending, [&](const Arrival& a) { return a.path == change.itf.path; });
                    if (change.arrived) pending.push_back({change.itf.path, Clock::now()});
                }
                known = std::move(now);
                workers.Reap();
                bool retrying = false;
                for (auto it = pending.begin(); it != pending.end();) {
                    if (workers.Running(it->path)) {
                        ++it;
                        continue;
                    }
                    Candidate c = ReadCandidate(backend_, it->path);
                    // The system may give a new device its permissions a
                    // moment after it appears: an arrival that cannot be
                    // opened yet is tried again for a while.
                    if (!c.info && Clock::now() - it->since < env_.arrivalGrace) {
                        retrying = true;
                        ++it;
                        continue;
                    }
                    StartArrival(workers, c);
                    it = pending.erase(it);
                }
                env_.wakeup->Wait(seen, retrying ? std::min(env_.rescanPeriod, kArrivalRetry) : env_.rescanPeriod,
                                  true);
            }
            if (unsubscribe) unsubscribe();
        }
        return ledger_.Close(ledger_.StatusFromReports(false, true), {}, true);
    }

    void StartArrival(Workers& workers, const Candidate& c) {
        if (!options_.device.empty() && !AtDevice(options_, c)) return;
        if (!options_.serial.empty()) {
            if (!c.info) {
                console_.Error("kvx-flash: " + c.failure.sentence + "; its serial is unknown, so it is left alone");
                return;
            }
            if (c.info->serial != options_.serial) return;
        }
        std::string badFile;
        std::optional<DeviceJob> job = Plan(c, &badFile);
        if (!job) {
            // Read only now that a device needs it: this device fails, the
            // others may still be written.
            job = DeviceJob{c.path, c.parts.location, c.parts.vid, c.parts.pid,
                            c.info ? c.info->serial : std::string(), {}, options_.verify, badFile};
        }
        workers.Start(std::move(*job));
    }

    const Options& options_;
    Environment& env_;
    dfulib::Library& library_;
    dfulib::UsbBackend& backend_;
    Console& console_;
    Ledger ledger_;
    std::unique_ptr<ImageSource> source_;
};

}  // namespace

int RunWrite(const Options& options, Environment& env, dfulib::Library& library, dfulib::UsbBackend& backend,
             Console& console) {
    WriteRun run(options, env, library, backend, console);
    return run.Run();
}

}  // namespace kvxflash
