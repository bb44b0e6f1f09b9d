// `list`: each token's phones as the service gives them, asked up to a bound at once, without a
// relay; printed as an aligned table or as one JSON document, and the exit status they make.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/rental_service.h"

namespace cli {

// One token's answer, in token-file order.
struct TokenAnswer {
    std::string token;  // as read; only its shown form is ever printed
    account::PhoneQuery answer;
};

// Asks the service for every token's phones, at most `at_once` at a time; the answers come back
// in the tokens' order.
std::vector<TokenAnswer> ask_every_token(const account::RentalService& service,
                                         const std::vector<std::string>& tokens,
                                         std::size_t at_once);

// "phones", "no_phones", "refused" or "no_answer" (a device list without a usable phone counts
// as no phones).
std::string outcome_name(const account::PhoneQuery& answer);

// Pure: the table, one line per phone (TOKEN NAME ENDPOINT EXPIRY STATUS, aligned, tokens in
// their shown form), then one line per token that got no phone, a refusal or no answer.
std::string phone_table(const std::vector<TokenAnswer>& answers);

// Pure: {"tokens": [{"token": "<shown>", "outcome": "...", "phones": [{"name", "endpoint",
// "expiry", "status"}]}]}.
nlohmann::ordered_json phone_document(const std::vector<TokenAnswer>& answers);

// 0 when every token was answered (with phones or none), 1 when any was refused or not answered.
int list_exit_status(const std::vector<TokenAnswer>& answers);

}  // namespace cli
