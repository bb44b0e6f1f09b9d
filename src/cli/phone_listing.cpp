/*
 * Collects one answer per token on a small group of threads, then turns the finished vector into a
 * table, a JSON document or an exit status. Only ask_every_token() runs in parallel; the others
 * read its result in order and share no state. Table and JSON both take their verdict from
 * outcome_name(), so they agree on which tokens had no phones, and both pass a token through
 * account::shown_token() before it goes into the output.
 */
#include "cli/phone_listing.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "account/phone_rows.h"
#include "account/shown_token.h"
#include "cli/text_lines.h"

namespace cli {

// The threads share `service` with no lock around the call, so its phones() has to bear concurrent
// use.
std::vector<TokenAnswer> ask_every_token(const account::RentalService& service,
                                         const std::vector<std::string>& tokens,
                                         std::size_t at_once) {
    // Sized up front: each thread assigns to an element of its own and the vector never
    // reallocates, so the writes to it need no lock.
    std::vector<TokenAnswer> answers(tokens.size());
    std::mutex lock;
    std::size_t next = 0;
    auto ask = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                // Held only to claim an index, not during the request, so one slow answer does not
                // keep the other threads waiting.
                std::lock_guard<std::mutex> guard(lock);
                if (next >= tokens.size()) return;
                index = next++;
            }
            answers[index] = {tokens[index], service.phones(tokens[index])};
        }
    };
    std::vector<std::thread> workers;
    // The calling thread asks too, so the loop starts count - 1 workers: 3 tokens with at_once 8
    // give count 3 and two workers. An at_once of 0 counts as 1. Without tokens count is 0, no
    // worker starts and ask() returns at once.
    const std::size_t count = std::min(std::max<std::size_t>(1, at_once), tokens.size());
    for (std::size_t i = 1; i < count; ++i) workers.emplace_back(ask);
    ask();
    for (std::thread& worker : workers) worker.join();
    return answers;
}

std::string outcome_name(const account::PhoneQuery& answer) {
    switch (answer.kind) {
        case account::PhoneQuery::Kind::DeviceList:
            return account::usable_phones(answer).empty() ? "no_phones" : "phones";
        case account::PhoneQuery::Kind::NoPhones:
            return "no_phones";
        case account::PhoneQuery::Kind::Refused:
            return "refused";
        case account::PhoneQuery::Kind::NoAnswer:
            break;
    }
    return "no_answer";
}

std::string phone_table(const std::vector<TokenAnswer>& answers) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> without;
    for (const TokenAnswer& entry : answers) {
        const std::string shown = account::shown_token(entry.token);
        const std::vector<account::PhoneRow> phones = account::usable_phones(entry.answer);
        for (const account::PhoneRow& phone : phones)
            rows.push_back({shown, phone.name, phone.endpoint(), phone.expiry, phone.status});
        const std::string outcome = outcome_name(entry.answer);
        // The outcome "phones" adds no line here, since its rows are already in the table.
        if (outcome == "no_phones")
            without.push_back(shown + ": no phones");
        else if (outcome == "refused")
            without.push_back(shown + ": refused by the service");
        else if (outcome == "no_answer")
            without.push_back(shown + ": no answer from the service");
    }
    std::string out;
    if (!rows.empty()) {
        // The heading goes in last, so that an empty `rows` still means no phone at all and no
        // heading is printed alone.
        rows.insert(rows.begin(), {"TOKEN", "NAME", "ENDPOINT", "EXPIRY", "STATUS"});
        out = aligned_columns(rows);
    }
    for (const std::string& line : without) out += single_line(line) + "\n";
    return out;
}

nlohmann::ordered_json phone_document(const std::vector<TokenAnswer>& answers) {
    nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
    for (const TokenAnswer& entry : answers) {
        nlohmann::ordered_json phones = nlohmann::ordered_json::array();
        for (const account::PhoneRow& phone : account::usable_phones(entry.answer))
            phones.push_back({{"name", phone.name},
                              {"endpoint", phone.endpoint()},
                              {"expiry", phone.expiry},
                              {"status", phone.status}});
        tokens.push_back({{"token", account::shown_token(entry.token)},
                          {"outcome", outcome_name(entry.answer)},
                          {"phones", std::move(phones)}});
    }
    return {{"tokens", std::move(tokens)}};
}

int list_exit_status(const std::vector<TokenAnswer>& answers) {
    // One failed token is enough for 1, even when the others gave phones; an empty list gives 0.
    const bool failed = std::any_of(answers.begin(), answers.end(), [](const TokenAnswer& entry) {
        return entry.answer.is_failure();
    });
    return failed ? 1 : 0;
}

}  // namespace cli
