#include "protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "config.h"
#include "reply_text.h"
#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

// The requests besides the facts: (api, method, type) as "hello" lists
// them, after the facts.
struct Method {
    Routed::Kind kind;
    std::string_view api;
    std::string_view method;
    std::string_view type;
};
constexpr auto kMethods = std::to_array<Method>({
    {Routed::Kind::kHello, InfoOf(Fact::kVersion).api, "hello", ""},
    {Routed::Kind::kWait, InfoOf(Fact::kHibernation).api, "wait", InfoOf(Fact::kHibernation).type},
});

Routed Refused(ErrorCode error)
{
    Routed routed;
    routed.error = error;
    return routed;
}

Routed ToFact(Fact fact)
{
    Routed routed;
    routed.kind = Routed::Kind::kFact;
    routed.fact = fact;
    return routed;
}

// The arguments of "wait": "is_hibernation" (required), "generation" and
// "timeout_ms" (optional, capped at kMaxWait).
Routed ToWait(json_object *root)
{
    Routed routed;
    routed.kind = Routed::Kind::kWait;
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root, "is_hibernation", &value) ||
        !json_object_is_type(value, json_type_boolean)) {
        return Refused(ErrorCode::kBadArgument);
    }
    routed.wait.is_hibernation = json_object_get_boolean(value) != 0;
    if (json_object_object_get_ex(root, "generation", &value)) {
        if (!json_object_is_type(value, json_type_int) || json_object_get_int64(value) < 0) {
            return Refused(ErrorCode::kBadArgument);
        }
        routed.wait.generation = static_cast<std::uint64_t>(json_object_get_int64(value));
    }
    if (json_object_object_get_ex(root, "timeout_ms", &value)) {
        if (!json_object_is_type(value, json_type_int) || json_object_get_int64(value) < 0) {
            return Refused(ErrorCode::kBadArgument);
        }
        routed.wait.timeout = std::min(std::chrono::milliseconds(json_object_get_int64(value)), kMaxWait);
    }
    return routed;
}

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
        return Refused(ErrorCode::kInternal);
    }
    json_tokener_reset(tokener);
    // Handing over the NUL as well lets the parser finish a bare top-level
    // number or literal, which it would otherwise wait to continue.
    JsonDocument root(json_tokener_parse_ex(tokener, body.data(), static_cast<int>(body.size())));
    if (json_tokener_get_error(tokener) != json_tokener_success ||
        json_tokener_get_parse_end(tokener) != body.size() - 1) {
        return Refused(ErrorCode::kNotJson);
    }
    // json-c gives a JSON null as a null pointer.
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        return Refused(ErrorCode::kNotObject);
    }
    const auto api = StringMember(root.get(), "api");
    const auto method = StringMember(root.get(), "method");
    const auto type = StringMember(root.get(), "type");
    // The most specific refusal: an api nobody offers, then a method that
    // api lacks, then a type that method lacks.
    ErrorCode error = ErrorCode::kUnknownApi;
    const auto matches = [&](std::string_view want_api, std::string_view want_method,
                             std::string_view want_type) {
        if (api != want_api) {
            return false;
        }
        if (method != want_method) {
            error = std::max(error, ErrorCode::kUnknownMethod);
            return false;
        }
        if (!want_type.empty() && type != want_type) {
            error = std::max(error, ErrorCode::kUnknownType);
            return false;
        }
        return true;
    };
    for (const FactInfo &fact : kFacts) {
        if (matches(fact.api, fact.method, fact.type)) {
            return ToFact(fact.fact);
        }
    }
    for (const Method &other : kMethods) {
        if (matches(other.api, other.method, other.type)) {
            if (other.kind == Routed::Kind::kWait) {
                return ToWait(root.get());
            }
            Routed routed;
            routed.kind = other.kind;
            return routed;
        }
    }
    return Refused(error);
}

}  // namespace

Routed RouteRequest(std::span<const char> body)
{
    if (body.empty() || body.back() != '\0' || std::memchr(body.data(), '\0', body.size() - 1) != nullptr) {
        return Refused(ErrorCode::kNotNulTerminated);
    }
    // The guest library always sends these exact bytes; recognising them
    // skips the parser on the common path.
    const std::string_view text(body.data(), body.size());
    for (const FactInfo &fact : kFacts) {
        if (text == fact.request) {
            return ToFact(fact.fact);
        }
    }
    return RouteParsed(body);
}

