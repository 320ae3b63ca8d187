// What an error text may show of a connection string: nothing of one the
// engine refuses or libpq cannot read; of one libpq reads, everything but
// its password, which is hidden wherever a text shows a piece of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

// The refusal of a connection string of no known form. It names the
// string's scheme only where that is a plain word that cannot be part of a
// secret, and quotes nothing else of the string.
std::string unrecognized_dsn_text(std::string_view dsn);

// The engine's own text for a connection string libpq cannot read, made
// from libpq's message (which quotes the string, or the piece it stopped
// at): what is wrong, quoting nothing of the string.
std::string unreadable_dsn_text(std::string_view libpq_message);

// The texts in which an error may show a password libpq read from a
// connection string.
struct PasswordTexts {
    // As libpq read it, and as the writer evidently meant it (decoded):
    // every piece is hidden.
    std::vector<std::string> plain;
    // As the string writes it or a key=value string quotes it: the pieces
    // that hold a byte of an escape (a '%' and its hex digits, a backslash
    // or a single quote) are hidden; the others are pieces of a plain text
    // already.
    std::vector<std::string> escaped;
};

// The texts for the password libpq read from `dsn` (`password` and
// `sslpassword` as libpq parsed them, empty when absent): as read, as the
// string writes it, percent-encoded, quoted as a key=value string quotes
// it; and, in a URL whose user-info libpq cut short at an '@' or '/' the
// password holds, or did not find at all, the password the writer
// evidently meant (see meant_password in the source).
PasswordTexts password_texts(std::string_view dsn, std::string_view password, std::string_view sslpassword);

// `text` with every piece of four bytes or more of the password replaced
// by "***"; so is a text in double quotes, or a part of one between ':',
// '@', '/', '?', ',', '&' or '=', that is a whole plain text shorter than
// that, or a part of two or three bytes between such characters of a
// longer one (libpq quotes a port or host it cut out of a password).
// What is hidden is whole UTF-8 characters: a piece that begins or ends
// inside one hides all of it. Takes time in proportion to the lengths of `text` and `password`.
std::string redact_secrets_in(std::string_view text, const PasswordTexts& password);

}  // namespace orvan::store
