/*
 * Gives the updater tests a fresh Ed25519 signing key, a separate SHA-256 hex helper, captured
 * debug output and builders for signed update descriptions. TSigningKey keeps its OpenSSL key
 * behind a private implementation, and Sign produces the first line, a "SIG " line over the body,
 * then the body itself, joined by CRLF. A global gtest environment routes debug output into a
 * mutex-guarded vector between SetUp and TearDown. DebugLines copies that vector and
 * ClearDebugLines empties it. UpdaterTest writes the public key to update.pub in its temporary
 * directory at construction, so every updater from MakeUpdater can check descriptions signed with
 * Key.
 */
#include "UpdateTestSupport.h"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace updatertest {

// Holding the OpenSSL key here keeps OpenSSL types out of the header.
struct TSigningKey::TImpl {
    EVP_PKEY* Key = nullptr;
};

TSigningKey::TSigningKey() : FImpl(std::make_unique<TImpl>())
{
    // Each construction makes a new key pair, so every fixture signs with its own key. A null
    // result throws, so no object exists without a key.
    FImpl->Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!FImpl->Key) throw std::runtime_error("no Ed25519 key");
}

TSigningKey::~TSigningKey()
{
    // Copying is deleted, so this object is the key's single owner and frees it once.
    EVP_PKEY_free(FImpl->Key);
}

std::string TSigningKey::PublicPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, FImpl->Key);
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the string is built from the returned length
    // and copied before BIO_free releases the buffer.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string TSigningKey::SignatureLine(const std::string& Message) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes. Ed25519 signs in one shot, so no digest is passed, and
    // EVP_DigestSign sets len to the bytes written.
    size_t len = 64;
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, FImpl->Key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(Message.data()), Message.size()) != 1)
        throw std::runtime_error("cannot sign");
    EVP_MD_CTX_free(ctx);
    // Base64 takes 4 characters per 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
    // writes. For 64 bytes that is 22·4+1 = 89, and the returned n of 88 excludes the NUL.
    std::vector<unsigned char> b64(4 * ((len + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(b64.data(), sig.data(), static_cast<int>(len));
    return "SIG " + std::string(reinterpret_cast<char*>(b64.data()), static_cast<size_t>(n));
}

std::string TSigningKey::Sign(const std::string& Body, const std::string& FirstLine) const
{
    // Only Body is signed, so the first line can vary without breaking the signature.
    return FirstLine + "\r\n" + SignatureLine(Body) + "\r\n" + Body;
}

std::string Sha256Of(const std::string& Bytes)
{
    unsigned char md[32];
    unsigned int len = 0;
    // len receives the digest size, 32 for SHA-256, so the loop yields 64 hex characters.
    EVP_Digest(Bytes.data(), Bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high nibble comes first, so the byte 0x3c becomes "3c".
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

}  // namespace updatertest

#include <mutex>

#include <gtest/gtest.h>

#include "foundation/DebugLog.h"

namespace updatertest {

namespace {

std::mutex g_LinesLock;
// Lines accumulate across tests until a test calls ClearDebugLines.
std::vector<std::string> g_Lines;

class TDebugSinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SetDebugOutputSink([](const std::string& line) {
            // The sink may be called from any thread of the code under test, hence the lock.
            std::lock_guard<std::mutex> lock(g_LinesLock);
            g_Lines.push_back(line);
        });
    }
    // Detaching at the end of the run stops output from reaching the vector afterwards.
    void TearDown() override { SetDebugOutputSink(nullptr); }
};

// Registering during static initialisation makes gtest call SetUp before the first test. gtest
// takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const g_DebugSink =
    ::testing::AddGlobalTestEnvironment(new TDebugSinkEnvironment);

}  // namespace

std::vector<std::string> DebugLines()
{
    std::lock_guard<std::mutex> lock(g_LinesLock);
    // Returning a copy lets callers scan without holding the lock.
    return g_Lines;
}

void ClearDebugLines()
{
    std::lock_guard<std::mutex> lock(g_LinesLock);
    g_Lines.clear();
}

bool DebugLinesContain(const std::string& Part)
{
    for (const std::string& line : DebugLines())
        if (line.find(Part) != std::string::npos) return true;
    return false;
}

}  // namespace updatertest

namespace updatertest {

std::string Block(const std::string& Lines)
{
    return "<FILE_LIST>\r\n" + Lines + "\r\n</FILE_LIST>\r\n";
}

std::string Entry(const std::string& Type, const std::string& Name, const std::string& Ver, const std::string& Local,
                  const std::string& Server, const std::string& Hash)
{
    // Builds seven '#'-separated fields: type, name, version, local dir, server dir, the literal
    // "codes", and the hash. For example, Entry("File","a","1") gives "File#a#1###codes#" followed
    // by the hash of "content".
    return Type + "#" + Name + "#" + Ver + "#" + Local + "#" + Server + "#codes#" +
           (Hash.empty() ? Sha256Of("content") : Hash);
}

UpdaterTest::UpdaterTest()
{
    // The public key must be in the directory before any updater is made and reads it.
    testsupport::WriteFile(Dir / "update.pub", Key.PublicPem());
}

std::unique_ptr<TBrevikUpdater2> UpdaterTest::MakeUpdater() const
{
    const std::string base = BaseDir();
    // Every directory ends in "/". "update.ini" is the version file and "TRHUpdate" is the
    // updater's own file name, which the self-update test relies on.
    return std::make_unique<TBrevikUpdater2>(base, base + "Tmp/", base + "TmpBack/", "127.0.0.1",
                                             "https://127.0.0.1/update/trh/free/release/", "update.ini", "TRHUpdate");
}

}  // namespace updatertest
