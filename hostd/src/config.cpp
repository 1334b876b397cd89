#include "config.h"

#include "config_load.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "log.h"
#include "reply_text.h"
#include "settings.h"
#include "vexo/json_document.h"
#include "vexo/unique_fd.h"
#include "vexo/utf8.h"

namespace vexo::hostd {
namespace {

// Far above any sensible configuration; keeps a wrong path (a device, a log)
// from being slurped.
constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// Names, paths and values from a file or the command line are quoted and
// escaped in messages (QuoteText): a newline in a member name must not forge
// a log line of its own.

enum class ReadStatus { kOk, kMissing, kFailed };

struct ReadResult {
    // Starts as failed, so the early returns after the open only have to fill in the problem.
    ReadStatus status = ReadStatus::kFailed;
    std::string content;
    std::string problem;
};

// Reads a small regular file whole. Non-blocking open, so a FIFO put in the
// place of a file cannot hang start-up or a reload.
ReadResult ReadSmallFile(const std::string &path, std::size_t limit)
{
    ReadResult result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Saved at once, as building the message may change errno.
        const int error = errno;
        result.status = error == ENOENT ? ReadStatus::kMissing : ReadStatus::kFailed;
        result.problem = std::string("cannot open ") + QuoteText(path) + ": " + std::strerror(error);
        return result;
    }
    struct stat info;
    // Asks the open descriptor rather than the path, so the file checked is the file read even if
    // the path is replaced meanwhile. A FIFO that opened without blocking is turned away here.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.problem = QuoteText(path) + " is not a regular file";
        return result;
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.problem = std::string("cannot read ") + QuoteText(path) + ": " + std::strerror(errno);
            return result;
        }
        if (got == 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(got));
        // Counts what was really read instead of relying on a reported size. A file of exactly
        // `limit` bytes passes, and at most one chunk beyond the limit is ever held.
        if (content.size() > limit) {
            result.problem = QuoteText(path) + " is larger than " + std::to_string(limit) + " bytes";
            return result;
        }
    }
    result.status = ReadStatus::kOk;
    result.content = std::move(content);
    return result;
}

// One entry of "guests": its name and the settings it gives itself.
struct GuestOverrides {
    std::string name;
    ConfigOverrides values;
};

// What a file says: the top level's settings and the guests'.
struct FileContents {
    ConfigOverrides top;
    std::vector<GuestOverrides> guests;
};

// Turns the JSON text into optional values, checking types and ranges on the way. The first
// problem throws, with a path such as guests[1].serial in the message, so a caller does not see a
// half-read file.
class FileParser {
public:
    explicit FileParser(const std::string &file) : file_(EscapeText(file)) {}

    // Does not return, which the checks below rely on: they go on to use the value without an else
    // branch.
    [[noreturn]] void Fail(std::string_view member, std::string_view problem) const
    {
        throw ConfigError(file_ + ": member " + QuoteText(member) + ": " + std::string(problem));
    }

