// What the child-process units of the capture layer share: the clock, the errno text and the
// bounds of a tool's output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "child.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::capture::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr const char* kTarget = log::target::kCapture;

inline constexpr milliseconds kExitPoll{5};
inline constexpr std::size_t kStderrChars = 4096;
// Enough bytes for 4096 characters of any encoding; the rest of a chatty tool's stderr is
// read and dropped.
inline constexpr std::size_t kStderrBytes = kStderrChars * 4 + 64;
inline constexpr std::size_t kReadBlock = 16384;

// After an early exit, how long the stderr reader gets to hand over the tool's message, so
// that the failure text holds it.
inline constexpr milliseconds kStderrGrace{200};

std::string errno_text(int err);

}  // namespace kelvarin::capture::detail
