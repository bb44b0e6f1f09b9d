// The form encoding of the token: only the unreserved form bytes, "+" and "%XX" come out, and a
// standard form decoder (libcurl's percent-decoding, after "+" becomes a space) gives the token
// back from the request body.
#include <curl/curl.h>

#include <string>

#include "account/rental_service.h"
#include "contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string token(fuzzing::bytes_of(data, size));
    const std::string encoded = account::form_encode(token);
    CONTRACT(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789*-._+%") == std::string::npos,
             "the encoded token holds a byte a form must escape");
    for (std::size_t at = encoded.find('%'); at != std::string::npos;
         at = encoded.find('%', at + 1))
        CONTRACT(at + 2 < encoded.size() &&
                     std::string("0123456789ABCDEF").find(encoded[at + 1]) != std::string::npos &&
                     std::string("0123456789ABCDEF").find(encoded[at + 2]) != std::string::npos,
                 "a % is not followed by two upper-case hex digits");

    // The body as sent, split as a form is: fields at "&", name and value at the first "=".
    const std::string body = "t=api-get-maythue&tokensite=" + encoded;
    const std::size_t amp = body.find('&');
    CONTRACT(body.find('&', amp + 1) == std::string::npos, "the token adds a field to the form");
    std::string value = body.substr(body.find('=', amp) + 1);
    for (char& c : value)
        if (c == '+') c = ' ';
    int length = 0;
    char* decoded =
        curl_easy_unescape(nullptr, value.c_str(), static_cast<int>(value.size()), &length);
    CONTRACT(decoded != nullptr, "the form decoder fails");
    const std::string back(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    CONTRACT(back == token, "the decoded token is not the token");
    return 0;
}