    // What the file says, already checked for type and range.
    FileContents Parse(const std::string &text) const
    {
        // The parser is given a C string and takes a NUL as the end of the text, so one inside it
        // has to be found beforehand.
        if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
            throw ConfigError(file_ + ": not valid JSON: contains a NUL byte");
        }
        JsonTokener tokener(json_tokener_new());
        if (!tokener) {
            throw std::bad_alloc();
        }
        json_tokener_set_flags(tokener.get(), JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
        // The terminating NUL ends the text for the parser.
        JsonDocument root(
            json_tokener_parse_ex(tokener.get(), text.c_str(), static_cast<int>(text.size() + 1)));
        const json_tokener_error error = json_tokener_get_error(tokener.get());
        if (!root || error != json_tokener_success ||
            json_tokener_get_parse_end(tokener.get()) != text.size()) {
            // The parser's own error comes first, then text left after a value. "no value" remains
            // for a null root without an error, which is what the text `null` gives.
            const std::string reason = error != json_tokener_success ? json_tokener_error_desc(error)
                                       : root                        ? "unexpected text after the value"
                                                                     : "no value";
            throw ConfigError(file_ + ": not valid JSON: " + reason + " at offset " +
                              std::to_string(json_tokener_get_parse_end(tokener.get())));
        }
        if (!json_object_is_type(root.get(), json_type_object)) {
            throw ConfigError(file_ + ": the configuration must be a JSON object");
        }

        FileContents settings;
        ConfigOverrides &out = settings.top;
        // An unknown name is an error, so a misspelled setting does not silently fall back to its
        // default.
        ForEachMember(root.get(), [&](const std::string &name, json_object *value) {
            if (name == "guests") {
                settings.guests = Guests(value, name);
                return;
            }
            const Setting *setting = FindSetting(name);
            if (setting == nullptr) {
                Fail(name, "unknown member");
            }
            Read(*setting, value, name, out);
        });
        // Can be judged only after all members have been read, since the two may come in either
        // order.
        if (out.serial && out.serial_file) {
            Fail("serial_file", "cannot be used together with \"serial\"");
        }
        return settings;
    }

private:
    // Reads the value of `setting` into its place in `out`.
    void Read(const Setting &setting, json_object *value, const std::string &name, ConfigOverrides &out) const
    {
        // The slot is a pointer to an optional member of ConfigOverrides. Its value type selects
        // the ReadValue variant, so the table entry alone decides how a member is parsed and where
        // it goes.
        std::visit(
            [&](auto slot) {
                using Value = typename std::remove_reference_t<decltype(out.*slot)>::value_type;
                out.*slot = Value(ReadValue<Value>(setting, value, name));
            },
            setting.slot);
    }

    template <typename Value>
    Value ReadValue(const Setting &setting, json_object *value, const std::string &name) const
    {
        // Exactly one branch is compiled for each value type. The checks that depend on the
        // setting itself, its kind and its bounds, happen at run time inside the branch.
        if constexpr (std::is_same_v<Value, std::int64_t>) {
            return Integer(value, name, setting.min, setting.max);
        } else if constexpr (std::is_same_v<Value, std::string>) {
            if (setting.kind == SettingKind::kGroup) {
                if (json_object_is_type(value, json_type_int)) {
                    // A numeric gid becomes decimal text, so 27 and "27" both reach ResolveGroup
                    // as the same string.
                    return std::to_string(Integer(value, name, setting.min, setting.max));
                }
                if (!json_object_is_type(value, json_type_string)) {
                    Fail(name, "must be a group name or a gid");
                }
            }
            // Plain text is taken as it is, even empty or with a NUL in it. Other kinds, group
            // names included, go on to Path, which refuses both.
            if (setting.kind == SettingKind::kText) {
                return String(value, name);
            }
            return Path(value, name);
        } else if constexpr (std::is_same_v<Value, mode_t>) {
            // Taken as a string because JSON has no octal numbers.
            const auto mode = ParseSocketMode(String(value, name));
            if (!mode) {
                Fail(name, "must be an octal permission string such as \"0660\" (at most \"0777\")");
            }
            return *mode;
        } else if constexpr (std::is_same_v<Value, std::vector<uid_t>>) {
            return Ids(value, name, setting.min, setting.max);
        } else if constexpr (std::is_same_v<Value, std::vector<Fact>>) {
            return Facts(value, name);
        } else if constexpr (std::is_same_v<Value, bool>) {
            if (!json_object_is_type(value, json_type_boolean)) {
                Fail(name, "must be true or false");
            }
            return json_object_get_boolean(value) != 0;
        } else {
            // A slot type added to the table without a branch above stops the build here.
            static_assert(std::is_same_v<Value, HostVersion>);
            return Version(value, name, setting.max);
        }
    }

