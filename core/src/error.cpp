/*
 * Renders the error types as text in two forms and reports the cause beneath them. display gives
 * the readable message, debug a structured form with quoted strings, and source the underlying
 * text, if there is one. The variant-based errors visit the alternative they hold and let nested
 * errors render themselves. into_platform narrows a CoreError to what a PlatformError can hold.
 */
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/overloaded.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin {

namespace {

// Quoted the way debug forms show texts: State("nic se nenahrává"). Other control characters
// stay: the log line escapes them.
std::string debug_quote(std::string_view text) {
    return utf8::quoted(text, utf8::Controls::Kept);
}

}  // namespace

// Later calls can overwrite errno, so this must run straight after the failing one, before any
// cleanup or formatting.
IoError IoError::last() {
    return from_errno(errno);
}

std::string IoError::debug() const {
    // A custom text takes precedence; without one, the message is the one the error code itself
    // supplies. The doubled braces are fmt's escape for literal ones.
    if (!custom_.empty())
        return fmt::format("Custom {{ code: {}, error: {} }}", code_.value(), debug_quote(custom_));
    return fmt::format("Os {{ code: {}, message: {} }}", code_.value(),
                       debug_quote(code_.message()));
}

std::string DbError::debug() const {
    return fmt::format("SqliteFailure {{ code: {}, extended_code: {}, message: {} }}", code,
                       extended_code, debug_quote(message));
}

std::string AudioError::debug() const {
    return fmt::format("WavError({})", debug_quote(message));
}

// Server's permanent and retry_after_s are left out here and appear only in debug: status 503 with
// code busy reads "server error 503 (busy)".
std::string ApiError::display() const {
    return std::visit(
        overloaded{
            [](const Unauthorized&) { return std::string("unauthorized: device token rejected"); },
            [](const PairingGone&) { return std::string("pairing expired or denied"); },
            [](const Server& s) { return fmt::format("server error {} ({})", s.status, s.code); },
            [](const Network& n) { return fmt::format("network: {}", n.message); },
            [](const Decode& d) { return fmt::format("unexpected response: {}", d.message); },
            [](const Io& i) { return fmt::format("io: {}", i.error.display()); },
        },
        value);
}

std::string ApiError::debug() const {
    return std::visit(
        overloaded{
            [](const Unauthorized&) { return std::string("Unauthorized"); },
            [](const PairingGone&) { return std::string("PairingGone"); },
            [](const Server& s) {
                // Presence is tested, not the value, so a delay of 0 shows as Some(0) and only a
                // missing one as None.
                return fmt::format(
                    "Server {{ status: {}, code: {}, permanent: {}, retry_after_s: {} }}", s.status,
                    debug_quote(s.code), s.permanent,
                    s.retry_after_s ? fmt::format("Some({})", *s.retry_after_s) : "None");
            },
            [](const Network& n) { return fmt::format("Network({})", debug_quote(n.message)); },
            [](const Decode& d) { return fmt::format("Decode({})", debug_quote(d.message)); },
            [](const Io& i) { return fmt::format("Io({})", i.error.debug()); },
        },
        value);
}

// Gives the bare inner text, without the "network: " or "io: " that display puts before it. Decode
// carries a message too but reports no source.
std::optional<std::string> ApiError::source() const {
    if (auto* n = get<Network>()) return n->message;
    if (auto* i = get<Io>()) return i->error.display();
    return std::nullopt;
}

std::string PlatformError::display() const {
    return std::visit(overloaded{
                          [](const StateError& s) { return s.text; },
                          [](const IoError& e) { return fmt::format("io: {}", e.display()); },
                      },
                      value);
}

std::string PlatformError::debug() const {
    return std::visit(
        overloaded{
            [](const StateError& s) { return fmt::format("State({})", debug_quote(s.text)); },
            [](const IoError& e) { return fmt::format("Io({})", e.debug()); },
        },
        value);
}

std::optional<std::string> PlatformError::source() const {
    if (auto* e = io()) return e->display();
    return std::nullopt;
}

// API and platform errors bring their own wording, so no prefix is added: an IoError reads "io:
// ..." whether held directly or inside a PlatformError. debug tells the two apart, as Io(...) and
// Platform(Io(...)).
std::string CoreError::display() const {
    return std::visit(overloaded{
                          [](const DbError& e) { return fmt::format("db: {}", e.display()); },
                          [](const IoError& e) { return fmt::format("io: {}", e.display()); },
                          [](const AudioError& e) { return fmt::format("audio: {}", e.display()); },
                          [](const ApiError& e) { return e.display(); },
                          [](const PlatformError& e) { return e.display(); },
                          [](const StateError& s) { return s.text; },
                      },
                      value);
}

std::string CoreError::debug() const {
    return std::visit(
        overloaded{
            [](const DbError& e) { return fmt::format("Db({})", e.debug()); },
            [](const IoError& e) { return fmt::format("Io({})", e.debug()); },
            [](const AudioError& e) { return fmt::format("Audio({})", e.debug()); },
            [](const ApiError& e) { return fmt::format("Api({})", e.debug()); },
            [](const PlatformError& e) { return fmt::format("Platform({})", e.debug()); },
            [](const StateError& s) { return fmt::format("State({})", debug_quote(s.text)); },
        },
        value);
}

// ApiError and PlatformError are asked for their source, not their display, because
// CoreError::display already shows that text and returning it would repeat the message. The
// explicit return types are needed since std::visit wants one type from all the lambdas.
std::optional<std::string> CoreError::source() const {
    return std::visit(
        overloaded{
            [](const DbError& e) -> std::optional<std::string> { return e.display(); },
            [](const IoError& e) -> std::optional<std::string> { return e.display(); },
            [](const AudioError& e) -> std::optional<std::string> { return e.display(); },
            [](const ApiError& e) { return e.source(); },
            [](const PlatformError& e) { return e.source(); },
            [](const StateError&) -> std::optional<std::string> { return std::nullopt; },
        },
        value);
}

// Consumes the error: an I/O or platform error is moved out with its type intact, anything else is
// flattened to a state error holding its display text, so a DbError survives just as "db: ...".
PlatformError CoreError::into_platform() && {
    if (auto* e = std::get_if<IoError>(&value)) return PlatformError(std::move(*e));
    if (auto* p = std::get_if<PlatformError>(&value)) return std::move(*p);
    return PlatformError::state(display());
}

}  // namespace kelvarin
