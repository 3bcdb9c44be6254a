// What the meeting detector shares with the rest of the program: the texts it leaves for the
// page and the flag the shell sets while a recording runs. The detector itself is assembled by
// init_platform (lib.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "kelvarin/core/thread.hpp"

namespace kelvarin::capture {

// An optional text shared between threads (the detector writes, the detection worker reads).
using TextSlot = SharedValue<std::optional<std::string>>;
using SharedTextSlot = std::shared_ptr<TextSlot>;
// True while a recording runs; written by the shell's start and stop actions.
using RecordingFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace kelvarin::capture
