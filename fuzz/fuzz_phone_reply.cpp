// The phone-list reply handling, network-free: body bytes and Content-Type to the query's
// outcome, then every row of a device list through the row reading (account::read_phone_row).
//
// Input: the Content-Type up to the first line break (empty: none), then the body.
//
// Contract: a body holding a NUL, or one that is not a JSON text, is refused and is not shown;
// the status only decides which failure a failure is (no answer from 500 up, refused below);
// a device list is an object with "data" that is not an empty array, and the shown text is that
// reply; no phones only for "data": []. A row is accepted only with a usable host and port, and
// the phone it gives is the row's own.
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "contract.h"
#include "phone_row_contract.h"

using account::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzing::bytes_of(data, size);
    const std::size_t line_end = input.find('\n');
    const std::string content_type(line_end == std::string_view::npos ? std::string_view{}
                                                                      : input.substr(0, line_end));
    const std::string body(line_end == std::string_view::npos ? input : input.substr(line_end + 1));

    std::vector<std::string> shown;
    const account::PhoneQuery outcome = account::phone_list_outcome(
        body, content_type, 200, [&](const std::string& text) { shown.push_back(text); });
    // The status tells only the two failures apart: at 500 or above the server is in trouble and
    // has not answered, below it the service refused. Tried at the boundary and on each side.
    const bool refused = outcome.kind == account::PhoneQuery::Kind::Refused;
    for (const long status : {499L, 500L, 503L}) {
        const account::PhoneQuery at = account::phone_list_outcome(body, content_type, status);
        if (!refused) {
            CONTRACT(at == outcome, "the status changes an outcome that is not a failure");
            continue;
        }
        const auto failure = status >= 500 ? account::PhoneQuery::no_answer()
                                           : account::PhoneQuery::refused();
        CONTRACT(at == failure, status >= 500 ? "a status of 500 or above is not no answer"
                                              : "a status below 500 is not a refusal");
    }

    const bool has_nul = body.find('\0') != std::string::npos;
    if (has_nul || (content_type.empty() && !json::accept(body))) {
        CONTRACT(outcome.kind == account::PhoneQuery::Kind::Refused,
                 "a body with a NUL or not JSON is not refused");
        CONTRACT(shown.empty(), "a body that is not JSON is shown");
        return 0;
    }
    CONTRACT(shown.size() <= 1, "a reply is shown more than once");
    switch (outcome.kind) {
        case account::PhoneQuery::Kind::NoAnswer:
            CONTRACT(false, "a reply that arrived whole, at status 200, is no answer");
            return 0;
        case account::PhoneQuery::Kind::Refused:
            CONTRACT(outcome.reply.is_null(), "a refusal carries a reply");
            if (shown.size() == 1) {
                const json reply = json::parse(shown[0]);
                CONTRACT(!reply.is_object() || !reply.contains("data"),
                         "a reply with \"data\" is a failure");
            }
            return 0;
        case account::PhoneQuery::Kind::NoPhones: {
            CONTRACT(shown.size() == 1, "an empty list is not shown");
            const json reply = json::parse(shown[0]);
            CONTRACT(reply.is_object() && reply.contains("data") && reply["data"] == json::array(),
                     "no phones, but \"data\" is not an empty array");
            return 0;
        }
        case account::PhoneQuery::Kind::DeviceList:
            break;
    }
    CONTRACT(shown.size() == 1, "a device list is not shown");
    CONTRACT(json::parse(shown[0]) == outcome.reply, "the shown text is not the reply");
    const json& reply = outcome.reply;
    CONTRACT(reply.is_object(), "a device list that is not an object");
    const auto it = reply.find("data");
    CONTRACT(it != reply.end(), "a device list without \"data\"");
    CONTRACT(!(it->is_array() && it->empty()), "an empty \"data\" is a device list");
    if (it->is_array())
        for (const json& row : *it) fuzzing::check_row(row);
    return 0;
}
