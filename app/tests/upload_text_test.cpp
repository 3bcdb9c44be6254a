#include "upload_text.hpp"

#include "commands/forms.hpp"

#include <gtest/gtest.h>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/user_text.hpp"

namespace kelvarin::app {
namespace {

// Every form the upload worker stores (ApiError's display) reads as the error's Czech text;
// anything else stays as it is.
TEST(StoredErrorUserText, TechnicalTextsReadInCzech) {
    const std::vector<ApiError> errors = {
        ApiError(ApiError::Unauthorized{}),
        ApiError(ApiError::PairingGone{}),
        ApiError(ApiError::Server{413, "payload_too_large", true, std::nullopt}),
        ApiError(ApiError::Server{404, "not_found", true, std::nullopt}),
        ApiError(ApiError::Server{500, "", false, std::nullopt}),
        ApiError(ApiError::Network{"error sending request: connection refused"}),
        ApiError(ApiError::Decode{"error decoding response body"}),
        ApiError(ApiError::Io{IoError::other("soubor chybí")}),
    };
    for (const ApiError& e : errors) {
        EXPECT_EQ(stored_error_user_text(e.display()), api_error_text(e)) << e.display();
    }
    EXPECT_EQ(stored_error_user_text("server error 413 (payload_too_large)"),
              "Server odpověděl chybou 413 (payload_too_large).");
}

TEST(StoredErrorUserText, OtherTextsStayAsTheyAre) {
    for (const char* text : {"Lokální soubor chybí.", "", "server error", "server error x (y)",
                             "server error 413", "server error 99999 (big)", "network:x"}) {
        EXPECT_EQ(stored_error_user_text(text), text);
    }
}

// The page lists a recording's last error as the user reads it; the store keeps the original.
TEST(StoredErrorUserText, TheListShowsTheCzechText) {
    RecordingRow row;
    row.id = "r";
    row.state = RowState::Failed;
    row.last_error = "server error 413 (payload_too_large)";
    EXPECT_EQ(commands::recording_json(row)["last_error"],
              "Server odpověděl chybou 413 (payload_too_large).");
    row.last_error.reset();
    EXPECT_TRUE(commands::recording_json(row)["last_error"].is_null());
}

}  // namespace
}  // namespace kelvarin::app
