/*
 * Escapes and unescapes URL text with a short-lived curl handle per call. The result outlives the
 * handle and belongs to the caller.
 */
#include "gamelink/util/urlcodec.h"

#include <curl/curl.h>

extern "C" {

char* urlcodec_encode(const char* text) {
    if (!text || !*text) return nullptr;
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    // Length 0 makes curl measure the text itself.
    char* encoded = curl_easy_escape(curl, text, 0);
    curl_easy_cleanup(curl);
    return encoded;
}

char* urlcodec_decode(const char* text) {
    if (!text || !*text) return nullptr;
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    int length = 0;
    char* decoded = curl_easy_unescape(curl, text, 0, &length);
    curl_easy_cleanup(curl);
    return decoded;
}

void urlcodec_free(char* text) {
    if (text) curl_free(text);
}

}  // extern "C"
