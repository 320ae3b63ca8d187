// No piece of a password in an error text, whatever the connection string:
// random passwords of many shapes in every form a connection string takes,
// through the parse the engine runs and the texts libpq and the server
// write about what libpq read from the string.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/utf8.hpp"
#include "store/dsn_redaction.hpp"
#include "store/open_error.hpp"
#include "store/pg.hpp"

using namespace orvan::store;

namespace {

std::string decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string encoded(std::string_view s) {
    std::string out;
    char buf[4];
    for (const unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%%%02x", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
    }
    return out;
}

// Every piece of four bytes of `secret` that `text` shows.
std::vector<std::string> shown_pieces(std::string_view text, std::string_view secret) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
        if (text.find(secret.substr(i, 4)) != std::string_view::npos) out.emplace_back(secret.substr(i, 4));
    }
    return out;
}

bool shares_a_piece(std::string_view text, std::string_view secret) { return !shown_pieces(text, secret).empty(); }

// What libpq reads from `dsn`, keyword to value; or its message when it
// cannot read it.
struct Read {
    std::map<std::string, std::string> values;
    std::string failure;
    bool ok() const { return failure.empty(); }
    std::string get(const char* k) const {
        auto it = values.find(k);
        return it == values.end() ? std::string() : it->second;
    }
};

Read libpq_reads(const std::string& dsn) {
    Read out;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
    if (!opts) out.failure = err ? err : "out of memory";
    if (err) PQfreemem(err);
    if (!opts) return out;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (o->val) out.values[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
    return out;
}

std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> out(1);
    for (const char x : s) {
        if (x == c) {
            out.emplace_back();
        } else {
            out.back().push_back(x);
        }
    }
    return out;
}

// What libpq and the server quote in their texts about a connection made
// with what libpq read ("connection to server at "h", port p failed",
// "could not translate host name "h"", "... on socket "/d/.s.PGSQL.p"",
// "invalid port number: "p"", "... for user "u"", "database "d" does not
// exist", "invalid sslmode value: "v"", ...): every host, port, socket
// folder, user, database and option value, one line each.
std::string texts_about(const Read& read) {
    std::string out;
    const auto hosts = split(read.get("host"), ',');
    const auto ports = split(read.get("port"), ',');
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string& p = ports.size() == hosts.size() ? ports[i] : ports[0];
        out += "at \"" + hosts[i] + "\", port " + p + " failed\n";
        out += "socket \"" + hosts[i] + "/.s.PGSQL." + p + "\"\n";
        out += "number: \"" + p + "\"\n";
    }
    for (const auto& [k, v] : read.values) {
        if (k != "password" && k != "sslpassword") out += k + " \"" + v + "\"\n";
    }
    return out;
}

// ---------------------------------------------------------------- shapes

struct Shaper {
    std::mt19937_64 rng;
    std::string pick(std::string_view from, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(from[rng() % from.size()]);
        return out;
    }
    std::size_t between(std::size_t a, std::size_t b) { return a + rng() % (b - a + 1); }
};

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kDigits = "0123456789";
// Printable ASCII but for '@' and '/', and bytes of UTF-8 text.
constexpr std::string_view kWide =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !\"#$%&'()*+,-.:;<=>?[\\]^_`{|}~"
    "\xC3\xA9\xE2\x82\xAC";

