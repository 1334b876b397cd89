#include "protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>

#include "json_ptr.h"

namespace pexa::hostd {
namespace {

static_assert(kCanonicalSerialRequest.back() == '\0');
static_assert(kCanonicalVersionRequest.back() == '\0');
static_assert(kCanonicalHibernationRequest.back() == '\0');

constexpr std::string_view kHibernatingReply = R"({"success":true,"data":{"is_hibernation":true}})";
constexpr std::string_view kAwakeReply = R"({"success":true,"data":{"is_hibernation":false}})";

constexpr std::string_view kApiSystem = "PEXA.CONTAINER.SYSTEM";
constexpr std::string_view kApiTirsa = "PEXA.CONTAINER.TIRSA";

enum class Route { kSerial, kVersion, kHibernation };

struct Routed {
    std::optional<Route> route;
    ErrorCode error = ErrorCode::kInternal;
};

// The parser is kept per thread: creating one costs an allocation, and
// requests on one thread never overlap.
json_tokener *ThreadTokener()
{
    thread_local JsonTokenerPtr tokener = [] {
        JsonTokenerPtr created(json_tokener_new());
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
    JsonPtr root(json_tokener_parse_ex(tokener, body.data(), static_cast<int>(body.size())));
    if (json_tokener_get_error(tokener) != json_tokener_success ||
        json_tokener_get_parse_end(tokener) != body.size() - 1) {
        return {std::nullopt, ErrorCode::kNotJson};
    }
    // json-c gives a JSON null as a null pointer.
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        return {std::nullopt, ErrorCode::kNotObject};
    }
    const auto api = StringMember(root.get(), "api");
    if (!api || (*api != kApiSystem && *api != kApiTirsa)) {
        return {std::nullopt, ErrorCode::kUnknownApi};
    }
    const auto method = StringMember(root.get(), "method");
    if (*api == kApiSystem) {
        if (method == "hostserial") {
            return {Route::kSerial};
        }
        if (method == "hostversion") {
            return {Route::kVersion};
        }
        return {std::nullopt, ErrorCode::kUnknownMethod};
    }
    if (method != "status") {
        return {std::nullopt, ErrorCode::kUnknownMethod};
    }
    if (StringMember(root.get(), "type") != "hibernation") {
        return {std::nullopt, ErrorCode::kUnknownType};
    }
    return {Route::kHibernation};
}

Routed RouteRequest(std::span<const char> body)
{
    if (body.empty() || body.back() != '\0' || std::memchr(body.data(), '\0', body.size() - 1) != nullptr) {
        return {std::nullopt, ErrorCode::kNotNulTerminated};
    }
    // The guest library always sends these exact bytes; recognising them
    // skips the parser on the common path.
    const std::string_view text(body.data(), body.size());
    if (text == kCanonicalSerialRequest) {
        return {Route::kSerial};
    }
    if (text == kCanonicalVersionRequest) {
        return {Route::kVersion};
    }
    if (text == kCanonicalHibernationRequest) {
        return {Route::kHibernation};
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

bool PeerAllowed(const Config &config, const PeerCredentials &peer) noexcept
{
    if (config.allowed_uids.empty() && config.allowed_gids.empty()) {
        return true;
    }
    return std::find(config.allowed_uids.begin(), config.allowed_uids.end(), peer.uid) !=
               config.allowed_uids.end() ||
           std::find(config.allowed_gids.begin(), config.allowed_gids.end(), peer.gid) !=
               config.allowed_gids.end();
}

std::string_view AnswerRequest(std::span<const char> body, const Config &config, const PeerCredentials &peer,
                               ReplyBuffer &reply)
{
    // Refuse strangers before looking at what they sent.
    if (!PeerAllowed(config, peer)) {
        return AnswerError(ErrorCode::kForbidden, reply);
    }
    const Routed routed = RouteRequest(body);
    if (!routed.route) {
        return AnswerError(routed.error, reply);
    }
    switch (*routed.route) {
        case Route::kSerial:
            if (config.Withholds(Fact::kSerial)) {
                return AnswerError(ErrorCode::kSerialWithheld, reply);
            }
            if (!config.serial) {
                return AnswerError(ErrorCode::kSerialUnavailable, reply);
            }
            return reply.Set(config.serial_reply, std::nullopt);
        case Route::kVersion:
            if (config.Withholds(Fact::kVersion)) {
                return AnswerError(ErrorCode::kVersionWithheld, reply);
            }
            return reply.Set(config.version_reply, std::nullopt);
        case Route::kHibernation: {
            if (config.Withholds(Fact::kHibernation)) {
                return AnswerError(ErrorCode::kHibernationWithheld, reply);
            }
            // Looked at for every request: the host flips the state by
            // creating or removing the file, without telling us.
            struct stat info;
            if (::stat(config.hibernation_flag_file.c_str(), &info) == 0) {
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

std::string RenderSerialReply(std::string_view serial)
{
    JsonPtr data(json_object_new_object());
    JsonPtr root(json_object_new_object());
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

}  // namespace pexa::hostd
