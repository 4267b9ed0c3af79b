// The URL tests' way of parsing a URL that the case expects to be valid: a
// failure is a test failure, and the test goes on with an empty URL.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "platform/url/url.hpp"

namespace url_test {

inline platform::url::Url parse(std::string_view text, const platform::url::Url* base = nullptr) {
    auto url = platform::url::Url::parse(text, base);
    if (!url) ADD_FAILURE() << text << ": " << url.error().message;
    return url ? *url : platform::url::Url();
}

}  // namespace url_test
