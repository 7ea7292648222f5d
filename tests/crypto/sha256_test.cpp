#include <windows.h>
#include <bcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "crypto/sha256.h"
#include "tests/support/testutil.h"

namespace vdl {

namespace shani_model {
// sha256_shani.cpp built on software models of the instructions (sha256_shani_model.cpp).
void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, size_t blocks);
}  // namespace shani_model

namespace {

// Selects a block function for its lifetime.
struct PathScope {
    explicit PathScope(Sha256Path path) { sha256ForcePath(path); }
    ~PathScope() { sha256ForcePath(Sha256Path::Best); }
};

// Every block function this CPU runs: a machine with the SHA extensions runs the
// AVX2 path too, which players with AVX2 alone use for every download.
std::vector<Sha256Path> supportedPaths() {
    std::vector<Sha256Path> out;
    for (Sha256Path p : {Sha256Path::ShaExtensions, Sha256Path::Avx2, Sha256Path::Portable})
        if (sha256PathSupported(p)) out.push_back(p);
    return out;
}

std::string nameOf(Sha256Path path) {
    PathScope scope(path);
    return sha256PathName();
}

std::string hashInChunks(const std::string& data, size_t chunk) {
    Sha256 s;
    sha256Init(s);
    for (size_t at = 0; at < data.size(); at += chunk)
        sha256Update(s, data.data() + at, std::min(chunk, data.size() - at));
    uint8_t digest[32];
    sha256Final(s, digest);
    return hexDigest(digest);
}

std::string bcryptSha256(const std::string& data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    uint8_t digest[32] = {};
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
    EXPECT_EQ(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                             static_cast<ULONG>(data.size()), 0),
              0);
    EXPECT_EQ(BCryptFinishHash(hash, digest, sizeof digest, 0), 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    return hexDigest(digest);
}

std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

TEST(Sha256, NistVectorsOnEveryPath) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (Sha256Path path : supportedPaths()) {
        PathScope scope(path);
        SCOPED_TRACE(sha256PathName());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message.substr(0, 20) + " (" + std::to_string(c.message.size()) + " bytes)");
            EXPECT_EQ(sha256Hex(c.message.data(), c.message.size()), c.digest);
            EXPECT_EQ(hashInChunks(c.message, 7), c.digest);
        }
    }
    // The million a's fed one byte at a time exercises the partial-block path hardest.
    EXPECT_EQ(hashInChunks(std::string(1000000, 'a'), 1),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length up to 17 blocks, so that each remainder and block count (odd counts
// matter to the two-block AVX2 path) meets the padding; then random lengths.
TEST(Sha256, PathsAgreeOnEveryShortLengthAndRandomLengths) {
    const std::string data = randomBytes(300000, 99);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 17 * 64 + 1; len++) lengths.push_back(len);
    std::mt19937 gen(7);
    for (int i = 0; i < 40; ++i) lengths.push_back(gen() % data.size());
    for (size_t len : lengths) {
        std::string want;
        {
            PathScope scope(Sha256Path::Portable);
            want = sha256Hex(data.data(), len);
        }
        for (Sha256Path path : supportedPaths()) {
            PathScope scope(path);
            ASSERT_EQ(sha256Hex(data.data(), len), want) << sha256PathName() << ", length " << len;
        }
    }
}

TEST(Sha256, MatchesBCryptOnOddLengthsAndChunks) {
    const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 127, 129, 1000, 65537, 1048579};
    const size_t chunks[] = {1, 3, 63, 64, 65, 4097, 1 << 20};
    uint32_t seed = 1;
    for (size_t len : lengths) {
        std::string data = randomBytes(len, seed++);
        std::string want = bcryptSha256(data);
        for (Sha256Path path : supportedPaths()) {
            PathScope scope(path);
            for (size_t chunk : chunks) {
                if (chunk == 1 && len > 70000) continue;  // slow and adds nothing
                SCOPED_TRACE(std::string(sha256PathName()) + ", length " + std::to_string(len) + ", chunk " +
                             std::to_string(chunk));
                EXPECT_EQ(hashInChunks(data, chunk), want);
            }
        }
    }
}

// The SHA extensions source, run on instruction models, agrees with the portable path
// on many blocks at once; this checks its shuffles and schedule where the CPU lacks them.
TEST(Sha256, ShaExtensionsSourceMatchesPortableOnModels) {
    PathScope scope(Sha256Path::Portable);
    for (size_t blocks : {size_t(1), size_t(2), size_t(33)}) {
        SCOPED_TRACE(blocks);
        std::string data = randomBytes(64 * blocks, static_cast<uint32_t>(blocks));
        Sha256 s;
        sha256Init(s);
        uint32_t state[8];
        std::memcpy(state, s.state, sizeof state);
        shani_model::sha256BlocksShaNi(state, reinterpret_cast<const uint8_t*>(data.data()), blocks);
        sha256Update(s, data.data(), data.size());
        for (int i = 0; i < 8; i++) EXPECT_EQ(state[i], s.state[i]) << "word " << i;
    }
}

TEST(Sha256, ReportsWhichPathRuns) {
    {
        PathScope scope(Sha256Path::Portable);
        EXPECT_FALSE(sha256UsesShaExtensions());
        EXPECT_STREQ(sha256PathName(), "portable");
    }
    EXPECT_TRUE(sha256PathSupported(Sha256Path::Portable));
    // Each path a test asks for is the one that runs: a force that fell back to
    // another would let every "on every path" test check only that one.
    const std::pair<Sha256Path, const char*> names[] = {
        {Sha256Path::ShaExtensions, "SHA extensions"}, {Sha256Path::Avx2, "AVX2"}, {Sha256Path::Portable, "portable"}};
    for (const auto& [path, name] : names) {
        if (sha256PathSupported(path)) {
            EXPECT_EQ(nameOf(path), name);
        }
    }
    // Tells the log which block functions the other tests covered on this CPU.
    std::string ran;
    for (Sha256Path path : supportedPaths()) ran += (ran.empty() ? "" : ", ") + nameOf(path);
    std::printf("SHA-256 paths run: %s (default: %s)\n", ran.c_str(), sha256PathName());
}

TEST(Sha256, FileOnNonAsciiPathMatchesMemory) {
    test::TempDir tmp("sha");
    struct Case {
        const char* name;
        size_t size;
    };
    // Empty, small, several read buffers with a ragged end, and large enough to be
    // read on a second thread.
    const Case cases[] = {{"\xC3\xA9mpty.bin", 0},
                          {"\xD0\x9A\xD0\xB8.bin", 100},
                          {"\xE6\xBC\xA2.bin", (5u << 20) + 13},
                          {"big-\xE6\xBC\xA2.bin", (17u << 20) + 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = randomBytes(c.size, static_cast<uint32_t>(c.size));
        std::string file = tmp / (std::string(test::kNonAsciiName) + "-" + c.name);
        test::writeAll(file, data);
        auto [digest, err] = sha256File(file);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(digest, bcryptSha256(data));
    }
}

TEST(Sha256, MissingFileReturnsTheFileError) {
    test::TempDir tmp("sha");
    std::string file = tmp / "missing\xC3\xA9.bin";
    auto [digest, err] = sha256File(file);
    ASSERT_TRUE(err);
    EXPECT_TRUE(digest.empty());
    EXPECT_TRUE(isNotExist(err));
    EXPECT_EQ(err.text(), openFile(file, OpenMode::Read).err.text());
}

}  // namespace
}  // namespace vdl