std::string_view Routed::Method() const noexcept
{
    switch (kind) {
        case Kind::kRefused:
            return {};
        case Kind::kFact:
            return InfoOf(fact).method;
        case Kind::kHello:
            return "hello";
        case Kind::kWait:
            return "wait";
    }
    return {};
}

namespace {

// The row of `code`; an unknown code is an internal error.
const ErrorInfo &ErrorRow(ErrorCode code) noexcept
{
    const ErrorInfo *row = wire::FindError(code);
    return row != nullptr ? *row : *wire::FindError(ErrorCode::kInternal);
}

}  // namespace

std::string_view ErrorMessage(ErrorCode code)
{
    return ErrorRow(code).message;
}

std::string_view ErrorName(ErrorCode code)
{
    return ErrorRow(code).name;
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
    const ErrorInfo &error = ErrorRow(code);
    ReplyText text;
    WriteRefusal(text, error);
    return reply.Set(text.Text(), error.code);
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

std::string_view Finish(const ReplyText &text, ReplyBuffer &reply) noexcept
{
    if (text.Overflowed()) {
        return AnswerError(ErrorCode::kInternal, reply);
    }
    return reply.Set(text.Text(), std::nullopt);
}

void AddSupported(ReplyText &text, std::string_view api, std::string_view method,
                  std::string_view type) noexcept
{
    text.OpenObject();
    text.Key("api");
    text.String(api);
    text.Key("method");
    text.String(method);
    text.Key("type");
    if (type.empty()) {
        text.Null();
    } else {
        text.String(type);
    }
    text.CloseObject();
}

void AddCaller(ReplyText &text, const PeerCredentials &peer) noexcept
{
    text.Key("caller");
    text.OpenObject();
    text.Key("uid");
    text.Number(peer.uid);
    text.Key("gid");
    text.Number(peer.gid);
    text.Key("pid");
    text.Number(static_cast<std::uint64_t>(peer.pid));
    text.CloseObject();
}

std::string_view AnswerHello(const Exchange &exchange, ReplyBuffer &reply) noexcept
{
    ReplyText text;
    text.OpenAnswer();
    text.Key("service");
    text.String("pexa-hostd");
    text.Key("version");
    text.String(PEXA_HOSTD_VERSION);
    text.Key("protocol");
    text.Number(static_cast<std::uint64_t>(kProtocolRevision));
    text.Key("guest");
    text.String(exchange.guest.name);
    AddCaller(text, exchange.peer);
    text.Key("supported");
    text.OpenArray();
    for (const FactInfo &fact : kFacts) {
        AddSupported(text, fact.api, fact.method, fact.type);
    }
    for (const Method &other : kMethods) {
        AddSupported(text, other.api, other.method, other.type);
    }
    text.CloseArray();
    text.Key("withheld");
    text.OpenArray();
    for (const FactInfo &fact : kFacts) {
        if (exchange.guest.Withholds(fact.fact)) {
            text.String(fact.name);
        }
    }
    text.CloseArray();
    text.Key("generation");
    text.Number(exchange.generation);
    text.CloseAnswer();
    return Finish(text, reply);
}

// {"success":true,"data":{"is_hibernation":B}}, and the generation for a
// "wait".
std::string_view AnswerHibernation(bool hibernating, std::optional<std::uint64_t> generation,
                                   ReplyBuffer &reply) noexcept
{
    ReplyText text;
    text.OpenAnswer();
    text.Key(InfoOf(Fact::kHibernation).members[0].name);
    text.Bool(hibernating);
    if (generation) {
        text.Key("generation");
        text.Number(*generation);
    }
    text.CloseAnswer();
    return Finish(text, reply);
}

std::string_view AnswerWait(const Exchange &exchange, ReplyBuffer &reply) noexcept
{
    const std::optional<bool> hibernating = Hibernating(exchange.guest);
    if (!hibernating) {
        return AnswerError(InfoOf(Fact::kHibernation).unavailable, reply);
    }
    return AnswerHibernation(*hibernating, exchange.generation, reply);
}

// Each fact's answer, once the peer is admitted and the fact not withheld.
std::string_view AnswerFact(Fact fact, const Guest &guest, const PreparedReplies &prepared,
                            ReplyBuffer &reply)
{
    switch (fact) {
        case Fact::kSerial:
            if (!guest.serial) {
                return AnswerError(InfoOf(fact).unavailable, reply);
            }
            // Empty only when its reply does not fit, which a load refuses.
            if (prepared.serial.empty()) {
                return AnswerError(ErrorCode::kInternal, reply);
            }
            return reply.Set(prepared.serial, std::nullopt);
        case Fact::kVersion:
            if (!guest.version) {
                return AnswerError(InfoOf(fact).unavailable, reply);
            }
            return reply.Set(prepared.version, std::nullopt);
        case Fact::kHibernation: {
            const std::optional<bool> hibernating = Hibernating(guest);
            if (!hibernating) {
                return AnswerError(InfoOf(fact).unavailable, reply);
            }
            return AnswerHibernation(*hibernating, std::nullopt, reply);
        }
    }
    return AnswerError(ErrorCode::kInternal, reply);
}

}  // namespace