// A password of one of the shapes that have shown in error texts.
std::string password(Shaper& s) {
    switch (s.rng() % 9) {
        case 0: return s.pick(kAlnum, s.between(6, 24));
        case 1: return s.pick(kDigits, s.between(6, 12));  // read as a port
        case 2: {  // starts as another host, the query or a port list
            static constexpr std::string_view kStarts[] = {"?", ",", "#", ":"};
            const std::string lead = s.rng() % 2 ? std::string(kStarts[s.rng() % 4])
                                                 : s.pick(kDigits, s.between(1, 5)) + (s.rng() % 2 ? "," : "?");
            return lead + s.pick(kAlnum, s.between(6, 16));
        }
        case 3: {  // quoted or braced, the quote closed early
            static constexpr std::pair<char, char> kQuotes[] = {{'\'', '\''}, {'"', '"'}, {'{', '}'}};
            const auto [open, close] = kQuotes[s.rng() % 3];
            static constexpr std::string_view kRests[] = {"", "&", "%zz", "=", " "};
            return open + s.pick(kAlnum, s.between(2, 8)) + close + std::string(kRests[s.rng() % 5]) +
                   s.pick(kAlnum, s.between(4, 12));
        }
        case 4: return s.pick(kWide, s.between(4, 24));
        case 5: {  // with an unencoded '@', once or more
            std::string p = s.pick(kAlnum, s.between(6, 20));
            for (std::size_t n = s.between(1, 3); n > 0; --n) p.insert(s.rng() % (p.size() + 1), "@");
            return p;
        }
        case 6: {  // with '/' and '@' both
            std::string p = s.pick(kWide, s.between(6, 20));
            p.insert(s.rng() % (p.size() + 1), "/");
            p.insert(s.rng() % (p.size() + 1), "@");
            return p;
        }
        case 7: return s.pick(kAlnum, s.between(2, 6)) + "%" + s.pick("0123456789abcdefABCDEFzg", 2) +
                       s.pick(kAlnum, s.between(2, 10));
        default: return s.pick(kAlnum, s.between(1, 3));  // shorter than a hidden piece
    }
}

// The forms a connection string puts a password in. `pw` is as the writer
// typed it; `named` tells whether the form names user "app" on
// 127.0.0.1:1 apart from the password.
struct Form {
    std::string name;
    std::function<std::string(const std::string& pw)> make;
    bool named = false;
    bool unsplit = false;  // the password may hold no '@' or '/' (the form could not tell it from a host)
};

std::vector<Form> forms() {
    return {
        {"user-info", [](auto& p) { return "postgresql://app:" + p + "@127.0.0.1:1/db"; }, true},
        {"user-info encoded", [](auto& p) { return "postgres://app:" + encoded(p) + "@127.0.0.1:1/db"; }, true},
        {"user-info, two hosts",
         [](auto& p) { return "postgresql://app:" + p + "@127.0.0.1:1,127.0.0.2:2/db?sslmode=disable"; }, true},
        {"no host", [](auto& p) { return "postgresql://app:" + p; }, false, true},
        {"no host, database", [](auto& p) { return "postgres://app:" + p + "/db"; }, false, true},
        {"no host, IPv6", [](auto& p) { return "postgresql://[::1]:" + p; }, false, true},
        {"host list", [](auto& p) { return "postgresql://127.0.0.1:1,:" + p; }, false, true},
        {"query", [](auto& p) { return "postgresql://app@127.0.0.1:1/db?password=" + p; }, true},
        {"query encoded",
         [](auto& p) {
             return "postgresql://app@127.0.0.1:1/db?sslmode=disable&password=" + encoded(p) +
                    "&application_name=x";
         },
         true},
        {"query key encoded", [](auto& p) { return "postgresql://app@127.0.0.1:1/db?pass%77ord=" + encoded(p); },
         true},
        {"no user-info, query", [](auto& p) { return "postgresql://127.0.0.1:5432/db?user=app&password=" + p; }, true},
        {"query, socket folder",
         [](auto& p) { return "postgresql://app@/db?host=/nonexistent-" + encoded(p) + "&password=" + encoded(p); }},
        {"socket folder", [](auto& p) { return "postgresql://app:" + encoded(p) + "@/db?host=/nonexistent-" + encoded(p); }},
        {"host", [](auto& p) { return "postgresql://app:" + encoded(p) + "@" + encoded(p) + "/db"; }},
        {"service", [](auto& p) { return "postgresql://app:" + encoded(p) + "@127.0.0.1:1/db?service=" + encoded(p); },
         true},
        {"IPv6", [](auto& p) { return "postgresql://app:" + p + "@[::1]:1/db"; }},
        // Strings the engine refuses unread.
        {"scheme typo", [](auto& p) { return "postgresql:/app:" + p + "@127.0.0.1:1/db"; }},
        {"scheme case", [](auto& p) { return "POSTGRESQL://app:" + p + "@127.0.0.1:1/db"; }},
        {"other scheme", [](auto& p) { return "jdbc:postgresql://app:" + p + "@h/db"; }},
        {"no scheme", [](auto& p) { return "app:" + p + "@127.0.0.1:1/db"; }},
        {"key=value", [](auto& p) { return "host=h user=app password=" + p + " dbname=d"; }},
        {"semicolons", [](auto& p) { return "Host=h;Username=app;Password=" + p + ";Database=d"; }},
        {"braces", [](auto& p) { return "Driver={PostgreSQL Unicode};Server=h;Uid=app;Pwd={" + p + "};"; }},
    };
}

