#pragma once

// The test process as the crashed one: a forged block in its own memory
// with its own pid, thread and registers (from getcontext), parsed by
// CCrashPostInfo through the real probe (an eventfd, a pidfd of itself and
// process_vm_readv of its own memory).

#include "crashpost/info/crash_post_info.h"
#include "crashpost/info/forged_block_test_support.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace crashpost::testing {

struct SelfCrash {
    ForgedBlock block;
    int event = -1;
    int self = -1;

    explicit SelfCrash(const ForgedTexts& texts = ForgedTexts()) {
        block =
            forgeBlock(texts, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(syscall(SYS_gettid)));
        ucontext_t context;
        getcontext(&context);
        memcpy(block.info()->context.gregs, context.uc_mcontext.gregs, sizeof(block.info()->context.gregs));
        block.info()->crashThreadPointer = static_cast<uint64_t>(pthread_self());
        event = eventfd(0, EFD_CLOEXEC);
        self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    }
    ~SelfCrash() {
        if (event >= 0) close(event);
        // CCrashPostInfo closes the descriptors it was handed; `self` is its.
    }
    SelfCrash(const SelfCrash&) = delete;
    SelfCrash& operator=(const SelfCrash&) = delete;

    tagCrashPostInfo* info() { return block.info(); }

    // Parses the block into `info`; the report folder goes under `root`.
    bool parse(CCrashPostInfo& info, const std::string& root) {
        char arg[160];
        snprintf(arg, sizeof(arg), "/buginfo:%016X:%016X:%016llX:%d", event, self,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block.info())), getpid());
        info.setTemporaryRoot(root);
        const bool ok = info.PaseCmdLine({"/opt/crashpost", arg});
        event = -1;  // owned by `info` now
        return ok;
    }
};

}  // namespace crashpost::testing
