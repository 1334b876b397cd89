#pragma once

// What the host service answers, declared once: the host facts (the request
// that asks for each, the members of its answer, the codes that refuse it)
// and every error code with its fixed message and its explanation for
// people. The host service routes and answers from these tables, the guest
// tool explains refusals from them, and the tests hold the Python module,
// the completion and the manuals against them. A new host fact is a request
// text in wire.h, an enumerator and a row here, and its answer in the host
// service.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vexo/wire.h"

namespace vexo::wire {

// The facts a guest can ask the host service for, in the order of kHostFacts.
enum class HostFact : std::uint8_t { kSerial, kVersion, kHibernation };

// Codes of {"success":false,"error":{"code":N,"message":"..."}} replies. The
// numbers are part of the protocol: never reuse or renumber one.
enum class ErrorCode : int {
    kRequestTooLarge = 100,
    kTruncatedRequest = 101,
    kNotNulTerminated = 102,
    kNotJson = 103,
    kNotObject = 104,
    kUnknownApi = 200,
    kUnknownMethod = 201,
    kUnknownType = 202,
    kBadArgument = 203,
    kForbidden = 300,
    kSerialWithheld = 310,
    kVersionWithheld = 311,
    kHibernationWithheld = 312,
    kSerialUnavailable = 400,
    kHibernationUnavailable = 401,
    kVersionUnavailable = 402,
    // Like HTTP's 429: this uid asks this guest's socket too often.
    kBusy = 429,
    kInternal = 500,
};

// Every error: its code, a short identifier for logs and metrics, the fixed
// text sent to the client (never details of the failure) and what it means
// to the person who asked.
struct ErrorInfo {
    ErrorCode code;
    std::string_view name;
    std::string_view message;
    std::string_view explanation;
};

inline constexpr auto kErrors = std::to_array<ErrorInfo>({
    {ErrorCode::kRequestTooLarge, "request-too-large", "request too large", "the request was too large"},
    {ErrorCode::kTruncatedRequest, "truncated-request", "request ended before its announced length",
     "the request ended before its announced length"},
    {ErrorCode::kNotNulTerminated, "not-nul-terminated", "request is not a NUL-terminated text",
     "the request was not a NUL-terminated text"},
    {ErrorCode::kNotJson, "not-json", "request is not valid JSON", "the request was not valid JSON"},
    {ErrorCode::kNotObject, "not-an-object", "request is not a JSON object",
     "the request was not a JSON object"},
    {ErrorCode::kUnknownApi, "unknown-api", "unknown api", "unknown api"},
    {ErrorCode::kUnknownMethod, "unknown-method", "unknown method", "unknown method"},
    {ErrorCode::kUnknownType, "unknown-type", "unknown status type", "unknown status type"},
    {ErrorCode::kBadArgument, "bad-argument", "invalid request argument",
     "an argument of the request was missing or of the wrong type"},
    {ErrorCode::kForbidden, "forbidden", "forbidden",
     "forbidden, this guest is not on the host's allow lists"},
    {ErrorCode::kSerialWithheld, "serial-withheld", "host serial number is withheld",
     "the host withholds its serial number"},
    {ErrorCode::kVersionWithheld, "version-withheld", "host version is withheld",
     "the host withholds its version"},
    {ErrorCode::kHibernationWithheld, "hibernation-withheld", "hibernation state is withheld",
     "the host withholds its hibernation state"},
    {ErrorCode::kSerialUnavailable, "serial-unavailable", "host serial number is not available",
     "the host's serial number is unknown"},
    {ErrorCode::kHibernationUnavailable, "hibernation-unavailable", "hibernation state is not available",
     "the host's hibernation state could not be checked"},
    {ErrorCode::kVersionUnavailable, "version-unavailable", "host version is not configured",
     "the host's version is not configured"},
    {ErrorCode::kBusy, "busy", "busy, retry later", "the host service is busy, retry later"},
    {ErrorCode::kInternal, "internal", "internal error", "internal error of the host service"},
});

// Whether the protocol defines `code` (without pointers, so that constant
// evaluation under the sanitizers takes it too).
constexpr bool Defines(ErrorCode code) noexcept
{
    for (const ErrorInfo &error : kErrors) {
        if (error.code == code) {
            return true;
        }
    }
    return false;
}

// The row of `code`, if the protocol defines it.
constexpr const ErrorInfo *FindError(ErrorCode code) noexcept
{
    for (const ErrorInfo &error : kErrors) {
        if (error.code == code) {
            return &error;
        }
    }
    return nullptr;
}

namespace internal {

// The string value of "key" in a request text as wire.h writes it (no
// blanks, no escapes); "" when the text has no such member.
constexpr std::string_view RequestMember(std::string_view request, std::string_view key)
{
    // Index by index: the sanitizers' checks keep std::string_view's
    // searches out of constant evaluation.
    const auto starts_at = [&](std::size_t at, std::string_view part) {
        if (at + part.size() > request.size()) {
            return false;
        }
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (request[at + i] != part[i]) {
                return false;
            }
        }
        return true;
    };
    for (std::size_t at = 0; at < request.size(); ++at) {
        if (request[at] == '"' && starts_at(at + 1, key) && starts_at(at + 1 + key.size(), "\":\"")) {
            const std::size_t start = at + key.size() + 4;
            std::size_t end = start;
            while (end < request.size() && request[end] != '"') {
                ++end;
            }
            return request.substr(start, end - start);
        }
    }
    return {};
}

}  // namespace internal