std::optional<bool> Hibernating(const Guest &guest) noexcept
{
    // Looked at for every request: the host flips the state by creating or
    // removing the file, without telling us.
    struct stat info;
    if (::stat(guest.hibernation_flag_file.c_str(), &info) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    return std::nullopt;
}

bool WaitIsOver(const WaitQuery &wait, const Guest &guest, std::uint64_t generation) noexcept
{
    if (wait.timeout.count() == 0 || (wait.generation && *wait.generation != generation)) {
        return true;
    }
    const std::optional<bool> hibernating = Hibernating(guest);
    return !hibernating || *hibernating != wait.is_hibernation;
}

std::string_view AnswerRouted(const Routed &routed, const Exchange &exchange, ReplyBuffer &reply)
{
    reply.SetMethod(routed.Method());
    switch (routed.kind) {
        case Routed::Kind::kRefused:
            return AnswerError(routed.error, reply);
        case Routed::Kind::kFact:
            if (exchange.guest.Withholds(routed.fact)) {
                return AnswerError(WithheldError(routed.fact), reply);
            }
            return AnswerFact(routed.fact, exchange.guest, exchange.prepared, reply);
        case Routed::Kind::kHello:
            return AnswerHello(exchange, reply);
        case Routed::Kind::kWait:
            if (exchange.guest.Withholds(Fact::kHibernation)) {
                return AnswerError(WithheldError(Fact::kHibernation), reply);
            }
            return AnswerWait(exchange, reply);
    }
    return AnswerError(ErrorCode::kInternal, reply);
}

std::string_view AnswerRequest(std::span<const char> body, const Guest &guest,
                               const PreparedReplies &prepared, const PeerCredentials &peer,
                               ReplyBuffer &reply)
{
    // Refuse strangers before looking at what they sent.
    if (!PeerAllowed(guest, peer)) {
        reply.SetMethod({});
        return AnswerError(ErrorCode::kForbidden, reply);
    }
    return AnswerRouted(RouteRequest(body), Exchange{guest, prepared, 0, peer}, reply);
}

std::string RenderSerialReply(std::string_view serial)
{
    ReplyText text;
    WriteSerialAnswer(text, serial);
    // A serial whose reply does not fit is refused at load (SerialReplySize).
    return text.Overflowed() ? std::string() : std::string(text.Text());
}

std::string RenderVersionReply(const HostVersion &version)
{
    ReplyText text;
    text.OpenAnswer();
    const auto &members = InfoOf(Fact::kVersion).members;
    const std::int32_t numbers[] = {version.major_number, version.minor_number, version.build_number,
                                    version.smallfix_number};
    for (std::size_t i = 0; i < members.size(); ++i) {
        text.Key(members[i].name);
        text.Number(static_cast<std::uint64_t>(numbers[i]));
    }
    text.CloseAnswer();
    return std::string(text.Text());
}

PreparedReplies PrepareReplies(const Guest &guest)
{
    // An unknown fact is answered with a refusal; its reply stays empty.
    return {guest.serial ? RenderSerialReply(*guest.serial) : std::string(),
            guest.version ? RenderVersionReply(*guest.version) : std::string()};
}

Snapshot::Snapshot(std::shared_ptr<const Config> loaded, std::uint64_t number,
                   CounterIndexOf counter_index_of)
    : config(std::move(loaded)), generation(number)
{
    replies.reserve(config->GuestCount());
    metric_guests.reserve(config->GuestCount());
    for (std::size_t i = 0; i < config->GuestCount(); ++i) {
        replies.push_back(PrepareReplies(config->GuestAt(i)));
        metric_guests.push_back(counter_index_of(config->GuestAt(i).name));
    }
}

}  // namespace vexo::hostd
