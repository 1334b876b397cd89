#include "protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>

#include "metrics.h"
#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

constexpr std::string_view kHibernatingReply = R"({"success":true,"data":{"is_hibernation":true}})";
constexpr std::string_view kAwakeReply = R"({"success":true,"data":{"is_hibernation":false}})";

struct Routed {
    std::optional<Fact> route;
    ErrorCode error = ErrorCode::kInternal;
};

// The parser is kept per thread: creating one costs an allocation, and
// requests on one thread never overlap.
json_tokener *ThreadTokener()
{
    thread_local JsonTokener tokener = [] {
        JsonTokener created(json_tokener_new());
        if (created) {
            json_tokener_set_flags(created.get(), JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
        }
        return created;
    }();
    return tokener.get();
}

std::optional<std::string_view> StringMember(json_object *object, const char *name)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, json_type_string)) {
        return std::nullopt;
    }
    return std::string_view(json_object_get_string(value),
                            static_cast<std::size_t>(json_object_get_string_len(value)));
}

// `body` ends with its only NUL.
Routed RouteParsed(std::span<const char> body)
{
    json_tokener *tokener = ThreadTokener();
    if (tokener == nullptr) {
        return {std::nullopt, ErrorCode::kInternal};
    }
    json_tokener_reset(tokener);
    // Handing over the NUL as well lets the parser finish a bare top-level
    // number or literal, which it would otherwise wait to continue.
    JsonDocument root(json_tokener_parse_ex(tokener, body.data(), static_cast<int>(body.size())));
    if (json_tokener_get_error(tokener) != json_tokener_success ||
        json_tokener_get_parse_end(tokener) != body.size() - 1) {
        return {std::nullopt, ErrorCode::kNotJson};
    }
    // json-c gives a JSON null as a null pointer.
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        return {std::nullopt, ErrorCode::kNotObject};
    }
    const auto api = StringMember(root.get(), "api");
    const auto method = StringMember(root.get(), "method");
    const auto type = StringMember(root.get(), "type");
    // The most specific refusal: an api nobody offers, then a method that
    // api lacks, then a type that method lacks.
    ErrorCode error = ErrorCode::kUnknownApi;
    for (const FactInfo &fact : kFacts) {
        if (api != fact.api) {
            continue;
        }
        if (method != fact.method) {
            error = std::max(error, ErrorCode::kUnknownMethod);
            continue;
        }
        if (!fact.type.empty() && type != fact.type) {
            error = std::max(error, ErrorCode::kUnknownType);
            continue;
        }
        return {fact.fact};
    }
    return {std::nullopt, error};
}

Routed RouteRequest(std::span<const char> body)
{
    if (body.empty() || body.back() != '\0' || std::memchr(body.data(), '\0', body.size() - 1) != nullptr) {
        return {std::nullopt, ErrorCode::kNotNulTerminated};
    }
    // The guest library always sends these exact bytes; recognising them
    // skips the parser on the common path.
    const std::string_view text(body.data(), body.size());
    for (const FactInfo &fact : kFacts) {
        if (text == fact.canonical_request) {
            return {fact.fact};
        }
    }
    return RouteParsed(body);
}

// The error replies, rendered from kErrors at compile time.
struct ErrorReply {
    std::array<char, 160> text{};
    std::size_t size = 0;
};

constexpr ErrorReply RenderErrorReply(const ErrorInfo &error)
{
    ErrorReply reply;
    auto append = [&reply](std::string_view part) {
        for (const char c : part) {
            reply.text[reply.size++] = c;
        }
    };
    append(R"({"success":false,"error":{"code":)");
    std::array<char, 12> digits{};
    std::size_t count = 0;
    for (auto number = static_cast<unsigned>(error.code); count == 0 || number != 0; number /= 10) {
        digits[count++] = static_cast<char>('0' + number % 10);
    }
    while (count > 0) {
        reply.text[reply.size++] = digits[--count];
    }
    append(R"(,"message":")");
    append(error.message);
    append(R"("}})");
    return reply;
}

constexpr std::array<ErrorReply, kErrors.size()> kErrorReplies = [] {
    std::array<ErrorReply, kErrors.size()> replies{};
    for (std::size_t i = 0; i < kErrors.size(); ++i) {
        replies[i] = RenderErrorReply(kErrors[i]);
    }
    return replies;
}();

// The row of `code`; an unknown code is an internal error.
constexpr std::size_t ErrorIndex(ErrorCode code) noexcept
{
    std::size_t internal = 0;
    for (std::size_t i = 0; i < kErrors.size(); ++i) {
        if (kErrors[i].code == code) {
            return i;
        }
        if (kErrors[i].code == ErrorCode::kInternal) {
            internal = i;
        }
    }
    return internal;
}

}  // namespace

std::string_view ErrorMessage(ErrorCode code)
{
    return kErrors[ErrorIndex(code)].message;
}

