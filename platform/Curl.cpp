/*
 * Gives each transfer a libcurl easy handle after a one-time global setup, and applies the options
 * every transfer shares: no signals, an error buffer, restricted schemes and verified TLS.
 */
#include "platform/Curl.h"

#include <mutex>

namespace platform {

TCurl NewCurl()
{
    static std::once_flag once;
    // call_once runs curl_global_init exactly once, even when several threads make their first
    // handle at the same time; its result is not checked.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return TCurl(curl_easy_init(), &curl_easy_cleanup);
}

void SetVerifiedTransfer(CURL* C, char* ErrorBuffer, const std::string& Url, const char* Protocols,
                         const std::string& CAFile)
{
    curl_easy_setopt(C, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(C, CURLOPT_ERRORBUFFER, ErrorBuffer);
    curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, Protocols);
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 requires the certificate to match the host name in Url, not just to be signed by a
    // trusted authority.
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!CAFile.empty()) curl_easy_setopt(C, CURLOPT_CAINFO, CAFile.c_str());
}

}  // namespace platform
