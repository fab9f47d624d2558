#include "cli/write_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_job.h"
#include "cli/device_kind.h"
#include "cli/device_listing.h"
#include "cli/exit_status.h"
#include "cli/image_source.h"
#include "cli/report_file.h"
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
// A unit back running its application within this time after its run ended
// is that run's firmware starting, not a unit to write.
constexpr std::chrono::seconds kReturnWindow{30};

// Collects the devices' reports, keeps the --json file up to date, appends
// the --log lines and works out the exit status. A report that cannot be
// written is said once on standard error, a log line that cannot be written
// on its device's line; either makes the status at least 1.
class Ledger {
public:
    Ledger(const Options& options, Console& console) : options_(options), console_(console) {}

    // Before any device is touched: opens the log and writes the report of a
    // run that has just begun; false, with the reason, when either cannot be
    // written.
    bool Open(std::string* why) {
        std::lock_guard lock(mutex_);
        if (!options_.logPath.empty() && !(log_ = AppendLog::Open(options_.logPath, why))) return false;
        if (options_.jsonPath.empty()) return true;
        // A device or a pipe gets the report once, at the end.
        return ClassifyReport(options_.jsonPath, &jsonKind_, why) &&
               (jsonKind_ == ReportKind::Direct ||
                WriteReportFile(options_.jsonPath, ReportJson(reports_, facts_), why));
    }

    // Empty, or why the device's log line could not be written.
    std::string Add(DeviceReport report) {
        std::lock_guard lock(mutex_);
        std::string why;
        if (log_ && !log_->Append(LogLineJson(report), &why))
            writeFailed_ = true;
        else
            why.clear();
        reports_.push_back(std::move(report));
        if (jsonKind_ == ReportKind::Replaced) SaveLocked();
        return why;
    }

    // The run's end, with what the devices' reports add to `end`: its exit
    // status, and the report's last version. `interrupted` is told in the
    // report whether or not it counts in `end` (--wait ends at Ctrl-C).
    int Close(RunEnd end, const std::string& error, bool interrupted) {
        std::lock_guard lock(mutex_);
        for (const DeviceReport& report : reports_) end.Add(report);
        end.recordLost = end.recordLost || writeFailed_;
        facts_.exitStatus = ExitStatus(end);
        facts_.error = error;
        facts_.interrupted = interrupted;
        SaveLocked();
        // The report's last version says the status before it was saved:
        // failing to save it is news only to the process's status.
        end.recordLost = end.recordLost || writeFailed_;
        return ExitStatus(end);
    }

    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

    // The reports from the `from`-th on.
    std::vector<DeviceReport> Since(std::size_t from) const {
        std::lock_guard lock(mutex_);
        return {reports_.begin() + static_cast<std::ptrdiff_t>(std::min(from, reports_.size())), reports_.end()};
    }

    // A device with this serial was written and started in this session.
    bool StartedBefore(const std::string& serial) const {
        std::lock_guard lock(mutex_);
        return !serial.empty() && std::any_of(reports_.begin(), reports_.end(), [&](const DeviceReport& r) {
            return r.started && r.serial == serial;
        });
    }

    // "4 devices: 4 written, 3 verified, 0 started, 0 failed, 1 unverified"
    std::string Tally() const {
        std::lock_guard lock(mutex_);
        std::size_t written = 0, verified = 0, started = 0, failed = 0, unverified = 0;
        for (const DeviceReport& r : reports_) {
            const bool done = r.result == DeviceResult::Ok || r.result == DeviceResult::Unverified;
            written += done;
            verified += done && r.verified;
            started += r.started;
            failed += !done;
            unverified += done && !r.verified;
        }
        return std::to_string(reports_.size()) + (reports_.size() == 1 ? " device: " : " devices: ") +
               std::to_string(written) + " written, " + std::to_string(verified) + " verified, " +
               std::to_string(started) + " started, " + std::to_string(failed) + " failed, " +
               std::to_string(unverified) + " unverified";
    }

private:
    void SaveLocked() {
        if (options_.jsonPath.empty()) return;
        std::string why;
        if (WriteReportFile(options_.jsonPath, ReportJson(reports_, facts_), &why)) return;
        if (!writeFailed_ || why != lastWhy_) console_.Error("kvx-flash: " + why);  // once is enough
        writeFailed_ = true;
        lastWhy_ = why;
    }

    const Options& options_;
    Console& console_;
    mutable std::mutex mutex_;
    std::vector<DeviceReport> reports_;
    RunFacts facts_{options_.verify, std::nullopt, false, {}};
    ReportKind jsonKind_ = ReportKind::Replaced;
    std::unique_ptr<AppendLog> log_;
    bool writeFailed_ = false;
    std::string lastWhy_;
};