// The error text the engine may give for `dsn`: its refusal of a string of
// no known form, or of one libpq cannot read; or, once libpq has read it,
// the texts about what was read, with the password hidden.
std::string error_text(const std::string& dsn, const Read& read) {
    if (!dsn.starts_with("postgresql://") && !dsn.starts_with("postgres://")) return unrecognized_dsn_text(dsn);
    if (!read.ok()) return unreadable_dsn_text(read.failure);
    return redact_secrets_in(texts_about(read), password_texts(dsn, read.get("password"), read.get("sslpassword")));
}

// Whether a connection with what libpq read fails at once on this machine,
// with no name to look up and no server that could answer: every host a
// numeric address or a socket folder that does not exist, every port 1 or 2.
bool fails_at_once(const Read& read) {
    for (const std::string& h : split(read.get("host"), ',')) {
        const bool numeric = h.find_first_of(".:") != std::string::npos &&
                             h.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
        if (!numeric && !h.starts_with("/nonexistent")) return false;
    }
    for (const std::string& p : split(read.get("port"), ',')) {
        if (p != "1" && p != "2") return false;
    }
    return true;
}

bool has_part(const std::string& pw, std::string_view part) {
    std::string cur;
    for (const char c : pw + ":") {
        if (std::string_view(":@/?,&=").find(c) != std::string_view::npos) {
            if (cur == part) return true;
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return false;
}

}  // namespace

TEST(DsnRedaction, NoPieceOfARandomPasswordInAnyErrorText) {
    std::uint64_t seed = 20240541;
    if (const char* s = std::getenv("ORVAN_REDACTION_SEED")) seed = std::strtoull(s, nullptr, 10);
#if defined(__SANITIZE_ADDRESS__)
    const int passwords = 1'000;  // the sanitizers look for memory faults, not for more shapes
#else
    const int passwords = 10'000;
#endif
    Shaper shaper{std::mt19937_64(seed)};
    const auto all = forms();
    std::map<std::string, int> leaks, hidden_names, read_forms;
    auto leak = [&](const std::string& where, const std::string& pw, const std::string& text, const std::string& dsn) {
        for (const std::string& secret : {pw, decoded(pw)}) {
            const auto shown = shown_pieces(text, secret);
            if (!shown.empty() && ++leaks[where] <= 3) {
                ADD_FAILURE() << where << ": " << ::testing::PrintToString(shown) << " of "
                              << ::testing::PrintToString(pw) << " in " << ::testing::PrintToString(text)
                              << " (dsn " << ::testing::PrintToString(dsn) << ")";
            }
        }
    };
    // A name shown apart from the password stays shown, unless the password
    // (as typed, read, or percent-encoded) shares a piece with its line.
    auto kept = [&](const std::string& where, const std::string& pw, const std::string& text,
                    const std::string& line, const std::string& dsn) {
        if (text.find(line) != std::string::npos || shares_a_piece(line, pw) || shares_a_piece(line, decoded(pw)) ||
            shares_a_piece(line, encoded(pw)))
            return;
        if (++hidden_names[where] <= 3) {
            ADD_FAILURE() << where << ": " << ::testing::PrintToString(line) << " hidden in "
                          << ::testing::PrintToString(text) << " (dsn " << ::testing::PrintToString(dsn) << ")";
        }
    };
    int opened = 0;
    for (int n = 0; n < passwords; ++n) {
        const std::string pw = password(shaper);
        std::vector<std::pair<const Form*, std::string>> at_once;
        for (const Form& form : all) {
            if (form.unsplit && pw.find_first_of("@/") != std::string::npos) continue;
            const std::string dsn = form.make(pw);
            const Read read = libpq_reads(dsn);
            const std::string text = error_text(dsn, read);
            leak(form.name, pw, text, dsn);
            if (!read.ok()) continue;
            if (fails_at_once(read)) at_once.emplace_back(&form, dsn);
            if (!form.named) continue;
            ++read_forms[form.name];
            if (read.get("user") == "app" && !has_part(pw, "app")) kept(form.name, pw, text, "user \"app\"\n", dsn);
            const std::string port = split(read.get("port"), ',')[0];
            if (split(read.get("host"), ',')[0] == "127.0.0.1" && (port == "1" || port == "5432"))
                kept(form.name, pw, text, "at \"127.0.0.1\", port " + port + " failed\n", dsn);
        }
        // One of them opened for real: libpq's own texts, through the
        // engine's opening.
        if (at_once.empty()) continue;
        const auto& [form, dsn] = at_once[shaper.rng() % at_once.size()];
        std::string text;
        try {
            open_postgres_store(dsn, {});
        } catch (const StoreOpenError& e) {
            text = e.what();
        }
        ++opened;
        // The engine's own words before libpq's text are no part of the string.
        constexpr std::string_view kStep = "migrations: migration: dedicated connect: ";
        leak(form->name + " (opened)", pw, text.starts_with(kStep) ? text.substr(kStep.size()) : text, dsn);
        if (form->named && text.find("Connection refused") != std::string::npos &&
            split(libpq_reads(dsn).get("host"), ',')[0] == "127.0.0.1")
            kept(form->name + " (opened)", pw, text, "1\", port 1 failed: Con", dsn);
    }
    EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks) << " (seed " << seed << ")";
    EXPECT_TRUE(hidden_names.empty()) << ::testing::PrintToString(hidden_names) << " (seed " << seed << ")";
    // Enough of them were read by libpq, and opened, to mean something.
    EXPECT_GT(opened, passwords / 2);
    for (const Form& form : all) {
        if (form.named) {
            EXPECT_GT(read_forms[form.name], passwords / 10) << form.name;
        }
    }
}