// What a member of an answer holds, as the guest library reads it: any JSON
// value (a string gives its text, so it must hold no NUL), an integer from 0
// to 2147483647, or a boolean.
enum class AnswerKind : std::uint8_t { kText, kCount, kFlag };

struct AnswerMember {
    std::string_view name;
    AnswerKind kind = AnswerKind::kText;
};

// Everything about a host fact but how the host service finds its answer:
// its name in "withhold" and --withhold, the exact request the guest library
// sends (its NUL included) and the api, method and type taken from it (the
// type is "" where the method takes none), the members of "data" in a
// successful answer, and the codes that refuse it while it is withheld and
// while it is not known.
struct HostFactInfo {
    constexpr HostFactInfo(HostFact fact_of_row, std::string_view name_of_fact, std::string_view request_text,
                           std::array<AnswerMember, 4> answer_members, ErrorCode withheld_code,
                           ErrorCode unavailable_code)
        : fact(fact_of_row),
          name(name_of_fact),
          request(request_text),
          api(internal::RequestMember(request_text, "api")),
          method(internal::RequestMember(request_text, "method")),
          type(internal::RequestMember(request_text, "type")),
          members(answer_members),
          withheld(withheld_code),
          unavailable(unavailable_code)
    {
    }

    HostFact fact;
    std::string_view name;
    std::string_view request;
    std::string_view api;
    std::string_view method;
    std::string_view type;
    // The members of "data", in the order the library reads them; the
    // unused places have an empty name.
    std::array<AnswerMember, 4> members;
    ErrorCode withheld;
    ErrorCode unavailable;
};

inline constexpr auto kHostFacts = std::to_array<HostFactInfo>({
    {HostFact::kSerial,
     "serial",
     Payload(kSerialRequest),
     {{{"serialnumber", AnswerKind::kText}}},
     ErrorCode::kSerialWithheld,
     ErrorCode::kSerialUnavailable},
    {HostFact::kVersion,
     "version",
     Payload(kVersionRequest),
     {{{"majorversion", AnswerKind::kCount},
       {"minorversion", AnswerKind::kCount},
       {"buildnumber", AnswerKind::kCount},
       {"smallfixnumber", AnswerKind::kCount}}},
     ErrorCode::kVersionWithheld,
     ErrorCode::kVersionUnavailable},
    {HostFact::kHibernation,
     "hibernation",
     Payload(kHibernationRequest),
     {{{"is_hibernation", AnswerKind::kFlag}}},
     ErrorCode::kHibernationWithheld,
     ErrorCode::kHibernationUnavailable},
});
inline constexpr std::size_t kHostFactCount = kHostFacts.size();

static_assert([] {
    for (std::size_t i = 0; i < kHostFactCount; ++i) {
        const HostFactInfo &info = kHostFacts[i];
        if (static_cast<std::size_t>(info.fact) != i || info.request.back() != '\0' || info.api.empty() ||
            info.method.empty() || !Defines(info.withheld) || !Defines(info.unavailable)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < kErrors.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            if (kErrors[k].code == kErrors[i].code || kErrors[k].name == kErrors[i].name) {
                return false;
            }
        }
    }
    return true;
}());

constexpr const HostFactInfo &InfoOf(HostFact fact)
{
    return kHostFacts[static_cast<std::size_t>(fact)];
}

constexpr std::optional<HostFact> HostFactFromName(std::string_view name)
{
    for (const HostFactInfo &info : kHostFacts) {
        if (info.name == name) {
            return info.fact;
        }
    }
    return std::nullopt;
}

}  // namespace vexo::wire
