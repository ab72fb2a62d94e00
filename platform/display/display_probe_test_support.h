#pragma once

// Probes whose answers the test sets; nullopt stands for "could not ask".

#include "platform/display/display_probe.h"

namespace morva::platform::testing {

class FakeCompositionProbe : public ICompositionProbe {
public:
    std::optional<bool> answer = true;
    int calls = 0;
    std::optional<bool> compositionEnabled() override {
        ++calls;
        return answer;
    }
};

class FakeMonitorProbe : public IMonitorProbe {
public:
    std::optional<MonitorConfig> answer = MonitorConfig{1920, 1080, 100};
    int calls = 0;
    std::optional<MonitorConfig> monitorUnderCursor() override {
        ++calls;
        return answer;
    }
};

}  // namespace morva::platform::testing
