#include "protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>

#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

constexpr std::string_view kHibernatingReply = R"({"success":true,"data":{"is_hibernation":true}})";
constexpr std::string_view kAwakeReply = R"({"success":true,"data":{"is_hibernation":false}})";

// The requests besides the facts: (api, method, type) as "hello" lists
// them, after the facts.
struct Method {
    Routed::Kind kind;
    std::string_view api;
    std::string_view method;
    std::string_view type;
};
constexpr auto kMethods = std::to_array<Method>({
    {Routed::Kind::kHello, kApiSystem, "hello", ""},
    {Routed::Kind::kWait, kApiTirsa, "wait", "hibernation"},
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
        if (text == fact.canonical_request) {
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

// Appends to a fixed buffer; what does not fit marks it overflowed, and
// the reply becomes an internal error rather than a cut text.
class FixedText {
public:
    void Add(std::string_view part) noexcept
    {
        if (part.size() > text_.size() - size_) {
            overflowed_ = true;
            return;
        }
        std::memcpy(text_.data() + size_, part.data(), part.size());
        size_ += part.size();
    }
    void Add(std::uint64_t number) noexcept
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        Add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    // A JSON string of text that needs no escapes (names from our tables,
    // guest names).
    void AddQuoted(std::string_view part) noexcept
    {
        Add("\"");
        Add(part);
        Add("\"");
    }
    std::string_view Text() const noexcept { return {text_.data(), size_}; }
    bool Overflowed() const noexcept { return overflowed_; }

private:
    std::array<char, kMaxReplyPayload + 1> text_;
    std::size_t size_ = 0;
    bool overflowed_ = false;
};

std::string_view Finish(const FixedText &text, ReplyBuffer &reply) noexcept
{
    if (text.Overflowed()) {
        return AnswerError(ErrorCode::kInternal, reply);
    }
    return reply.Set(text.Text(), std::nullopt);
}

void AddSupported(FixedText &text, std::string_view api, std::string_view method, std::string_view type,
                  bool first) noexcept
{
    text.Add(first ? "{\"api\":" : ",{\"api\":");
    text.AddQuoted(api);
    text.Add(",\"method\":");
    text.AddQuoted(method);
    text.Add(",\"type\":");
    if (type.empty()) {
        text.Add("null");
    } else {
        text.AddQuoted(type);
    }
    text.Add("}");
}

std::string_view AnswerHello(const Exchange &exchange, ReplyBuffer &reply) noexcept
{
    FixedText text;
    text.Add(R"({"success":true,"data":{"service":"pexa-hostd","version":)");
    text.AddQuoted(PEXA_HOSTD_VERSION);
    text.Add(R"(,"protocol":)");
    text.Add(static_cast<std::uint64_t>(kProtocolRevision));
    text.Add(R"(,"guest":)");
    text.AddQuoted(exchange.guest.name);
    text.Add(R"(,"caller":{"uid":)");
    text.Add(exchange.peer.uid);
    text.Add(R"(,"gid":)");
    text.Add(exchange.peer.gid);
    text.Add(R"(,"pid":)");
    text.Add(static_cast<std::uint64_t>(exchange.peer.pid));
    text.Add(R"(},"supported":[)");
    bool first = true;
    for (const FactInfo &fact : kFacts) {
        AddSupported(text, fact.api, fact.method, fact.type, first);
        first = false;
    }
    for (const Method &other : kMethods) {
        AddSupported(text, other.api, other.method, other.type, false);
    }
    text.Add(R"(],"withheld":[)");
    first = true;
    for (const FactInfo &fact : kFacts) {
        if (exchange.guest.Withholds(fact.fact)) {
            text.Add(first ? "" : ",");
            text.AddQuoted(fact.name);
            first = false;
        }
    }
    text.Add(R"(],"generation":)");
    text.Add(exchange.generation);
    text.Add("}}");
    return Finish(text, reply);
}

std::string_view AnswerWait(const Exchange &exchange, ReplyBuffer &reply) noexcept
{
    const std::optional<bool> hibernating = Hibernating(exchange.guest);
    if (!hibernating) {
        return AnswerError(ErrorCode::kHibernationUnavailable, reply);
    }
    FixedText text;
    text.Add(*hibernating ? R"({"success":true,"data":{"is_hibernation":true,"generation":)"
                          : R"({"success":true,"data":{"is_hibernation":false,"generation":)");
    text.Add(exchange.generation);
    text.Add("}}");
    return Finish(text, reply);
}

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
            const std::optional<bool> hibernating = Hibernating(guest);
            if (!hibernating) {
                return AnswerError(ErrorCode::kHibernationUnavailable, reply);
            }
            return reply.Set(*hibernating ? kHibernatingReply : kAwakeReply, std::nullopt);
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

Snapshot::Snapshot(std::shared_ptr<const Config> loaded, std::uint64_t number)
    : config(std::move(loaded)), generation(number)
{
    replies.reserve(config->GuestCount());
    for (std::size_t i = 0; i < config->GuestCount(); ++i) {
        replies.push_back(PrepareReplies(config->GuestAt(i)));
    }
}

}  // namespace vexo::hostd