    // Reads the guests in file order. Each entry is completed and checked, also against the
    // earlier ones, before it joins the list.
    std::vector<GuestOverrides> Guests(json_object *value, const std::string &member) const
    {
        if (!json_object_is_type(value, json_type_array)) {
            Fail(member, "must be an array of objects");
        }
        std::vector<GuestOverrides> guests;
        const std::size_t count = json_object_array_length(value);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = member + "[" + std::to_string(i) + "]";
            json_object *entry = json_object_array_get_idx(value, i);
            if (!json_object_is_type(entry, json_type_object)) {
                Fail(path, "must be an object with at least \"name\"");
            }
            GuestOverrides guest;
            // Tells an absent name from an empty one: the first is reported as missing, the second
            // fails ValidGuestName.
            bool named = false;
            ForEachMember(entry, [&](const std::string &name, json_object *setting_value) {
                const std::string setting_path = path + "." + name;
                if (name == "name") {
                    guest.name = String(setting_value, setting_path);
                    named = true;
                    return;
                }
                const Setting *setting = FindSetting(name);
                if (setting == nullptr) {
                    Fail(setting_path, "unknown member");
                }
                // Without this, a setting of the whole daemon would be accepted inside a guest as
                // if it could differ there.
                if (!setting->per_guest) {
                    Fail(setting_path, "applies to every guest and can only be set at the top level");
                }
                Read(*setting, setting_value, setting_path, guest.values);
            });
            const std::string name_path = path + ".name";
            if (!named) {
                Fail(name_path, "is missing");
            }
            if (!ValidGuestName(guest.name)) {
                Fail(name_path, "must be 1 to " + std::to_string(kMaxGuestNameLength) +
                                    " letters, digits, '_', '.' or '-', the first a letter or digit (got " +
                                    QuoteText(guest.name) + ")");
            }
            if (guest.name == kDefaultGuestName) {
                Fail(name_path, "\"default\" is the guest of the top-level socket");
            }
            // The name also makes up the default socket path, so two guests of one name could end
            // up on the same socket.
            for (std::size_t k = 0; k < guests.size(); ++k) {
                if (guests[k].name == guest.name) {
                    Fail(name_path, "the name " + QuoteText(guest.name) + " is taken by " + member + "[" +
                                        std::to_string(k) + "]");
                }
            }
            guests.push_back(std::move(guest));
        }
        return guests;
    }

    template <typename Visit>
    static void ForEachMember(json_object *object, Visit visit)
    {
        // The visitor gets its own copy of the name, but the value stays owned by the document. A
        // JSON null arrives as a null pointer, which the type checks treat as a wrong type.
        json_object_iterator it = json_object_iter_begin(object);
        const json_object_iterator end = json_object_iter_end(object);
        while (!json_object_iter_equal(&it, &end)) {
            visit(std::string(json_object_iter_peek_name(&it)), json_object_iter_peek_value(&it));
            json_object_iter_next(&it);
        }
    }

    std::string String(json_object *value, std::string_view member) const
    {
        if (!json_object_is_type(value, json_type_string)) {
            Fail(member, "must be a string");
        }
        return std::string(json_object_get_string(value),
                           static_cast<std::size_t>(json_object_get_string_len(value)));
    }

    std::string Path(json_object *value, std::string_view member) const
    {
        std::string path = String(value, member);
        if (path.empty()) {
            Fail(member, "must not be empty");
        }
        if (path.find('\0') != std::string::npos) {
            Fail(member, "must not contain a NUL character");
        }
        return path;
    }

    std::int64_t Integer(json_object *value, std::string_view member, std::int64_t min,
                         std::int64_t max) const
    {
        if (!json_object_is_type(value, json_type_int)) {
            // Without a value RangeProblem does return a text, so the dereference is valid, and a
            // wrong type gets the same wording as a number out of range.
            Fail(member, *RangeProblem(std::nullopt, min, max));
        }
        // json-c saturates values past 64 bits, which then fail the range
        // check; the message quotes the number as written.
        const std::int64_t number = json_object_get_int64(value);
        if (const auto problem = RangeProblem(number, min, max)) {
            Fail(member, *problem + " (got " + json_object_to_json_string(value) + ")");
        }
        return number;
    }

    HostVersion Version(json_object *value, const std::string &member, std::int64_t max) const
    {
        if (!json_object_is_type(value, json_type_object)) {
            Fail(member, "must be an object with \"major\", \"minor\", \"build\" and \"smallfix\"");
        }
        // Ties a JSON name to the field it fills and remembers whether it turned up.
        struct Part {
            const char *name;
            std::int32_t HostVersion::*field;
            bool seen;
        };
        Part parts[] = {{"major", &HostVersion::major_number, false},
                        {"minor", &HostVersion::minor_number, false},
                        {"build", &HostVersion::build_number, false},
                        {"smallfix", &HostVersion::smallfix_number, false}};
        HostVersion version;
        ForEachMember(value, [&](const std::string &name, json_object *number) {
            const std::string path = member + "." + name;
            for (Part &part : parts) {
                if (name == part.name) {
                    // The bound is checked before the cast, which relies on `max` fitting into 32
                    // bits.
                    version.*part.field = static_cast<std::int32_t>(Integer(number, path, 0, max));
                    part.seen = true;
                    return;
                }
            }
            Fail(path, "unknown member");
        });
        // All four parts are required, so a shortened version is refused rather than filled up
        // with defaults.
        for (const Part &part : parts) {
            if (!part.seen) {
                Fail(member + "." + part.name, "is missing");
            }
        }
        return version;
    }

    std::vector<uid_t> Ids(json_object *value, const std::string &member, std::int64_t min,
                           std::int64_t max) const
    {
        if (!json_object_is_type(value, json_type_array)) {
            Fail(member, "must be an array of ids");
        }
        // An empty array gives an empty list, which is not the same as leaving the member out: the
        // optional is set, and for a guest it replaces the inherited ids.
        std::vector<uid_t> ids;
        const std::size_t count = json_object_array_length(value);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = member + "[" + std::to_string(i) + "]";
            ids.push_back(static_cast<uid_t>(Integer(json_object_array_get_idx(value, i), path, min, max)));
        }
        return ids;
    }

    std::vector<Fact> Facts(json_object *value, const std::string &member) const
    {
        if (!json_object_is_type(value, json_type_array)) {
            Fail(member, "must be an array of " + FactChoices());
        }
        // A fact named twice is kept twice; later that just sets the same flag again.
        std::vector<Fact> facts;
        const std::size_t count = json_object_array_length(value);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = member + "[" + std::to_string(i) + "]";
            const auto fact = FactFromName(String(json_object_array_get_idx(value, i), path));
            if (!fact) {
                Fail(path, "must be " + FactChoices());
            }
            facts.push_back(*fact);
        }
        return facts;
    }

    // Escaped once in the constructor, so it goes into messages without further quoting.
    std::string file_;
};

