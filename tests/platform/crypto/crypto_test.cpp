/*
 * Checks hashing, random identifiers, both Base64 alphabets and a comparison of byte strings
 * against fixed answers. Encoders are tested in both directions, and the decoders must also refuse
 * any spelling the encoder would not produce. Random output is checked by form, length and
 * distinctness, since its value cannot be known.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/crypto.hpp"

namespace {

namespace crypto = platform::crypto;

crypto::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Sha256, KnownDigestsAndPieceByPieceAgree) {
    EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding "a" and then "bc" must give the digest of "abc": where the input is split has no
    // effect.
    crypto::Sha256 hash;
    hash.update("a");
    hash.update("bc");
    EXPECT_EQ(crypto::hex_lower(hash.finish()), crypto::sha256_hex("abc"));
}

TEST(Sha256, DigestPrefixIsTheFirstSixteenBytes) {
    const auto prefix = crypto::digest_prefix_hex("abc");
    EXPECT_EQ(prefix, "ba7816bf8f01cfea414140de5dae2223");
    // Two hex digits for each byte, so 16 bytes give 32 characters.
    EXPECT_EQ(prefix.size(), 32u);
}

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
    // The third group starts with the version, 4. The fourth starts with 8, 9, a or b, the digits
    // whose top two bits are 10, which mark the variant.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = crypto::uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

struct EncodeCase {
    std::string raw;
    std::string standard;
    std::string urlsafe;
};

TEST(Base64, EncodesBothAlphabets) {
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the only two on which the
    // alphabets differ: + and / against - and _.
    const EncodeCase cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"@scope/name", "QHNjb3BlL25hbWU=", "QHNjb3BlL25hbWU"},
    };
    for (const auto& c : cases) {
        const auto raw = bytes_of(c.raw);
        EXPECT_EQ(crypto::base64_encode(raw), c.standard) << c.raw;
        EXPECT_EQ(crypto::base64url_encode(raw), c.urlsafe) << c.raw;
        EXPECT_EQ(crypto::base64_decode(c.standard).value(), raw) << c.standard;
        EXPECT_EQ(crypto::base64url_decode(c.urlsafe).value(), raw) << c.urlsafe;
    }
}

TEST(Base64, StrictDecodingRefusesEverythingButTheCanonicalForm) {
    // In "Zg==" two characters carry 12 bits for one byte, so the last four must be zero. "Zh=="
    // sets one of them and would otherwise be a second spelling of "f".
    const char* bad_standard[] = {
        "Zg",        // padding left out
        "Zg=",       // padding cut short
        "Zh==",      // non-zero trailing bits
        "Zm9=",      // non-zero trailing bits with one pad
        "-_-_",      // URL-safe alphabet
        "Zm9v\n",    // white space
        " Zm9v",     // white space in front
        "Zm9v====",  // padding where none belongs
        "Zg==Zg==",  // data after padding
        "Zm9v!",     // outside any alphabet
    };
    for (const char* text : bad_standard) EXPECT_FALSE(crypto::base64_decode(text).has_value()) << text;

    // "Zm9vY" leaves one character over after a full group of four, and its six bits cannot make a
    // byte.
    const char* bad_urlsafe[] = {"Zg==", "Zh", "+/+/", "Zm9vY", "Zm9v Yg"};
    for (const char* text : bad_urlsafe) EXPECT_FALSE(crypto::base64url_decode(text).has_value()) << text;
}

TEST(Base64, ThirtyTwoByteKeyHasTheExpectedLengths) {
    crypto::Bytes key(32);
    crypto::random_bytes(key);
    // 32 bytes are ten groups of three and two bytes more: 11 * 4 = 44 characters with one pad, 43
    // without. 64 bytes leave one over: 21 * 4 + 2 = 86.
    EXPECT_EQ(crypto::base64_encode(key).size(), 44u);
    EXPECT_EQ(crypto::base64url_encode(key).size(), 43u);
    crypto::Bytes signature(64, 0xab);
    EXPECT_EQ(crypto::base64url_encode(signature).size(), 86u);
}

TEST(ConstantTimeEqual, OnlyTheSameBytesOfTheSameLengthAreEqual) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The row with "a\0" gives its length by hand, because a view made from a plain literal stops
    // at the first zero byte and would equal "a".
    const Case cases[] = {
        {"", "", true},          {"token", "token", true}, {"token", "tokeN", false}, {"token", "toke", false},
        {"toke", "token", false}, {"", "x", false},        {std::string_view("a\0", 2), "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
