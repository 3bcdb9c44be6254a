#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kelvarin/app/json.hpp"

using kelvarin::app::Json;
using kelvarin::app::json_f32;
using kelvarin::app::json_f32_wide;
using kelvarin::app::write_json;

TEST(JsonWriter, FloatForms) {
    struct Case {
        Json value;
        const char* text;
    };
    const Case cases[] = {
        {json_f32(-120.0f), "-120.0"},
        {json_f32(-18.0f), "-18.0"},
        {json_f32(-18.3f), "-18.3"},
        {json_f32(-FLT_MAX), "-3.4028235e38"},
        {json_f32(std::numeric_limits<float>::quiet_NaN()), "null"},
        {json_f32(-INFINITY), "null"},
        {json_f32_wide(-18.3f), "-18.299999237060547"},
        {json_f32_wide(-120.0f), "-120.0"},
        {Json(1e16), "1e16"},
        {Json(1e15), "1000000000000000.0"},
        {Json(123456.0), "123456.0"},
        {Json(0.0001), "0.0001"},
        {Json(1e-7), "1e-7"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(0.0), "0.0"},
        {Json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write_json(c.value), c.text);
}

TEST(JsonWriter, StringsAndOrder) {
    Json obj = Json::object();
    obj["z"] = "a\"b\\c/\x01\b\t\n\f\r\x1f";
    obj["a"] = "žluťoučký kůň \u2028";
    obj["n"] = nullptr;
    obj["bad"] = std::string(
        "x\xff"
        "y");
    obj["arr"] = Json::array({1, true, false});
    EXPECT_EQ(write_json(obj),
              "{\"z\":\"a\\\"b\\\\c/\\u0001\\b\\t\\n\\f\\r\\u001f\",\"a\":\"žluťoučký kůň \u2028\","
              "\"n\":null,\"bad\":\"x\uFFFDy\",\"arr\":[1,true,false]}");
    EXPECT_EQ(write_json(Json::object()), "{}");
    EXPECT_EQ(write_json(Json::array()), "[]");
}