// Names where a setting came from in messages: the option when it was given
// on the command line, else the file and member.
class Origin {
public:
    Origin(const std::string &file, bool cli_set, std::string_view option, std::string_view member)
    {
        // A set option names itself; a default file passes its path as the "option".
        text_ = cli_set ? (option.starts_with("--") ? "option " + std::string(option) : EscapeText(option))
                        : EscapeText(file) + ": member " + QuoteText(member);
    }
    [[noreturn]] void Fail(std::string_view problem) const
    {
        throw ConfigError(text_ + ": " + std::string(problem));
    }
    // For ResolveGroup, which throws its own errors and takes the origin as text.
    const std::string &Text() const { return text_; }

private:
    std::string text_;
};

template <typename T>
const std::optional<T> &Pick(const std::optional<T> &cli, const std::optional<T> &file)
{
    return cli ? cli : file;
}

void CheckPath(const Origin &origin, const std::string &path)
{
    // File values have been through Path already; this also covers the ones that came in as
    // overrides.
    if (path.empty()) {
        origin.Fail("must not be empty");
    }
}

// Checks the serial; refuses one whose reply could not be sent whole.
void SetSerial(Guest &guest, std::string serial, const Origin &origin)
{
    if (serial.find('\0') != std::string::npos) {
        origin.Fail("the serial number contains a NUL byte");
    }
    if (!utf8::Valid(serial)) {
        origin.Fail("the serial number is not valid UTF-8");
    }
    const std::size_t reply_size = SerialReplySize(serial);
    if (reply_size > wire::kMaxReplyLength) {
        origin.Fail("the serial number is too long: its reply would take " + std::to_string(reply_size) +
                    " bytes, at most " + std::to_string(wire::kMaxReplyLength) + " fit");
    }
    guest.serial = std::move(serial);
}

