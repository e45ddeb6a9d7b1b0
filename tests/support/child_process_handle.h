// The members of ChildProcess that both systems' runners share: the moves,
// and the drop that ends a child not yet waited for. Included once, by
// process_posix.cpp or process_windows.cpp, after it has defined its State
// with `result` (set once the child has been collected) and `end_now()`
// (ends the child at once and collects it).
#ifndef SLOTPATCH_TESTS_SUPPORT_CHILD_PROCESS_HANDLE_H
#define SLOTPATCH_TESTS_SUPPORT_CHILD_PROCESS_HANDLE_H

#include "process.h"

#include <memory>
#include <utility>

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (state_ && !state_->result) {
        state_->end_now();
    }
}

#endif
