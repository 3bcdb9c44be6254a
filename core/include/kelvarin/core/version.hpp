#pragma once

namespace kelvarin {
// The program's version: sent to the server, written into every Ogg/Opus file's tags.
inline constexpr const char* kAppVersion = "0.1.2";
inline constexpr const char* kProductName = "Kelvarin Recorder";
// Reverse-domain application id: names the data directory and the single-instance guard.
inline constexpr const char* kAppId = "cz.kelvarin.recorder";
}  // namespace kelvarin