std::string SerialFromFile(const std::string &path, const Origin &origin)
{
    ReadResult read = ReadSmallFile(path, kMaxSerialFileSize);
    // A missing file fails here like an unreadable one; only LoadConfig, for the default file,
    // turns the error into a note.
    if (read.status != ReadStatus::kOk) {
        origin.Fail(read.problem);
    }
    // The kernel's DMI files end with one newline that is not part of the value.
    if (!read.content.empty() && read.content.back() == '\n') {
        // Takes off a single newline: "X1\n\n" becomes "X1\n".
        read.content.pop_back();
    }
    return std::move(read.content);
}

// The facts and allow lists that a guest may set for itself. What `values`
// leaves unset stays as it is: the top level's, for a guest of "guests".
template <typename OriginOf>
void ApplyGuestSettings(Guest &guest, const ConfigOverrides &values, const OriginOf &origin_of)
{
    if (values.serial) {
        SetSerial(guest, *values.serial, origin_of("serial"));
    }
    if (values.version) {
        const Origin origin = origin_of("version");
        for (std::int32_t number : {values.version->major_number, values.version->minor_number,
                                    values.version->build_number, values.version->smallfix_number}) {
            if (const auto problem = RangeProblem(number, 0, kMaxVersionNumber)) {
                origin.Fail(*problem + " (got " + std::to_string(number) + ")");
            }
        }
        guest.version = *values.version;
    }
    if (values.hibernation_flag_file) {
        CheckPath(origin_of("hibernation_flag_file"), *values.hibernation_flag_file);
        guest.hibernation_flag_file = *values.hibernation_flag_file;
    }
    if (values.allowed_uids) {
        guest.allowed_uids = *values.allowed_uids;
    }
    if (values.allowed_gids) {
        guest.allowed_gids = *values.allowed_gids;
    }
    if (values.withhold) {
        guest.withheld = {};
        for (Fact fact : *values.withhold) {
            guest.withheld[static_cast<std::size_t>(fact)] = true;
        }
    }
}

// An option given on the command line applies to every guest: it replaces
// what a guest of the file sets for itself, which is dropped here (the
// guest then takes the top level's value, the option's) and noted. Only the
// socket stays each guest's own.
void DropWhatOptionsReplace(ConfigOverrides &own, const ConfigOverrides &cli, const std::string &entry,
                            std::vector<std::string> &notes)
{
    const auto replaced = [&](std::string_view option, std::string_view member) {
        notes.push_back("option " + std::string(option) + " applies to every guest: it replaces " + entry +
                        "." + std::string(member));
    };
    for (const Setting &setting : kSettings) {
        if (!setting.per_guest || setting.member == "socket") {
            continue;
        }
        std::visit(
            [&](auto slot) {
                if ((cli.*slot).has_value() && (own.*slot).has_value()) {
                    (own.*slot).reset();
                    replaced(setting.option, setting.member);
                }
            },
            setting.slot);
    }
    // Either serial option stands for the serial as a whole.
    if (cli.serial_file && own.serial) {
        own.serial.reset();
        replaced("--serial-file", "serial");
    }
}

