/*
 * Checks a string type for secrets: it copies, moves and compares like a value, cannot be
 * streamed, and wipes the string it was built from. The wiping tests keep a raw pointer to the
 * buffer and read the bytes back afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "platform/secret_string.hpp"

namespace {

using platform::SecretString;

// Satisfied when a const T can be written to an ostream; the assertion below turns an added stream
// operator into a compile error.
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };
static_assert(!Streamable<SecretString>, "a secret must not be printable by accident");

TEST(SecretString, HoldsCopiesMovesAndCompares) {
    SecretString token("s3cr3t");
    EXPECT_EQ(token.expose(), "s3cr3t");
    SecretString copy = token;
    EXPECT_EQ(copy, token);
    SecretString moved = std::move(copy);
    EXPECT_EQ(moved.expose(), "s3cr3t");
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_FALSE(SecretString("s3cr3t") == SecretString("s3cr3u"));
    EXPECT_FALSE(SecretString("abc") == SecretString("abcd"));
    EXPECT_EQ(SecretString(), SecretString(""));
    moved = token;
    moved = SecretString("other");
    EXPECT_EQ(moved.expose(), "other");
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

TEST(SecretString, TakingAStringWipesTheSource) {
    // The text must be too long for the string's internal buffer, so that the pointer taken below
    // refers to heap memory.
    std::string source = "a password long enough to live on the heap";
    const char* bytes = source.data();
    const auto size = source.size();
    SecretString secret(std::move(source));
    EXPECT_EQ(secret.size(), size);
    // The source keeps its buffer (clear() does not free it), now zeroed.
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], '\0') << i;
}

TEST(Wipe, ZeroesTheWholeCapacity) {
    std::string text(64, 'x');
    // Shrinking keeps the allocation, so old x characters remain beyond the new end. Wiping only
    // size() bytes would leave them behind.
    text.resize(4);
    const char* bytes = text.data();
    const auto capacity = text.capacity();
    platform::wipe(text);
    EXPECT_TRUE(text.empty());
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(bytes[i], '\0') << i;
}

}  // namespace
