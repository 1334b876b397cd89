/*
 * Runs request bodies through parsing, routing and answering inside the test process, without a
 * socket, and compares the replies as text. ProtocolTest fills in a Config by hand and calls
 * AnswerRequest, while ReplyTableTest loads configuration files into snapshots and repeats the
 * server's order of peer check, routing and answer. Both fixtures reuse one ReplyBuffer, so
 * Error() and Frame() describe the latest reply and have to be read before the next request. The
 * remaining tests compare the serial reply with json-c's own output and examine raw frames at
 * their length limits.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>

#include "config.h"
#include "config_load.h"
#include "daemon_harness.h"
#include "protocol.h"
#include "reply_text.h"
#include "server.h"
#include "test_util.h"
#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

using test::ParseErrorReply;
using test::TempDir;

// These replies carry the values that the ProtocolTest constructor sets. They are compared as
// text, so member order and the absence of spaces matter too.
constexpr std::string_view kSerialReply = R"({"success":true,"data":{"serialnumber":"SN-42"}})";
constexpr std::string_view kVersionReply =
    R"({"success":true,"data":{"majorversion":4,"minorversion":2,"buildnumber":1234,"smallfixnumber":7}})";
constexpr std::string_view kHibernatingReply = R"({"success":true,"data":{"is_hibernation":true}})";
constexpr std::string_view kAwakeReply = R"({"success":true,"data":{"is_hibernation":false}})";

// A body as the wire carries it: the text and its terminating NUL.
std::string Body(std::string_view text)
{
    // std::string counts the added NUL in its size, so Body("{}") is 3 bytes long. A body without
    // it is refused as kNotNulTerminated.
    std::string body(text);
    body += '\0';
    return body;
}

class ProtocolTest : public ::testing::Test {
protected:
    // The flag file is only named, not created, so the host starts out awake. The peer is the test
    // process itself, and with both allow lists empty it is admitted.
    ProtocolTest()
    {
        config_.serial = "SN-42";
        config_.version = {4, 2, 1234, 7};
        config_.hibernation_flag_file = dir_.File("hibernating");
        peer_ = {::getpid(), ::getuid(), ::getgid()};
    }

    // The reply is copied into a string because the next request fills reply_ again. The prepared
    // replies live only for this call, and the copy is made before they go.
    std::string Answer(std::string_view body)
    {
        // Rendered anew, as a reload would, after each change to config_.
        const PreparedReplies prepared = PrepareReplies(config_);
        return std::string(
            AnswerRequest(std::span<const char>(body.data(), body.size()), config_, prepared, peer_, reply_));
    }

    // The code of an error reply; fails the test when the reply is not one.
    int ErrorCodeOf(std::string_view body)
    {
        // The error has to show in two places, the JSON text and reply_.Error(). A reply that does
        // not parse as an error yields -1, which is no error code, so the caller's comparison
        // fails as well.
        const std::string payload = Answer(body);
        const auto error = ParseErrorReply(payload);
        EXPECT_TRUE(error.has_value()) << payload;
        EXPECT_TRUE(reply_.Error().has_value()) << payload;
        return error ? error->code : -1;
    }

    TempDir dir_;
    Config config_;
    PeerCredentials peer_;
    ReplyBuffer reply_;
};

TEST_F(ProtocolTest, AnswersTheLibrarysExactRequests)
{
    // The canonical requests already end in their NUL and are passed without Body(), which would
    // add a second one.
    EXPECT_EQ(Answer(kCanonicalSerialRequest), kSerialReply);
    EXPECT_EQ(Answer(kCanonicalVersionRequest), kVersionReply);
    EXPECT_EQ(Answer(kCanonicalHibernationRequest), kAwakeReply);
    EXPECT_FALSE(reply_.Error().has_value());
}

TEST_F(ProtocolTest, AnswersEquivalentJsonSpelledDifferently)
{
    struct Case {
        const char *text;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"method":"hostserial","api":"PEXA.CONTAINER.SYSTEM"})", kSerialReply},
        {" {\n\t\"api\" : \"PEXA.CONTAINER.SYSTEM\" ,\r\n \"method\" : \"hostserial\" } \n", kSerialReply},
        {R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial","extra":[1,{"a":null}]})", kSerialReply},
        {R"({"api":"PEXA.CONTAINER.SYST\u0045M","method":"hostversion"})", kVersionReply},
        {R"({ "method": "hostversion", "api": "PEXA.CONTAINER.SYSTEM" })", kVersionReply},
        {R"({"type":"hibernation","method":"status","api":"PEXA.CONTAINER.TIRSA"})", kAwakeReply},
        {R"({"api":"PEXA.CONTAINER.TIRSA", "type":"hibernation", "method":"status"})", kAwakeReply},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Answer(Body(c.text)), c.expected) << c.text;
        EXPECT_FALSE(reply_.Error().has_value()) << c.text;
    }
}

TEST_F(ProtocolTest, MalformedRequestsGetTheirOwnCodes)
{
    using std::string_literals::operator""s;
    // The body is a std::string rather than a C string because several rows contain a NUL in the
    // middle, where a C string would end.
    struct Case {
        std::string body;
        ErrorCode expected;
    };
    // The checks run in a fixed order: termination, JSON syntax, object, api, method, type. The
    // first that fails picks the code, so {} is an unknown api and a missing type matters only
    // once api and method are known. Values of the wrong JSON type count as unknown, and names are
    // case-sensitive. The 200 nested arrays are balanced but still refused as kNotJson for their
    // depth.
    const Case cases[] = {
        {""s, ErrorCode::kNotNulTerminated},
        {R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})"s, ErrorCode::kNotNulTerminated},
        {"{\"api\":\"PEXA.CONTAINER.SYSTEM\"\0,\"method\":\"hostserial\"}\0"s, ErrorCode::kNotNulTerminated},
        {"\0\0"s, ErrorCode::kNotNulTerminated},
        {Body("garbage"), ErrorCode::kNotJson},
        {Body(""), ErrorCode::kNotJson},
        {Body("   "), ErrorCode::kNotJson},
        {Body(R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial")"), ErrorCode::kNotJson},
        {Body(R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"} {})"), ErrorCode::kNotJson},
        {Body(R"({"api":"PEXA.CONTAINER.SYSTEM",})"), ErrorCode::kNotJson},
        {Body("{\"api\":\"\xff\xfe\",\"method\":\"hostserial\"}"), ErrorCode::kNotJson},
        {Body(std::string(200, '[') + std::string(200, ']')), ErrorCode::kNotJson},
        {Body("[]"), ErrorCode::kNotObject},
        {Body(R"(["PEXA.CONTAINER.SYSTEM","hostserial"])"), ErrorCode::kNotObject},
        {Body(R"("PEXA.CONTAINER.SYSTEM")"), ErrorCode::kNotObject},
        {Body("42"), ErrorCode::kNotObject},
        {Body("true"), ErrorCode::kNotObject},
        {Body("null"), ErrorCode::kNotObject},
        {Body("{}"), ErrorCode::kUnknownApi},
        {Body(R"({"method":"hostserial"})"), ErrorCode::kUnknownApi},
        {Body(R"({"api":"PEXA.CONTAINER.OTHER","method":"hostserial"})"), ErrorCode::kUnknownApi},
        {Body(R"({"api":"pexa.container.system","method":"hostserial"})"), ErrorCode::kUnknownApi},
        {Body(R"({"api":7,"method":"hostserial"})"), ErrorCode::kUnknownApi},
        {Body(R"({"api":"PEXA.CONTAINER.SYSTEM"})"), ErrorCode::kUnknownMethod},
        {Body(R"({"api":"PEXA.CONTAINER.SYSTEM","method":"status","type":"hibernation"})"),
         ErrorCode::kUnknownMethod},
        {Body(R"({"api":"PEXA.CONTAINER.SYSTEM","method":["hostserial"]})"), ErrorCode::kUnknownMethod},
        {Body(R"({"api":"PEXA.CONTAINER.TIRSA","method":"hostserial"})"), ErrorCode::kUnknownMethod},
        {Body(R"({"api":"PEXA.CONTAINER.TIRSA","method":"Status","type":"hibernation"})"),
         ErrorCode::kUnknownMethod},
        {Body(R"({"api":"PEXA.CONTAINER.TIRSA","method":"status"})"), ErrorCode::kUnknownType},
        {Body(R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"sleep"})"), ErrorCode::kUnknownType},
        {Body(R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":true})"), ErrorCode::kUnknownType},
    };
    for (const Case &c : cases) {
        // The body is printed through PrintToString because a plain << would send NULs and other
        // control bytes to the log as they are.
        EXPECT_EQ(ErrorCodeOf(c.body), static_cast<int>(c.expected)) << ::testing::PrintToString(c.body);
        // Still the reply made by ErrorCodeOf on the line before; another request in between would
        // overwrite it.
        EXPECT_EQ(reply_.Error(), c.expected);
    }
}

TEST_F(ProtocolTest, EveryErrorReplyIsSmallValidJsonWithItsCodeAndFixedMessage)
{
    std::set<int> codes;
    std::set<std::string_view> names;
    for (ErrorCode code : kAllErrorCodes) {
        const std::string payload(AnswerError(code, reply_));
        const auto parsed = ParseErrorReply(payload);
        ASSERT_TRUE(parsed.has_value()) << payload;
        EXPECT_EQ(parsed->code, static_cast<int>(code));
        // The text is compared with ErrorMessage() itself, so a changed message passes here. The
        // exact wording is held by the table in EveryErrorReplyStaysByForByteAsItIs.
        EXPECT_EQ(parsed->message, ErrorMessage(code));
        EXPECT_FALSE(parsed->message.empty());
        EXPECT_LE(payload.size(), kMaxReplyPayload);
        EXPECT_EQ(reply_.Error(), code);
        // The header announces the payload alone and does not count itself, while the frame is the
        // header followed by the payload.
        EXPECT_EQ(DecodeHeader(reply_.Frame().data()), payload.size());
        EXPECT_EQ(reply_.Frame().size(), kHeaderSize + payload.size());
        codes.insert(parsed->code);
        names.insert(ErrorName(code));
    }
    // A set drops duplicates, so two errors sharing a number or a log name would leave it smaller
    // than the list.
    EXPECT_EQ(codes.size(), kAllErrorCodes.size()) << "codes must be distinct";
    EXPECT_EQ(names.size(), kAllErrorCodes.size()) << "log names must be distinct";
}

TEST_F(ProtocolTest, WithheldFactsAreRefusedWithTheirOwnCodeAndOthersStillAnswered)
{
    struct Case {
        Fact fact;
        std::string_view request;
        ErrorCode expected;
    };
    const Case cases[] = {
        {Fact::kSerial, kCanonicalSerialRequest, WithheldError(Fact::kSerial)},
        {Fact::kVersion, kCanonicalVersionRequest, WithheldError(Fact::kVersion)},
        {Fact::kHibernation, kCanonicalHibernationRequest, WithheldError(Fact::kHibernation)},
    };
    for (const Case &c : cases) {
        // Cleared each round so that exactly one fact is withheld. All three requests are then
        // sent, which makes nine combinations and shows that withholding one fact does not affect
        // the others.
        config_.withheld = {};
        config_.withheld[static_cast<std::size_t>(c.fact)] = true;
        for (const Case &other : cases) {
            if (other.fact == c.fact) {
                EXPECT_EQ(ErrorCodeOf(other.request), static_cast<int>(c.expected));
            } else {
                EXPECT_FALSE(ParseErrorReply(Answer(other.request)).has_value()) << FactName(other.fact);
            }
        }
    }
}

TEST_F(ProtocolTest, AllowListsAdmitListedUidsOrGidsOnly)
{
    const uid_t uid = peer_.uid;
    const gid_t gid = peer_.gid;
    struct Case {
        std::vector<uid_t> uids;
        std::vector<gid_t> gids;
        bool allowed;
    };
    // Two empty lists admit everybody. As soon as either has an entry, the peer needs a match in
    // at least one of them: a wrong uid with a listed gid is admitted, and so is a listed uid with
    // a wrong gid.
    const Case cases[] = {
        {{}, {}, true},
        {{uid}, {}, true},
        {{uid + 1}, {}, false},
        {{uid + 1, uid + 2, uid}, {}, true},
        {{}, {gid}, true},
        {{}, {gid + 1}, false},
        {{uid + 1}, {gid}, true},
        {{uid}, {gid + 1}, true},
        {{uid + 1}, {gid + 1}, false},
    };
    for (const Case &c : cases) {
        // Both lists are replaced in every round, so nothing carries over from the previous row.
        config_.allowed_uids = c.uids;
        config_.allowed_gids = c.gids;
        EXPECT_EQ(PeerAllowed(config_, peer_), c.allowed);
        const std::string payload = Answer(kCanonicalSerialRequest);
        if (c.allowed) {
            EXPECT_EQ(payload, kSerialReply);
        } else {
            EXPECT_EQ(ErrorCodeOf(kCanonicalSerialRequest), static_cast<int>(ErrorCode::kForbidden));
            // A stranger learns nothing, not even that its request is malformed.
            EXPECT_EQ(ErrorCodeOf(Body("garbage")), static_cast<int>(ErrorCode::kForbidden));
        }
    }
}

TEST_F(ProtocolTest, HibernationFollowsTheFlagFileOnEveryRequest)
{
    EXPECT_EQ(Answer(kCanonicalHibernationRequest), kAwakeReply);
    // An empty file is enough, since the state follows from the file's existence and not from its
    // content.
    test::WriteFile(config_.hibernation_flag_file, "");
    EXPECT_EQ(Answer(kCanonicalHibernationRequest), kHibernatingReply);
    ASSERT_EQ(::unlink(config_.hibernation_flag_file.c_str()), 0);
    EXPECT_EQ(Answer(kCanonicalHibernationRequest), kAwakeReply);
    // A path below a regular file cannot exist either.
    test::WriteFile(dir_.File("plain"), "x");
    // Looking up a name below a regular file fails with ENOTDIR instead of ENOENT. It has to count
    // as an absent flag, so the answer is awake and not an error.
    config_.hibernation_flag_file = dir_.File("plain/flag");
    EXPECT_EQ(Answer(kCanonicalHibernationRequest), kAwakeReply);
}

TEST_F(ProtocolTest, UnknownSerialIsReportedAsUnavailable)
{
    // The serial is optional, and without one only its own request fails. The version is still
    // answered.
    config_.serial.reset();
    EXPECT_EQ(ErrorCodeOf(kCanonicalSerialRequest), static_cast<int>(ErrorCode::kSerialUnavailable));
    EXPECT_EQ(Answer(kCanonicalVersionRequest), kVersionReply);
}

TEST_F(ProtocolTest, SerialIsEscapedAsJson)
{
    // Covers a quote, a backslash, a slash, a control character and a two-byte UTF-8 letter. The
    // reply is parsed back and the values compared, so this test accepts any correct spelling of
    // the escapes.
    const std::string serial = "a\"b\\c/d\x01\xc3\xa9";
    const std::string reply = RenderSerialReply(serial);
    JsonDocument root(json_tokener_parse(reply.c_str()));
    ASSERT_TRUE(root) << reply;
    json_object *data = nullptr;
    json_object *number = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root.get(), "data", &data));
    // Both pointers are borrowed from root and stay valid only while it lives.
    ASSERT_TRUE(json_object_object_get_ex(data, "serialnumber", &number));
    EXPECT_EQ(std::string(json_object_get_string(number)), serial);
}

TEST_F(ProtocolTest, ReplyBufferNeverHoldsMoreThanTheClientAccepts)
{
    // The limit is inclusive: a payload of exactly kMaxReplyPayload bytes is kept whole.
    const std::string fits(kMaxReplyPayload, 'x');
    EXPECT_EQ(reply_.Set(fits, std::nullopt).size(), kMaxReplyPayload);
    EXPECT_FALSE(reply_.Error().has_value());

    const std::string too_long(kMaxReplyPayload + 1, 'x');
    // One byte more and the payload is not cut, which would leave broken JSON. It is replaced by
    // the internal error reply, and Error() reports kInternal although the caller passed no error.
    const std::string_view payload = reply_.Set(too_long, std::nullopt);
    EXPECT_LE(payload.size(), kMaxReplyPayload);
    EXPECT_EQ(reply_.Error(), ErrorCode::kInternal);
    // Asserted first because the next line dereferences the result.
    ASSERT_TRUE(ParseErrorReply(payload).has_value());
    EXPECT_EQ(ParseErrorReply(payload)->code, static_cast<int>(ErrorCode::kInternal));
}

TEST_F(ProtocolTest, LargestVersionFitsInAReply)
{
    // Four ten-digit numbers make the longest version reply. If it did not fit, the buffer would
    // hold the internal error instead and the text comparison would fail.
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    config_.version = {max, max, max, max};
    const std::string payload = Answer(kCanonicalVersionRequest);
    EXPECT_EQ(payload, R"({"success":true,"data":{"majorversion":2147483647,"minorversion":2147483647,)"
                       R"("buildnumber":2147483647,"smallfixnumber":2147483647}})");
}

// Random and mutated bodies of every size up to the limit: each one gets a
// reply that is valid JSON, within the size limit, framed correctly.
TEST_F(ProtocolTest, AnyBodyGetsAWellFormedReply)
{
    // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    const std::string seeds[] = {std::string(kCanonicalSerialRequest), std::string(kCanonicalVersionRequest),
                                 std::string(kCanonicalHibernationRequest)};
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        if (round % 2 == 0) {
            // Even rounds start from a well-formed request, taking the three in turn: rounds 0, 2
            // and 4 use seeds 0, 1 and 2, and round 6 starts over.
            body = seeds[static_cast<std::size_t>(round / 2) % 3];
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < flips; ++i) {
                // The same position may be hit twice, or a byte replaced by itself, so some bodies
                // stay valid. The final NUL can be overwritten as well. The checks below therefore
                // ask for a well-formed reply and not for an error.
                body[random() % body.size()] = static_cast<char>(random() % 256);
            }
        } else {
            // The + 1 makes kMaxRequestBody itself a possible size; 0 is possible too and gives an
            // empty body.
            body.resize(random() % (kMaxRequestBody + 1));
            for (char &c : body) {
                c = static_cast<char>(random() % 256);
            }
        }
        const std::string payload = Answer(body);
        ASSERT_LE(payload.size(), kMaxReplyPayload);
        ASSERT_EQ(DecodeHeader(reply_.Frame().data()), payload.size());
        JsonDocument root(json_tokener_parse(payload.c_str()));
        ASSERT_TRUE(root) << payload;
        json_object *success = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(root.get(), "success", &success));
        // The "success" member that the client reads and the error kept in the buffer must tell
        // the same story.
        EXPECT_EQ(json_object_get_boolean(success) != 0, !reply_.Error().has_value());
    }
}

TEST_F(ProtocolTest, HelloWithTheLargestNamesAndNumbersFitsInAReply)
{
    config_.name = std::string(kMaxGuestNameLength, 'z');
    // Withholding every fact gives the longest "withheld" list, which adds to the longest guest
    // name and the widest numbers.
    config_.withheld.fill(true);
    // 4294967294 is the largest usable uid or gid, since 4294967295 is (uid_t)-1, which system
    // calls take to mean no id.
    const PeerCredentials largest{std::numeric_limits<pid_t>::max(), 4294967294U, 4294967294U};
    const PreparedReplies prepared = PrepareReplies(config_);
    // The body is a temporary that is gone after this statement, so the routed request must not
    // refer to it when AnswerRouted runs below.
    const Routed routed = RouteRequest(Body(R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hello"})"));
    ASSERT_EQ(routed.kind, Routed::Kind::kHello);
    // AnswerRouted is called directly because the exchange has to carry a generation, which
    // AnswerRequest takes no argument for.
    const std::string payload(AnswerRouted(
        routed, Exchange{config_, prepared, std::numeric_limits<std::uint64_t>::max(), largest}, reply_));
    EXPECT_FALSE(reply_.Error().has_value()) << payload;
    EXPECT_LE(payload.size(), kMaxReplyPayload);
    const JsonDocument root(json_tokener_parse(payload.c_str()));
    ASSERT_TRUE(root) << payload;
    // 2^64 - 1 has to be printed as unsigned; passing through a signed 64-bit integer would turn
    // it into -1.
    EXPECT_NE(payload.find(R"("generation":18446744073709551615)"), std::string::npos) << payload;
    EXPECT_NE(payload.find(R"("withheld":["serial","version","hibernation"])"), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"guest\":\"" + config_.name + "\""), std::string::npos) << payload;
}

TEST_F(ProtocolTest, WaitArgumentsAreCheckedAndItsTimeoutCapped)
{
    // The closing brace is left off here and added after each row's arguments.
    const std::string head = R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation")";
    struct Case {
        std::string arguments;
        bool valid;
        std::int64_t timeout_ms;
    };
    // A missing timeout and one of 60000 both become 4500, while 250 and 0 are kept as given.
    // "is_hibernation" is required and must be a boolean, the generation may not be negative, and
    // a number written as a string is refused. The timeout in rows marked invalid is not compared.
    const Case cases[] = {
        {R"(,"is_hibernation":true)", true, 4500},
        {R"(,"is_hibernation":false,"generation":7,"timeout_ms":250)", true, 250},
        {R"(,"is_hibernation":false,"timeout_ms":60000)", true, 4500},
        {R"(,"is_hibernation":false,"timeout_ms":0)", true, 0},
        {"", false, 0},
        {R"(,"is_hibernation":"no")", false, 0},
        {R"(,"is_hibernation":true,"generation":-1)", false, 0},
        {R"(,"is_hibernation":true,"timeout_ms":"5")", false, 0},
    };
    for (const Case &c : cases) {
        const Routed routed = RouteRequest(Body(head + c.arguments + "}"));
        if (c.valid) {
            EXPECT_EQ(routed.kind, Routed::Kind::kWait) << c.arguments;
            EXPECT_EQ(routed.wait.timeout.count(), c.timeout_ms) << c.arguments;
        } else {
            // Bad arguments are found while routing, so the request is refused before any guest or
            // peer is looked at.
            EXPECT_EQ(routed.kind, Routed::Kind::kRefused) << c.arguments;
            EXPECT_EQ(routed.error, ErrorCode::kBadArgument) << c.arguments;
        }
    }
    // A wait of another type is unknown, as a status of one is.
    EXPECT_EQ(RouteRequest(Body(R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"mood"})")).error,
              ErrorCode::kUnknownType);
}

// Every reply, byte for byte, for a fixed set of configurations, guests,
// peers and requests: a change to how replies are made must leave each one
// as it is.
class ReplyTableTest : public ::testing::Test {
protected:
    // These numbers reappear in the expected texts: the "caller" object of the hello reply spells
    // out uid, gid and pid, and the generation is the 7 at its end. The stranger's ids are on none
    // of the allow lists below.
    static constexpr PeerCredentials kPeer{1234, 1000, 1000};
    static constexpr PeerCredentials kStranger{99, 2000, 2000};
    static constexpr std::uint64_t kGeneration = 7;

    // The counter gives each call a file of its own, config1.json, then config2.json, so a second
    // configuration in the same test does not overwrite the first.
    std::shared_ptr<const Config> Load(const std::string &text)
    {
        const std::string file = dir_.File("config" + std::to_string(++files_) + ".json");
        test::WriteFile(file, text);
        LoadRequest request;
        request.config_path = file;
        request.config_required = true;
        request.default_serial_file = "";
        return LoadConfig(request);
    }

    std::string Answer(const Snapshot &snapshot, std::string_view guest_name, std::string_view body,
                       const PeerCredentials &peer)
    {
        // Guests and prepared replies are parallel: index i picks both the guest and its entry in
        // snapshot.replies. Pairing them wrongly would answer one guest with the facts of another.
        for (std::size_t i = 0; i < snapshot.config->GuestCount(); ++i) {
            const Guest &guest = snapshot.config->GuestAt(i);
            if (guest.name != guest_name) {
                continue;
            }
            // As the server answers: strangers first, then the request.
            if (!PeerAllowed(guest, peer)) {
                return std::string(AnswerError(ErrorCode::kForbidden, reply_));
            }
            const Exchange exchange{guest, snapshot.replies[i], snapshot.generation, peer};
            return std::string(AnswerRouted(RouteRequest(std::span<const char>(body.data(), body.size())),
                                            exchange, reply_));
        }
        // An unknown guest name is a mistake in the table. The test is marked failed, and the
        // empty string returned matches no expected reply.
        ADD_FAILURE() << "no guest " << guest_name;
        return {};
    }

    TempDir dir_;
    int files_ = 0;
    ReplyBuffer reply_;
};

TEST_F(ReplyTableTest, EveryReplyStaysByteForByteAsItIs)
{
    const std::string flag = dir_.File("hibernating");
    // The file exists, so guests that use this flag are hibernating. The guest "beta" names an
    // absent file of its own and is awake.
    test::WriteFile(flag, "");
    // A name of 300 characters exceeds the usual limit of 255, so the lookup fails with
    // ENAMETOOLONG. Unlike a missing file, that says nothing about the state, and "delta" has to
    // report it as unavailable instead of awake.
    const std::string unreadable_flag = dir_.File(std::string(300, 'x'));
    // The top-level values form the guest "default", and other guests fall back on them: "beta"
    // sets no version and answers 4.2.1234.7. The escapes in the serial of "alpha" are JSON
    // escapes inside a raw string, decoded when the file is loaded.
    const auto configured =
        Load(R"({"serial":"SN-42","version":{"major":4,"minor":2,"build":1234,"smallfix":7},)"
             R"("hibernation_flag_file":")" +
             flag +
             R"(","guests":[)"
             R"({"name":"alpha","serial":"a\"b/\\c\u00e9\n\u0001","withhold":["version"]},)"
             R"({"name":"beta","allowed_uids":[1000],"hibernation_flag_file":")" +
             dir_.File("absent") +
             R"("},)"
             R"({"name":"gamma","withhold":["serial","hibernation"],"allowed_gids":[1000]},)"
             R"({"name":"delta","hibernation_flag_file":")" +
             unreadable_flag + R"("}]})");
    // Has neither serial nor version, for the replies that report each of them as unavailable.
    const auto bare = Load(R"({"hibernation_flag_file":")" + dir_.File("absent") + R"("})");
    // Every guest gets counter index 0, which does no harm because this test records nothing.
    const auto no_counters = [](std::string_view) { return std::uint32_t{0}; };
    const Snapshot full(configured, kGeneration, no_counters);
    const Snapshot empty(bare, kGeneration, no_counters);

    // The version is taken from the build's macro, so a new release does not change the expected
    // text.
    const std::string hello_head =
        std::string(R"({"success":true,"data":{"service":"pexa-hostd","version":")") + PEXA_HOSTD_VERSION +
        R"(","protocol":2,"guest":")";
    const std::string supported = R"("caller":{"uid":1000,"gid":1000,"pid":1234},"supported":[)"
                                  R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial","type":null},)"
                                  R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion","type":null},)"
                                  R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"},)"
                                  R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hello","type":null},)"
                                  R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation"}],)";
    const std::string hello = Body(R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hello"})");
    // Left without its closing brace, so that each row can append its arguments and close the
    // object.
    const std::string wait_head = R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation")";

    struct Case {
        // Held by reference, so both snapshots have to outlive the table.
        const Snapshot &snapshot;
        std::string_view guest;
        std::string body;
        PeerCredentials peer;
        std::string expected;
    };
    // A wait is answered with the current state and generation, whatever the caller named: asking
    // with false gets true, and asking with generation 3 gets 7. In the serial of "alpha" the
    // slash stays bare and é comes out as UTF-8, while the quote, backslash, newline and control
    // byte are escaped. The stranger is refused with 300 before its request is routed.
    const Case cases[] = {
        {full, "default", std::string(kCanonicalSerialRequest), kPeer,
         R"({"success":true,"data":{"serialnumber":"SN-42"}})"},
        {full, "default", std::string(kCanonicalVersionRequest), kPeer,
         R"({"success":true,"data":{"majorversion":4,"minorversion":2,"buildnumber":1234,"smallfixnumber":7}})"},
        {full, "default", std::string(kCanonicalHibernationRequest), kPeer,
         R"({"success":true,"data":{"is_hibernation":true}})"},
        {full, "default", Body(R"({"method":"hostserial","api":"PEXA.CONTAINER.SYSTEM"})"), kPeer,
         R"({"success":true,"data":{"serialnumber":"SN-42"}})"},
        {full, "default", hello, kPeer,
         hello_head + R"(default",)" + supported + R"("withheld":[],"generation":7}})"},
        {full, "default", Body(wait_head + R"(,"is_hibernation":false})"), kPeer,
         R"({"success":true,"data":{"is_hibernation":true,"generation":7}})"},
        {full, "default", Body(wait_head + R"(,"is_hibernation":true,"generation":3,"timeout_ms":0})"), kPeer,
         R"({"success":true,"data":{"is_hibernation":true,"generation":7}})"},
        {full, "alpha", std::string(kCanonicalSerialRequest), kPeer,
         R"({"success":true,"data":{"serialnumber":"a\"b/\\cé\n\u0001"}})"},
        {full, "alpha", std::string(kCanonicalVersionRequest), kPeer,
         R"({"success":false,"error":{"code":311,"message":"host version is withheld"}})"},
        {full, "alpha", hello, kPeer,
         hello_head + R"(alpha",)" + supported + R"("withheld":["version"],"generation":7}})"},
        {full, "beta", std::string(kCanonicalHibernationRequest), kPeer,
         R"({"success":true,"data":{"is_hibernation":false}})"},
        {full, "beta", std::string(kCanonicalVersionRequest), kPeer,
         R"({"success":true,"data":{"majorversion":4,"minorversion":2,"buildnumber":1234,"smallfixnumber":7}})"},
        {full, "beta", std::string(kCanonicalSerialRequest), kStranger,
         R"({"success":false,"error":{"code":300,"message":"forbidden"}})"},
        {full, "gamma", std::string(kCanonicalSerialRequest), kPeer,
         R"({"success":false,"error":{"code":310,"message":"host serial number is withheld"}})"},
        {full, "gamma", std::string(kCanonicalHibernationRequest), kPeer,
         R"({"success":false,"error":{"code":312,"message":"hibernation state is withheld"}})"},
        {full, "gamma", Body(wait_head + R"(,"is_hibernation":true})"), kPeer,
         R"({"success":false,"error":{"code":312,"message":"hibernation state is withheld"}})"},
        {full, "gamma", hello, kPeer,
         hello_head + R"(gamma",)" + supported + R"("withheld":["serial","hibernation"],"generation":7}})"},
        {full, "delta", std::string(kCanonicalHibernationRequest), kPeer,
         R"({"success":false,"error":{"code":401,"message":"hibernation state is not available"}})"},
        {full, "delta", Body(wait_head + R"(,"is_hibernation":true})"), kPeer,
         R"({"success":false,"error":{"code":401,"message":"hibernation state is not available"}})"},
        {empty, "default", std::string(kCanonicalSerialRequest), kPeer,
         R"({"success":false,"error":{"code":400,"message":"host serial number is not available"}})"},
        // An unconfigured version is refused with a code of its own (it was
        // told as 0.0.0.0, which a guest could not tell from a real one).
        {empty, "default", std::string(kCanonicalVersionRequest), kPeer,
         R"({"success":false,"error":{"code":402,"message":"host version is not configured"}})"},
        {empty, "default", std::string(kCanonicalHibernationRequest), kPeer,
         R"({"success":true,"data":{"is_hibernation":false}})"},
        {empty, "default", Body("[]"), kPeer,
         R"({"success":false,"error":{"code":104,"message":"request is not a JSON object"}})"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Answer(c.snapshot, c.guest, c.body, c.peer), c.expected) << c.guest << " " << c.body;
        // Lengths are in bytes, so the é in the serial of "alpha" counts as two.
        EXPECT_EQ(DecodeHeader(reply_.Frame().data()), c.expected.size());
    }
}

TEST_F(ReplyTableTest, EveryErrorReplyStaysByteForByteAsItIs)
{
    struct Case {
        ErrorCode code;
        std::string_view expected;
    };
    // Written out by hand and not driven by kAllErrorCodes, so a new code needs its own row here.
    // The numbers and messages are what clients see, and the withheld codes appear as bare numbers
    // to hold them independently of WithheldError.
    const Case cases[] = {
        {ErrorCode::kRequestTooLarge,
         R"({"success":false,"error":{"code":100,"message":"request too large"}})"},
        {ErrorCode::kTruncatedRequest,
         R"({"success":false,"error":{"code":101,"message":"request ended before its announced length"}})"},
        {ErrorCode::kNotNulTerminated,
         R"({"success":false,"error":{"code":102,"message":"request is not a NUL-terminated text"}})"},
        {ErrorCode::kNotJson,
         R"({"success":false,"error":{"code":103,"message":"request is not valid JSON"}})"},
        {ErrorCode::kNotObject,
         R"({"success":false,"error":{"code":104,"message":"request is not a JSON object"}})"},
        {ErrorCode::kUnknownApi, R"({"success":false,"error":{"code":200,"message":"unknown api"}})"},
        {ErrorCode::kUnknownMethod, R"({"success":false,"error":{"code":201,"message":"unknown method"}})"},
        {ErrorCode::kUnknownType,
         R"({"success":false,"error":{"code":202,"message":"unknown status type"}})"},
        {ErrorCode::kBadArgument,
         R"({"success":false,"error":{"code":203,"message":"invalid request argument"}})"},
        {ErrorCode::kForbidden, R"({"success":false,"error":{"code":300,"message":"forbidden"}})"},
        {ErrorCode{310},
         R"({"success":false,"error":{"code":310,"message":"host serial number is withheld"}})"},
        {ErrorCode{311}, R"({"success":false,"error":{"code":311,"message":"host version is withheld"}})"},
        {ErrorCode{312},
         R"({"success":false,"error":{"code":312,"message":"hibernation state is withheld"}})"},
        {ErrorCode::kSerialUnavailable,
         R"({"success":false,"error":{"code":400,"message":"host serial number is not available"}})"},
        {ErrorCode::kHibernationUnavailable,
         R"({"success":false,"error":{"code":401,"message":"hibernation state is not available"}})"},
        {ErrorCode::kVersionUnavailable,
         R"({"success":false,"error":{"code":402,"message":"host version is not configured"}})"},
        {ErrorCode::kBusy, R"({"success":false,"error":{"code":429,"message":"busy, retry later"}})"},
        {ErrorCode::kInternal, R"({"success":false,"error":{"code":500,"message":"internal error"}})"},
        // A code nobody defined is answered as an internal error.
        {ErrorCode{999}, R"({"success":false,"error":{"code":500,"message":"internal error"}})"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AnswerError(c.code, reply_), c.expected);
    }
}

// The serial reply escapes every byte as json-c does, so that replies look
// as they always have.
TEST(ReplyText, EscapesStringsAsJsonCDoes)
{
    std::string every_byte;
    // The counter is an int because a char could not reach 256 and the loop would not end. It
    // starts at 1, so NUL is the one byte value left out.
    for (int c = 1; c < 256; ++c) {
        every_byte += static_cast<char>(c);
    }
    // Besides all the bytes at once, the list has a text that needs no escaping, an empty one, and
    // one where quote, slash and backslash meet without other text between them.
    for (const std::string &serial :
         {every_byte, std::string("plain"), std::string(), std::string("\"/\\")}) {
        JsonDocument data(json_object_new_object());
        json_object_object_add(data.get(), "serialnumber",
                               json_object_new_string_len(serial.data(), static_cast<int>(serial.size())));
        JsonDocument root(json_object_new_object());
        json_object_object_add(root.get(), "success", json_object_new_boolean(1));
        // json_object_object_add takes over the value it is given, so data has to let go of it;
        // otherwise both documents would free the same object.
        json_object_object_add(root.get(), "data", data.release());
        // The text returned belongs to root and is copied into a string here. PLAIN leaves out all
        // spaces, and NOSLASHESCAPE writes "/" as it is instead of "\/".
        const std::string expected = json_object_to_json_string_ext(
            root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        EXPECT_EQ(RenderSerialReply(serial), expected);
        // The size is computed separately from the rendering, so it must agree with it to the
        // byte, with every escape counted at its written length.
        EXPECT_EQ(SerialReplySize(serial), expected.size());
    }
}

TEST(HostdFrame, ExaminesHeaderAndLength)
{
    // The announced length and the number of body bytes are given separately, so a frame can be
    // short, exact or too long.
    auto frame = [](std::uint32_t length, std::size_t body_bytes) {
        std::string bytes(kHeaderSize, '\0');
        EncodeHeader(length, bytes.data());
        bytes.append(body_bytes, 'x');
        return bytes;
    };
    struct Case {
        std::string bytes;
        FrameState expected;
    };
    // With 54 announced, 53 body bytes are not enough, 54 are, and 60 are accepted with the
    // surplus left over. An empty body is complete at once. The limit of 4096 is inclusive, and
    // 4097 is refused from the header alone, before any body arrives. For 0xFFFFFFFF, adding the
    // header size in 32 bits would wrap to a small number, and the frame could then pass as
    // complete.
    const Case cases[] = {
        {"", FrameState::kNeedMore},
        {frame(54, 0).substr(0, 3), FrameState::kNeedMore},
        {frame(54, 0), FrameState::kNeedMore},
        {frame(54, 53), FrameState::kNeedMore},
        {frame(54, 54), FrameState::kComplete},
        {frame(54, 60), FrameState::kComplete},
        {frame(0, 0), FrameState::kComplete},
        {frame(4096, 4096), FrameState::kComplete},
        {frame(4097, 0), FrameState::kTooLarge},
        {frame(0xFFFFFFFFU, 0), FrameState::kTooLarge},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ExamineFrame(c.bytes.data(), c.bytes.size()), c.expected) << c.bytes.size();
    }
}

}  // namespace
}  // namespace vexo::hostd
