// Minisign keys made by the real minisign program inside a test's directory,
// and signatures over test packages, as the texts the updater reads: the
// Base64 of the public-key file and of the signature file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace updater_test {

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string base64_of(const std::string& text) {
    return platform::crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct TestKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_key;  // Base64 of the public-key file, as the configuration holds it
};

inline TestKey make_minisign_key(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    TestKey key{dir / "test.pub", dir / "test.key", {}};
    const std::string command = "minisign -G -W -f -p '" + key.public_file.string() + "' -s '" +
                                key.secret_file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign could not make a key");
    key.public_key = base64_of(read_all(key.public_file));
    return key;
}

// Base64 of the signature file over `data`; legacy signs the bytes themselves.
inline std::string minisign_sign(const TestKey& key, const std::string& data, bool legacy = false) {
    const auto file = key.secret_file.parent_path() / "package.bin";
    write_all(file, data);
    std::filesystem::remove(file.string() + ".minisig");
    const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                                key.secret_file.string() + "' -t 'test release' -m '" + file.string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign could not sign");
    return base64_of(read_all(file.string() + ".minisig"));
}

}  // namespace updater_test