// The guests of the file, each falling back to the top level (the default
// guest) for what it does not set.
void AddGuests(Config &config, const std::vector<GuestOverrides> &entries, const std::string &file,
               const ConfigOverrides &cli)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const GuestOverrides &entry = entries[i];
        const std::string path = "guests[" + std::to_string(i) + "]";
        const auto origin = [&](std::string_view member) {
            return Origin(file, false, "", path + "." + std::string(member));
        };
        Guest guest = static_cast<const Guest &>(config);
        guest.name = entry.name;
        guest.socket_path = entry.values.socket_path.value_or(GuestSocketPath(entry.name));
        if (guest.socket_path.size() > kMaxSocketPathLength) {
            origin("socket").Fail("the socket path is longer than " + std::to_string(kMaxSocketPathLength) +
                                  " bytes");
        }
        for (std::size_t k = 0; k < config.GuestCount(); ++k) {
            if (config.GuestAt(k).socket_path == guest.socket_path) {
                origin("socket").Fail("the socket " + QuoteText(guest.socket_path) + " is the guest " +
                                      QuoteText(config.GuestAt(k).name) + "'s already");
            }
        }
        ConfigOverrides own = entry.values;
        DropWhatOptionsReplace(own, cli, path, config.notes);
        ApplyGuestSettings(guest, own, origin);
        config.guests.push_back(std::move(guest));
    }
}

}  // namespace

std::string GuestSocketPath(std::string_view name)
{
    return std::string(kGuestSocketDirectory) + "/" + std::string(name) + "/" + kGuestSocketName;
}

bool ValidGuestName(std::string_view name)
{
    // Compares ASCII ranges, so the result does not depend on the locale. The name becomes a
    // directory in GuestSocketPath: '/' is not among the permitted characters, and a first letter
    // or digit rules out "." and "..".
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || name.size() > kMaxGuestNameLength || !alnum(name[0])) {
        return false;
    }
    for (const char c : name) {
        if (!alnum(c) && c != '_' && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> RangeProblem(std::optional<std::int64_t> value, std::int64_t min, std::int64_t max)
{
    // An empty result means that the value is fine. Both bounds are allowed values, and a missing
    // value is a problem in any case.
    if (value && *value >= min && *value <= max) {
        return std::nullopt;
    }
    return "must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string FactChoices()
{
    std::string text;
    for (std::size_t i = 0; i < kFactCount; ++i) {
        // Appended piece by piece: GCC 12 warns -Wrestrict, wrongly, about
        // a quote added in front of a temporary string when optimising.
        text.append(i == 0 ? "" : i + 1 == kFactCount ? " or " : ", ");
        text.append("\"").append(kFacts[i].name).append("\"");
    }
    return text;
}

std::optional<HostVersion> ParseDottedVersion(std::string_view text)
{
    std::int32_t numbers[4];
    const char *cursor = text.data();
    const char *const end = text.data() + text.size();
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (cursor == end || *cursor != '.') {
                return std::nullopt;
            }
            ++cursor;
        }
        // from_chars accepts no sign or blanks, which is what we want.
        if (cursor == end || *cursor < '0' || *cursor > '9') {
            // The digit test is what keeps out a minus sign, which from_chars accepts for a signed
            // type.
            return std::nullopt;
        }
        // A number too large for 32 bits, such as 2147483648, comes back as an error. Leading
        // zeros are accepted, so "007" is 7. The upper limit for a version number is applied in
        // LoadConfig.
        const auto [next, error] = std::from_chars(cursor, end, numbers[i]);
        if (error != std::errc() || numbers[i] < 0) {
            return std::nullopt;
        }
        cursor = next;
    }
    // Refuses anything after the fourth number, as in "1.2.3.4.5" or with a trailing blank.
    if (cursor != end) {
        return std::nullopt;
    }
    return HostVersion{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<mode_t> ParseSocketMode(std::string_view text)
{
    // At most four digits, so the value stays within 07777 and cannot overflow.
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '7') {
            return std::nullopt;
        }
        // "0660" goes through 0, 6 and 54 to 432, which is 0660 in octal.
        value = value * 8 + static_cast<unsigned>(digit - '0');
    }
    // Four digits can still exceed the permission bits: "1777" is 1023, above 511, and is refused.
    return value > 0777 ? std::nullopt : std::optional<mode_t>(static_cast<mode_t>(value));
}

gid_t ResolveGroup(const std::string &group, const std::string &origin)
{
    if (group.empty()) {
        throw ConfigError(origin + ": the group must not be empty");
    }
    // Text made of digits alone is taken as a gid without a lookup, so the group need not exist,
    // and a group whose name is all digits cannot be chosen by that name.
    if (group.find_first_not_of("0123456789") == std::string::npos) {
        // Wider than a gid, so that a value somewhat too large is still read and fails the
        // comparison instead of wrapping round; one beyond 64 bits makes from_chars report an
        // error.
        std::uint64_t gid = 0;
        const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), gid);
        if (error != std::errc() || end != group.data() + group.size() ||
            gid > static_cast<std::uint64_t>(kMaxId)) {
            throw ConfigError(origin + ": gid " + group + " is out of range");
        }
        return static_cast<gid_t>(gid);
    }
    std::vector<char> buffer(16384);
    struct group entry;
    struct group *found = nullptr;
    for (;;) {
        const int error = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer was too small for the entry: double it and ask again. From 16 KiB this goes
        // up to 4 MiB, where ERANGE is reported like any other error.
        if (error == ERANGE && buffer.size() < (1U << 22)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // getgrnam_r returns its error code directly, so errno is not consulted.
        if (error != 0) {
            throw ConfigError(origin + ": cannot look up group " + QuoteText(group) + ": " +
                              std::strerror(error));
        }
        break;
    }
    // A successful lookup without an entry is how an unknown group shows.
    if (found == nullptr) {
        throw ConfigError(origin + ": no group named " + QuoteText(group));
    }
    return found->gr_gid;
}

