// pexa-hostd's answer to a request, for request bodies and whole frames taken
// from the input, under configurations chosen by the input.
//
// Input: a flags byte, a configuration byte, then the request. Flags:
//   0x01  the request is a whole frame (header and body), examined as the
//         server does; otherwise it is the body itself
//   0x02  the serial is withheld     0x04  the version is withheld
//   0x08  hibernation is withheld    0x10  the serial is unknown
//   0x20  the peer is not on the configured allow list
//   0x40, 0x80  the hibernation flag file: exists, missing, below a
//         non-directory, or a path too long to look up
// Configuration byte: bits 0-1 pick the serial (plain, one needing escapes,
// empty, one whose reply is exactly 1023 bytes), bit 2 a serial whose reply
// is one byte too long, bit 3 the largest version numbers.
//
// Checks: every reply is a JSON object of at most 1023 bytes with a boolean
// "success", its frame header gives its length, a refusal carries a known
// code with that code's message, a success carries a "data" object, and the
// guest library's own requests get the configured answers.
#include <json-c/json.h>

#include <algorithm>
#include <string>

#include "config.h"
#include "exchange.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "reply_text.h"
#include "vexo/json_document.h"

namespace {

using namespace vexo::hostd;

constexpr uid_t kAllowedUid = 4242;
constexpr uid_t kPeerUid = 1000;

std::string LongSerial(std::size_t reply_size)
{
    const std::size_t frame = RenderSerialReply("").size();
    return std::string(reply_size - frame, 'S');
}

Config MakeConfig(unsigned choice)
{
    Config config;
    const unsigned serial_choice = choice & 0x03;
    if (serial_choice == 0) {
        config.serial = "HOSTSERIAL-0001";
    } else if (serial_choice == 1) {
        config.serial = std::string("q\"b\\s/t\tn\nc\x01u\xc3\xa9z", 15);
    } else if (serial_choice == 2) {
        config.serial = "";
    } else {
        config.serial = LongSerial(kMaxReplyPayload);
    }
    if ((choice & 0x04) != 0) {
        config.serial = LongSerial(kMaxReplyPayload + 1);
    }
    if ((choice & 0x08) != 0) {
        config.version = HostVersion{2147483647, 2147483647, 2147483647, 2147483647};
    } else if ((choice & 0x10) != 0) {
        config.version.reset();
    } else {
        config.version = HostVersion{1, 2, 3, 4};
    }
    return config;
}

struct Served {
    Config config;
    PreparedReplies replies;
};

const std::vector<Served> &BaseConfigs()
{
    static const std::vector<Served> kConfigs = [] {
        std::vector<Served> made;
        for (unsigned choice = 0; choice < 16; ++choice) {
            Config config = MakeConfig(choice);
            PreparedReplies replies = PrepareReplies(config);
            made.push_back({std::move(config), std::move(replies)});
        }
        return made;
    }();
    return kConfigs;
}

const std::string &FlagFile(unsigned choice)
{
    static const std::string kFiles[] = {
        "/",                                    // exists
        "/nonexistent-pexa-hostd/hibernating",  // missing
        "/dev/null/hibernating",                // below a non-directory
        "/" + std::string(5000, 'h'),           // cannot be looked up
    };
    return kFiles[choice & 0x03];
}

json_object *Member(json_object *object, const char *key)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

void CheckReply(std::string_view payload, const ReplyBuffer &reply)
{
    FUZZ_CHECK(payload.size() <= kMaxReplyPayload);
    FUZZ_CHECK(payload == reply.Payload());
    const std::span<const char> frame = reply.Frame();
    FUZZ_CHECK(frame.size() == kHeaderSize + payload.size());
    FUZZ_CHECK(DecodeHeader(frame.data()) == payload.size());

    // The whole payload is one strict JSON text, and nothing else.
    json_tokener *tokener = json_tokener_new();
    FUZZ_CHECK(tokener != nullptr);
    json_tokener_set_flags(tokener, JSON_TOKENER_STRICT);
    const vexo::JsonDocument parsed(
        json_tokener_parse_ex(tokener, payload.data(), static_cast<int>(payload.size())));
    const bool complete = parsed.get() != nullptr &&
                          json_tokener_get_error(tokener) == json_tokener_success &&
                          json_tokener_get_parse_end(tokener) == payload.size();
    json_tokener_free(tokener);
    FUZZ_CHECK(complete);
    FUZZ_CHECK(json_object_is_type(parsed.get(), json_type_object));

    json_object *success = Member(parsed.get(), "success");
    FUZZ_CHECK(success != nullptr && json_object_is_type(success, json_type_boolean));
    if (json_object_get_boolean(success)) {
        FUZZ_CHECK(!reply.Error().has_value());
        json_object *data = Member(parsed.get(), "data");
        FUZZ_CHECK(data != nullptr && json_object_is_type(data, json_type_object));
        return;
    }
    FUZZ_CHECK(reply.Error().has_value());
    json_object *error = Member(parsed.get(), "error");
    FUZZ_CHECK(error != nullptr && json_object_is_type(error, json_type_object));
    json_object *code = Member(error, "code");
    json_object *message = Member(error, "message");
    FUZZ_CHECK(code != nullptr && json_object_is_type(code, json_type_int));
    FUZZ_CHECK(message != nullptr && json_object_is_type(message, json_type_string));
    const auto known = std::find(kAllErrorCodes.begin(), kAllErrorCodes.end(),
                                 static_cast<ErrorCode>(json_object_get_int(code)));
    FUZZ_CHECK(known != kAllErrorCodes.end());
    FUZZ_CHECK(*known == *reply.Error());
    FUZZ_CHECK(ErrorMessage(*known) == json_object_get_string(message));
}

// What the guest library's own requests must get from an allowed peer.
void CheckCanonical(std::span<const char> body, const Config &config, const PreparedReplies &prepared,
                    std::string_view payload, const ReplyBuffer &reply)
{
    const std::string_view text(body.data(), body.size());
    const auto asked = std::find_if(kFacts.begin(), kFacts.end(),
                                    [&](const FactInfo &fact) { return text == fact.request; });
    if (asked == kFacts.end()) {
        return;
    }
    const auto refused = [&](ErrorCode code) { FUZZ_CHECK(reply.Error() == code); };
    if (config.Withholds(asked->fact)) {
        refused(asked->withheld);
        return;
    }
    switch (asked->fact) {
        case Fact::kSerial:
            if (!config.serial) {
                refused(asked->unavailable);
            } else if (SerialReplySize(*config.serial) > kMaxReplyPayload) {
                refused(ErrorCode::kInternal);
            } else {
                FUZZ_CHECK(payload == prepared.serial);
            }
            return;
        case Fact::kVersion:
            if (!config.version) {
                refused(asked->unavailable);
            } else {
                FUZZ_CHECK(payload == prepared.version);
            }
            return;
        case Fact::kHibernation:
            FUZZ_CHECK(!reply.Error() || reply.Error() == asked->unavailable);
            return;
    }
    // A fact of the table that this target does not check yet.
    FUZZ_CHECK(!"every host fact has its check above");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::uint8_t choice = data[1];
    const char *request = reinterpret_cast<const char *>(data + 2);
    const std::size_t request_size = size - 2;

    const Served &served = BaseConfigs()[choice & 0x0F];
    Config config = served.config;
    config.withheld = {(flags & 0x02) != 0, (flags & 0x04) != 0, (flags & 0x08) != 0};
    if ((flags & 0x10) != 0) {
        config.serial.reset();
    }
    if ((flags & 0x20) != 0) {
        config.allowed_uids = {kAllowedUid};
    }
    config.hibernation_flag_file = FlagFile(flags >> 6);
    const PeerCredentials peer{1, kPeerUid, kPeerUid};

    ReplyBuffer reply;
    std::string_view payload;
    std::span<const char> body;
    bool answered = false;
    if ((flags & 0x01) != 0) {
        // As the server handles what it received: a frame too large or cut
        // short is refused without looking at its body.
        switch (ExamineFrame(request, request_size)) {
            case FrameState::kNeedMore:
                payload = AnswerError(ErrorCode::kTruncatedRequest, reply);
                break;
            case FrameState::kTooLarge:
                payload = AnswerError(ErrorCode::kRequestTooLarge, reply);
                break;
            case FrameState::kComplete:
                body = std::span<const char>(request + kHeaderSize, DecodeHeader(request));
                payload = AnswerRequest(body, config, served.replies, peer, reply);
                answered = true;
                break;
        }
    } else {
        body = std::span<const char>(request, request_size);
        payload = AnswerRequest(body, config, served.replies, peer, reply);
        answered = true;
    }

    CheckReply(payload, reply);
    if (answered) {
        if ((flags & 0x20) != 0) {
            FUZZ_CHECK(reply.Error() == ErrorCode::kForbidden);
        } else {
            CheckCanonical(body, config, served.replies, payload, reply);
        }
    }
    return 0;
}
