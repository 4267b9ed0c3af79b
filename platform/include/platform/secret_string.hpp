// SecretString holds a token, password or key. Its bytes live in one buffer of
// its own that is wiped when the value is destroyed or replaced, and it has no
// stream operator, so it cannot end up in a log line by accident. Reading the
// secret is spelled expose(), which keeps every use easy to find.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class SecretString {
public:
    SecretString() noexcept = default;
    explicit SecretString(std::string_view text);
    explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
    // Takes the text and wipes the source string's bytes.
    explicit SecretString(std::string&& text);
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    std::string_view expose() const noexcept { return {m_data.get(), m_size}; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    void clear() noexcept;

    // Compares in time that depends only on the lengths.
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

private:
    void assign(std::string_view text);

    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
};

// Wipes a buffer in a way the compiler may not optimise away.
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::string& text) noexcept;

}  // namespace platform
