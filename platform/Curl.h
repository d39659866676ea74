#pragma once
// libcurl as the alert mail and the updater's downloads use it: the library set up once a
// process, and what every transfer sets alike.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace platform {

using TCurl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A new handle, the library set up before the process's first; empty when libcurl cannot make one.
TCurl NewCurl();

// No trace and no signals (transfers run on worker threads), curl's own error text into
// ErrorBuffer (CURL_ERROR_SIZE bytes), only the schemes in Protocols ("https", "smtp,smtps"), the
// certificate chain and the host name verified: against CAFile when it is not empty, else the
// system's trust store.
void SetVerifiedTransfer(CURL* C, char* ErrorBuffer, const std::string& Url, const char* Protocols,
                         const std::string& CAFile);

}  // namespace platform
