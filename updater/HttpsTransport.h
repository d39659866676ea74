#pragma once
// The updater's connection to the update server: IUpdateTransport over the HTTPS client.

#include <atomic>

#include "updater/HttpsClient.h"
#include "updater/uUpdateClass.h"

namespace updater {

// The largest description and welcome page taken (a program file has the settings' own limit).
constexpr int64_t MaxTextBytes = 1 << 20;

class THttpsTransport : public IUpdateTransport {
public:
    explicit THttpsTransport(THttpsSettings Settings) : FSettings(std::move(Settings)) {}
    const THttpsSettings& Settings() const { return FSettings; }

    std::string GetText(const std::string& Url) override;
    void GetFile(const std::string& Url, const std::string& SaveFileName) override;
    // Ends a running transfer and fails every later one (any thread).
    void Cancel() { FCancelled = true; }

private:
    THttpsSettings FSettings;
    std::atomic<bool> FCancelled{false};
};

}  // namespace updater
