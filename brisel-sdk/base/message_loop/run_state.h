#pragma once

namespace Lite {

class MessageLoop;

// One call of MessageLoop::Run, living on that call's stack. Runs of one loop
// nest: each state points at the one that was innermost when it began.
class RunState {
public:
    explicit RunState(MessageLoop* runLoop) : loop(runLoop) {}
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // Ends this run: at once when it is running and innermost, otherwise as
    // soon as it begins (a quit before the run makes it return at once), and
    // an outer run quits when the inner one returns.
    void quit();

    MessageLoop* loop;
    RunState* previous = nullptr;
    int runDepth = 0;  // 1 for the outermost run
    bool running = false;
    bool runCalled = false;
    bool quitCalled = false;
    bool quitWhenIdle = false;
};

}  // namespace Lite
