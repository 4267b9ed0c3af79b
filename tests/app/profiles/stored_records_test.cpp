// The saved-Gateway registry's record, with the remote Gateway request inside
// it: defaults, the form the store writes, and the faults the record names
// (decode_registry answers each of them with the one unreadable text).
#include "profiles/saved_gateways.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/read.hpp"

namespace {

using namespace zentrova_desktop::saved_gateways;

// Reads registry text through registry_record() and writes it back with encode_registry, checking
// the defaults, the exact bytes written and the wording of each fault. The refusal cases cut the
// position off the message, so that they compare the wording alone. The nesting limit is tested
// twice, once on the record and once through decode_registry, because both paths must stop at the
// same depth.
TEST(RegistryRecord, DefaultsAndTheWrittenForm) {
    auto r = platform::json::read_text(registry_record(),
                             R"( {"profiles":[{"id":"manual-x","revision":"R","name":"Home","other":1,
                                 "request":{"transport":"direct","url":"wss://h","token":"t0k"}}],
                                 "version":1,"unknown":{"a":[]}} )");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->keep_computer_awake);
    EXPECT_FALSE(r->desktop_sharing_enabled);
    EXPECT_FALSE(r->selected);
    EXPECT_EQ(r->profiles.at(0).request.token->expose(), "t0k");
    // Fields come out in the record's order, not the order they were read in, and the unknown
    // "other" and "unknown" are dropped. Absent request fields are written as null, while an unset
    // browserStorage and a false desktop_sharing_enabled are left out.
    EXPECT_EQ(encode_registry(*r).value(),
              R"({"version":1,"profiles":[{"id":"manual-x","revision":"R","name":"Home","request":{"transport":"direct",)"
              R"("url":"wss://h","sshTarget":null,"token":"t0k","password":null,"remotePort":null,"tlsFingerprint":null}}],)"
              R"("selected":null,"keep_computer_awake":false})");
    r->desktop_sharing_enabled = true;
    r->profiles[0].browserStorage = "uuid";
    const auto text = encode_registry(*r).value();
    EXPECT_NE(text.find(R"("tlsFingerprint":null},"browserStorage":"uuid"})"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("keep_computer_awake":false,"desktop_sharing_enabled":true})")) << text;
    // What was written reads back the same.
    auto again = platform::json::read_text(registry_record(), text);
    ASSERT_TRUE(again);
    EXPECT_EQ(encode_registry(*again).value(), text);
}

// The object counts as one level, so deep(128) nests 127 arrays inside it. levels must be at least
// 1, since 0 would wrap round in the unsigned subtraction.
std::string deep(std::size_t levels) {
    // The registry is the first level.
    return R"({"version":1,"profiles":[],"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(RegistryRecord, Refusals) {
    auto fault = [](std::string_view text) {
        auto r = platform::json::read_text(registry_record(), text);
        if (r) return std::string("ok");
        auto m = r.error().message;
        // When the message has no position, rfind gives npos and substr keeps the whole text.
        return m.substr(0, m.rfind(" at line "));
    };
    EXPECT_EQ(fault(R"({"version":"1","profiles":[]})"), R"(invalid type: string "1", expected u32)");
    EXPECT_EQ(fault(R"({"version":-1,"profiles":[]})"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(fault(R"({"version":1.5,"profiles":[]})"), "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(fault(R"({"version":1,"profiles":[],"keep_computer_awake":null})"), "invalid type: null, expected a boolean");
    // selected may be null, whereas keep_computer_awake above may be absent but not null.
    EXPECT_EQ(fault(R"({"version":1,"profiles":[],"selected":null})"), "ok");
    EXPECT_EQ(fault(R"({"version":1,"profiles":[]} trailing)"), "trailing characters");
    EXPECT_EQ(fault(R"({"version":1,"version":1,"profiles":[]})"), "duplicate field `version`");
    EXPECT_EQ(fault(R"({"version":1})"), "missing field `profiles`");
    // 65535 is the largest u16, so this port is one too high.
    EXPECT_EQ(fault(R"({"version":1,"profiles":[{"id":"a","revision":"r","name":"n","request":{"transport":"ssh",
                       "remotePort":65536}}]})"),
              "invalid value: integer `65536`, expected u16");
    // Credentials are secrets.
    EXPECT_EQ(fault(R"({"version":1,"profiles":[{"id":"a","revision":"r","name":"n","request":{"transport":"ssh",
                       "password":31337}}]})"),
              "invalid type: integer, expected a string");

    // 128 levels are allowed, a 129th is not.
    EXPECT_EQ(fault(deep(128)), "ok");
    EXPECT_EQ(fault(deep(129)), "recursion limit exceeded");
}

TEST(RegistryRecord, TheStoreReadsToTheSameDepth) {
    std::string at_limit = deep(128);
    EXPECT_TRUE(decode_registry(at_limit));
    std::string beyond = deep(129);
    auto refused = decode_registry(beyond);
    // An assertion, because error() may be read only on a failed result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_unreadable);
}

}  // namespace