// The issue's shapes one by one, with what an error text then reads.
TEST(DsnRedaction, RefusalsQuoteNothingOfTheString) {
    const std::pair<std::string, std::string> cases[] = {
        // Not read by libpq at all.
        {"postgresql://app:?Kq7vWz9xLm", "missing key/value separator \"=\" in a query parameter in the connection string"},
        {"postgresql://app:12?Kq7vWz9xLm", "missing key/value separator \"=\" in a query parameter in the connection string"},
        {"postgresql://app@h/db?password='Kq7v'Wz9x%zzLm", "invalid percent-encoded token in the connection string"},
        {"postgresql://app@h/db?password='Kq7v'&Wz9xLmPq",
         "missing key/value separator \"=\" in a query parameter in the connection string"},
        {"postgresql://app@h/db?password=Kq7v=Wz9xLmPq",
         "extra key/value separator \"=\" in a query parameter in the connection string"},
        {"postgresql://app@h/db?password=Kq7v&Wz9x=LmPq",
         "query parameter that names no connection option in the connection string"},
        {"postgresql://app:Kq7vWz9x@[a,[a,[a,", "IPv6 host address without its closing \"]\" in the connection string"},
        {"postgresql://app:Kq7vWz9x@[]/db", "empty IPv6 host address in the connection string"},
        {"postgresql://app:Kq7vWz9x@[::1]x/db",
         "unexpected character after an IPv6 host address (expected \":\" or \"/\") in the connection string"},
        {"postgresql://app@h/db?password=Kq7v%00Wz9x", "forbidden value %00 in a percent-encoded value in the connection string"},
        // Read, but a port or mode libpq does not take: what may be the
        // password hidden in it.
        {"postgresql://app:93817264", "invalid port number: \"***\""},
        {"postgresql://app:PW/x@localhost/db", "invalid port number: \"***\""},
        {"postgresql://app@127.0.0.1:1/db?sslmode=Kq7vWz9x&password=Kq7vWz9x", "invalid sslmode value: \"***\""},
        {"postgresql://app@127.0.0.1:99999/db?password=Kq7vWz9x", "invalid port number: \"99999\""},
    };
    for (const auto& [dsn, text] : cases) {
        try {
            parse_pg_dsn(dsn);
            ADD_FAILURE() << dsn << " was read";
        } catch (const PgError& e) {
            EXPECT_EQ(e.what(), text) << dsn;
        }
    }
    EXPECT_EQ(unreadable_dsn_text("a message of another version: \"postgresql://app:Kq7vWz9x@h\""),
              "libpq cannot read the connection string");
}

