/*
 * Keeps secret text in a heap buffer of its exact size and zeroes the bytes before the memory is
 * freed. Copies go through assign(), moves take over the other object's buffer, and clear() does
 * the wiping for both assignment and destruction. An empty secret has a null buffer and size 0,
 * and the two must change together.
 */
#include "platform/secret_string.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace platform {

void wipe(void* data, std::size_t size) noexcept {
    if (data && size) sodium_memzero(data, size);
}

void wipe(std::string& text) noexcept {
    // The whole capacity: a shrunk string may still hold older bytes.
    wipe(text.data(), text.capacity());
    text.clear();
}

SecretString::SecretString(std::string_view text) { assign(text); }

SecretString::SecretString(std::string&& text) {
    assign(text);
    wipe(text);
}

SecretString::SecretString(const SecretString& other) { assign(other.expose()); }

SecretString::SecretString(SecretString&& other) noexcept
    : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        // Copying first means a failed allocation throws while the old secret is still intact.
        SecretString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        clear();
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() noexcept {
    wipe(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
}

void SecretString::assign(std::string_view text) {
    clear();
    if (text.empty()) return;
    m_data = std::make_unique<char[]>(text.size());
    std::memcpy(m_data.get(), text.data(), text.size());
    m_size = text.size();
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
    if (a.m_size != b.m_size) return false;
    if (a.m_size == 0) return true;
    // Compares in time that does not depend on where the bytes differ; only the lengths can end
    // the comparison early.
    return sodium_memcmp(a.m_data.get(), b.m_data.get(), a.m_size) == 0;
}

}  // namespace platform
