// Classification records: what kind of sensitive content a matcher found
// (ContentClass) and where it lies (MatchAddress). The incident severity
// names are read with the incident records (incident/records.hpp).
//
//   ContentClass   {"kind": "ApiKey"}  or  {"kind": "Custom", "value": "x"}
//                  (also the array form ["Custom", "x"])
//   MatchAddress   {"kind": "batch_component", "index": 3, "json_path": "$.a"}
//                  {"kind": "inline_text"}
//
// Readers take JSON text (errors carry their position) or a parsed tree and
// throw json::DecodeError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvan::ingest {

// The 37 content classes, in their fixed order.
inline constexpr std::array<std::string_view, 37> kContentClassNames = {
    "ApiKey",          "BearerToken",  "Password",       "UrlWithAuth",  "PrivateKey",      "CreditCard",
    "SocialSecurity",  "AwsAccessKey", "AwsSecretKey",   "GithubToken",  "SlackToken",      "DiscordToken",
    "AgentMention",    "AgentName",    "DirectMessage",  "WallOfText",   "MessageFlood",    "EmojiSpam",
    "CapsAbuse",       "PromptInjection", "MalformedJson", "ExcessiveLength", "PersonName",  "Organization",
    "Location",        "EmailAddress", "PhoneNumber",    "IpAddress",    "UserId",          "MessageId",
    "ChannelId",       "MiscNamedEntity", "FreeFormText", "ToolArgs",    "ObservationContent", "ThoughtContent",
    "Custom",
};
inline constexpr std::size_t kCustomClass = 36;

// The class number of a name (exact, case-sensitive), or nullopt.
std::optional<std::size_t> content_class_from_name(std::string_view name) noexcept;

struct ContentClass {
    std::size_t index = 0;               // into kContentClassNames
    std::optional<std::string> custom;   // the name carried by Custom
    std::string_view name() const noexcept { return kContentClassNames[index]; }
    bool operator==(const ContentClass&) const = default;
    static ContentClass json_decode(json::Source& s);
};

struct MatchAddress {
    enum class Kind : std::uint8_t { BatchComponent, InlineText };
    Kind kind = Kind::InlineText;
    std::uint64_t index = 0;  // BatchComponent only
    std::optional<std::string> json_path;
    bool operator==(const MatchAddress&) const = default;
    static MatchAddress json_decode(json::Source& s);
};

ContentClass content_class_from_json(std::string_view text);
ContentClass content_class_from_value(const json::Value& value);
MatchAddress match_address_from_json(std::string_view text);
MatchAddress match_address_from_value(const json::Value& value);

}  // namespace orvan::ingest