namespace {

// The command line's value of each setting where it gives one, else the
// file's; `from_cli` tells which.
struct Merged {
    ConfigOverrides values;
    // Indexed in the same order as kSettings.
    std::array<bool, kSettings.size()> from_cli{};
};

Merged Merge(const ConfigOverrides &cli, ConfigOverrides file)
{
    // Either serial option replaces both of the file's serial settings.
    if (cli.serial || cli.serial_file) {
        // With a serial file on the command line and a serial in the file, both would otherwise be
        // set after the merge, and LoadConfig, which looks at the serial first, would use the
        // file's.
        file.serial.reset();
        file.serial_file.reset();
    }
    Merged merged;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        std::visit(
            [&](auto slot) {
                // Each setting is taken whole from one side: a list on the command line replaces
                // the file's list. An empty list counts as given, because the optional holds a
                // value.
                merged.from_cli[i] = (cli.*slot).has_value();
                merged.values.*slot = merged.from_cli[i] ? cli.*slot : file.*slot;
            },
            kSettings[i].slot);
    }
    return merged;
}

void CheckSocketPath(const Origin &origin, const std::string &path)
{
    CheckPath(origin, path);
    if (path.size() > kMaxSocketPathLength) {
        origin.Fail("the socket path is longer than " + std::to_string(kMaxSocketPathLength) + " bytes");
    }
}

// The guests' shared socket: its path, mode and group.
template <typename OriginOf>
void ApplyGuestSocket(const ConfigOverrides &values, const OriginOf &origin_of, Config &config)
{
    if (values.socket_path) {
        CheckSocketPath(origin_of("socket"), *values.socket_path);
        config.socket_path = *values.socket_path;
    }
    if (values.socket_mode) {
        config.socket_mode = *values.socket_mode;
    }
    if (values.socket_group) {
        config.socket_group = ResolveGroup(*values.socket_group, origin_of("socket_group").Text());
    }
}

// The default thread count: the CPUs this process may use, which a service's
// CPUAffinity= or a container's cpuset may make fewer than the machine has.
unsigned UsableCpuThreads()
{
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    return static_cast<unsigned>(std::min<std::int64_t>(std::max(cpus, 1), kMaxThreads));
}

