#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uploader/http.hpp"

namespace kelvarin {
namespace {

// The hops of one exchange in order; the first refused hop ends it.
TEST(core_redirect_hops, NeverBackFromHttpsToHttp) {
    struct Case {
        std::vector<std::string> hops;
        std::size_t allowed;  // how many hops go out
    };
    const Case cases[] = {
        {{"http://a/x", "http://b/y", "http://a/z"}, 3},
        {{"https://a/x", "https://b/y"}, 2},
        {{"http://a/x", "https://a/x"}, 2},
        {{"http://a/x", "https://a/x", "http://a/x"}, 2},
        {{"https://a/x", "http://a/x"}, 1},
        {{"HTTPS://a/x", "Http://a/x"}, 1},
        {{"http://a/x", "https://b/y", "https://c/z", "http://d/"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hops.back());
        bool seen_https = false;
        std::size_t sent = 0;
        for (const auto& hop : c.hops) {
            if (!next_hop_allowed(seen_https, hop)) break;
            ++sent;
        }
        EXPECT_EQ(sent, c.allowed);
    }
}

}  // namespace
}  // namespace kelvarin
