#include "app/signal_pipe.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler's only state: for each signal, the write end of the pipe of
// the SignalPipe that catches it, plus one, so that the table's zero
// initialisation means "none" before any code runs. Each SignalPipe owns
// its pipe; the table only says where a signal goes.
std::atomic<int> s_writeEndPlusOne[NSIG];

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only use lock-free atomics");

extern "C" void WriteSignalByte(int signal) {
    const int savedErrno = errno;
    const int fd = signal > 0 && signal < NSIG ? s_writeEndPlusOne[signal].load(std::memory_order_relaxed) - 1 : -1;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe drops the byte: the same signal is already waiting in it.
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

SignalPipe::~SignalPipe() { Restore(); }

bool SignalPipe::Catch(std::initializer_list<int> which, Callback onSignal, std::string* why) {
    if (pipe_[0] >= 0) {
        if (why) *why = "this pipe catches signals already";
        return false;
    }
    for (const int signal : which) {
        if (signal <= 0 || signal >= NSIG || s_writeEndPlusOne[signal].load() != 0) {
            if (why) *why = "signal " + std::to_string(signal) + " is caught already";
            return false;
        }
    }
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (why) *why = std::string("pipe: ") + std::strerror(errno);
        pipe_[0] = pipe_[1] = -1;
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &WriteSignalByte;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : which) {
        // Routed before the handler can run for it.
        s_writeEndPlusOne[signal].store(pipe_[1] + 1);
        auto previous = std::make_unique<struct sigaction>();
        if (sigaction(signal, &action, previous.get()) != 0) {
            s_writeEndPlusOne[signal].store(0);
            if (why) *why = std::string("sigaction: ") + std::strerror(errno);
            Restore();
            return false;
        }
        signals_.push_back(signal);
        previous_.push_back(std::move(previous));
    }
    onSignal_ = std::move(onSignal);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { OnReadable(); });
    return true;
}

void SignalPipe::OnReadable() {
    unsigned char byte = 0;
    while (pipe_[0] >= 0 && read(pipe_[0], &byte, 1) == 1) {
        if (onSignal_) onSignal_(byte);
    }
}

void SignalPipe::Restore() {
    // Last first, so a signal named twice gets its first handler back.
    for (std::size_t i = signals_.size(); i-- > 0;) {
        sigaction(signals_[i], previous_[i].get(), nullptr);
        s_writeEndPlusOne[signals_[i]].store(0);
    }
    signals_.clear();
    previous_.clear();
    notifier_.reset();
    for (int& fd : pipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}