std::string_view ErrorName(ErrorCode code)
{
    return kErrors[ErrorIndex(code)].name;
}

std::string_view ReplyBuffer::Set(std::string_view payload, std::optional<ErrorCode> error) noexcept
{
    if (payload.size() > kMaxReplyPayload) {
        return AnswerError(ErrorCode::kInternal, *this);
    }
    std::memcpy(bytes_.data() + kHeaderSize, payload.data(), payload.size());
    EncodeHeader(static_cast<std::uint32_t>(payload.size()), bytes_.data());
    size_ = payload.size();
    error_ = error;
    return Payload();
}

std::string_view AnswerError(ErrorCode code, ReplyBuffer &reply) noexcept
{
    const std::size_t index = ErrorIndex(code);
    const ErrorReply &rendered = kErrorReplies[index];
    return reply.Set(std::string_view(rendered.text.data(), rendered.size), kErrors[index].code);
}

bool PeerAllowed(const Guest &guest, const PeerCredentials &peer) noexcept
{
    if (!guest.Restricted()) {
        return true;
    }
    return std::find(guest.allowed_uids.begin(), guest.allowed_uids.end(), peer.uid) !=
               guest.allowed_uids.end() ||
           std::find(guest.allowed_gids.begin(), guest.allowed_gids.end(), peer.gid) !=
               guest.allowed_gids.end();
}

namespace {

// Each fact's answer, once the peer is admitted and the fact not withheld.
std::string_view AnswerFact(Fact fact, const Guest &guest, const PreparedReplies &prepared,
                            ReplyBuffer &reply)
{
    switch (fact) {
        case Fact::kSerial:
            if (!guest.serial) {
                return AnswerError(ErrorCode::kSerialUnavailable, reply);
            }
            return reply.Set(prepared.serial, std::nullopt);
        case Fact::kVersion:
            return reply.Set(prepared.version, std::nullopt);
        case Fact::kHibernation: {
            // Looked at for every request: the host flips the state by
            // creating or removing the file, without telling us.
            struct stat info;
            if (::stat(guest.hibernation_flag_file.c_str(), &info) == 0) {
                return reply.Set(kHibernatingReply, std::nullopt);
            }
            if (errno == ENOENT || errno == ENOTDIR) {
                return reply.Set(kAwakeReply, std::nullopt);
            }
            return AnswerError(ErrorCode::kHibernationUnavailable, reply);
        }
    }
    return AnswerError(ErrorCode::kInternal, reply);
}

}  // namespace

std::string_view AnswerRequest(std::span<const char> body, const Guest &guest,
                               const PreparedReplies &prepared, const PeerCredentials &peer,
                               ReplyBuffer &reply)
{
    // Refuse strangers before looking at what they sent.
    if (!PeerAllowed(guest, peer)) {
        return AnswerError(ErrorCode::kForbidden, reply);
    }
    const Routed routed = RouteRequest(body);
    if (!routed.route) {
        return AnswerError(routed.error, reply);
    }
    reply.SetMethod(InfoOf(*routed.route).method);
    if (guest.Withholds(*routed.route)) {
        return AnswerError(WithheldError(*routed.route), reply);
    }
    return AnswerFact(*routed.route, guest, prepared, reply);
}

std::string RenderSerialReply(std::string_view serial)
{
    JsonDocument data(json_object_new_object());
    JsonDocument root(json_object_new_object());
    json_object *text = json_object_new_string_len(serial.data(), static_cast<int>(serial.size()));
    if (!data || !root || text == nullptr) {
        json_object_put(text);
        throw std::bad_alloc();
    }
    json_object_object_add(data.get(), "serialnumber", text);
    json_object_object_add(root.get(), "success", json_object_new_boolean(1));
    json_object_object_add(root.get(), "data", data.release());
    return json_object_to_json_string_ext(root.get(),
                                          JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

std::string RenderVersionReply(const HostVersion &version)
{
    std::string text = R"({"success":true,"data":{"majorversion":)";
    text += std::to_string(version.major_number);
    text += R"(,"minorversion":)";
    text += std::to_string(version.minor_number);
    text += R"(,"buildnumber":)";
    text += std::to_string(version.build_number);
    text += R"(,"smallfixnumber":)";
    text += std::to_string(version.smallfix_number);
    text += "}}";
    return text;
}

PreparedReplies PrepareReplies(const Guest &guest)
{
    // An unknown serial is answered with a refusal; its reply stays empty.
    return {guest.serial ? RenderSerialReply(*guest.serial) : std::string(),
            RenderVersionReply(guest.version)};
}

Snapshot::Snapshot(std::shared_ptr<const Config> loaded) : config(std::move(loaded))
{
    replies.push_back(PrepareReplies(*config));
    metric_guests.push_back(Metrics::Process().GuestIndex(config->name));
}

}  // namespace vexo::hostd
