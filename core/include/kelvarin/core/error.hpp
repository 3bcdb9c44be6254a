// Error values of the recording engine and the server link.
//
// Nothing here throws: every fallible operation returns std::expected<T, E> with one of these
// types. Each type has a display text (what logs and the `last_error` column receive) and a
// debug form (variant name plus payload).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace kelvarin {

// An operating-system I/O failure: an errno value, or a custom text for failures the OS did
// not report itself (a short read, a damaged file).
class IoError {
  public:
    IoError() = default;
    explicit IoError(std::error_code code, std::string custom = {})
        : code_(code), custom_(std::move(custom)) {}
    static IoError from_errno(int err) {
        return IoError(std::error_code(err, std::generic_category()));
    }
    // errno as it is now.
    static IoError last();
    static IoError other(std::string text) {
        return IoError(std::make_error_code(std::errc::io_error), std::move(text));
    }

    const std::error_code& code() const { return code_; }
    int raw_os_error() const { return code_.value(); }
    std::string display() const { return custom_.empty() ? code_.message() : custom_; }
    std::string debug() const;
    bool operator==(const IoError&) const = default;

  private:
    std::error_code code_{};
    std::string custom_;
};

// The SQLite layer's failure: result codes with SQLite's message, or a row-mapping failure
// (code 0) when a column holds what the row type does not accept.
struct DbError {
    int code = 0;
    int extended_code = 0;
    std::string message;
    std::string display() const { return message; }
    std::string debug() const;
    bool operator==(const DbError&) const = default;
};

// The WAV reader's and writer's failure.
struct AudioError {
    std::string message;
    std::string display() const { return message; }
    std::string debug() const;
    bool operator==(const AudioError&) const = default;
};

// Error of every call to the server. The variants are declared in this order on purpose:
// callers switch on them.
struct ApiError {
    struct Unauthorized {
        bool operator==(const Unauthorized&) const = default;
    };
    struct PairingGone {
        bool operator==(const PairingGone&) const = default;
    };
    struct Server {
        std::uint16_t status = 0;
        std::string code;
        bool permanent = false;
        std::optional<std::uint64_t> retry_after_s;
        bool operator==(const Server&) const = default;
    };
    // The HTTP transport's failure, kept as its text so that the core does not depend on it.
    struct Network {
        std::string message;
        bool operator==(const Network&) const = default;
    };
    struct Decode {
        std::string message;
        bool operator==(const Decode&) const = default;
    };
    struct Io {
        IoError error;
        bool operator==(const Io&) const = default;
    };
    using Value = std::variant<Unauthorized, PairingGone, Server, Network, Decode, Io>;

    Value value;

    ApiError(Value v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    std::string display() const;
    std::string debug() const;
    // Display text of the underlying cause; only Network and Io have one.
    std::optional<std::string> source() const;
    bool operator==(const ApiError&) const = default;
};

// A refusal or logical failure, carried as a complete Czech sentence for the user.
struct StateError {
    std::string text;
    bool operator==(const StateError&) const = default;
};

// Error of the segment recorder, joiner and capture back end.
class PlatformError {
  public:
    using Value = std::variant<StateError, IoError>;
    PlatformError(StateError s) : value(std::move(s)) {}  // NOLINT
    PlatformError(IoError e) : value(std::move(e)) {}     // NOLINT
    static PlatformError state(std::string text) {
        return PlatformError(StateError{std::move(text)});
    }

    bool is_state() const { return std::holds_alternative<StateError>(value); }
    bool is_io() const { return std::holds_alternative<IoError>(value); }
    const IoError* io() const { return std::get_if<IoError>(&value); }

    std::string display() const;
    std::string debug() const;
    std::optional<std::string> source() const;
    bool operator==(const PlatformError&) const = default;

    Value value;
};

// Error of everything in the core: store, controller, finalizing, server link.
class CoreError {
  public:
    using Value = std::variant<DbError, IoError, AudioError, ApiError, PlatformError, StateError>;
    CoreError(DbError e) : value(std::move(e)) {}        // NOLINT
    CoreError(IoError e) : value(std::move(e)) {}        // NOLINT
    CoreError(AudioError e) : value(std::move(e)) {}     // NOLINT
    CoreError(ApiError e) : value(std::move(e)) {}       // NOLINT
    CoreError(PlatformError e) : value(std::move(e)) {}  // NOLINT
    CoreError(StateError e) : value(std::move(e)) {}     // NOLINT
    static CoreError state(std::string text) { return CoreError(StateError{std::move(text)}); }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    std::string display() const;
    std::string debug() const;
    std::optional<std::string> source() const;
    // Io stays Io, a wrapped PlatformError is unwrapped, anything else becomes State with
    // this error's display text.
    PlatformError into_platform() &&;
    bool operator==(const CoreError&) const = default;

    Value value;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;
template <class T>
using PlatformResult = std::expected<T, PlatformError>;

}  // namespace kelvarin
