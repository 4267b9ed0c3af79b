// A small replacement for libFuzzer's driver. Debian's clang cannot build our
// code, so the targets are built with g++ under the sanitizers and this driver
// feeds them: first every file of the seed corpus, then a fixed number of
// mutations drawn from a fixed seed, so that a failure is repeatable.
//
//   <target> --corpus DIR [--runs N] [--seed S] [--max-len N]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> load_corpus(const std::filesystem::path& dir) {
    std::vector<Bytes> corpus;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return corpus;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return corpus;
}

// Bytes that tend to matter to text formats.
constexpr std::string_view kInteresting = "{}[]\"':,.\\/%#?@+-eE0123456789 \t\r\nxuU*";

void mutate(Bytes& data, const std::vector<Bytes>& corpus, std::mt19937_64& rng, std::size_t max_len) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!data.empty()) data[pick(data.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // random byte
                if (!data.empty()) data[pick(data.size())] = static_cast<std::uint8_t>(rng());
                break;
            case 2:  // insert an interesting byte
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)),
                            static_cast<std::uint8_t>(kInteresting[pick(kInteresting.size())]));
                break;
            case 3:  // erase a range
                if (!data.empty()) {
                    const auto at = pick(data.size());
                    const auto len = 1 + pick(std::min<std::size_t>(8, data.size() - at));
                    data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                               data.begin() + static_cast<std::ptrdiff_t>(at + len));
                }
                break;
            case 4:  // duplicate a range
                if (!data.empty()) {
                    const auto at = pick(data.size());
                    const auto len = 1 + pick(std::min<std::size_t>(32, data.size() - at));
                    Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + len));
                    data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)),
                                piece.begin(), piece.end());
                }
                break;
            case 5:  // splice in part of another corpus entry
                if (!corpus.empty()) {
                    const auto& other = corpus[pick(corpus.size())];
                    if (!other.empty()) {
                        const auto at = pick(other.size());
                        const auto len = 1 + pick(other.size() - at);
                        data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)),
                                    other.begin() + static_cast<std::ptrdiff_t>(at),
                                    other.begin() + static_cast<std::ptrdiff_t>(at + len));
                    }
                }
                break;
            default:  // a high or control byte, to reach encoding paths
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)),
                            static_cast<std::uint8_t>(0x80 + rng() % 0x80));
                break;
        }
    }
    if (data.size() > max_len) data.resize(max_len);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path corpus_dir;
    unsigned long long runs = 10000;
    unsigned long long seed = 1;
    std::size_t max_len = 4096;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--corpus") corpus_dir = argv[i + 1];
        else if (flag == "--runs") runs = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--max-len") max_len = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "unknown flag %s\n", argv[i]);
            return 2;
        }
    }

    auto corpus = load_corpus(corpus_dir);
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    if (corpus.empty()) corpus.emplace_back();

    std::mt19937_64 rng(seed);
    for (unsigned long long run = 0; run < runs; ++run) {
        Bytes input = corpus[static_cast<std::size_t>(rng() % corpus.size())];
        mutate(input, corpus, rng, max_len);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        // Keep some mutants as parents so that mutations can compound.
        if (rng() % 16 == 0 && corpus.size() < 4096) corpus.push_back(std::move(input));
    }
    std::printf("fuzz: %zu seeds, %llu mutations, no failure\n", load_corpus(corpus_dir).size(), runs);
    return 0;
}
