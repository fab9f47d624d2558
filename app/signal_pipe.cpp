#include "app/signal_pipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler's only state: the pipe's ends, owned by the SignalPipe that
// set them up.
int s_pipe[2] = {-1, -1};

extern "C" void WriteSignalByte(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe drops the byte: the same signal is already waiting in it.
    [[maybe_unused]] const ssize_t written = write(s_pipe[1], &byte, 1);
    errno = savedErrno;
}

void ClosePipe() {
    for (int& fd : s_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

}  // namespace

SignalPipe::~SignalPipe() { Restore(); }

bool SignalPipe::Catch(std::initializer_list<int> which, Callback onSignal, std::string* why) {
    if (s_pipe[0] >= 0) {
        if (why) *why = "signals are caught already";
        return false;
    }
    if (pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (why) *why = std::string("pipe: ") + std::strerror(errno);
        s_pipe[0] = s_pipe[1] = -1;
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &WriteSignalByte;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : which) {
        auto previous = std::make_unique<struct sigaction>();
        if (sigaction(signal, &action, previous.get()) != 0) {
            if (why) *why = std::string("sigaction: ") + std::strerror(errno);
            Restore();
            ClosePipe();
            return false;
        }
        signals_.push_back(signal);
        previous_.push_back(std::move(previous));
    }
    onSignal_ = std::move(onSignal);
    notifier_ = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { OnReadable(); });
    return true;
}

void SignalPipe::OnReadable() {
    unsigned char byte = 0;
    while (s_pipe[0] >= 0 && read(s_pipe[0], &byte, 1) == 1) {
        if (onSignal_) onSignal_(byte);
    }
}

void SignalPipe::Restore() {
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], previous_[i].get(), nullptr);
    const bool caught = !signals_.empty() || notifier_ != nullptr;
    signals_.clear();
    previous_.clear();
    notifier_.reset();
    if (caught) ClosePipe();
}