// Every integer setting that is given, checked against its range.
template <typename OriginOf>
void ApplyIntegerSettings(const ConfigOverrides &values, const OriginOf &origin_of, Config &config)
{
    for (const Setting &setting : kSettings) {
        if (setting.kind != SettingKind::kInteger) {
            continue;
        }
        const auto slot = std::get<std::optional<std::int64_t> ConfigOverrides::*>(setting.slot);
        if (const auto &value = values.*slot) {
            if (const auto problem = RangeProblem(*value, setting.min, setting.max)) {
                origin_of(setting.member).Fail(*problem + " (got " + std::to_string(*value) + ")");
            }
            setting.apply(config, *value);
        }
    }
}

// Without "serial", a file gives the serial: "serial_file", else the
// default one (`default_file`, empty for none).
template <typename OriginOf>
void ApplySerialFile(const ConfigOverrides &values, const std::string &default_file,
                     const OriginOf &origin_of, Config &config)
{
    if (!values.serial && values.serial_file) {
        const Origin origin = origin_of("serial_file");
        CheckPath(origin, *values.serial_file);
        SetSerial(config, SerialFromFile(*values.serial_file, origin), origin);
    } else if (!values.serial && !default_file.empty()) {
        // The DMI file is often readable by root only, or absent in a VM;
        // that leaves the serial unknown, which is answered as such.
        try {
            SetSerial(config, SerialFromFile(default_file, Origin(default_file, true, default_file, "")),
                      Origin(default_file, true, default_file, ""));
        } catch (const ConfigError &error) {
            config.notes.push_back(std::string("host serial number unknown: ") + error.what());
        }
    }
}

// The admin socket, the metrics file and the audit lines.
template <typename OriginOf>
void ApplyMonitoring(const ConfigOverrides &values, const OriginOf &origin_of, Config &config)
{
    if (values.admin_socket) {
        CheckSocketPath(origin_of("admin_socket"), *values.admin_socket);
        config.admin_socket = *values.admin_socket;
        config.admin_socket_configured = true;
    }
    if (values.admin_group) {
        config.admin_group = ResolveGroup(*values.admin_group, origin_of("admin_group").Text());
    }
    if (values.metrics_file) {
        CheckPath(origin_of("metrics_file"), *values.metrics_file);
        config.metrics_file = *values.metrics_file;
    }
    config.audit_hostserial = values.audit_hostserial.value_or(false);
}

}  // namespace

std::shared_ptr<const Config> LoadConfig(const LoadRequest &request)
{
    auto config = std::make_shared<Config>();
    FileContents from_file;
    const std::string &file = request.config_path;

    ReadResult read = ReadSmallFile(file, kMaxConfigFileSize);
    if (read.status == ReadStatus::kOk) {
        from_file = FileParser(file).Parse(read.content);
        config->source_file = file;
    } else if (read.status == ReadStatus::kFailed || request.config_required) {
        throw ConfigError(EscapeText(file) + ": " + read.problem);
    }
    const Merged merged = Merge(request.overrides, std::move(from_file.top));
    const ConfigOverrides &values = merged.values;
    const auto origin_of = [&](std::string_view member) {
        for (std::size_t i = 0; i < kSettings.size(); ++i) {
            if (kSettings[i].member == member) {
                return Origin(file, merged.from_cli[i], kSettings[i].option, member);
            }
        }
        return Origin(file, false, "", member);
    };

    ApplyGuestSocket(values, origin_of, *config);
    config->threads = UsableCpuThreads();
    ApplyIntegerSettings(values, origin_of, *config);
    ApplyGuestSettings(*config, values, origin_of);
    ApplySerialFile(values, request.default_serial_file, origin_of, *config);
    ApplyMonitoring(values, origin_of, *config);
    AddGuests(*config, from_file.guests, file, request.overrides);
    return config;
}

namespace internal {

std::uint64_t NextStoreGeneration() noexcept
{
    // Shared by all callers and counted from 1. The atomic increment gives concurrent callers
    // different numbers; relaxed order is enough for that, but the number does not make other
    // memory visible between threads.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace vexo::hostd
