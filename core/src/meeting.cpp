/*
 * Gives a detection mode its name as text; a value outside the three enumerators falls back to
 * "TitleAndMic".
 */
#include "kelvarin/core/meeting.hpp"

namespace kelvarin {

std::string_view detection_mode_name(DetectionMode mode) {
    switch (mode) {
        case DetectionMode::TitleAndMic:
            return "TitleAndMic";
        case DetectionMode::MicOnly:
            return "MicOnly";
        case DetectionMode::TitleOnly:
            return "TitleOnly";
    }
    return "TitleAndMic";
}

}  // namespace kelvarin
