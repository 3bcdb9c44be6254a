/*
 * Turns error values into the Czech sentences shown to the user. Both functions visit the variant
 * inside the error, and the visitor has one lambda per alternative with no catch-all, so an
 * alternative that no lambda accepts stops the build. user_error_text covers the wider error type
 * and hands API errors on to api_error_text, which keeps their wording the same whichever function
 * is called.
 */
#include "kelvarin/core/user_text.hpp"
#include "kelvarin/core/overloaded.hpp"

#include <fmt/format.h>

namespace kelvarin {

std::string api_error_text(ApiError error) {
    return std::visit(
        overloaded{
            [](const ApiError::Unauthorized&) {
                return std::string("Zařízení není spárováno — spáruj ho znovu.");
            },
            [](const ApiError::PairingGone&) {
                return std::string("Párovací kód vypršel nebo byl zamítnut.");
            },
            [](const ApiError::Server& s) {
                // Two statuses get advice in place of the generic sentence, and the server's own
                // code is dropped for them. Status 500 with code "unknown" falls through and reads
                // "Server odpověděl chybou 500 (unknown)."
                if (s.status == 404) {
                    return std::string(
                        "Server na této adrese Kelvarin API nenabízí — zkontroluj adresu.");
                }
                if (s.status == 429) {
                    return std::string("Příliš mnoho pokusů o párování — zkus to znovu za minutu.");
                }
                return fmt::format("Server odpověděl chybou {} ({}).", s.status, s.code);
            },
            [](const ApiError::Network&) {
                return std::string("Server není dostupný — zkontroluj adresu a připojení.");
            },
            [](const ApiError::Decode& d) {
                return fmt::format("Neočekávaná odpověď serveru: {}", d.message);
            },
            [](const ApiError::Io& i) {
                return fmt::format("Chyba práce se souborem: {}", i.error.display());
            },
        },
        error.value);
}

// Taken by value, so the lambdas can bind non-const references to the held error and move its text
// out.
std::string user_error_text(CoreError error) {
    return std::visit(
        overloaded{
            [](DbError& e) { return fmt::format("Chyba lokální databáze: {}", e.display()); },
            [](IoError& e) { return fmt::format("Chyba přístupu k souborům: {}", e.display()); },
            [](AudioError& e) { return fmt::format("Chyba zvukového souboru: {}", e.display()); },
            [](ApiError& e) { return api_error_text(std::move(e)); },
            [](PlatformError& e) {
                // A platform error wrapping an I/O error reads exactly like a direct IoError.
                // Without one it must hold a StateError, since std::get throws on any other
                // alternative.
                if (const IoError* io = e.io()) {
                    return fmt::format("Chyba přístupu k souborům: {}", io->display());
                }
                return std::get<StateError>(e.value).text;
            },
            [](StateError& s) { return std::move(s.text); },
        },
        error.value);
}

}  // namespace kelvarin
