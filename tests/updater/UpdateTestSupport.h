#pragma once
// Signing keys made at test time, and signed descriptions.

#include <memory>
#include <string>
#include <vector>

namespace updatertest {

// An Ed25519 key pair of its own.
class TSigningKey {
public:
    TSigningKey();
    ~TSigningKey();
    TSigningKey(const TSigningKey&) = delete;
    TSigningKey& operator=(const TSigningKey&) = delete;
    // The public key as PEM ("-----BEGIN PUBLIC KEY-----").
    std::string PublicPem() const;
    // "SIG " + base64 of the signature of Message.
    std::string SignatureLine(const std::string& Message) const;
    // Line 1, the signature line, then Body (the signed bytes): a description as the server makes it.
    std::string Sign(const std::string& Body, const std::string& FirstLine = "Tarnhold update") const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// The SHA-256 of Bytes in lower-case hex, computed apart from the code under test.
std::string Sha256Of(const std::string& Bytes);

}  // namespace updatertest

namespace updatertest {

// The debug output of the code under test since the last ClearDebugLines (kept off stderr).
std::vector<std::string> DebugLines();
void ClearDebugLines();
bool DebugLinesContain(const std::string& Part);

}  // namespace updatertest

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "updater/uUpdateClass.h"

namespace updatertest {

// A description's file-list block and one entry with a seventh field (a hash of "content" unless given).
std::string Block(const std::string& Lines);
std::string Entry(const std::string& Type, const std::string& Name, const std::string& Ver,
                  const std::string& Local = "", const std::string& Server = "", const std::string& Hash = "");

// A program directory of its own with our public key in it.
class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest();
    // Base + "/", as the updater takes directories.
    std::string BaseDir() const { return Dir.Path() + "/"; }
    std::unique_ptr<TBrevikUpdater2> MakeUpdater() const;

    testsupport::TempDir Dir;
    TSigningKey Key;
};

}  // namespace updatertest
