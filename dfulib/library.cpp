/*
 * Builds the library's shared state and carries its failure path: Refuse tells the diagnostic
 * sink, stores the sentence for the calling thread and returns the code. A thread's entry stays
 * until its next failure replaces it.
 */
#include "dfulib/library.h"

#include "dfulib/device_state.h"
#include "dfulib/file_state.h"

namespace dfulib {

// devices_ is declared before backend_, so it copies the pointer before the move empties it.
Library::Library(std::shared_ptr<UsbBackend> backend)
    : files_(std::make_unique<FileState>()),
      devices_(std::make_unique<DeviceState>(*this, backend)),
      backend_(std::move(backend)) {}

// devices_ goes first: its running operations stop before the images and
// sector tables they were launched from disappear.
Library::~Library() = default;

void Library::SetDiagnosticSink(DiagnosticSink sink) { sink_ = std::move(sink); }

void Library::Diagnose(std::string_view line) const {
    if (sink_) sink_(line);
}

Failure Library::LastFailure() const {
    std::lock_guard lock(failuresMutex_);
    auto it = failures_.find(std::this_thread::get_id());
    return it == failures_.end() ? Failure{} : it->second;
}

DfuResult Library::Refuse(DfuResult code, std::string sentence, FailureKind kind) const {
    // Comes before the move, and before the mutex is taken, so the sink may call LastFailure.
    Diagnose(sentence);
    RememberFailure(Failure{kind, std::move(sentence)});
    return code;
}

void Library::RememberFailure(Failure failure) const {
    std::lock_guard lock(failuresMutex_);
    failures_[std::this_thread::get_id()] = std::move(failure);
}

}  // namespace dfulib
