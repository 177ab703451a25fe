// The emulation thread's host thread. Generated code makes guest calls as nested host calls, so
// the thread that runs the game gets a large stack.
#pragma once

#include <cstddef>
#include <functional>

#include "os/os.hpp"

namespace ps2::host {

// Runs one function on a thread of its own with a 64 MiB stack (else 16 MiB, else the system's
// default). The thread starts in the constructor; when none can be started the process aborts.
class BigStackThread {
public:
    explicit BigStackThread(std::function<void()> body);
    // Joins as join() does, then destroys the body.
    ~BigStackThread();
    BigStackThread(const BigStackThread &) = delete;
    BigStackThread &operator=(const BigStackThread &) = delete;

    // Waits for the thread to end; harmless when it was joined already.
    void join();

    static constexpr std::size_t kStackBytes = 0x4000000;         // 64 MiB
    static constexpr std::size_t kSmallerStackBytes = 0x1000000;  // 16 MiB
    // Stack kept for the crash handlers when the thread's own stack has overflowed.
    static constexpr std::size_t kGuaranteeBytes = os::kStackGuaranteeBytes;

private:
    static void enter_os(void *self);
    void enter();
    void run_with_used_stack(std::size_t bytes);

    std::function<void()> body;
    os::ThreadHandle handle;
    bool started = false;
};

}  // namespace ps2::host