TEST(DsnRedaction, OnlyThePasswordIsHiddenInTextsAboutAStringLibpqRead) {
    // (connection string, a text libpq or the server writes about it, the text shown)
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // No '@': "user:password" read as a host and its port, or a host list.
        {"postgresql://app:,Kq7vWz9xLm", "could not translate host name \"Kq7vWz9xLm\" to address",
         "could not translate host name \"***\" to address"},
        {"postgresql://app:12,Kq7vWz9xLm", "could not translate host name \"Kq7vWz9xLm\" to address",
         "could not translate host name \"***\" to address"},
        {"postgresql://app:12,Kq", "could not translate host name \"Kq\" to address",
         "could not translate host name \"***\" to address"},
        // ... unless the string gives libpq a password: then it names a port.
        {"postgresql://localhost:5432/db?password=Kq7vWz9x", "connection to server at \"localhost\" (::1), port 5432 failed",
         "connection to server at \"localhost\" (::1), port 5432 failed"},
        {"postgresql://localhost:5432/db", "connection to server at \"localhost\" (::1), port 5432 failed",
         "connection to server at \"localhost\" (::1), port *** failed"},
        // An unencoded '@' (or '/' and '@') in the password: libpq takes the
        // rest for a host or a database.
        {"postgresql://app:s3cr@t-Pa55w0rd@127.0.0.1:1/db",
         "could not translate host name \"t-Pa55w0rd@127.0.0.1\" to address",
         "could not translate host name \"***@127.0.0.1\" to address"},
        {"postgresql://app:ab@cd@127.0.0.1:1/db", "could not translate host name \"cd@127.0.0.1\" to address",
         "could not translate host name \"***@127.0.0.1\" to address"},
        {"postgresql://app:Kq7v@Wz9x/Lm3q@127.0.0.1:1/db", "could not translate host name \"Wz9x\" to address",
         "could not translate host name \"***\" to address"},
        // ... or takes what follows for a host in brackets, a '?' in it no query.
        {"postgresql://app:Kq@[7v?Wz9x]/Lm@127.0.0.1:1/db", "could not translate host name \"7v?Wz9x\" to address",
         "could not translate host name \"***\" to address"},
        // A percent-encoded '@' in a query's password hides neither the
        // port nor the user.
        {"postgresql://app@127.0.0.1:5432/db?password=Kq7v%40Wz9x",
         "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user \"app\"",
         "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user \"app\""},
        // The password wherever else the string names it, as read or as written.
        {"postgresql://app:Pa55w0rd-x@/db?host=/nonexistent-Pa55w0rd-x",
         "connection to server on socket \"/nonexistent-Pa55w0rd-x/.s.PGSQL.5432\" failed",
         "connection to server on socket \"/nonexistent-***/.s.PGSQL.5432\" failed"},
        {"postgresql://app:Kq%37v%2FWz9x@127.0.0.1/db", "a text quoting Kq%37v%2FWz9x and Kq7v/Wz9x",
         "a text quoting *** and ***"},
        {"postgresql://app:Kq7v%3dedi@127.0.0.1/db", "a text quoting 3dedi", "a text quoting ***"},
        {"postgresql://app:PW@127.0.0.1/db?service=PW", "definition of service \"PW\" not found",
         "definition of service \"***\" not found"},
        // Nothing else: not another driver's password key in a socket folder.
        {"postgresql://app@/db?host=/nonexistent;Pwd%3DPa55w0rd-x",
         "connection to server on socket \"/nonexistent;Pwd=Pa55w0rd-x/.s.PGSQL.5432\" failed",
         "connection to server on socket \"/nonexistent;Pwd=Pa55w0rd-x/.s.PGSQL.5432\" failed"},
    };
    for (const auto& [dsn, text, shown] : cases) EXPECT_EQ(redact_secrets_in(text, parse_pg_dsn(dsn).secrets), shown) << dsn;
}

