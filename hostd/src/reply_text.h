#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vexo/host_contract.h"
#include "vexo/wire.h"

namespace vexo::hostd {

// The one way a reply's JSON is written, prepared replies and error replies
// included: into a fixed buffer of the largest reply a guest accepts, so
// writing never allocates. What does not fit marks the text overflowed, and
// such a reply is sent as an internal error rather than cut. Strings are
// escaped as json-c writes them with JSON_C_TO_STRING_NOSLASHESCAPE, which
// is how replies have always looked.
class ReplyText {
public:
    void OpenObject() noexcept
    {
        BeginValue();
        Put("{");
        need_comma_ = false;
    }
    void CloseObject() noexcept
    {
        Put("}");
        need_comma_ = true;
    }
    void OpenArray() noexcept
    {
        BeginValue();
        Put("[");
        need_comma_ = false;
    }
    void CloseArray() noexcept
    {
        Put("]");
        need_comma_ = true;
    }
    void Key(std::string_view key) noexcept
    {
        Separate();
        PutString(key);
        Put(":");
        after_key_ = true;
    }
    void String(std::string_view text) noexcept
    {
        BeginValue();
        PutString(text);
        need_comma_ = true;
    }
    void Number(std::uint64_t number) noexcept
    {
        BeginValue();
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        Put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        need_comma_ = true;
    }
    void Bool(bool value) noexcept
    {
        BeginValue();
        Put(value ? "true" : "false");
        need_comma_ = true;
    }
    void Null() noexcept
    {
        BeginValue();
        Put("null");
        need_comma_ = true;
    }

    // {"success":true,"data":{ ... }}: the envelope of every answer.
    void OpenAnswer() noexcept
    {
        OpenObject();
        Key("success");
        Bool(true);
        Key("data");
        OpenObject();
    }
    void CloseAnswer() noexcept
    {
        CloseObject();
        CloseObject();
    }

    std::string_view Text() const noexcept { return {text_.data(), size_}; }
    bool Overflowed() const noexcept { return needed_ > size_; }
    // The size the whole text takes, also when it did not fit.
    std::size_t Needed() const noexcept { return needed_; }

private:
    void Separate() noexcept
    {
        if (need_comma_) {
            Put(",");
        }
        need_comma_ = false;
    }
    void BeginValue() noexcept
    {
        if (!after_key_) {
            Separate();
        }
        after_key_ = false;
    }
    void Put(std::string_view part) noexcept
    {
        needed_ += part.size();
        if (needed_ > size_ + part.size() || part.size() > text_.size() - size_) {
            return;
        }
        std::memcpy(text_.data() + size_, part.data(), part.size());
        size_ += part.size();
    }
    void PutString(std::string_view text) noexcept
    {
        static constexpr char kHex[] = "0123456789abcdef";
        Put("\"");
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            std::string_view escape;
            char control[7] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], '\0'};
            switch (c) {
                case '"':
                    escape = "\\\"";
                    break;
                case '\\':
                    escape = "\\\\";
                    break;
                case '\b':
                    escape = "\\b";
                    break;
                case '\f':
                    escape = "\\f";
                    break;
                case '\n':
                    escape = "\\n";
                    break;
                case '\r':
                    escape = "\\r";
                    break;
                case '\t':
                    escape = "\\t";
                    break;
                default:
                    if (c >= 0x20) {
                        continue;
                    }
                    escape = std::string_view(control, 6);
            }
            Put(text.substr(plain, i - plain));
            Put(escape);
            plain = i + 1;
        }
        Put(text.substr(plain));
        Put("\"");
    }

    std::array<char, wire::kMaxReplyLength> text_;
    std::size_t size_ = 0;
    std::size_t needed_ = 0;
    bool need_comma_ = false;
    bool after_key_ = false;
};

// {"success":true,"data":{"serialnumber":SERIAL}}
inline void WriteSerialAnswer(ReplyText &text, std::string_view serial) noexcept
{
    text.OpenAnswer();
    text.Key(wire::InfoOf(wire::HostFact::kSerial).members[0].name);
    text.String(serial);
    text.CloseAnswer();
}

// The size of the serial reply that carries `serial`, JSON-escaped, also
// when it would not fit.
inline std::size_t SerialReplySize(std::string_view serial) noexcept
{
    ReplyText text;
    WriteSerialAnswer(text, serial);
    return text.Needed();
}

// {"success":false,"error":{"code":N,"message":"..."}}
inline void WriteRefusal(ReplyText &text, const wire::ErrorInfo &error) noexcept
{
    text.OpenObject();
    text.Key("success");
    text.Bool(false);
    text.Key("error");
    text.OpenObject();
    text.Key("code");
    text.Number(static_cast<std::uint64_t>(error.code));
    text.Key("message");
    text.String(error.message);
    text.CloseObject();
    text.CloseObject();
}

}  // namespace vexo::hostd
