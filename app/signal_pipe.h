// Signals delivered to the window's thread: the handler only writes the
// signal's number into a pipe (all a handler may safely do), and a socket
// notifier reads it there and calls back, between two events like any
// other. Each instance has its own pipe, so several may catch signals at
// once (the window its stop signals, the demo its plug signals), but each
// signal goes to one of them; an instance puts the previous handlers back
// when it is destroyed.
#pragma once

#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class SignalPipe {
public:
    using Callback = std::function<void(int signal)>;

    SignalPipe() = default;
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // From now on each signal of `which` calls `onSignal` on this thread's event
    // loop. False, with the reason, when the pipe or a handler cannot be set
    // up, this pipe catches already, or another SignalPipe catches one of
    // `which`; nothing is changed then.
    bool Catch(std::initializer_list<int> which, Callback onSignal, std::string* why);

private:
    void OnReadable();
    void Restore();

    std::vector<int> signals_;
    std::vector<std::unique_ptr<struct sigaction>> previous_;
    Callback onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int pipe_[2] = {-1, -1};
};