// A piece of the password met inside a name that shares its bytes hides the
// characters it touches whole: the text left is UTF-8, as the text was.
TEST(DsnRedaction, HidesWholeCharacters) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // The piece "\x9F" "199" begins inside the user's last character.
        {"postgresql://\u5F20\u4F1F1990:\u674E\u5A1F1990%3F@127.0.0.1:1/postgres",
         "FATAL:  password authentication failed for user \"\u5F20\u4F1F1990\"",
         "FATAL:  password authentication failed for user \"\u5F20***\""},
        // ... and one that ends inside a character ("\u5F21" begins as "\u5F20" does).
        {"postgresql://app:x1990\u5F20q@127.0.0.1:1/db", "database \"1990\u5F21\u4F1F\" does not exist",
         "database \"***\u4F1F\" does not exist"},
        // "\u00A9" and "\u00E9" end in the same byte.
        {"postgresql://app:\u00E9123x@127.0.0.1:1/db", "role \"a\u00A9123\" does not exist",
         "role \"a***\" does not exist"},
    };
    for (const auto& [dsn, text, shown] : cases) EXPECT_EQ(redact_secrets_in(text, parse_pg_dsn(dsn).secrets), shown) << dsn;

    // Random texts and passwords of whole characters of each UTF-8 length.
    static const std::string_view kChars[] = {"a", "1", "\"", "\u00E9", "\u00A9", "\u5F20", "\u20AC", "\U0001F600"};
    std::mt19937_64 rng(45);
    auto text_of = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += kChars[rng() % std::size(kChars)];
        return out;
    };
    for (int n = 0; n < 2000; ++n) {
        const std::string pw = text_of(2 + rng() % 6), text = text_of(rng() % 40);
        const std::string shown =
            redact_secrets_in(text, password_texts("postgresql://app:" + encoded(pw) + "@h/db", pw, ""));
        ASSERT_EQ(orvan::utf8_valid_prefix(reinterpret_cast<const unsigned char*>(shown.data()), shown.size()),
                  shown.size())
            << ::testing::PrintToString(text) << " with " << ::testing::PrintToString(pw);
        ASSERT_FALSE(shares_a_piece(shown, pw)) << ::testing::PrintToString(shown);
    }
}