// One thread per device being written.
class Workers {
public:
    Workers(Environment& env, Console& console, Ledger& ledger) : env_(env), console_(console), ledger_(ledger) {}
    ~Workers() { JoinAll(); }

    // Runs `task` (planned or not) on a thread of its own.
    void Start(std::unique_ptr<DeviceTask> task) {
        auto worker = std::make_unique<Worker>();
        worker->path = task->Report().path;
        worker->location = task->Report().location;
        Worker* w = worker.get();
        workers_.push_back(std::move(worker));
        ++started_;
        w->thread = std::thread([this, w, task = std::move(task)] {
            const auto startTime = std::chrono::system_clock::now();
            DeviceReport report = task->Run();
            report.startTime = startTime;
            report.endTime = std::chrono::system_clock::now();
            const std::string logFault = ledger_.Add(report);
            console_.Result(report.path, ResultLine(report) +
                                             (logFault.empty() ? "" : "; its log line is not written: " + logFault));
            if (env_.onDeviceDone) env_.onDeviceDone(report);
            w->done.store(true, std::memory_order_release);
            env_.wakeup->Ring();
        });
    }

    // A device at the port of `path` is being worked: a unit that leaves
    // and comes back there (switched into DFU mode, started) is its run's.
    bool Running(const std::string& path) const {
        const auto parts = dfulib::SplitInterfacePath(path);
        return std::any_of(workers_.begin(), workers_.end(), [&](const auto& w) {
            return dfulib::SameInterfacePath(w->path, path) || (parts && !w->location.empty() && w->location == parts->location);
        });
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

    std::size_t Started() const { return started_; }

private:
    struct Worker {
        std::string path;
        std::string location;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    Environment& env_;
    Console& console_;
    Ledger& ledger_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::size_t started_ = 0;
};

// write and verify: the devices, their jobs, and the run's record.
class WriteCommand {
public:
    explicit WriteCommand(CommandContext& context)
        : context_(context), options_(context.options), env_(context.env), console_(context.console),
          ledger_(options_, console_) {}

    int Run() {
        // Before anything is read or written: a report over an input would
        // destroy the firmware the run is about to write.
        const std::vector<std::string> inputs = InputPaths(options_.files, options_.packageDir);
        for (const auto& [option, path] : {std::pair{"--json", options_.jsonPath}, std::pair{"--log", options_.logPath}}) {
            if (path.empty()) continue;
            std::vector<std::string> others = inputs;
            if (path == options_.jsonPath && !options_.logPath.empty()) others.push_back(options_.logPath);
            if (const std::string same = SameFileAs(path, others); !same.empty()) {
                console_.Error(std::string("kvx-flash: ") + option + " " + path + " is " + same +
                               ", which the run reads or writes; nothing was touched");
                return ExitStatus(RunEnd::Refusal());
            }
        }
        std::string why;
        if (!ledger_.Open(&why)) {
            console_.Error("kvx-flash: " + why + "; nothing was written to any device");
            RunEnd end;
            end.recordLost = true;
            return ExitStatus(end);
        }
        source_ = options_.packageDir.empty() ? ImageSource::FromFiles(context_.library, options_.files, &why)
                                              : ImageSource::FromPackage(context_.library, options_.packageDir, &why);
        if (!source_) return Refuse(RunEnd::Refusal(), why);
        return options_.wait ? RunWaiting() : RunPresent();
    }

private:
    int Refuse(const RunEnd& end, const std::string& sentence, const std::vector<std::string>& list = {}) {
        console_.Error("kvx-flash: " + sentence, list);
        return ledger_.Close(end, sentence, false);
    }

    // The job of one device. False when its refusal (a bad file, a device
    // made for other ids) is a sentence of its own, which refuses a run of
    // the devices present whole.
    bool Plan(const Candidate& c, DeviceJob* job) {
        *job = JobFor(c);
        const bool verifying = options_.command == Command::Verify;
        if (verifying)
            job->work.emplace<CompareWork>();
        else
            job->work.emplace<WriteWork>(WriteWork{{}, options_.verify, options_.leave});
        if (!c.info) {
            const std::string hint = FailureHint(c.failure.kind);
            if (!hint.empty()) job->failure += " (" + hint + ")";
            return true;
        }
        ImageSource::Outcome outcome = ImageSource::Outcome::Ok;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> fileIds;
        const std::string where = "the device at " + c.parts.location;
        switch (KindOf(*c.info)) {
        case DeviceKind::Runtime:
            // Planned once it is in DFU mode, where its command's plan is
            // its plan (the files are read already, or are read then).
            job->afterSwitch = [this](const Candidate& dfuMode) {
                DeviceJob next;
                Plan(dfuMode, &next);
                return next;
            };
            return true;
        case DeviceKind::Plain: {
            run::PartitionDevice device = PartitionsOf(c.path, *c.info);
            std::vector<PlannedPartition> partitions;
            outcome = source_->PartitionsFor(device, where, &partitions, &job->refusal);
            for (const PlannedPartition& p : partitions) fileIds.emplace_back(p.fileVid, p.filePid);
            job->files = source_->FactsOf(partitions);
            if (verifying)
                job->work = PartitionCompareWork{std::move(device), std::move(partitions)};
            else
                job->work = PartitionWriteWork{std::move(device), std::move(partitions), options_.verify, options_.leave};
            break;
        }
        case DeviceKind::Extended: {
            std::vector<PlannedImage>& images =
                verifying ? std::get<CompareWork>(job->work).images : std::get<WriteWork>(job->work).images;
            // The package rule goes by the name of memory-map entry 0: the
            // lowest alternate setting's.
            std::string target;
            if (!c.info->alternates.empty() && c.info->alternates.front().layout)
                target = c.info->alternates.front().layout->name;
            outcome = source_->ImagesFor(target, &images, &job->refusal);
            for (const PlannedImage& image : images) fileIds.emplace_back(image.fileVid, image.filePid);
            job->files = source_->FactsOf(images);
            break;
        }
        }
        switch (outcome) {
        case ImageSource::Outcome::Ok: break;
        case ImageSource::Outcome::NoImages: return true;
        case ImageSource::Outcome::BadFile:
        case ImageSource::Outcome::WrongKind: return false;
        }
        if (options_.force) return true;
        for (std::size_t i = 0; i < fileIds.size(); ++i) {
            const auto [vid, pid] = fileIds[i];
            if ((vid == 0xFFFF || vid == job->vid) && (pid == 0xFFFF || pid == job->pid)) continue;
            job->refusal = FileOf(*job, i) + " is made for devices " + IdsText(vid, pid) + ", and the device at " +
                           c.parts.location + " (serial " + (job->serial.empty() ? "-" : job->serial) + ") is " +
                           IdsText(job->vid, job->pid) + "; nothing was written to it (--force writes it anyway)";
            ClearImages(job);
            return false;
        }
        return true;
    }

    // The file of image `i` of `job`, as given.
    static std::string FileOf(const DeviceJob& job, std::size_t i) {
        if (const auto* w = std::get_if<WriteWork>(&job.work)) return w->images[i].file;
        if (const auto* c = std::get_if<CompareWork>(&job.work)) return c->images[i].file;
        if (const auto* w = std::get_if<PartitionWriteWork>(&job.work)) return w->images[i].file;
        return std::get<PartitionCompareWork>(job.work).images[i].file;
    }
    static void ClearImages(DeviceJob* job) {
        std::visit([](auto& work) {
            if constexpr (requires { work.images; }) work.images.clear();
        }, job->work);
    }

    std::unique_ptr<DeviceTask> Task(DeviceJob job) { return std::make_unique<DeviceTask>(context_, std::move(job)); }

    // Every device is planned before any is touched: one that is refused
    // refuses the run, and none is written.
    int RunPresent() {
        DeviceChoice choice = ChooseDevices(options_, context_.backend, "write them all");
        if (choice.chosen.empty()) return Refuse(choice.End(), choice.refusal, choice.list);
        std::vector<std::unique_ptr<DeviceTask>> tasks;
        for (const Candidate& c : choice.chosen) {
            DeviceJob job;
            if (!Plan(c, &job)) return Refuse(RunEnd::Refusal(), job.refusal);
            std::unique_ptr<DeviceTask> task = Task(std::move(job));
            if (!task->Plan() && task->Report().refused)
                return Refuse(RunEnd::Refusal(), DeviceLabel(c.parts.location, task->Report().serial) + ": " +
                                                     task->Report().error + "; nothing was written to any device");
            tasks.push_back(std::move(task));
        }
        {
            Workers workers(env_, console_, ledger_);
            for (std::unique_ptr<DeviceTask>& task : tasks) workers.Start(std::move(task));
        }
        RunEnd end;
        end.interrupted = env_.wakeup->Now().interrupts > 0;
        return ledger_.Close(end, {}, end.interrupted);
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
        std::shared_ptr<Wakeup> wakeup = env_.wakeup;
        const std::function<void()> unsubscribe =
            context_.backend.WatchChanges([removals, wakeup](const dfulib::InterfaceChange& change) {
                if (!change.arrived) {
                    std::lock_guard lock(removals->mutex);
                    removals->paths.push_back(change.itf.path);
                }
                wakeup->Ring();
            });
        const auto count = static_cast<std::size_t>(options_.count);
        console_.Error(count ? "kvx-flash: writing each DFU device as it arrives, " + std::to_string(count) +
                                   (count == 1 ? " device" : " devices") + "; Ctrl-C ends sooner"
                             : std::string("kvx-flash: writing each DFU device as it arrives; Ctrl-C ends"));
        bool interrupted = false;
        {
            Workers workers(env_, console_, ledger_);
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
            std::size_t reported = 0;
            for (;;) {
                const Wakeup::Count seen = env_.wakeup->Now();
                if (seen.interrupts > 0) {
                    interrupted = true;
                    break;
                }
                if (count && ledger_.Count() >= count) break;
                {
                    std::lock_guard lock(removals->mutex);
                    for (const std::string& path : removals->paths) forget(path);
                    removals->paths.clear();
                }
                std::vector<dfulib::PresentInterface> now;
                for (const std::string& path : DfuPaths(context_.backend))
                    now.push_back({path, dfulib::InterfaceKind::Dfu});
                for (const dfulib::InterfaceChange& change : dfulib::DiffInterfaces(known, now)) {
                    std::erase_if(pending, [&](const Arrival& a) { return a.path == change.itf.path; });
                    if (change.arrived) pending.push_back({change.itf.path, Clock::now()});
                }
                known = std::move(now);
                workers.Reap();
                // What a run saw of its own unit coming back is that run's:
                // the DFU-mode interface it was switched into, and what came
                // back after its start.
                for (const DeviceReport& report : ledger_.Since(reported)) {
                    ++reported;
                    ended_.push_back({report.serial, report.location, Clock::now()});
                    if (report.switched)
                        std::erase_if(pending, [&](const Arrival& a) { return dfulib::SameInterfacePath(a.path, report.path); });
                    const bool backInDfu = !report.cameBackAs.empty() && dfulib::KindOfPath(report.cameBackAs) == dfulib::InterfaceKind::Dfu;
                    if (!report.cameBackAs.empty() && !(backInDfu && options_.again))
                        std::erase_if(pending,
                                      [&](const Arrival& a) { return dfulib::SameInterfacePath(a.path, report.cameBackAs); });
                }
                bool retrying = false;
                for (auto it = pending.begin(); it != pending.end();) {
                    if (workers.Running(it->path) || (count && workers.Started() >= count)) {
                        ++it;
                        continue;
                    }
                    Candidate c = ReadCandidate(context_.backend, it->path);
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
        console_.Line(ledger_.Tally());
        // Ctrl-C and --count are how a wait ends: only the devices count.
        return ledger_.Close(RunEnd{}, {}, interrupted);
    }

    void StartArrival(Workers& workers, const Candidate& c) {
        if (!Wanted(options_, c)) return;
        // A unit that comes back running its application soon after its
        // run is its firmware starting (or its old one, still there): it is
        // not switched and written again.
        if (c.info && KindOf(*c.info) == DeviceKind::Runtime && RanJustNow(c)) {
            console_.Error("kvx-flash: " + DeviceLabel(c.parts.location, c.info->serial) +
                           ": running its application again after its run; left alone");
            return;
        }
        if (!options_.device.empty() && !AtDevice(options_, c)) return;
        if (!options_.serial.empty()) {
            if (!c.info) {
                console_.Error("kvx-flash: " + NameDevice(c.failure.sentence, c.path) +
                               "; its serial is unknown, so it is left alone");
                return;
            }
            if (c.info->serial != options_.serial) return;
        }
        // A bad package file is read only now that a device needs it, and a
        // device made for other ids may arrive at a line: this device fails,
        // the others may still be written.
        DeviceJob job;
        Plan(c, &job);
        // A device started a moment ago that is back in DFU mode did not
        // take its firmware; writing it again would only loop.
        if (options_.leave && !options_.again && job.refusal.empty() && job.failure.empty() &&
            ledger_.StartedBefore(job.serial)) {
            job.failure = "came back in DFU mode after start: the new firmware does not start (--again writes it "
                          "again)";
        }
        workers.Start(Task(std::move(job)));
    }

    // The unit `c` is one whose run ended less than kReturnWindow ago: the
    // same serial, or without one the same port.
    bool RanJustNow(const Candidate& c) const {
        const std::string& serial = c.info ? c.info->serial : std::string();
        return std::any_of(ended_.begin(), ended_.end(), [&](const Ended& e) {
            const bool same = serial.empty() ? e.location == c.parts.location : e.serial == serial;
            return same && Clock::now() - e.at < kReturnWindow;
        });
    }

    CommandContext& context_;
    const Options& options_;
    Environment& env_;
    Console& console_;
    Ledger ledger_;
    std::unique_ptr<ImageSource> source_;
    struct Ended {
        std::string serial;
        std::string location;
        Clock::time_point at;
    };
    std::vector<Ended> ended_;  // the runs of --wait, as they ended
};

}  // namespace

int RunWrite(CommandContext& context) { return WriteCommand(context).Run(); }

}  // namespace kvxflash
