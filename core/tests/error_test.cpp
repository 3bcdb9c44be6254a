/*
 * Pins how the core error types read and convert: the display text, the debug form, the wrapped
 * source and the mapping to PlatformError. The tests build their errors directly and depend on
 * neither a store nor a network. They share one I/O error made from ENOENT, and take its wording
 * from the error itself, so no system text is fixed here.
 */
#include <gtest/gtest.h>

#include "kelvarin/core/error.hpp"

namespace kelvarin {
namespace {

const IoError kNotFound = IoError::from_errno(ENOENT);

TEST(CoreErrorDisplay, EachVariantHasItsText) {
    struct Case {
        CoreError error;
        std::string display;
    };
    // A wrapped database, I/O or audio error gains a prefix, while both kinds of state error pass
    // their text on unchanged. The I/O error reads the same whether it is held directly or inside
    // a PlatformError.
    const Case cases[] = {
        {DbError{1, 1, "no such table: x"}, "db: no such table: x"},
        {kNotFound, "io: " + kNotFound.display()},
        {AudioError{"bad header"}, "audio: bad header"},
        {ApiError{ApiError::Unauthorized{}}, "unauthorized: device token rejected"},
        {ApiError{ApiError::Server{503, "busy", false, 5}}, "server error 503 (busy)"},
        {PlatformError::state("segment už běží"), "segment už běží"},
        {PlatformError(kNotFound), "io: " + kNotFound.display()},
        {CoreError::state("nic se nenahrává"), "nic se nenahrává"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
}

TEST(ApiErrorDisplay, AllVariants) {
    EXPECT_EQ(ApiError{ApiError::PairingGone{}}.display(), "pairing expired or denied");
    EXPECT_EQ(ApiError{ApiError::Network{"timeout"}}.display(), "network: timeout");
    EXPECT_EQ(ApiError{ApiError::Decode{"missing field"}}.display(),
              "unexpected response: missing field");
    EXPECT_EQ(ApiError{ApiError::Io{kNotFound}}.display(), "io: " + kNotFound.display());
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    // Unlike the display text, the debug form also shows the permanent flag and an absent retry
    // delay.
    EXPECT_EQ((ApiError{ApiError::Server{404, "not_found", true, std::nullopt}}.debug()),
              "Server { status: 404, code: \"not_found\", permanent: true, retry_after_s: None }");
}

TEST(CoreErrorSource, OnlyWrappedCausesHaveOne) {
    EXPECT_FALSE(CoreError::state("x").source());
    EXPECT_EQ(CoreError(DbError{1, 1, "locked"}).source(), "locked");
    EXPECT_FALSE(CoreError(PlatformError::state("x")).source());
    // A platform error has a source only when it holds an I/O error; one made from plain text has
    // none.
    EXPECT_TRUE(CoreError(PlatformError(kNotFound)).source());
    EXPECT_FALSE(CoreError(ApiError{ApiError::Unauthorized{}}).source());
    EXPECT_EQ(CoreError(ApiError{ApiError::Network{"refused"}}).source(), "refused");
}

TEST(CoreErrorToPlatform, KeepsIoUnwrapsPlatformWordsTheRest) {
    auto io = CoreError(kNotFound).into_platform();
    ASSERT_TRUE(io.is_io());
    EXPECT_EQ(*io.io(), kNotFound);

    EXPECT_EQ(CoreError(PlatformError::state("segment už běží")).into_platform(),
              PlatformError::state("segment už běží"));
    EXPECT_EQ(CoreError::state("nic se nenahrává").into_platform(),
              PlatformError::state("nic se nenahrává"));
    // Errors with no platform counterpart are flattened to their display text, prefix included:
    // "short" becomes "audio: short".
    EXPECT_EQ(CoreError(AudioError{"short"}).into_platform(), PlatformError::state("audio: short"));
    EXPECT_EQ(CoreError(DbError{5, 5, "busy"}).into_platform(), PlatformError::state("db: busy"));
}

TEST(CoreErrorDebug, VariantNameWithPayload) {
    EXPECT_EQ(CoreError::state("nic se nenahrává").debug(), "State(\"nic se nenahrává\")");
    // A quote inside the payload is escaped, so a"b prints as a\"b.
    EXPECT_EQ(CoreError(PlatformError::state("a\"b")).debug(), "Platform(State(\"a\\\"b\"))");
}

}  // namespace
}  // namespace kelvarin
